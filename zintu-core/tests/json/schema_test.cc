// JSON Schema documents of small described types shaped like the core ones,
// as the written text agents read.
#include "zintu/json/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/test_support/schema_check.h"

namespace zintu::schema_test::schema_test {

using json::Value;

// Builds the whole JSON Schema of T and returns it as text. The tests compare that text byte for
// byte, so they pin the order of members as well as their content. Output asks for the schema of
// what the writer produces, which differs from the reading one in its "required" lists.
template <class T>
std::string document(json::SchemaDirection direction = json::SchemaDirection::Input) {
  return json::to_text(json::json_schema<T>(direction));
}

// The check here does not stop the test: on bad input it reports the text and hands back a default
// Value, so the caller's own comparison still runs.
Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

// An object left open after its first member, comma included. An expected text appended to it must
// go on with a member and close the outer brace itself. It has to be turned into a std::string
// first, since a string_view has no operator+ with a literal.
constexpr std::string_view kHead = R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)";

// ----- definitions in first-reference order -----

struct D {
  std::string text;
};
struct A {
  D d;
};
struct B {
  bool on = false;
};
// Shaped to tell orderings apart: A is reached twice, D only through A, and B only after A. Going
// depth first gives A, D, B; listing level by level would give A, B, D.
struct Root {
  A a;
  std::vector<B> b;
  A c;
};

// The Tag parameter does no work at run time; its type alone selects the overload. The tables are
// static so that the returned reference stays valid after the call, and constexpr so that the
// record can be built from them at compile time.
const json::Record& json_description(json::Tag<D>) {
  static constexpr json::Field kFields[] = {json::field<&D::text>("text")};
  static constexpr json::Record kRecord = json::record("D", kFields);
  return kRecord;
}
const json::Record& json_description(json::Tag<A>) {
  static constexpr json::Field kFields[] = {json::field<&A::d>("d")};
  static constexpr json::Record kRecord = json::record("A", kFields);
  return kRecord;
}
const json::Record& json_description(json::Tag<B>) {
  static constexpr json::Field kFields[] = {json::field<&B::on>("on")};
  // Skipping unknown keys shows up in the schema: the definition of B is the one in this test
  // without "additionalProperties":false.
  static constexpr json::Record kRecord = json::record("B", kFields, json::UnknownKeys::Skip);
  return kRecord;
}
const json::Record& json_description(json::Tag<Root>) {
  static constexpr json::Field kFields[] = {json::field<&Root::a>("a"), json::field<&Root::b>("b"),
                                            json::field<&Root::c>("c")};
  static constexpr json::Record kRecord = json::record("Root", kFields);
  return kRecord;
}

TEST(SchemaDocument, DefinitionsStandInFirstReferenceOrderOuterBeforeInner) {
  // The second use of A, in "c", adds no second definition; it is the same reference as in "a". B
  // stands after D although Root names B directly, because the walk finishes A before it goes on
  // to the next member.
  EXPECT_EQ(
      document<Root>(),
      std::string(kHead) +
          R"("title":"Root","type":"object","properties":{"a":{"$ref":"#/$defs/A"},)"
          R"("b":{"type":"array","items":{"$ref":"#/$defs/B"}},"c":{"$ref":"#/$defs/A"}},)"
          R"("additionalProperties":false,"required":["a","b","c"],"$defs":{)"
          R"("A":{"type":"object","properties":{"d":{"$ref":"#/$defs/D"}},"additionalProperties":false,"required":["d"]},)"
          R"("D":{"type":"object","properties":{"text":{"type":"string"}},"additionalProperties":false,"required":["text"]},)"
          R"("B":{"type":"object","properties":{"on":{"type":"boolean"}},"required":["on"]}}})");
}

TEST(SchemaDocument, RootsOfValueTypesAndWrappers) {
  // No named type reached: no "$defs"; the title is the type's schema name.
  EXPECT_EQ(document<Value>(), std::string(kHead) + R"("title":"AnyValue"})");
  // A nullable root is widened in place, so "type" becomes a list with "null" while "format" stays
  // as it was. Uuid is written inline and gets no entry in "$defs".
  EXPECT_EQ(document<std::optional<Uuid>>(),
            std::string(kHead) + R"("title":"Nullable_Uuid","type":["string","null"],"format":"uuid"})");
  // The array is the root and so is written out in full, while its item type D is a named record
  // and moves to "$defs".
  EXPECT_EQ(
      document<std::vector<D>>(),
      std::string(kHead) +
          R"("title":"Array_of_D","type":"array","items":{"$ref":"#/$defs/D"},"$defs":{)"
          R"("D":{"type":"object","properties":{"text":{"type":"string"}},"additionalProperties":false,"required":["text"]}}})");
}

// ----- names: collisions and escaping -----

