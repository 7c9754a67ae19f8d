// The description mechanism, shown on small records shaped like the core ones.
#include "zintu/json/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "../domain/json_cases.h"

namespace zintu::codec_test::codec_test {

using json::Array;
using json::Object;
using json::Value;

// The position of an enumerator has to match the position of its name in kNames below, because a
// variant is known by its index: looking up "Cursor" in the Provider names yields 5, the value of
// Provider::Cursor. Adding or moving an enumerator means changing both lists together.
enum class DesktopRole : std::uint8_t { Admin, Member };
enum class Provider : std::uint8_t { Codex, Claude, Grok, Antigravity, OpenCode, Cursor };

struct DesktopMembership {
  // This initializer does not make the key optional. The description gives role no kDefault, so
  // `{"create_spaces":true}` fails with a missing field although Admin stands here.
  DesktopRole role = DesktopRole::Admin;
  bool create_spaces = false;
};

struct WorkReturn {
  Uuid run;
  std::string summary;
};

struct WorkSource {
  struct Fresh {};
  struct Folder {
    Uuid id;
  };
  struct Fork {
    Uuid id;
  };
  // Folder and Fork both hold a lone Uuid, so the variant's index is what tells them apart. The
  // descriptions refer to alternatives by that index, which makes their order part of the
  // contract. A default-constructed source holds the first one, Fresh.
  std::variant<Fresh, Folder, Fork> v;
};

struct WorkPhase {
  struct Open {};
  struct Returning {
    WorkReturn work;
  };
  struct Blocked {
    WorkReturn request;
    std::string reason;
  };
  std::variant<Open, Returning, Blocked> v;
};

// Required keys at 0 and 4 with defaulted keys between them.
struct Spread {
  Uuid a;
  // A non-zero default shows that an absent key leaves the member's own initializer in place. With
  // 0 here, a reader that zeroed the member would look the same.
  std::uint64_t b = 7;
  std::uint64_t c = 0;
  std::uint64_t d = 0;
  std::string e;
};

// One record gathers the container and scalar shapes, so a single text can run through sequences,
// sets, maps with three kinds of key, optionals, numbers, a raw Value and nested enums. Several
// members differ just in whether they carry kOmitEmpty, which shows in what an empty record
// writes.
struct Holdings {
  std::vector<Uuid> members;
  std::set<Uuid> devices;
  std::map<Uuid, std::array<bool, 3>> grants;
  std::map<Provider, Uuid> default_accounts;
  std::map<std::string, std::optional<DesktopMembership>> bases;
  std::optional<std::string> note;
  std::optional<std::uint64_t> max_length;
  std::uint16_t turns = 0;
  std::int32_t x = 0;
  double width = 0;
  Value arguments;
  WorkSource source;
  std::optional<WorkPhase> phase;
};

// The type contains itself through a vector, which may be declared while Node is still incomplete.
// That gives texts of whatever depth a loop builds, as the nesting and nested-list tests need.
struct Node {
  std::vector<Node> children;
};

// The tag parameter is there to select an overload. Since its template argument is a type of this
// namespace, argument-dependent lookup can find the function from code in other namespaces too.
// The static storage inside keeps the returned reference valid after the call.
const json::Enum& json_description(json::Tag<DesktopRole>) {
  static constexpr json::Variant kNames[] = {{"Admin"}, {"Member"}};
  static constexpr json::Enum kEnum = json::unit_enum<DesktopRole>("DesktopRole", kNames);
  return kEnum;
}

const json::Enum& json_description(json::Tag<Provider>) {
  static constexpr json::Variant kNames[] = {{"Codex"}, {"Claude"}, {"Grok"}, {"Antigravity"}, {"OpenCode"}, {"Cursor"}};
  static constexpr json::Enum kEnum = json::unit_enum<Provider>("Provider", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<DesktopMembership>) {
  // Field order carries meaning three times over: it is the order of elements in the array form,
  // the order in which keys are written, and the order in which an unknown-field message lists
  // them. Swapping these two lines would make `["Member"]` fail.
  static constexpr json::Field kFields[] = {
      json::field<&DesktopMembership::role>("role"),
      json::field<&DesktopMembership::create_spaces>("create_spaces", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("DesktopMembership", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<WorkReturn>) {
  static constexpr json::Field kFields[] = {
      json::field<&WorkReturn::run>("run"),
      json::field<&WorkReturn::summary>("summary"),
  };
  static constexpr json::Record kRecord = json::record("WorkReturn", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<WorkSource>) {
  // The number in each line is an index into the std::variant and has to agree with its
  // declaration. A unit variant is written as a bare string, `"Fresh"`, while a newtype variant
  // becomes a map with one key whose value is the id itself, `{"Fork":"<id>"}`, with no inner `id`
  // key.
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&WorkSource::v, 0>("Fresh"),
      json::newtype_variant<&WorkSource::v, 1, &WorkSource::Folder::id>("Folder"),
      json::newtype_variant<&WorkSource::v, 2, &WorkSource::Fork::id>("Fork"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&WorkSource::v>("WorkSource", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<WorkPhase::Blocked>) {
  static constexpr json::Field kFields[] = {
      json::field<&WorkPhase::Blocked::request>("request"),
      json::field<&WorkPhase::Blocked::reason>("reason"),
  };
  // UnknownKeys::Skip makes the body of Blocked tolerant, where DesktopMembership refuses a key it
  // does not know. The qualified name given here is what error messages print, as in "expected
  // struct variant WorkPhase::Blocked".
  static constexpr json::Record kRecord =
      json::struct_variant_record("WorkPhase::Blocked", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Enum& json_description(json::Tag<WorkPhase>) {
  // Returning names the member it wraps, so the WorkReturn object stands directly under the key.
  // Blocked names no member: its two fields come from the record description of WorkPhase::Blocked
  // above.
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&WorkPhase::v, 0>("Open"),
      json::newtype_variant<&WorkPhase::v, 1, &WorkPhase::Returning::work>("Returning"),
      json::struct_variant<&WorkPhase::v, 2>("Blocked"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&WorkPhase::v>("WorkPhase", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<Spread>) {
  static constexpr json::Field kFields[] = {
      json::field<&Spread::a>("a"),
      json::field<&Spread::b>("b", json::kDefault),
      json::field<&Spread::c>("c", json::kDefault),
      json::field<&Spread::d>("d", json::kDefault),
      json::field<&Spread::e>("e"),
  };
  static constexpr json::Record kRecord = json::record("Spread", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Holdings>) {
  // kDefault concerns reading and kOmitEmpty concerns writing, so they combine freely. An empty
  // devices set is left out, while empty members are written as `[]` and an unset max_length as
  // `null`. The optional note has no kDefault and may still be absent from the text.
  // kOptionalUsize makes the errors for max_length speak of usize.
  static constexpr json::Field kFields[] = {
      json::field<&Holdings::members>("members", json::kDefault),
      json::field<&Holdings::devices>("devices", json::kDefault | json::kOmitEmpty),
      json::field<&Holdings::grants>("grants", json::kDefault | json::kOmitEmpty),
      json::field<&Holdings::default_accounts>("default_accounts", json::kDefault),
      json::field<&Holdings::bases>("bases", json::kDefault),
      json::field<&Holdings::note>("note", json::kOmitEmpty),
      json::field<&Holdings::max_length>("max_length", json::kDefault).with(json::kOptionalUsize),
      json::field<&Holdings::turns>("turns", json::kDefault),
      json::field<&Holdings::x>("x", json::kDefault),
      json::field<&Holdings::width>("width", json::kDefault),
      json::field<&Holdings::arguments>("arguments", json::kDefault),
      json::field<&Holdings::source>("source", json::kDefault),
      json::field<&Holdings::phase>("phase", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("Holdings", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Node>) {
  static constexpr json::Field kFields[] = {json::field<&Node::children>("children")};
  static constexpr json::Record kRecord = json::record("Node", kFields);
  return kRecord;
}

namespace {

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// This id sorts before kId, so a set holding both writes it first even when the text gave it last.
constexpr std::string_view kOtherId = "00000000-0000-0000-0000-0000000000ff";

using domain::testing::Case;
using domain::testing::expect_text_failures;
using domain::testing::expect_value_failures;

TEST(Codec, RecordFromTextInBothForms) {
  auto m = json::from_text<DesktopMembership>(R"({"create_spaces":true,"\u0072ole":"Member"})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->role, DesktopRole::Member);
  EXPECT_TRUE(m->create_spaces);
  // In the array form elements are matched by position. One element fills role, and create_spaces,
  // which has kDefault, falls back to false. The value true from the previous read must not
  // linger.
  m = json::from_text<DesktopMembership>(R"(["Member"])");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->role, DesktopRole::Member);
  EXPECT_FALSE(m->create_spaces);
  // A unit variant may also be spelled as a map with one key and a null value. The space after the
  // closing brace checks that white space at the end is accepted.
  m = json::from_text<DesktopMembership>(R"({"role":{"Admin":null}} )");
  ASSERT_TRUE(m) << m.error().message();

  // The columns fix when a fault is noticed. A missing field is reported at the closing brace,
  // column 22 of the first text. A duplicate is reported as soon as the second key has been read:
  // the text that ends right after `"role"` gives the same message and column as the complete one.
  // In the array form a third element counts as trailing characters, since two fields take two
  // elements.
  const Case cases[] = {
      {R"({"create_spaces":true})", "missing field `role` at line 1 column 22"},
      {"{}", "missing field `role` at line 1 column 2"},
      {R"({"role":"Admin",})", "trailing comma at line 1 column 17"},
      {R"({"role":"Admin" "x":1})", "expected `,` or `}` at line 1 column 17"},
      {"{role:1}", "key must be a string at line 1 column 2"},
      {R"({"role" 1})", "expected `:` at line 1 column 9"},
      {R"({"Role":"Admin"})", "unknown field `Role`, expected `role` or `create_spaces` at line 1 column 7"},
      {R"({"x" :1,"role":1})", "unknown field `x`, expected `role` or `create_spaces` at line 1 column 5"},
      {R"({"role":"Admin","role":"Admin"})", "duplicate field `role` at line 1 column 22"},
      {R"({"role":"Admin","role")", "duplicate field `role` at line 1 column 22"},
      {"null", "invalid type: null, expected struct DesktopMembership at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct DesktopMembership at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct DesktopMembership at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct DesktopMembership at line 1 column 3"},
      {"[]", "invalid length 0, expected struct DesktopMembership with 2 elements at line 1 column 2"},
      {R"(["Member",true,1])", "trailing characters at line 1 column 16"},
      {R"(["Member",true,])", "trailing comma at line 1 column 16"},
      {R"({"role":"Admin"} x)", "trailing characters at line 1 column 18"},
      {R"({"role":"Admin")", "EOF while parsing an object at line 1 column 15"},
      {R"({"role":"admin"})", "unknown variant `admin`, expected `Admin` or `Member` at line 1 column 15"},
      {"{\n\"role\":\n  null}", "expected value at line 3 column 3"},
  };
  expect_text_failures<DesktopMembership>(cases);
}

TEST(Codec, ArrayFormStopsAtTheFirstMissingNeededKey) {
  // Position 0 is filled from the text, and positions 1 to 3 have defaults, so the reader gets as
  // far as the required `e` at position 4. That is why the message says length 4 although the
  // array holds one element. Column 40 is the closing bracket: 36 characters of id, two quotes and
  // two brackets.
  std::string one = "[\"" + std::string(kId) + "\"]";
  auto r = json::from_text<Spread>(one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid length 4, expected struct Spread with 5 elements at line 1 column 40");
  auto ok = json::from_text<Spread>("[\"" + std::string(kId) + "\",1,2,3,\"e\"]");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->d, 3u);
  // In the object form the required keys may come in any order, and b keeps the 7 from its
  // initializer.
  auto defaults = json::from_text<Spread>("{\"e\":\"\",\"a\":\"" + std::string(kId) + "\"}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->b, 7u);
}

TEST(Codec, EnumsFromText) {
  auto p = json::from_text<Provider>(R"("\u0043odex")");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, Provider::Codex);
  p = json::from_text<Provider>(R"({"Grok":null})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, Provider::Grok);

  // Names match exactly, so neither a lower-case first letter nor a leading space is forgiven. In
  // the map form a closing brace has to follow the first value: with `{"Codex":null,"Grok":null}`
  // the reader stops at the comma in column 14. Empty text is reported at column 0, as no
  // character was read.
  const Case provider_cases[] = {
      {R"("codex")",
       "unknown variant `codex`, expected one of `Codex`, `Claude`, `Grok`, `Antigravity`, `OpenCode`, `Cursor` at "
       "line 1 column 7"},
      {R"(" Codex")",
       "unknown variant ` Codex`, expected one of `Codex`, `Claude`, `Grok`, `Antigravity`, `OpenCode`, `Cursor` at "
       "line 1 column 8"},
      {R"({"Codex":null,"Grok":null})", "expected value at line 1 column 14"},
      {R"({"Codex":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {"{}", "expected value at line 1 column 2"},
      {"{1:null}", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {"5", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"Codex":null)", "EOF while parsing an object at line 1 column 13"},
  };
  expect_text_failures<Provider>(provider_cases);

  auto s = json::from_text<WorkSource>("{\"Fork\":\"" + std::string(kId) + "\"}");
  ASSERT_TRUE(s) << s.error().message();
  // The index is asserted before std::get<2>, which would throw if another alternative were held.
  // Comparing the id alone could not show that Fork and not Folder was chosen.
  ASSERT_EQ(s->v.index(), 2u);
  EXPECT_EQ(std::get<2>(s->v).id.to_string(), kId);
  // The two UUID cases separate the checks inside the id: `0` is a valid digit, so its length is
  // at fault, while `x` is refused as a character before length matters.
  const Case source_cases[] = {
      {R"("Folder")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {R"({"Fork":5})", "invalid type: integer `5`, expected a formatted UUID string at line 1 column 9"},
      {R"({"Fork":"0"})", "UUID parsing failed: invalid length: found 1 at line 1 column 11"},
      {R"({"Fork":"x"})", "UUID parsing failed: invalid character: found `x` at 0 at line 1 column 11"},
  };
  expect_text_failures<WorkSource>(source_cases);

  // `{"Blocked":[]}` fails by length and not by type, which shows that text accepts the array form
  // for a struct variant. The buffered reader refuses the same input by type, so the two paths
  // differ here. In the last case the bad id is reported first, ahead of the absent summary.
  const Case phase_cases[] = {
      {R"({"Blocked":5})", "invalid type: integer `5`, expected struct variant WorkPhase::Blocked at line 1 column 12"},
      {R"({"Blocked":[]})",
       "invalid length 0, expected struct variant WorkPhase::Blocked with 2 elements at line 1 column 13"},
      {R"("Blocked")", "invalid type: unit variant, expected struct variant at line 1 column 9"},
      {R"({"Returning":{"run":"0"}})", "UUID parsing failed: invalid length: found 1 at line 1 column 23"},
  };
  expect_text_failures<WorkPhase>(phase_cases);
}

TEST(Codec, StructVariantSkipsUnknownKeysAndWritesBack) {
  // The unknown key x holds nested brackets, so skipping it has to step over a whole value. It
  // also appears twice without a duplicate error, since repeats are checked for known keys.
  // Writing back drops it and puts request before reason, in declared order.
  std::string text = R"({"Blocked":{"x":[1,{"y":[[]]}],"reason":"r","request":{"run":")" + std::string(kId) +
                     R"(","summary":"s"},"x":0}})";
  auto p = json::from_text<WorkPhase>(text);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(json::to_json(*p),
            R"({"Blocked":{"request":{"run":")" + std::string(kId) + R"(","summary":"s"},"reason":"r"}})");
  // Skipping unknown keys does not relax the rule on known ones. The second `reason` ends at
  // column 33 and is refused there, before the absence of request can be noticed.
  auto dup = json::from_text<WorkPhase>(R"({"Blocked":{"reason":"r","reason":"s"}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field `reason` at line 1 column 33");
  EXPECT_EQ(json::to_json(WorkPhase{}), R"("Open")");
}

TEST(Codec, CollectionsFromText) {
  // These are the digits of kId in upper case without hyphens. Both spellings parse to the same
  // Uuid, so they collide in the set and in the map below.
  std::string upper = "67E5504410B1426F9247BB680E5FE0C8";
  std::string text = R"({"members":[")" + std::string(kId) + R"(",")" + std::string(kId) + R"("],)" +
                     R"("devices":[")" + std::string(kId) + R"(",")" + upper + R"(",")" + std::string(kOtherId) +
                     R"("],)" + R"("grants":{")" + std::string(kId) + R"(":[true,false,true],")" + upper +
                     R"(":[false,false,true]},)" + R"("default_accounts":{"Grok":")" + std::string(kId) +
                     R"(","Codex":")" + std::string(kOtherId) + R"("},)" +
                     R"("bases":{"b":null,"a":{"role":"Member"},"A":["Admin",true],"":null,"a":null},)" +
                     R"("max_length":12,"turns":65535,"x":-2147483648,"width":3,)" +
                     R"("arguments":{"z":[1,1.0,"x"],"a":null},"source":"Fresh"})";
  auto h = json::from_text<Holdings>(text);
  ASSERT_TRUE(h) << h.error().message();
  // Repeats are treated by container. The vector keeps both equal ids, the set reduces three
  // entries to two, and in a map the later entry replaces the earlier one: grants ends with
  // {false,false,true}, and `a` in bases goes from a record to null, leaving the four keys ``,
  // `A`, `a` and `b`.
  EXPECT_EQ(h->members.size(), 2u);
  EXPECT_EQ(h->devices.size(), 2u);
  ASSERT_EQ(h->grants.size(), 1u);
  EXPECT_EQ(h->grants.begin()->second, (std::array<bool, 3>{false, false, true}));
  EXPECT_EQ(h->bases.size(), 4u);
  EXPECT_FALSE(h->bases.at("a").has_value());
  EXPECT_EQ(h->width, 3.0);

  // The written form is canonical where the input was not. Maps come out in key order, with Codex
  // before Grok by enumerator value, the array form of `A` becomes an object, and width 3 becomes
  // 3.0. The raw arguments stay as given: z remains before a, and 1 and 1.0 stay distinct.
  std::string written = json::to_json(*h);
  EXPECT_EQ(written,
            R"({"members":[")" + std::string(kId) + R"(",")" + std::string(kId) + R"("],"devices":[")" +
                std::string(kOtherId) + R"(",")" + std::string(kId) + R"("],"grants":{")" + std::string(kId) +
                R"(":[false,false,true]},"default_accounts":{"Codex":")" + std::string(kOtherId) + R"(","Grok":")" +
                std::string(kId) +
                R"("},"bases":{"":null,"A":{"role":"Admin","create_spaces":true},"a":null,"b":null},)"
                R"("max_length":12,"turns":65535,"x":-2147483648,"width":3.0,)"
                R"("arguments":{"z":[1,1.0,"x"],"a":null},"source":"Fresh"})");
  // Write, read, write again gives the same bytes.
  auto again = json::from_text<Holdings>(written);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(json::to_json(*again), written);
  // The same through a value.
  auto value = json::parse_value(written);
  ASSERT_TRUE(value);
  // The parsed value is moved in, so it must not be used after this call.
  auto buffered = json::from_value<Holdings>(std::move(*value));
  ASSERT_TRUE(buffered) << buffered.error().message();
  EXPECT_EQ(json::to_json(*buffered), written);

  EXPECT_EQ(json::to_json(Holdings{}),
            R"({"members":[],"default_accounts":{},"bases":{},"max_length":null,"turns":0,"x":0,"width":0.0,)"
            R"("arguments":null,"source":"Fresh"})");

  // Faults are reported in reading order: in `["0",}` the bad id wins over the broken syntax after
  // it, and a bad map key is refused before its value is looked at. Numbers separate two kinds of
  // fault: 65536 for a u16 is an invalid value, being a number out of range, while 1.0 for a usize
  // is an invalid type.
  const Case cases[] = {
      {R"({"members":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"grants":null})", "invalid type: null, expected a map at line 1 column 14"},
      {R"({"members":[1]})", "invalid type: integer `1`, expected a formatted UUID string at line 1 column 13"},
      {R"({"members":["0",})", "UUID parsing failed: invalid length: found 1 at line 1 column 15"},
      {R"({"members":[1,]})", "invalid type: integer `1`, expected a formatted UUID string at line 1 column 13"},
      {R"({"grants":{"00" :[})", "UUID parsing failed: invalid length: found 2 at line 1 column 16"},
      {R"({"grants":{")" + std::string(kId) + R"(":[true,true]}})",
       "invalid length 2, expected a tuple of size 3 at line 1 column 61"},
      {R"({"grants":{")" + std::string(kId) + R"(":[true,true,true,true]}})",
       "trailing characters at line 1 column 67"},
      {R"({"grants":{")" + std::string(kId) + R"(":[true,true,true,]}})", "trailing comma at line 1 column 67"},
      {R"({"default_accounts":{"codex":"x"}})",
       "unknown variant `codex`, expected one of `Codex`, `Claude`, `Grok`, `Antigravity`, `OpenCode`, `Cursor` at "
       "line 1 column 28"},
      {R"({"turns":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {R"({"max_length":-1})", "invalid value: integer `-1`, expected usize at line 1 column 16"},
      {R"({"max_length":1.0})", "invalid type: floating point `1.0`, expected usize at line 1 column 17"},
      {R"({"x":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
      {R"({"note":nul})", "expected ident at line 1 column 12"},
      {R"({"bases":{"a":{"role":"Admin","x":1}}})",
       "unknown field `x`, expected `role` or `create_spaces` at line 1 column 33"},
  };
  expect_text_failures<Holdings>(cases);
}

TEST(Codec, LongListsKeepNoSpareRoomAndFailWhereTheyStand) {
  // Summaries holding brackets, commas, quotes and backslashes inside strings.
  const std::string summaries[] = {"a,b", "]}", "[{", R"(say \"x\", then \\)", R"(\\)", R"(\u005d,)"};
  const auto element = [&](int i) {
    return R"({"run":")" + std::string(kId) + R"(","summary":")" + summaries[i % 6] + R"("})";
  };
  std::string text = "[";
  for (int i = 0; i < 40; ++i) text += (i ? " ,\n" : "") + element(i);
  text += "]";
  auto list = json::from_text<std::vector<WorkReturn>>(text);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 40u);
  EXPECT_EQ(list->capacity(), 40u) << "no room beyond the elements";
  EXPECT_EQ((*list)[3].summary, R"(say "x", then \)");
  EXPECT_EQ((*list)[35].summary, "],");

  // Lists inside a long list too.
  std::string nested = R"({"children":[)";
  // Child i gets 17 + i children of its own, so the inner lists run from 17 to 36 elements and the
  // last one, child 19, holds 36.
  for (int i = 0; i < 20; ++i) {
    nested += i ? R"(,{"children":[)" : R"({"children":[)";
    for (int k = 0; k < 17 + i; ++k) nested += k ? R"(,{"children":[]})" : R"({"children":[]})";
    nested += "]}";
  }
  nested += "]}";
  auto tree = json::from_text<Node>(nested);
  ASSERT_TRUE(tree) << tree.error().message();
  ASSERT_EQ(tree->children.size(), 20u);
  EXPECT_EQ(tree->children.capacity(), 20u);
  EXPECT_EQ(tree->children[19].children.size(), 36u);
  EXPECT_EQ(tree->children[19].children.capacity(), 36u);

  // Failures after the first elements are reported where they stand.
  std::string head = "[";
  for (int i = 0; i < 20; ++i) head += (i ? "," : "") + element(i);
  const std::string column = std::to_string(head.size() + 9);
  const Case cases[] = {
      {head + R"(,{"run":1,"summary":""}])",
       "invalid type: integer `1`, expected a formatted UUID string at line 1 column " + column},
      {head + R"(,{"run":")" + std::string(kId) + R"("}])",
       "missing field `summary` at line 1 column " + std::to_string(head.size() + 47)},
      {head + ",]", "trailing comma at line 1 column " + std::to_string(head.size() + 2)},
      {head + ",", "EOF while parsing a value at line 1 column " + std::to_string(head.size() + 1)},
      {head + R"(,{"run":")" + std::string(kId) + R"(","summary":"]}])",
       "EOF while parsing a string at line 1 column " + std::to_string(head.size() + 61)},
      {head + "]]", "trailing characters at line 1 column " + std::to_string(head.size() + 2)},
  };
  expect_text_failures<std::vector<WorkReturn>>(cases);
}

TEST(Codec, BufferedFormsUseTheirOwnWords) {
  // These messages carry no line or column, because a buffered value has no position in a text.
  // The wording differs as well: null is called a unit value, and a surplus third element is an
  // invalid length where the text reader speaks of trailing characters. A large double is printed
  // in full, so 1e300 is a 1, 300 zeros and `.0`.
  const Case membership[] = {
      {R"({"role":"Admin","create_spaces":1})", "invalid type: integer `1`, expected a boolean"},
      {"null", "invalid type: unit value, expected struct DesktopMembership"},
      {"1e300",
       "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected struct DesktopMembership"},
      {R"(["Admin",true,1])", "invalid length 3, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct DesktopMembership with 2 elements"},
      {R"({"create_spaces":true,"role":"Admin","Role":1})",
       "unknown field `Role`, expected `role` or `create_spaces`"},
      {R"({"create_spaces":true})", "missing field `role`"},
      {R"({"role":{}})", "invalid value: map, expected map with a single key"},
      {R"({"role":{"Admin":null,"Member":null}})", "invalid value: map, expected map with a single key"},
      {R"({"role":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"role":{"Admin":true}})", "invalid type: boolean `true`, expected unit"},
      {R"({"role":{"Admin":{}}})", "invalid type: map, expected unit"},
  };
  expect_value_failures<DesktopMembership>(membership);

  // A floating point number is refused for an integer member even when it is whole, as with 5.0
  // for turns. The x case lies one below the smallest i32.
  const Case holdings[] = {
      {R"({"members":null})", "invalid type: unit value, expected a sequence"},
      {R"({"turns":5.0})", "invalid type: floating point `5.0`, expected u16"},
      {R"({"turns":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"turns":"5"})", "invalid type: string \"5\", expected u16"},
      {R"({"x":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"source":"Folder"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"source":{"Fork":5}})", "invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"phase":{"Blocked":[]}})", "invalid type: sequence, expected struct variant"},
      {R"({"phase":{"Blocked":5}})", "invalid type: integer `5`, expected struct variant"},
      {R"({"phase":"Blocked"})", "invalid type: unit variant, expected struct variant"},
      {R"({"grants":{"00":[true]}})", "UUID parsing failed: invalid length: found 2"},
      {R"({"default_accounts":{"bug_fix":"x"}})",
       "unknown variant `bug_fix`, expected one of `Codex`, `Claude`, `Grok`, `Antigravity`, `OpenCode`, `Cursor`"},
  };
  expect_value_failures<Holdings>(holdings);

  // The width is the largest unsigned 64-bit integer, which a double cannot hold exactly. The
  // expected literal is rounded in the same way, so the exact comparison holds. The `extra` key
  // shows that Blocked skips unknown keys on the buffered path too.
  auto v = json::parse_value(R"({"width":18446744073709551615,"phase":{"Blocked":{"reason":"r","request":{"run":")" +
                             std::string(kId) + R"(","summary":"s"},"extra":1}}})");
  ASSERT_TRUE(v);
  auto h = json::from_value<Holdings>(std::move(*v));
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->width, 18446744073709551615.0);
}

TEST(Codec, KeyAndVariantMatchersAndStringLists) {
  const json::Record& rec = json_description(json::Tag<DesktopMembership>{});
  // The matchers return a position in the description, so create_spaces is 1 and Cursor is 5. On
  // failure they give the same words as the readers, without a position.
  EXPECT_EQ(json::match_key(rec, "create_spaces"), 1u);
  auto bad = json::match_key(rec, "Role");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown field `Role`, expected `role` or `create_spaces`");
  const json::Enum& e = json_description(json::Tag<Provider>{});
  EXPECT_EQ(json::match_variant(e, "Cursor"), 5u);
  auto unknown = json::match_variant(e, "codex");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown variant `codex`, expected one of `Codex`, `Claude`, `Grok`, `Antigravity`, `OpenCode`, `Cursor`");

  auto list = json::string_list_from_str(R"([ "a", "a", "" ] )");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "a", ""}));
  // An empty want marks a text that has to succeed with an empty list, and the loop below branches
  // on it.
  const Case cases[] = {
      {R"(["a"] x)", "trailing characters at line 1 column 7"},
      {R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"[ ]", ""},
  };
  for (const Case& c : cases) {
    auto r = json::string_list_from_str(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(r && r->empty()) << c.in;
      continue;
    }
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
}

