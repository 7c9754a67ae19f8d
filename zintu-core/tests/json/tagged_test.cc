// Internally tagged enums: the tag beside the variant's keys, or first in the array form.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zintu/json/pieces.h"
#include "zintu/json/schema.h"
#include "zintu/json/tagged.h"
#include "zintu/json/writer.h"

namespace zintu::tagged_test {

// The alternatives cover three payload shapes: no members, one optional member, and a required
// member followed by one with a default. Their order in `v` gives the indices 0, 1 and 2 used by
// `request_variants()` and by the test table, so reordering them means changing both.
struct Request {
  struct Health {};
  struct Bundle {
    std::optional<Uuid> desktop;
  };
  struct Review {
    std::string binding;
    bool refresh = false;
  };
  std::variant<Health, Bundle, Review> v;
};

// The record is static because a reference to it is returned; a local with automatic storage would
// be gone by the time the caller looked at it.
const json::Record& json_description(json::Tag<Request::Health>) {
  static constexpr json::Record kRecord = json::empty_variant_record("Request::Health");
  return kRecord;
}
const json::Record& json_description(json::Tag<Request::Bundle>) {
  static constexpr json::Field kFields[] = {json::field<&Request::Bundle::desktop>("desktop")};
  static constexpr json::Record kRecord = json::struct_variant_record("Request::Bundle", kFields);
  return kRecord;
}
// Order matters here beyond the written text: the array form fills these fields by position after
// the tag, so `["review","b",true]` sets `binding` and then `refresh`. Since `refresh` has
// `kDefault`, `["review","b"]` is accepted too, while `["review"]` is refused for lack of
// `binding`.
const json::Record& json_description(json::Tag<Request::Review>) {
  static constexpr json::Field kFields[] = {
      json::field<&Request::Review::binding>("binding"),
      json::field<&Request::Review::refresh>("refresh", json::kDefault),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("Request::Review", kFields);
  return kRecord;
}
// Ties a name on the wire to an index in `v`. The position here is also the order in which the
// default form lists the names when it refuses an unknown one.
const json::Enum& request_variants() {
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&Request::v, 0>("health"),
      json::struct_variant<&Request::v, 1>("bundle"),
      json::struct_variant<&Request::v, 2>("review"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&Request::v>("Request", kVariants);
  return kEnum;
}
// The `false` keeps numbers out of the tag: `{"op":0}` is refused with "expected variant
// identifier", where `kSelectionForm`, which has `true`, takes an index. The object has static
// storage, which it needs for its address to be a template argument below.
constexpr json::TaggedForm kRequestForm{"op", false, "Request"};
// Returns operations instead of a record or an enum description, so `Request` is read and written
// through the tagged form by default. The tests further down pass other operations over the same
// `request_variants()` without touching this one.
constexpr json::TypeOps json_description(json::Tag<Request>) {
  return json::tagged_ops<&request_variants, &kRequestForm>();
}


// With `variant` at -1, a non-empty `error` is compared with the messages, while an empty one asks
// only that the input be refused by both readers.
struct Case {
  std::string_view in;
  int variant;  // -1: refused
  std::string_view error = {};
};

// Runs the same input through the text reader and through a parsed `Value`, so the two paths
// cannot drift apart in what they accept or how they explain a refusal. Cases with the tag after
// other members, such as `{"binding":"b","op":"review"}`, show that a member may come before the
// variant is known.
TEST(TaggedEnum, ReadsObjectAndArrayFormsFromTextAndValue) {
  constexpr Case kCases[] = {
      {R"({"op":"health"})", 0},
      {R"(["health"])", 0},
      {R"({"desktop":null,"op":"bundle"})", 1},
      {R"({"op":"bundle"})", 1},
      {R"(["bundle",null])", 1},
      {R"({"binding":"b","op":"review"})", 2},
      {R"(["review","b"])", 2},
      {R"(["review","b",true])", 2},
      {R"({"op":"health","desktop":null})", -1, "unknown field `desktop`, there are no fields"},
      {R"({"op":"Health"})", -1, "unknown variant `Health`, expected one of `health`, `bundle`, `review`"},
      {R"({"op":"health","op":"health"})", -1, "duplicate field `op`"},
      {R"({})", -1, "missing field `op`"},
      {R"([])", -1, "missing field `op`"},
      {R"({"op":0})", -1, "invalid type: integer `0`, expected variant identifier"},
      {R"("health")", -1, "invalid type: string \"health\", expected internally tagged enum Request"},
      {R"({"op":"review","binding":"a","binding":"a"})", -1, "duplicate field `binding`"},
      {R"({"op":"review"})", -1, "missing field `binding`"},
      {R"(["review"])", -1, "invalid length 0, expected struct variant Request::Review with 2 elements"},
      {R"(["health",null])", -1, ""},
      {R"(["review","b",true,1])", -1, ""},
  };
  for (const Case& c : kCases) {
    auto from_text = json::from_text<Request>(c.in);
    // The input has to be valid JSON even when `Request` refuses it, including the repeated keys;
    // otherwise the value path would have nothing to read.
    auto parsed = json::parse_value(c.in);
    ASSERT_TRUE(parsed) << c.in;
    auto from_value = json::from_value<Request>(std::move(*parsed));
    if (c.variant < 0) {
      ASSERT_FALSE(from_text) << c.in;
      if (!c.error.empty()) {
        EXPECT_TRUE(from_text.error().message().starts_with(c.error)) << c.in << ": " << from_text.error().message();
      }
      // A repeated key cannot reach a value: the value keeps one of them.
      if (c.error.starts_with("duplicate")) continue;
      ASSERT_FALSE(from_value) << c.in;
      if (!c.error.empty() && !c.error.starts_with("duplicate")) {
        EXPECT_EQ(from_value.error().message(), c.error) << c.in;
      }
      continue;
    }
    ASSERT_TRUE(from_text) << c.in << ": " << from_text.error().message();
    ASSERT_TRUE(from_value) << c.in << ": " << from_value.error().message();
    // Acceptance alone would not show that the right alternative was built, so the index in `v` is
    // checked for both paths.
    EXPECT_EQ(static_cast<int>(from_text->v.index()), c.variant) << c.in;
    EXPECT_EQ(static_cast<int>(from_value->v.index()), c.variant) << c.in;
  }
}

// Covers three ways out: one string, small pieces, and a `Value`. In all of them the tag has to
// come ahead of the variant's own members, although the reader does not ask for that order.
TEST(TaggedEnum, WritesTheTagFirst) {
  EXPECT_EQ(json::to_json(Request{Request::Health{}}), R"({"op":"health"})");
  EXPECT_EQ(json::to_json(Request{Request::Bundle{}}), R"({"op":"bundle","desktop":null})");
  EXPECT_EQ(json::to_json(Request{Request::Review{"b", true}}), R"({"op":"review","binding":"b","refresh":true})");

  // Written in the smallest pieces, the writer still changes its payload's
  // opening brace: no piece is handed on inside a variant.
  const std::vector<Request> requests{{Request::Health{}}, {Request::Review{"b", true}}, {Request::Bundle{}}};
  std::string joined;
  // The callback returns true to keep the writer going, and the limit of 1 asks for pieces as
  // small as the writer can give. Joined again, they have to equal the text written in one go.
  EXPECT_TRUE(json::write_in_pieces(requests, 1, [&joined](std::string_view piece) {
    joined.append(piece);
    return true;
  }));
  EXPECT_EQ(joined, json::to_json(requests));

  // Built as a value, the tag leads the variant's members just the same.
  for (const Request& r : requests) {
    auto value = json::to_value(r);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(json::to_text(*value), json::to_json(r));
  }
}

}  // namespace zintu::tagged_test

namespace zintu::tagged_test {

// A second tagged type whose form admits an index as the tag. Each alternative has one required
// string, so a test can tell from the payload as well as from the index which one was read.
struct Selection {
  struct Plugin {
    std::string name;
  };
  struct Skill {
    std::string id;
  };
  std::variant<Plugin, Skill> v;
};
const json::Record& json_description(json::Tag<Selection::Plugin>) {
  static constexpr json::Field kFields[] = {json::field<&Selection::Plugin::name>("name")};
  static constexpr json::Record kRecord = json::struct_variant_record("Selection::Plugin", kFields);
  return kRecord;
}
const json::Record& json_description(json::Tag<Selection::Skill>) {
  static constexpr json::Field kFields[] = {json::field<&Selection::Skill::id>("id")};
  static constexpr json::Record kRecord = json::struct_variant_record("Selection::Skill", kFields);
  return kRecord;
}
const json::Enum& selection_variants() {
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&Selection::v, 0>("plugin"),
      json::struct_variant<&Selection::v, 1>("skill"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&Selection::v>("Selection", kVariants);
  return kEnum;
}
// The second value is what lets `{"kind":1}` stand for "skill"; the names still work, and the
// writer uses them.
constexpr json::TaggedForm kSelectionForm{"kind", true};
constexpr json::TypeOps json_description(json::Tag<Selection>) {
  return json::tagged_ops<&selection_variants, &kSelectionForm>();
}

// The index counts entries of `selection_variants()` from 0: `{"id":"x","kind":1}` is a `Skill`
// and `[0,"p"]` a `Plugin` named "p". With two variants, 2 is the first index out of range, and it
// is reported ahead of the missing member. Writing gives the name "skill" back, not the number.
TEST(TaggedEnum, AnIndexMayNameTheVariantWhereAllowed) {
  auto by_index = json::from_text<Selection>(R"({"id":"x","kind":1})");
  ASSERT_TRUE(by_index) << by_index.error().message();
  EXPECT_EQ(by_index->v.index(), 1u);
  auto value = json::from_value<Selection>(json::parse_value(R"([0,"p"])").value());
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(std::get<Selection::Plugin>(value->v).name, "p");
  auto past = json::from_value<Selection>(json::parse_value(R"({"kind":2})").value());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(json::to_json(Selection{Selection::Skill{"x"}}), R"({"kind":"skill","id":"x"})");
}

// The whole text is compared, so member order counts as well. `desktop` may be null and `refresh`
// has a default, so neither is in "required"; the tag is there for all three variants, and
// `binding` joins it for "review".
TEST(TaggedEnum, ItsSchemaIsOneRecordPerVariantWithTheTagAsAConstant) {
  EXPECT_EQ(json::to_text(json::json_schema<Request>()),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"Request","oneOf":[)"
            // A variant without fields admits the tag alone.
            R"({"type":"object","properties":{"op":{"type":"string","const":"health"}},"required":["op"],"additionalProperties":false},)"
            R"({"type":"object","properties":{"desktop":{"type":["string","null"],"format":"uuid"},"op":{"type":"string","const":"bundle"}},)"
            R"("additionalProperties":false,"required":["op"]},)"
            R"({"type":"object","properties":{"binding":{"type":"string"},"refresh":{"type":"boolean","default":false},)"
            R"("op":{"type":"string","const":"review"}},"additionalProperties":false,"required":["op","binding"]}]})");
}

}  // namespace zintu::tagged_test

namespace zintu::tagged_test {

// The options that keep the texts of older readers, over the same variants.
constexpr std::string_view kListed[] = {"review", "health", "bundle"};
// Changes the refusals, not the variants. `listed_names` has the same three names as
// `request_variants()` in another order, and only the message shows that order; `array_form =
// false` turns `["health"]` into an invalid type; `whole_value_failures` moves the reported
// column, as the placed cases below work out.
constexpr json::TaggedForm kStrictForm{.tag = "op",
                                       .tag_expecting = "a string",
                                       .array_form = false,
                                       .listed_names = kListed,
                                       .whole_value_failures = true};
constexpr json::TypeOps kStrictOps = json::tagged_ops<&request_variants, &kStrictForm>();
// Keeps the array form but changes how one with too many elements is refused: the message then
// names the variant and the number of elements it takes.
constexpr json::TaggedForm kCountedForm{.tag = "op", .count_positions = true};
constexpr json::TypeOps kCountedOps = json::tagged_ops<&request_variants, &kCountedForm>();

// Puts a `Request` inside a record under the key "r", read with `kStrictOps` in place of the
// type's own operations. An enclosing object is needed to see where a failure of the whole value
// is placed.
struct Wrapped {
  Request request;
};
const json::Record& json_description(json::Tag<Wrapped>) {
  static constexpr json::Field kFields[] = {json::field<&Wrapped::request>("r").with(kStrictOps)};
  static constexpr json::Record kRecord = json::record("Wrapped", kFields);
  return kRecord;
}

// Gives "ok" or the reader's message, so that success and refusal fit in one table. `ops` must be
// operations for a `Request`, since that is the object it fills.
std::string text_failure(const json::TypeOps& ops, std::string_view text) {
  Request out;
  json::TextReader r(text);
  if (json::read_document(r, &out, ops)) return "ok";
  return r.take_error().message();
}

// The same for a parsed value. `text` must be valid JSON, because the parse result is unwrapped
// without a check; only refusals by `ops` come back as a message.
std::string value_failure(const json::TypeOps& ops, std::string_view text) {
  Request out;
  json::Value in = json::parse_value(text).value();
  json::ValueReader r;
  if (ops.read_value(r, in, &out)) return "ok";
  return r.take_error().message();
}

TEST(TaggedEnum, FormsMayKeepTheTextsOfOlderReaders) {
  const std::pair<std::string_view, std::string_view> strict[] = {
      {R"({"op":"health"})", "ok"},
      {R"({"op":1})", "invalid type: integer `1`, expected a string"},
      {R"(["health"])", "invalid type: sequence, expected internally tagged enum Request"},
      {R"({"op":"Health"})", "unknown variant `Health`, expected one of `review`, `health`, `bundle`"},
  };
  for (const auto& [in, want] : strict) {
    const std::string text = text_failure(kStrictOps, in);
    // Cuts off the place so that one expected text serves both paths. For "ok" the search finds
    // nothing, and a length of `npos` keeps the whole string.
    EXPECT_EQ(text.substr(0, text.find(" at line")), want) << in;
    EXPECT_EQ(value_failure(kStrictOps, in), want) << in;
  }

  // A failure of the value as a whole is placed where the enclosing record
  // stops, one past the tagged object's end; a repeated tag after its colon.
  const std::pair<std::string_view, std::string_view> placed[] = {
      {R"({"r":{"op":"review"}})", "missing field `binding` at line 1 column 21"},
      {R"({"r":{"binding":"b"}})", "missing field `op` at line 1 column 21"},
      {R"({"r":{"op":"Health"}})", "unknown variant `Health`, expected one of `review`, `health`, `bundle` at line 1 column 21"},
      {R"({"r":{"op":"health","op":"health"}})", "duplicate field `op` at line 1 column 25"},
  };
  for (const auto& [in, want] : placed) {
    auto r = json::from_text<Wrapped>(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), want) << in;
  }
  // For contrast, the default form reports the same failure at the object's own closing brace: in
  // `[{"op":"review"}]` that is column 16, and the bracket after it is column 17.
  auto by_default = json::from_text<std::vector<Request>>(R"([{"op":"review"}])");
  ASSERT_FALSE(by_default);
  EXPECT_EQ(by_default.error().message(), "missing field `binding` at line 1 column 16");

  // An over-long array form is refused by its length against the variant.
  const std::string_view kLong = R"(["review","b",true,1])";
  // The length leaves out the tag: "b", true and 1 make 3, against the 2 fields of `Review`. The
  // last check shows that the default operations also count 3 but do not name the variant.
  EXPECT_EQ(text_failure(kCountedOps, kLong),
            "invalid length 3, expected struct variant Request::Review with 2 elements at line 1 column 21");
  EXPECT_EQ(value_failure(kCountedOps, kLong), "invalid length 3, expected struct variant Request::Review with 2 elements");
  EXPECT_EQ(value_failure(json::kOps<Request>, kLong), "invalid length 3, expected 2 elements in sequence");
}

}  // namespace zintu::tagged_test