namespace one {
// Shares its schema name with the types in namespaces two and three but differs from them in
// content, so a mix-up between the definitions would show in the expected text.
struct Thing {
  std::string x;
};
const json::Record& json_description(json::Tag<Thing>) {
  static constexpr json::Field kFields[] = {json::field<&Thing::x>("x")};
  static constexpr json::Record kRecord = json::record("Thing", kFields);
  return kRecord;
}
}  // namespace one
namespace two {
struct Thing {
  std::string y;
};
const json::Record& json_description(json::Tag<Thing>) {
  static constexpr json::Field kFields[] = {json::field<&Thing::y>("y")};
  static constexpr json::Record kRecord = json::record("Thing", kFields);
  return kRecord;
}
}  // namespace two
namespace three {
// An enum in place of a record, so that the name clash also crosses kinds of type: records and
// enums draw their names from one pool.
enum class Thing : std::uint8_t { Z };
const json::Enum& json_description(json::Tag<Thing>) {
  static constexpr json::Variant kNames[] = {{"Z"}};
  static constexpr json::Enum kEnum = json::unit_enum<Thing>("Thing", kNames);
  return kEnum;
}
}  // namespace three
// Its own name is the one that the second Thing receives by numbering. This checks that a
// generated name counts as taken for types that come later.
enum class Thing2 : std::uint8_t { W };
const json::Enum& json_description(json::Tag<Thing2>) {
  static constexpr json::Variant kNames[] = {{"W"}};
  static constexpr json::Enum kEnum = json::unit_enum<Thing2>("Thing2", kNames);
  return kEnum;
}
struct Odd {
  bool b = false;
};
const json::Record& json_description(json::Tag<Odd>) {
  static constexpr json::Field kFields[] = {json::field<&Odd::b>("b")};
  // The name holds both characters that a JSON Pointer escapes, "/" and "~", along with a space,
  // "<" and a two-byte UTF-8 letter, which need percent-encoding in a URI.
  static constexpr json::Record kRecord = json::record("a/b~c d<\xC3\xA9", kFields);
  return kRecord;
}

// Member order decides who gets which name. a takes "Thing", b then gets "Thing2" and c "Thing3";
// d asks for "Thing2", finds it taken and becomes "Thing22". e holds the type of a again and must
// get "Thing" back, which shows that definitions are looked up by type and not by name.
struct Names {
  one::Thing a;
  two::Thing b;
  three::Thing c;
  Thing2 d;
  std::vector<one::Thing> e;
  Odd f;
};
const json::Record& json_description(json::Tag<Names>) {
  static constexpr json::Field kFields[] = {json::field<&Names::a>("a"), json::field<&Names::b>("b"),
                                            json::field<&Names::c>("c"), json::field<&Names::d>("d"),
                                            json::field<&Names::e>("e"), json::field<&Names::f>("f")};
  static constexpr json::Record kRecord = json::record("Names", kFields);
  return kRecord;
}

TEST(SchemaDocument, ClashingNamesAreNumberedAndNamesAreEscapedInReferences) {
  // Escaping applies to the reference only. The key in "$defs" keeps the plain name, here as an
  // ordinary literal because a raw string would not turn \xC3\xA9 into bytes.
  EXPECT_EQ(
      document<Names>(),
      std::string(kHead) +
          R"("title":"Names","type":"object","properties":{"a":{"$ref":"#/$defs/Thing"},)"
          R"("b":{"$ref":"#/$defs/Thing2"},"c":{"$ref":"#/$defs/Thing3"},"d":{"$ref":"#/$defs/Thing22"},)"
          R"("e":{"type":"array","items":{"$ref":"#/$defs/Thing"}},"f":{"$ref":"#/$defs/a~1b~0c%20d%3C%C3%A9"}},)"
          R"("additionalProperties":false,"required":["a","b","c","d","e","f"],"$defs":{)"
          R"("Thing":{"type":"object","properties":{"x":{"type":"string"}},"additionalProperties":false,"required":["x"]},)"
          R"("Thing2":{"type":"object","properties":{"y":{"type":"string"}},"additionalProperties":false,"required":["y"]},)"
          R"("Thing3":{"type":"string","enum":["Z"]},"Thing22":{"type":"string","enum":["W"]},)"
          "\"a/b~c d<\xC3\xA9\":"
          R"({"type":"object","properties":{"b":{"type":"boolean"}},"additionalProperties":false,"required":["b"]}}})");
}

// Two escapings are stacked: first the pointer one, "~" to "~0" and "/" to "~1", then
// percent-encoding of bytes that a fragment may not hold. Undoing them in reverse order must give
// the name back.
TEST(SchemaReference, EscapesForAJsonPointerInAUriFragment) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  // "~1" must become "~01": left alone, it would be read back as "/". The long punctuation case
  // lists characters that pass through unchanged, and the one after it lists those that do not,
  // "%" included. Text beyond ASCII is encoded byte by byte, so one three-byte character yields
  // three escapes.
  static constexpr Case kCases[] = {
      {"FormField", "#/$defs/FormField"},
      {"a/b", "#/$defs/a~1b"},
      {"a~b", "#/$defs/a~0b"},
      {"~1", "#/$defs/~01"},
      {"A b<c>", "#/$defs/A%20b%3Cc%3E"},
      {"@!$&'()*+,-.:;=?_", "#/$defs/@!$&'()*+,-.:;=?_"},
      {"#%\"[]{}|\\^`", "#/$defs/%23%25%22%5B%5D%7B%7D%7C%5C%5E%60"},
      {"\xE2\x80\xA6", "#/$defs/%E2%80%A6"},
  };
  for (const Case& c : kCases) EXPECT_EQ(json::definition_reference(c.name), c.want) << c.name;
}

