// to_value against the written text read back: the same value, or the same
// refusal, for every shape a description can take.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "zintu/json/codec.h"
#include "zintu/json/ops.h"
#include "zintu/json/tagged.h"

namespace zintu::to_value_test {

using json::Value;

// The enumerators' values, 0 and 1, are their positions in the name table of
// `json_description(json::Tag<Colour>)`, so the two lists must keep the same order.
enum class Colour : std::uint8_t { Red, Green };

struct Pair {
  std::string left;
  std::int32_t right = 0;
};

// Has one alternative for each way a variant is described below: without payload, with a single
// member as payload, and with a record that itself holds a record and a list.
struct Shape {
  struct Dot {};
  struct Line {
    std::uint64_t length = 0;
  };
  struct Box {
    Pair corner;
    std::vector<std::string> labels;
  };
  std::variant<Dot, Line, Box> v;
};

// A type with operations of its own and no value builder: built through its text.
struct Legacy {
  std::string word;
};

// `out` has to point at a `Legacy`, as the cast cannot check it. The two readers take the same
// bare string, one from text and one from a value.
bool read_legacy_text(json::TextReader& r, void* out) { return r.read_string(static_cast<Legacy*>(out)->word); }
bool read_legacy_value(json::ValueReader& r, Value& in, void* out) {
  return json::read_string_value(r, in, static_cast<Legacy*>(out)->word);
}
// Puts the word in brackets, so a `Legacy` shows up in the output as an array with one string. A
// value built from this text therefore has one more level than the member suggests.
void write_legacy(std::string& out, const void* in) {
  out += '[';
  json::write_string(out, static_cast<const Legacy*>(in)->word);
  out += ']';
}
// Only reading and writing functions are given. `json::Shape` needs its qualifier here, because
// plain `Shape` is the variant type of this test.
constexpr json::TypeOps json_description(json::Tag<Legacy>) {
  return json::TypeOps{json::Shape::Custom, &read_legacy_text, &read_legacy_value, &write_legacy};
}

// One member for each kind of field the builder has to handle. Several are wider in memory than in
// their description: `level` is 16 bits but described with `kU8`, and `wide` is 64 bits but
// described with `kU32`.
struct Everything {
  bool flag = false;
  std::uint64_t big = 0;
  std::uint16_t small = 0;
  std::int32_t signed_number = 0;
  double ratio = 0;
  std::string text;
  Uuid id;
  Value any;
  std::optional<std::string> note;
  std::optional<std::uint64_t> limit;
  std::uint64_t count = 0;
  std::uint16_t level = 0;
  std::uint64_t wide = 0;
  std::string path;
  std::vector<Pair> pairs;
  std::set<std::string> names;
  std::map<std::string, std::int32_t> scores;
  std::map<Uuid, bool> seen;
  std::map<Colour, std::string> by_colour;
  std::array<bool, 3> grant{};
  Colour colour = Colour::Red;
  Shape shape;
  std::optional<Legacy> legacy;
};

const json::Enum& json_description(json::Tag<Colour>) {
  static constexpr json::Variant kNames[] = {{"Red"}, {"Green"}};
  static constexpr json::Enum kEnum = json::unit_enum<Colour>("Colour", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<Pair>) {
  static constexpr json::Field kFields[] = {
      json::field<&Pair::left>("left"),
      json::field<&Pair::right>("right"),
  };
  static constexpr json::Record kRecord = json::record("Pair", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Shape::Box>) {
  static constexpr json::Field kFields[] = {
      json::field<&Shape::Box::corner>("corner"),
      json::field<&Shape::Box::labels>("labels", json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("Shape::Box", kFields);
  return kRecord;
}

// `Line` is described through a pointer to its `length` member and `Dot` has no payload, so `Box`
// is the only alternative that needs a record of its own. The indices follow the order of the
// types in `v`.
const json::Enum& json_description(json::Tag<Shape>) {
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&Shape::v, 0>("Dot"),
      json::newtype_variant<&Shape::v, 1, &Shape::Line::length>("Line"),
      json::struct_variant<&Shape::v, 2>("Box"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&Shape::v>("Shape", kVariants);
  return kEnum;
}

// The member order here is the order in the text, which the comparison with `to_text` relies on. A
// new member of `Everything` should get an entry here and a value in `filled()`, or the tests will
// not see it.
const json::Record& json_description(json::Tag<Everything>) {
  static constexpr json::Field kFields[] = {
      json::field<&Everything::flag>("flag"),
      json::field<&Everything::big>("big"),
      json::field<&Everything::small>("small"),
      json::field<&Everything::signed_number>("signed_number"),
      json::field<&Everything::ratio>("ratio"),
      json::field<&Everything::text>("text"),
      json::field<&Everything::id>("id"),
      json::field<&Everything::any>("any"),
      json::field<&Everything::note>("note", json::kOmitEmpty),
      json::field<&Everything::limit>("limit").with(json::kOptionalUsize),
      json::field<&Everything::count>("count").with(json::kUsize),
      json::field<&Everything::level>("level").with(json::kU8),
      json::field<&Everything::wide>("wide").with(json::kU32),
      json::field<&Everything::path>("path").with(json::kPathString),
      json::field<&Everything::pairs>("pairs"),
      json::field<&Everything::names>("names"),
      json::field<&Everything::scores>("scores", json::kOmitEmpty),
      json::field<&Everything::seen>("seen"),
      json::field<&Everything::by_colour>("by_colour"),
      json::field<&Everything::grant>("grant"),
      json::field<&Everything::colour>("colour"),
      json::field<&Everything::shape>("shape"),
      json::field<&Everything::legacy>("legacy").omit_if([](const void* m) {
        // The predicate gets the address of the member, not of the record, so the cast must name
        // the member's exact type. True leaves the field out.
        return !static_cast<const std::optional<Legacy>*>(m)->has_value();
      }),
  };
  static constexpr json::Record kRecord = json::record("Everything", kFields);
  return kRecord;
}

namespace {

const Uuid kId = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();

// Gives `depth` arrays, the innermost empty: 1 is `[]` and 3 is `[[[]]]`. The loop starts at 1
// because the first array exists before it runs.
Value nested_arrays(int depth) {
  Value v = Value(json::Array{});
  for (int i = 1; i < depth; ++i) v = Value(json::Array{std::move(v)});
  return v;
}

// Values are chosen at edges where a builder and a writer could part: the largest 64-bit and
// 16-bit numbers, `level` and `wide` at the top of 8 and 32 bits, the lowest `int32_t`, a whole
// number held as a double, and text with a two-byte character, quotes, a newline and a control
// byte.
Everything filled() {
  Everything e;
  e.flag = true;
  e.big = UINT64_MAX;
  e.small = 65535;
  e.signed_number = -7;
  e.ratio = 2.0;
  e.text = "caf\xC3\xA9 \"quoted\"\n\x01";
  e.id = kId;
  json::Object o;
  // "z" goes in before "a" so that an object sorting its keys would give a different text.
  o.push_back("z", Value(1.5));
  o.push_back("a", Value(json::Array{Value(-3), Value(nullptr), Value("x")}));
  e.any = Value(std::move(o));
  e.note = "n";
  e.limit = 9;
  e.count = 12;
  e.level = 255;
  e.wide = 4294967295;
  e.path = "/home/ann/caf\xC3\xA9";
  e.pairs = {{"a", 1}, {"b", -2}};
  e.names = {"b", "a"};
  e.scores = {{"x", 0}, {"y", INT32_MIN}};
  e.seen = {{kId, true}};
  e.by_colour = {{Colour::Green, "g"}, {Colour::Red, "r"}};
  e.grant = {true, false, true};
  e.colour = Colour::Green;
  e.shape.v = Shape::Box{{"c", 3}, {"l"}};
  e.legacy = Legacy{"old"};
  return e;
}

// Each sample with one change from `filled()` or the defaults.
std::vector<std::pair<std::string, Everything>> samples() {
  std::vector<std::pair<std::string, Everything>> out = {{"defaults", Everything{}}, {"filled", filled()}};
  // Starts from a fresh `filled()` each time, so a change made for one sample does not leak into
  // the next.
  const auto with = [&](std::string name, auto change) {
    Everything e = filled();
    change(e);
    out.emplace_back(std::move(name), std::move(e));
  };
  // JSON has no number for NaN or infinity, so the builder has to end up with whatever the writer
  // puts in their place.
  with("nan", [](Everything& e) { e.ratio = std::numeric_limits<double>::quiet_NaN(); });
  with("infinity", [](Everything& e) { e.ratio = -std::numeric_limits<double>::infinity(); });
  // -0.0 and 0.0 are equal as doubles, so comparing the texts is what can reveal a lost sign.
  with("negative zero", [](Everything& e) { e.ratio = -0.0; });
  with("large float", [](Everything& e) { e.ratio = 1e16; });
  with("tiny float", [](Everything& e) { e.ratio = 5e-324; });
  with("float in any", [](Everything& e) { e.any = Value(json::Array{Value(std::nan("")), Value(3.0)}); });
  with("positive i32", [](Everything& e) { e.signed_number = 7; });
  with("line", [](Everything& e) { e.shape.v = Shape::Line{4}; });
  with("dot", [](Everything& e) { e.shape.v = Shape::Dot{}; });
  with("box without labels", [](Everything& e) { e.shape.v = Shape::Box{{"c", 0}, {}}; });
  with("empty omitted", [](Everything& e) {
    e.note.reset();
    e.scores.clear();
    e.legacy.reset();
    e.limit.reset();
  });
  // 126 arrays inside the record make 127 levels, the deepest nesting that is still accepted.
  with("deep any", [](Everything& e) { e.any = nested_arrays(126); });
  return out;
}

TEST(ToValue, GivesTheValueTheWrittenTextReadsBack) {
  for (const auto& [name, sample] : samples()) {
    const std::string text = json::to_json(sample);
    auto built = json::to_value(sample);
    ASSERT_TRUE(built) << name << ": " << built.error().message();
    // The text keeps member order and number kinds ("2.0" against "2").
    EXPECT_EQ(json::to_text(*built), text) << name;
    // Compares the values themselves too, against what the parser makes of the written text. That
    // text must parse for all samples, or unwrapping the result fails.
    EXPECT_EQ(*built, json::parse_value(text).value()) << name;
  }
  EXPECT_EQ(json::to_value(Colour::Green).value(), Value("Green"));
  EXPECT_EQ(json::to_value(std::optional<Pair>()).value(), Value());
}

TEST(ToValue, RefusesWhatReadingTheTextBackRefuses) {
  // The literal is split because a hex escape takes as many hex digits as follow, and `b` is one;
  // unsplit, it would be read as `\xFFb`. The byte 0xFF never occurs in valid UTF-8.
  const std::string bad = "a\xFF" "b";
  std::vector<std::pair<std::string, Everything>> cases;
  // Places the bad string once per case in an otherwise good record, so a refusal can only come
  // from that position: list and set elements, map keys and values, payloads and free values are
  // each tried alone.
  const auto with = [&](std::string name, auto change) {
    Everything e = filled();
    change(e);
    cases.emplace_back(std::move(name), std::move(e));
  };
  with("string", [&](Everything& e) { e.text = bad; });
  with("optional string", [&](Everything& e) { e.note = bad; });
  with("path", [&](Everything& e) { e.path = "/home/" + bad; });
  with("list element", [&](Everything& e) { e.pairs[1].left = bad; });
  with("set element", [&](Everything& e) { e.names.insert(bad); });
  with("map key", [&](Everything& e) { e.scores[bad] = 1; });
  with("map value", [&](Everything& e) { e.by_colour[Colour::Red] = bad; });
  with("variant payload", [&](Everything& e) { e.shape.v = Shape::Box{{"c", 0}, {bad}}; });
  with("string in any", [&](Everything& e) { e.any = Value(json::Array{Value(bad)}); });
  with("key in any", [&](Everything& e) {
    json::Object o;
    o.push_back(bad, Value(1));
    e.any = Value(std::move(o));
  });
  with("own operations", [&](Everything& e) { e.legacy = Legacy{bad}; });
  for (const auto& [name, sample] : cases) {
    // Checks the premise first: if the written text did parse, `to_value` would have no reason to
    // refuse the sample.
    ASSERT_FALSE(json::parse_value(json::to_json(sample))) << name << ": the round trip refuses it";
    auto built = json::to_value(sample);
    ASSERT_FALSE(built) << name;
    // A path says what it is; any other string is the reader's refusal.
    const std::string_view want =
        name == "path" ? "path contains invalid UTF-8 characters" : "invalid unicode code point";
    // Compares only the beginning, so detail that a message adds after the reason does not matter.
    EXPECT_EQ(built.error().message().substr(0, want.size()), want) << name;
  }
  EXPECT_EQ(json::to_value(bad).error().message(), "invalid unicode code point");
}

// Follows the parser's own verdict on both sides of the limit instead of fixing it in the loop.
// Depths 125 and 126 make 126 and 127 levels and pass; 127 and 128 make 128 and 129 and are
// refused. Without the record around them, 127 arrays pass and 128 do not.
TEST(ToValue, NestingIsBoundedAsWhenReadBack) {
  // The record is one level; a Value of n arrays inside it makes n + 1.
  for (int depth : {125, 126, 127, 128}) {
    Everything e;
    e.any = nested_arrays(depth);
    const bool read_back = json::parse_value(json::to_json(e)).has_value();
    auto built = json::to_value(e);
    EXPECT_EQ(built.has_value(), read_back) << depth;
    if (!built) {
      EXPECT_EQ(built.error().message(), "recursion limit exceeded") << depth;
    }
  }
  EXPECT_TRUE(json::to_value(nested_arrays(127)));
  EXPECT_FALSE(json::to_value(nested_arrays(128)));
  // A type built from its text, inside collections.
  std::vector<std::vector<std::vector<std::optional<Legacy>>>> wrapped = {{{Legacy{"w"}}}};
  EXPECT_EQ(json::to_text(json::to_value(wrapped).value()), R"([[[["w"]]]])");
}

}  // namespace
}  // namespace zintu::to_value_test