TEST(Codec, NestingIsBoundedOnBothPaths) {
  std::string text;
  // Every level opens an object and an array, so 64 levels make 128 open brackets. One
  // `{"children":[` is 13 characters, and 64 times 13 is 832: the limit strikes at the 128th
  // bracket, before the innermost node is reached.
  for (int i = 0; i < 64; ++i) text += R"({"children":[)";
  text += R"({"children":[]})";
  for (int i = 0; i < 64; ++i) text += "]}";
  auto r = json::from_text<Node>(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 832");

  Value deep = Object{};
  deep.as_object().push_back("children", Array{});
  // The value is built from the inside out. Each pass moves the tree so far into a new array and
  // object, then assigns deep again, so the moved-from value is not read in between. The result is
  // 201 nodes deep, and the refusal has no position to report.
  for (int i = 0; i < 200; ++i) {
    Object o;
    Array a;
    a.push_back(std::move(deep));
    o.push_back("children", std::move(a));
    deep = Value(std::move(o));
  }
  auto b = json::from_value<Node>(std::move(deep));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "recursion limit exceeded");
}

// Two values whose texts differ never share a fingerprint, whatever member
// the difference lies in or moves between; a value printed again, by a fresh
// printer or a used one, gives the same one.
TEST(Codec, FingerprintsDifferWheneverTheWrittenTextsDo) {
  const std::string id(kId);
  const std::string other(kOtherId);
  // The long note is used whole, with one further character of two kinds, and cut to 256 and 257
  // characters. Those texts share a long common beginning and differ only near the end or in
  // length.
  const std::string long_note(300, 'n');
  // Neighbours are chosen to be easily confused: `a` with `bc` against `ab` with `c` join to the
  // same letters across two members, the list [1,2] stands against the string "[1,2]", and the
  // same two ids appear in both orders.
  const std::string texts[] = {
      "{}",
      R"({"bases":{"a":null},"note":"bc"})",
      R"({"bases":{"ab":null},"note":"c"})",
      R"({"bases":{"ab":{"role":"Admin"}},"note":"c"})",
      R"({"max_length":0})",
      R"({"max_length":1})",
      R"({"turns":1})",
      R"({"x":1})",
      R"({"x":-1})",
      R"({"width":0.5})",
      R"({"width":-0.5})",
      R"({"source":{"Folder":")" + id + R"("}})",
      R"({"source":{"Fork":")" + id + R"("}})",
      R"({"phase":"Open"})",
      R"({"phase":{"Returning":{"run":")" + id + R"(","summary":""}}})",
      R"({"phase":{"Blocked":{"request":{"run":")" + id + R"(","summary":""},"reason":""}}})",
      R"({"note":"abc"})",
      R"({"note":"abd"})",
      R"({"note":")" + long_note + R"("})",
      R"({"note":")" + long_note + R"(m"})",
      R"({"note":")" + long_note + R"(k"})",
      R"({"note":")" + long_note.substr(0, 256) + R"("})",
      R"({"note":")" + long_note.substr(0, 257) + R"("})",
      R"({"arguments":{"k":[1,2]}})",
      R"({"arguments":{"k":[1,3]}})",
      R"({"arguments":{"k":"[1,2]"}})",
      R"({"grants":{")" + id + R"(":[true,false,false]}})",
      R"({"grants":{")" + id + R"(":[false,true,false]}})",
      R"({"grants":{")" + other + R"(":[true,false,false]}})",
      R"({"default_accounts":{"Codex":")" + id + R"("}})",
      R"({"default_accounts":{"Claude":")" + id + R"("}})",
      R"({"members":[")" + id + R"(",")" + other + R"("]})",
      R"({"members":[")" + other + R"(",")" + id + R"("]})",
      R"({"devices":[")" + id + R"("]})",
  };
  std::vector<std::pair<std::string, json::Fingerprint>> printed;
  // This printer serves the whole table. If finish left something of the previous value behind,
  // its result would differ from the one made by json::fingerprint.
  json::Printer used;
  for (const std::string& text : texts) {
    auto h = json::from_text<Holdings>(text);
    ASSERT_TRUE(h) << text << ": " << h.error().message();
    const json::Fingerprint print = json::fingerprint(*h);
    json::print(used, json::kOps<Holdings>, &*h);
    EXPECT_TRUE(used.finish() == print) << text;
    EXPECT_TRUE(json::fingerprint(json::from_text<Holdings>(json::to_json(*h)).value()) == print) << text;
    printed.emplace_back(json::to_json(*h), print);
  }
  for (std::size_t i = 0; i < printed.size(); ++i) {
    for (std::size_t j = i + 1; j < printed.size(); ++j) {
      // Two entries that write the same text would rightly share a fingerprint, so a repeat is
      // reported as a mistake in the table before fingerprints are compared. The indexes agree
      // with texts because the loop above adds one entry for each text.
      ASSERT_NE(printed[i].first, printed[j].first) << "the table repeats " << texts[i];
      EXPECT_FALSE(printed[i].second == printed[j].second) << texts[i] << " and " << texts[j];
    }
  }
}

}  // namespace
}  // namespace zintu::codec_test::codec_test