// ----- a type that holds itself -----

struct Tree {
  std::string label;
  // A vector may be declared with a type that is still incomplete, which is what lets Tree hold
  // itself by value.
  std::vector<Tree> children;
};
struct Forest {
  std::vector<Tree> trees;
};
const json::Record& json_description(json::Tag<Tree>) {
  // Only "label" ends up required: the default on "children" makes it optional on reading and puts
  // "default":[] in its schema.
  static constexpr json::Field kFields[] = {json::field<&Tree::label>("label"),
                                            json::field<&Tree::children>("children", json::kDefault)};
  static constexpr json::Record kRecord = json::record("Tree", kFields);
  return kRecord;
}
const json::Record& json_description(json::Tag<Forest>) {
  static constexpr json::Field kFields[] = {json::field<&Forest::trees>("trees")};
  static constexpr json::Record kRecord = json::record("Forest", kFields);
  return kRecord;
}

TEST(SchemaDocument, ATypeThatHoldsItselfRefersToItsOneDefinitionOrToTheRoot) {
  // The reference inside Tree points at the definition being written, so the generator has to know
  // the name before it has finished the body, or it would never end.
  EXPECT_EQ(
      document<Forest>(),
      std::string(kHead) +
          R"("title":"Forest","type":"object","properties":{"trees":{"type":"array","items":{"$ref":"#/$defs/Tree"}}},)"
          R"("additionalProperties":false,"required":["trees"],"$defs":{"Tree":{"type":"object","properties":{)"
          R"("label":{"type":"string"},"children":{"type":"array","items":{"$ref":"#/$defs/Tree"},"default":[]}},)"
          R"("additionalProperties":false,"required":["label"]}}})");
  // As the root, Tree has no entry in "$defs", so the inner reference is "#", the whole document.
  // No other named type is reached, and "$defs" is left out.
  EXPECT_EQ(document<Tree>(), std::string(kHead) +
                                  R"("title":"Tree","type":"object","properties":{"label":{"type":"string"},)"
                                  R"("children":{"type":"array","items":{"$ref":"#"},"default":[]}},)"
                                  R"("additionalProperties":false,"required":["label"]})");
}

// ----- members: optional, defaulted, omitted, described -----

enum class Shade : std::uint8_t { Light, Dark, System };
const json::Enum& json_description(json::Tag<Shade>) {
  // The names stand in the order of the enumerators, and the schema's "enum" list keeps that
  // order.
  static constexpr json::Variant kNames[] = {{"Light"}, {"Dark"}, {"System"}};
  static constexpr json::Enum kEnum = json::unit_enum<Shade>("Shade", kNames);
  return kEnum;
}

struct Bounds {
  std::optional<double> min;
  std::optional<std::uint64_t> max_length;
};
const json::Record& json_description(json::Tag<Bounds>) {
  // max_length is a 64-bit integer in C++, but the operations given through with() make its format
  // "uint" where the type by itself would give "uint64".
  static constexpr json::Field kFields[] = {json::field<&Bounds::min>("min"),
                                            json::field<&Bounds::max_length>("max_length").with(json::kOptionalUsize)};
  static constexpr json::Record kRecord = json::record("Bounds", kFields);
  return kRecord;
}

// Has one member for each way a field can be present or absent. The initial values matter, because
// a default-constructed Card is also written out and checked against the schema.
struct Card {
  std::string name;
  std::optional<std::string> label;
  std::optional<Uuid> owner;
  Shade shade = Shade::Dark;
  std::optional<Shade> tint;
  Bounds bounds;
  bool hidden = false;
  std::string title;
  std::uint64_t revision = 0;
  std::set<Uuid> devices;
  std::set<Uuid> extra;
  std::vector<std::int32_t> offsets;
  Value arguments;
  std::uint16_t port = 8;
};

// Gets the address of the member without its type, so it may be attached to bool fields only; the
// cast is unchecked. True means that the writer may leave the member out.
bool is_false(const void* member) { return !*static_cast<const bool*>(member); }
// Writes through an untyped pointer and fits std::uint16_t members only. The 8 matches the initial
// value of Card::port and appears as "default":8 in the schema.
void eight(void* member) { *static_cast<std::uint16_t*>(member) = 8; }

