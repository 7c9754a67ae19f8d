#pragma once
// JSON Schema (draft 2020-12) documents of described types, the input schemas
// agents receive for their tools. A schema comes from the same description
// that reads and writes the type (codec.h), so the two cannot disagree.
//
//   json::Value doc = json::json_schema<CommandEnvelope>();   // written order
//
// Shapes. Text, booleans, numbers, identifiers, any value, optional values,
// lists, sets and maps are written in place wherever they are used. Every
// described record and enum is written once under "$defs" (named after the
// type, in the order in which the build first refers to it, an outer type
// before the types it refers to) and referred to as "#/$defs/Name"; the root
// type is referred to as "#". A second type with a name already given out is
// named "Name2", then "Name3", and so on. An optional value admits null by
// nullable widening; a map keyed by a unit enum lists the enum's names as its
// only properties, in byte order.
//
// Records: "type" "object", "additionalProperties" false when the record
// refuses unknown keys, "properties" in declaration order, "required" with
// the members that may not be absent. Members with a default carry it as
// "default" unless the writer may leave them out. Data enums are a "oneOf":
// the unit variants as one string enumeration, then one single-key object per
// data variant (a struct variant's record written in place).
//
// Building keeps members in insertion order; schema_to_json_value gives the
// written order, which puts "$id", "$schema", "title", "description",
// "type", "format" and "properties" first and "$defs" last at every level.
//
// Nothing here fails or keeps state beyond one generator, which one thread
// uses for one document.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "zintu/json/codec.h"
#include "zintu/json/value.h"

namespace zintu::json {

class SchemaGenerator;

//! Whether a schema describes values the system reads (Input: members that
//! may be absent are not required) or writes (Output: only members the writer
//! may leave out are not required). Every published schema is Input.
enum class SchemaDirection : std::uint8_t { Input, Output };

//! The JSON Schema of a type with a custom codec (TypeOps::schema).
struct CustomSchema {
  //! The definition name (and a root document's title).
  std::string_view name;
  //! Written wherever it is used instead of once under "$defs".
  bool in_place = false;
  //! The type's own schema; asks the generator for the schemas it holds.
  Value (*build)(SchemaGenerator& g) = nullptr;
};

//! The schema of an enum tagged by one member (tagged.h): a "oneOf" of the
//! variants' record schemas, each given the member `tag` as a "const" string
//! (last in "properties", first in "required") and its "description". A
//! variant without fields admits the tag alone.
Value tagged_union_schema(SchemaGenerator& g, const Enum& variants, std::string_view tag);

//! The draft 2020-12 meta-schema identifier.
inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

//! The state of one schema document: definitions, their names, the root.
class SchemaGenerator {
 public:
  explicit SchemaGenerator(SchemaDirection direction = SchemaDirection::Input) : direction_(direction) {}

  SchemaDirection direction() const { return direction_; }

  //! The schema of a member of this type where it is used: written in place,
  //! or a reference whose definition is added on first use.
  Value schema_or_reference(const TypeOps& type);

  //! The type's own schema, written out even for a named type.
  Value full_schema(const TypeOps& type);

  //! The finished document of `root` (insertion order; see
  //! schema_to_json_value). Uses up the generator.
  Value build_document(const TypeOps& root) &&;

 private:
  Value record_schema(const Record& rec);
  Value enum_schema(const Enum& e);

  SchemaDirection direction_;
  const void* root_ = nullptr;
  Object definitions_;
  std::map<const void*, std::string> names_;
  std::set<std::string, std::less<>> used_names_;
};

//! Makes a schema admit null: "type" widened, "const"/"enum" given null, or
//! the whole wrapped as {"anyOf": [schema, {"type": "null"}]}.
void widen_nullable(Value& schema);

//! The reference text of a definition name ("#/$defs/" and the name escaped
//! for a JSON pointer inside a URI fragment).
std::string definition_reference(std::string_view name);

//! The name of a type in documents: a described type's own name, the value
//! names ("string", "Uuid", "uint64", …) and the wrapper names
//! ("Nullable_X", "Array_of_X", "Set_of_X", "Map_of_X", "Map_from_K_to_V").
std::string schema_name(const TypeOps& type);

//! The schema with the members of every schema object in written order.
Value schema_to_json_value(const Value& schema);

//! The written document of T.
template <class T>
Value json_schema(SchemaDirection direction = SchemaDirection::Input) {
  return schema_to_json_value(SchemaGenerator(direction).build_document(kOps<T>));
}

}  // namespace zintu::json