const json::Record& json_description(json::Tag<Card>) {
  // Optional members such as "label" are not required on reading even without kDefault, and they
  // show no "default". A kDefault member shows one, unless it may also be omitted: "hidden" and
  // "extra" have none. "arguments" accepts everything, null included, yet is required because it
  // has no default.
  static constexpr json::Field kFields[] = {
      json::field<&Card::name>("name"),
      json::field<&Card::label>("label"),
      json::field<&Card::owner>("owner"),
      json::field<&Card::shade>("shade").describe("How the card looks."),
      json::field<&Card::tint>("tint"),
      json::field<&Card::bounds>("bounds", json::kDefault),
      json::field<&Card::hidden>("hidden", json::kDefault).omit_if(&is_false),
      json::field<&Card::title>("title", json::kDefault).describe("Blank picks one."),
      json::field<&Card::revision>("revision", json::kDefault),
      json::field<&Card::devices>("devices", json::kDefault),
      json::field<&Card::extra>("extra", json::kDefault | json::kOmitEmpty),
      json::field<&Card::offsets>("offsets"),
      json::field<&Card::arguments>("arguments"),
      json::field<&Card::port>("port").defaults(&eight),
  };
  static constexpr json::Record kRecord = json::record("Card", kFields).describe("A card.\nTwo lines.");
  return kRecord;
}

TEST(SchemaDocument, MembersByPresenceWithDefaultsAndDescriptions) {
  // Shared by both directions, which differ in the "required" lists alone. "shade" can carry its
  // description beside the reference, whereas the nullable "tint" needs "anyOf", since a reference
  // has no "type" to extend. The default of "bounds" is a whole default Bounds, written with both
  // members null.
  const std::string properties =
      R"("properties":{"name":{"type":"string"},"label":{"type":["string","null"]},)"
      R"("owner":{"type":["string","null"],"format":"uuid"},)"
      R"("shade":{"description":"How the card looks.","$ref":"#/$defs/Shade"},)"
      R"("tint":{"anyOf":[{"$ref":"#/$defs/Shade"},{"type":"null"}]},)"
      R"("bounds":{"$ref":"#/$defs/Bounds","default":{"min":null,"max_length":null}},)"
      R"("hidden":{"type":"boolean"},)"
      R"("title":{"description":"Blank picks one.","type":"string","default":""},)"
      R"("revision":{"type":"integer","format":"uint64","minimum":0,"default":0},)"
      R"("devices":{"type":"array","uniqueItems":true,"items":{"type":"string","format":"uuid"},"default":[]},)"
      R"("extra":{"type":"array","uniqueItems":true,"items":{"type":"string","format":"uuid"}},)"
      R"("offsets":{"type":"array","items":{"type":"integer","format":"int32"}},)"
      R"("arguments":true,)"
      R"("port":{"type":"integer","format":"uint16","minimum":0,"default":8}},)";
  // Stops before the closing brace of Bounds. The reading case adds just "}}}", which closes
  // Bounds, "$defs" and the document; the writing case first appends a "required" list, since both
  // members are then written even when null.
  const std::string defs =
      R"("$defs":{"Shade":{"type":"string","enum":["Light","Dark","System"]},)"
      R"("Bounds":{"type":"object","properties":{"min":{"type":["number","null"],"format":"double"},)"
      R"("max_length":{"type":["integer","null"],"format":"uint","minimum":0}},"additionalProperties":false)";
  // Four members are required here: those that are neither optional nor defaulted. The \n in the
  // expected description is a JSON escape inside a raw string, while the one in the record's
  // description is a real line break.
  EXPECT_EQ(document<Card>(),
            std::string(kHead) + R"("title":"Card","description":"A card.\nTwo lines.","type":"object",)" + properties +
                R"("additionalProperties":false,"required":["name","shade","offsets","arguments"],)" + defs + "}}}");
  // Writing: only the members the writer may leave out stay optional.
  EXPECT_EQ(document<Card>(json::SchemaDirection::Output),
            std::string(kHead) + R"("title":"Card","description":"A card.\nTwo lines.","type":"object",)" + properties +
                R"("additionalProperties":false,"required":["name","label","owner","shade","tint","bounds","title",)"
                R"("revision","devices","offsets","arguments","port"],)" +
                defs + R"(,"required":["min","max_length"]}}})");
}

// ----- maps -----

enum class Capability : std::uint8_t { ControlAgents, ConfigureAgents, ApprovePermissions };
// The variants are declared in the order Control, Configure, Approve, but the map schemas list
// their keys sorted by name.
const json::Enum& json_description(json::Tag<Capability>) {
  static constexpr json::Variant kNames[] = {{"ControlAgents"}, {"ConfigureAgents"}, {"ApprovePermissions"}};
  static constexpr json::Enum kEnum = json::unit_enum<Capability>("Capability", kNames);
  return kEnum;
}

// Covers three kinds of key. String and Uuid keys leave the key open and constrain only the value;
// an enum key turns each of its names into a property and closes the object to others.
struct Maps {
  std::map<std::string, std::string> env;
  std::map<Uuid, bool> flags;
  std::map<Capability, bool> overrides;
  std::optional<std::map<Capability, D>> presets;
};
const json::Record& json_description(json::Tag<Maps>) {
  static constexpr json::Field kFields[] = {
      json::field<&Maps::env>("env"),
      json::field<&Maps::flags>("flags"),
      json::field<&Maps::overrides>("overrides", json::kDefault | json::kOmitEmpty),
      json::field<&Maps::presets>("presets", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("Maps", kFields);
  return kRecord;
}

TEST(SchemaDocument, MapsByKeyType) {
  // Enum keys are inspected, never defined: "$defs" holds only the value type.
  EXPECT_EQ(
      document<Maps>(),
      std::string(kHead) +
          R"("title":"Maps","type":"object","properties":{)"
          R"("env":{"type":"object","additionalProperties":{"type":"string"}},)"
          R"("flags":{"type":"object","additionalProperties":{"type":"boolean"}},)"
          R"("overrides":{"type":"object","properties":{"ApprovePermissions":{"type":"boolean"},)"
          R"("ConfigureAgents":{"type":"boolean"},"ControlAgents":{"type":"boolean"}},"additionalProperties":false},)"
          R"("presets":{"type":["object","null"],"properties":{"ApprovePermissions":{"$ref":"#/$defs/D"},)"
          R"("ConfigureAgents":{"$ref":"#/$defs/D"},"ControlAgents":{"$ref":"#/$defs/D"}},"additionalProperties":false}},)"
          R"("additionalProperties":false,"required":["env","flags"],"$defs":{)"
          R"("D":{"type":"object","properties":{"text":{"type":"string"}},"additionalProperties":false,"required":["text"]}}})");
}

TEST(SchemaName, WrappersAreNamedAfterWhatTheyHold) {
  // The name is built from the outside in: "Nullable_" for the optional, then
  // "Map_from_Capability_to_D" for the map. A map with string keys leaves the key out, as in
  // "Map_of_string".
  EXPECT_EQ(json::schema_name(json::kOps<std::optional<std::map<Capability, D>>>), "Nullable_Map_from_Capability_to_D");
  EXPECT_EQ(json::schema_name(json::kOps<std::map<std::string, std::string>>), "Map_of_string");
  EXPECT_EQ(json::schema_name(json::kOps<std::map<Capability, bool>>), "Map_from_Capability_to_boolean");
  EXPECT_EQ(json::schema_name(json::kOps<std::set<Uuid>>), "Set_of_Uuid");
  EXPECT_EQ(json::schema_name(json::kOps<std::vector<std::optional<double>>>), "Array_of_Nullable_double");
  // The same C++ type as on the next line yields another name, because the name comes from the
  // operations and not from the type.
  EXPECT_EQ(json::schema_name(json::kOptionalUsize), "Nullable_uint");
  EXPECT_EQ(json::schema_name(json::kOps<std::optional<std::uint64_t>>), "Nullable_uint64");
}

// ----- enums with data -----

struct Source {
  struct Fresh {};
  struct Folder {
    Uuid id;
  };
  struct Fork {
    Uuid id;
  };
  // The position of an alternative is the index used in the variant table. Fresh comes first, so a
  // default-constructed Source holds it. Folder and Fork both carry a Uuid and need their own
  // structs to stay distinct alternatives.
  std::variant<Fresh, Folder, Fork> v;
};
const json::Enum& json_description(json::Tag<Source>) {
  // Each index must match the place of its alternative in the std::variant. A newtype variant is
  // written as an object with one key whose value is the bare id, with no inner object around it.
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&Source::v, 0>("Fresh"),
      json::newtype_variant<&Source::v, 1, &Source::Folder::id>("Folder"),
      json::newtype_variant<&Source::v, 2, &Source::Fork::id>("Fork"),
  };
  static constexpr json::Enum kEnum =
      json::data_enum<&Source::v>("Source", kVariants).describe("Where files come from.");
  return kEnum;
}

struct Operation {
  struct Navigate {
    std::string url;
  };
  struct Back {};
  struct Scroll {
    std::int32_t x = 0;
    std::int32_t y = 0;
  };
  struct Reload {};
  std::variant<Navigate, Back, Scroll, Reload> v;
};
// Describes the fields of one variant. Its schema is written inline inside Operation, so the name
// "Operation::Navigate" never becomes a key in "$defs".
const json::Record& json_description(json::Tag<Operation::Navigate>) {
  static constexpr json::Field kFields[] = {json::field<&Operation::Navigate::url>("url")};
  static constexpr json::Record kRecord = json::struct_variant_record("Operation::Navigate", kFields);
  return kRecord;
}
const json::Record& json_description(json::Tag<Operation::Scroll>) {
  static constexpr json::Field kFields[] = {json::field<&Operation::Scroll::x>("x"),
                                            json::field<&Operation::Scroll::y>("y", json::kDefault)};
  static constexpr json::Record kRecord = json::struct_variant_record("Operation::Scroll", kFields);
  return kRecord;
}
const json::Enum& json_description(json::Tag<Operation>) {
  // Unit and struct variants alternate on purpose, so that the test can see the units being
  // gathered: "Back" and "Reload", at 1 and 3, share one "enum" placed ahead of "Navigate" and
  // "Scroll".
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&Operation::v, 0>("Navigate").describe("Open a page."),
      json::unit_variant<&Operation::v, 1>("Back"),
      json::struct_variant<&Operation::v, 2>("Scroll"),
      json::unit_variant<&Operation::v, 3>("Reload"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&Operation::v>("Operation", kVariants);
  return kEnum;
}

struct Step {
  Source source;
  std::optional<Operation> operation;
};
const json::Record& json_description(json::Tag<Step>) {
  static constexpr json::Field kFields[] = {json::field<&Step::source>("source"),
                                            json::field<&Step::operation>("operation")};
  static constexpr json::Record kRecord = json::record("Step", kFields);
  return kRecord;
}

TEST(SchemaDocument, DataEnumsListUnitVariantsFirstThenOneObjectPerDataVariant) {
  // The object around a data variant requires its one key and allows no other, so a value names
  // exactly one variant. The description of "Navigate" sits on that outer object, not on the
  // record inside.
  EXPECT_EQ(
      document<Step>(),
      std::string(kHead) +
          R"("title":"Step","type":"object","properties":{"source":{"$ref":"#/$defs/Source"},)"
          R"("operation":{"anyOf":[{"$ref":"#/$defs/Operation"},{"type":"null"}]}},)"
          R"("additionalProperties":false,"required":["source"],"$defs":{)"
          R"("Source":{"description":"Where files come from.","oneOf":[{"type":"string","enum":["Fresh"]},)"
          R"({"type":"object","properties":{"Folder":{"type":"string","format":"uuid"}},"required":["Folder"],"additionalProperties":false},)"
          R"({"type":"object","properties":{"Fork":{"type":"string","format":"uuid"}},"required":["Fork"],"additionalProperties":false}]},)"
          R"("Operation":{"oneOf":[{"type":"string","enum":["Back","Reload"]},)"
          R"({"description":"Open a page.","type":"object","properties":{"Navigate":{"type":"object","properties":{"url":{"type":"string"}},)"
          R"("additionalProperties":false,"required":["url"]}},"required":["Navigate"],"additionalProperties":false},)"
          R"({"type":"object","properties":{"Scroll":{"type":"object","properties":{"x":{"type":"integer","format":"int32"},)"
          R"("y":{"type":"integer","format":"int32","default":0}},"additionalProperties":false,"required":["x"]}},)"
          R"("required":["Scroll"],"additionalProperties":false}]}}})");
}

// ----- a custom codec with a schema of its own -----

struct Tagged {
  std::string query;
};
// Goes through the generator for its parts, so the string comes back inline while D comes back as
// a reference and is added to "$defs". It sets neither "required" nor "additionalProperties", and
// the result has neither: the generator adds nothing to a custom schema.
Value tagged_schema(json::SchemaGenerator& g) {
  json::Object props;
  props.push_back("query", g.schema_or_reference(json::kOps<std::string>));
  props.push_back("record", g.schema_or_reference(json::kOps<D>));
  json::Object o;
  o.push_back("type", "object");
  o.push_back("properties", std::move(props));
  return o;
}
constexpr json::CustomSchema kTaggedSchema{"Tagged", false, &tagged_schema};
// The readers refuse everything and the writer appends nothing, so this codec serves for building
// schemas only; no Tagged value can make a round trip. The schema it points to has static storage,
// which a constexpr object needs for the pointers it holds.
constexpr json::TypeOps kTaggedOps = [] {
  json::TypeOps ops{json::Shape::Custom, [](json::TextReader&, void*) { return false; },
                    [](json::ValueReader&, Value&, void*) { return false; }, [](std::string&, const void*) {}};
  ops.schema = &kTaggedSchema;
  return ops;
}();
// Returns the operations themselves where the other overloads return a Record or an Enum; this is
// how a type brings its own codec.
constexpr const json::TypeOps& json_description(json::Tag<Tagged>) { return kTaggedOps; }
struct HoldsTagged {
  std::vector<Tagged> requests;
};
const json::Record& json_description(json::Tag<HoldsTagged>) {
  static constexpr json::Field kFields[] = {json::field<&HoldsTagged::requests>("requests")};
  static constexpr json::Record kRecord = json::record("HoldsTagged", kFields);
  return kRecord;
}

TEST(SchemaDocument, CustomCodecsBringTheirOwnSchema) {
  // "Tagged" precedes "D" although D is requested while the schema function of Tagged is still
  // running, so a custom type keeps the rule of outer before inner.
  EXPECT_EQ(
      document<HoldsTagged>(),
      std::string(kHead) +
          R"("title":"HoldsTagged","type":"object","properties":{"requests":{"type":"array","items":{"$ref":"#/$defs/Tagged"}}},)"
          R"("additionalProperties":false,"required":["requests"],"$defs":{)"
          R"("Tagged":{"type":"object","properties":{"query":{"type":"string"},"record":{"$ref":"#/$defs/D"}}},)"
          R"("D":{"type":"object","properties":{"text":{"type":"string"}},"additionalProperties":false,"required":["text"]}}})");
}

// ----- an independent validator reads the documents as the codecs write -----

TEST(SchemaDocument, AnIndependentValidatorAcceptsWhatTheCodecsWriteAndRefusesTheRest) {
  const Uuid id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The same id with its JSON quotes, ready to be spliced into the handwritten samples.
  const std::string uuid = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";
  std::vector<test_support::SchemaCheck> checks;
  {
    // Step{} gives source "Fresh" with a null operation. The negative x is fine because int32 has
    // no "minimum", and the last sample leaves out y, which has a default.
    std::vector<std::string> valid = {
        json::to_json(Step{}),
        json::to_json(Step{Source{Source::Folder{id}}, Operation{Operation::Navigate{"https://example.com"}}}),
        json::to_json(Step{Source{Source::Fork{id}}, Operation{Operation::Back{}}}),
        json::to_json(Step{Source{}, Operation{Operation::Scroll{-3, 600}}}),
        R"({"source":"Fresh","operation":{"Scroll":{"x":1}}})",
    };
    // These samples break one rule at a time: a missing or unknown member, a data variant given as
    // a bare string, a unit variant given as an object, two variants at once. "not an id" is a
    // proper string and fails on "format" alone, so the validator has to enforce formats.
    std::vector<std::string> invalid = {
        R"({"operation":null})",
        R"({"source":"Fresh","extra":1})",
        R"({"source":"Folder"})",
        R"({"source":{"Folder":"not an id"}})",
        R"({"source":{"Folder":)" + uuid + R"(,"Fork":)" + uuid + "}}",
        R"({"source":"Fresh","operation":"Navigate"})",
        R"({"source":"Fresh","operation":{"Back":null}})",
        R"({"source":"Fresh","operation":{"Scroll":{"x":1.5}}})",
        R"({"source":"Fresh","operation":{"Scroll":{"x":1,"z":2}}})",
    };
    checks.push_back({json::json_schema<Step>(), valid, invalid});
  }
  {
    Card card;
    card.name = "n";
    card.label = "l";
    card.owner = id;
    card.tint = Shade::Light;
    card.bounds.max_length = 4;
    card.devices = {id};
    card.offsets = {-1, 2};
    card.arguments = json::Array{Value(nullptr), Value("x")};
    // The handwritten sample carries only the four required members and must pass, which holds for
    // the reading schema but not for the writing one.
    std::vector<std::string> valid = {json::to_json(card), json::to_json(Card{}),
                                      R"({"name":"n","shade":"Dark","offsets":[],"arguments":null})"};
    // The repeated id is refused by "uniqueItems" and -1 by "minimum":0. A null "shade" fails
    // while a null "arguments" passes, because the former refers to an enum that was not widened
    // and the latter accepts any value.
    std::vector<std::string> invalid = {
        R"({"shade":"Dark","offsets":[],"arguments":null})",
        R"({"name":"n","shade":"Dim","offsets":[],"arguments":null})",
        R"({"name":"n","shade":null,"offsets":[],"arguments":null})",
        R"({"name":"n","shade":"Dark","offsets":[],"arguments":null,"bounds":{"min":"1"}})",
        R"({"name":"n","shade":"Dark","offsets":[],"arguments":null,"devices":[)" + uuid + "," + uuid + "]}",
        R"({"name":"n","shade":"Dark","offsets":[],"arguments":null,"revision":-1})",
    };
    checks.push_back({json::json_schema<Card>(), valid, invalid});
  }
  {
    Maps maps;
    maps.env = {{"A", "b"}};
    maps.flags = {{id, true}};
    maps.overrides = {{Capability::ControlAgents, false}};
    // The optional must hold a map before the next line reaches into it through the arrow.
    maps.presets.emplace();
    maps.presets->emplace(Capability::ApprovePermissions, D{"t"});
    std::vector<std::string> valid = {json::to_json(maps), json::to_json(Maps{})};
    std::vector<std::string> invalid = {
        R"({"env":{"A":1},"flags":{}})",
        R"({"env":{},"flags":{},"overrides":{"Unknown":true}})",
        R"({"env":{},"flags":{},"presets":{"ControlAgents":{"text":1}}})",
    };
    checks.push_back({json::json_schema<Maps>(), valid, invalid});
  }
  // All three types are checked in one call. The result is a text of complaints, so comparing it
  // with the empty string makes a failure print what went wrong.
  EXPECT_EQ(test_support::independent_check(checks), "");
}

// ----- nullable widening -----

TEST(NullableWidening, ByTheShapeOfTheSchema) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A plain schema with "type" gets "null" added to that list; one with "$ref", "oneOf", "allOf"
  // or "if" is put inside an "anyOf" instead. {"const":null} becomes {} because null is then its
  // only value. Where "const" and "enum" both stand, "const" wins: "a" with ["b"] gives
  // ["a",null].
  static constexpr Case kCases[] = {
      {"true", "true"},
      {"false", R"({"type":"null"})"},
      {"{}", "{}"},
      {R"({"type":"string"})", R"({"type":["string","null"]})"},
      {R"({"type":"string","format":"uuid"})", R"({"type":["string","null"],"format":"uuid"})"},
      {R"({"type":"integer","format":"uint","minimum":0})",
       R"({"type":["integer","null"],"format":"uint","minimum":0})"},
      {R"({"type":["string","integer"]})", R"({"type":["string","integer","null"]})"},
      {R"({"type":["string","null"]})", R"({"type":["string","null"]})"},
      {R"({"type":"null"})", R"({"type":"null"})"},
      {R"({"type":"object","additionalProperties":{"type":"string"}})",
       R"({"type":["object","null"],"additionalProperties":{"type":"string"}})"},
      // Already nullable through its only member "anyOf".
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", R"({"anyOf":[{"type":"string"},{"type":"null"}]})"},
      {R"({"anyOf":[{"type":["string","null"]}]})", R"({"anyOf":[{"type":["string","null"]}]})"},
      // Composite schemas are wrapped whole.
      {R"({"anyOf":[{"type":"string"}]})", R"({"anyOf":[{"anyOf":[{"type":"string"}]},{"type":"null"}]})"},
      {R"({"anyOf":[{"type":"null"}],"description":"d"})",
       R"({"anyOf":[{"anyOf":[{"type":"null"}],"description":"d"},{"type":"null"}]})"},
      {R"({"$ref":"#/$defs/OAuthMetadata"})", R"({"anyOf":[{"$ref":"#/$defs/OAuthMetadata"},{"type":"null"}]})"},
      {R"({"$ref":"#/$defs/A","description":"d"})",
       R"({"anyOf":[{"$ref":"#/$defs/A","description":"d"},{"type":"null"}]})"},
      {R"({"oneOf":[{"type":"string"}]})", R"({"anyOf":[{"oneOf":[{"type":"string"}]},{"type":"null"}]})"},
      {R"({"type":"string","if":{}})", R"({"anyOf":[{"type":"string","if":{}},{"type":"null"}]})"},
      {R"({"allOf":[]})", R"({"anyOf":[{"allOf":[]},{"type":"null"}]})"},
      // Value lists.
      {R"({"const":"a"})", R"({"enum":["a",null]})"},
      {R"({"const":null})", "{}"},
      {R"({"type":"string","const":"a","enum":["b"]})", R"({"type":["string","null"],"enum":["a",null]})"},
      {R"({"type":"string","enum":["a","b"]})", R"({"type":["string","null"],"enum":["a","b",null]})"},
      {R"({"enum":["a",null]})", R"({"enum":["a",null]})"},
  };
  for (const Case& c : kCases) {
    Value schema = parse(c.in);
    json::widen_nullable(schema);
    EXPECT_EQ(json::to_text(schema), c.want) << c.in;
    // Widening a second time must change nothing. For example, {"anyOf":[{"type":"string"}]} is
    // wrapped once, and the result is then recognised as nullable by the null branch it has
    // gained.
    json::widen_nullable(schema);
    EXPECT_EQ(json::to_text(schema), c.want) << "twice: " << c.in;
  }
}

// ----- written order -----

TEST(SchemaWrittenOrder, LeadingKeywordsThenInsertionOrderThenDefinitionsAtEveryLevel) {
  // The input is scrambled on purpose: "$id" stands near the end, "$defs" comes first, and the
  // nested schemas put "type" after other keywords.
  Value raw =
      parse(R"({"$defs":{"Z":{"required":["a"],"type":"object"},"A":{}},"required":["x"],)"
            R"("properties":{"x":{"default":{"type":1,"a":2},"format":"uuid","type":"string"}},)"
            R"("x-extra":{"z":1,"type":"s"},"type":"object","title":"T","$schema":"s","description":"d",)"
            R"("oneOf":[{"enum":["b","a"],"type":"string"}],"examples":[{"type":1,"a":2}],"$id":"i","definitions":{},)"
            R"("patternProperties":{"^a":{"minimum":0,"type":"integer"}}})");
  // Reordering reaches schemas nested in "properties", "patternProperties", "oneOf" and "$defs",
  // but not plain data: "x-extra" keeps "z" before "type". Names inside "$defs" are not sorted, so
  // Z stays before A, and the "enum" list keeps "b" before "a".
  EXPECT_EQ(json::to_text(json::schema_to_json_value(raw)),
            R"({"$id":"i","$schema":"s","title":"T","description":"d","type":"object",)"
            R"("properties":{"x":{"type":"string","format":"uuid","default":{"type":1,"a":2}}},)"
            R"("required":["x"],"x-extra":{"z":1,"type":"s"},"oneOf":[{"type":"string","enum":["b","a"]}],)"
            R"("examples":[{"type":1,"a":2}],"patternProperties":{"^a":{"type":"integer","minimum":0}},)"
            R"("$defs":{"Z":{"type":"object","required":["a"]},"A":{}},"definitions":{}})");
}

}  // namespace zintu::schema_test::schema_test
