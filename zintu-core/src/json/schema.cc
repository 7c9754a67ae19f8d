/*
 * Builds JSON Schema documents from the type descriptions in TypeOps. build_document starts at the
 * root type, and full_schema and schema_or_reference call each other down through its parts. Named
 * types become definitions, reached by reference; other types are written where they are used. The
 * generator's name table, used names and definitions are shared by the whole walk, and
 * build_document empties the definitions into the result, so it comes last. schema_to_json_value
 * is a separate step that only rearranges the keywords of a finished schema.
 */
#include "zintu/json/schema.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "zintu/json/reader.h"

namespace zintu::json {
namespace {

// Members keep the order given. The elements of an initializer list are const, so the values are
// copied into the object, and a repeated key is not looked for here.
Value object_of(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Object o;
  o.reserve(members.size());
  for (const auto& [key, value] : members) o.push_back(std::string(key), value);
  return o;
}

Value type_only(std::string_view type) { return object_of({{"type", type}}); }

Value integer(std::string_view format, bool unsigned_) {
  Value v = object_of({{"type", "integer"}, {"format", format}});
  if (unsigned_) v.as_object().push_back("minimum", 0);
  return v;
}

// Named types are stored under "$defs"; everything else is written in place.
bool is_named(const TypeOps& type) {
  switch (type.shape) {
    case Shape::Record:
    case Shape::Enum:
      return true;
    case Shape::Custom:
      // A custom type needs a schema of its own that is not marked in_place; without one there is
      // no name to store it under.
      return type.schema && !type.schema->in_place;
    default:
      return false;
  }
}

// Two uses belong to the same type exactly when they share a description.
const void* identity(const TypeOps& type) {
  switch (type.shape) {
    case Shape::Record:
      // The record's address, not that of the TypeOps, so two TypeOps for one record lead to a
      // single definition.
      return type.record();
    case Shape::Enum:
      return type.enumeration();
    case Shape::Custom:
      if (type.schema) return type.schema;
      return &type;
    default:
      // Unnamed shapes get here only for the root: schema_or_reference writes them out before it
      // asks for an identity.
      return &type;
  }
}

// A schema object to add members to; the boolean schemas become their object
// forms first.
Object& schema_object(Value& schema) {
  if (const bool* b = schema.if_bool()) {
    // `true` becomes {} and `false` becomes {"not": {}}, which still admits nothing, so adding a
    // description or a default keeps the meaning.
    schema = *b ? Value(Object{}) : object_of({{"not", Object{}}});
  }
  return schema.as_object();
}

void erase_member(Object& o, std::string_view key) {
  o.erase_if([&](const Member& m) { return m.key == key; });
}

// Takes the value of a "type" keyword, which is either one name or a list of names: "null" and
// ["string", "null"] both pass.
bool admits_null_type(const Value& type) {
  if (const String* s = type.if_string()) return *s == "null";
  if (const Array* a = type.if_array()) {
    return std::any_of(a->begin(), a->end(), [](const Value& t) { return t.if_string() && t.as_string() == "null"; });
  }
  return false;
}

// A writer that may leave the member out makes it optional in both directions,
// and its default is not shown.
bool writer_may_omit(const Field& f) { return (f.flags & kOmitEmpty) || f.skip_write; }

// On output, a member the writer does not leave out is required even if it has a default, since a
// consumer will find it there. The same member stays optional on input, where the reader can fill
// it in.
bool member_required(const Field& f, SchemaDirection direction) {
  if (f.required()) return true;
  return direction == SchemaDirection::Output && !writer_may_omit(f);
}

// The unit enum names a key schema allows, or false when it allows any text.
bool key_names(const Value& key, std::vector<std::string>& names) {
  const Object* o = key.if_object();
  if (!o || o->find("pattern")) return false;
  const Value* type = o->find("type");
  const Value* list = o->find("enum");
  if (!type || !type->if_string() || type->as_string() != "string" || !list || !list->if_array()) return false;
  for (const Value& name : list->as_array()) {
    // Names found before this one are already in `names`, so the caller must not use the list
    // after a false result.
    if (!name.if_string()) return false;
    names.push_back(name.as_string());
  }
  return true;
}

// A map's schema from the key type's full schema and the value's member schema.
Value map_schema(const Value& key, const Value& value) {
  Object o;
  o.push_back("type", "object");
  std::vector<std::string> names;
  if (key_names(key, names)) {
    // Sorted and without repeats, so the result does not depend on the order of the enum and no
    // property is added twice: b, a, b gives the properties a and b.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    Object properties;
    properties.reserve(names.size());
    for (std::string& name : names) properties.push_back(std::move(name), value);
    o.push_back("properties", std::move(properties));
    // The listed names are the only keys the key type can produce, so others are refused. With
    // free text as the key, the value schema goes under "additionalProperties" instead.
    o.push_back("additionalProperties", false);
  } else {
    o.push_back("additionalProperties", value);
  }
  return o;
}

bool is_unreserved(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // The slash, the tilde and the percent sign are not in this list: definition_reference escapes
  // the first two in its own way, and a bare percent sign would read as the start of an escape.
  static constexpr std::string_view kKept = "@!$&'()*+,-.:;=?_";
  return kKept.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr std::array<std::string_view, 7> kLeadingKeywords = {"$id",  "$schema", "title",     "description",
                                                              "type", "format",  "properties"};
constexpr std::array<std::string_view, 2> kTrailingKeywords = {"$defs", "definitions"};

// Under these keywords the member names are chosen by the user and only the values are schemas.
bool is_schema_map(std::string_view key) {
  return key == "$defs" || key == "definitions" || key == "properties" || key == "patternProperties" ||
         key == "dependentSchemas";
}

Value ordered(const Value& schema);

Value ordered_member(std::string_view key, const Value& value) {
  // These hold plain data, not schemas. A default such as {"b": 1, "type": 2} must keep its own
  // member order, so it is copied as it is.
  if (key == "default" || key == "examples" || key.starts_with("x-")) return value;
  if (is_schema_map(key) && value.if_object()) {
    Object out;
    out.reserve(value.as_object().size());
    // The names keep their order and only the schemas below them are rearranged; otherwise a
    // property that happens to be called "title" would be moved as if it were the keyword.
    for (const Member& m : value.as_object()) out.push_back(m.key, ordered(m.value));
    return out;
  }
  return ordered(value);
}

// Leading keywords come first in the order of their table, then the remaining ones in their
// original order, then the definitions: {"$defs", "required", "type"} becomes {"type", "required",
// "$defs"}. Arrays are walked element by element, and scalars and boolean schemas come back
// unchanged.
Value ordered(const Value& schema) {
  if (const Array* a = schema.if_array()) {
    Array out;
    out.reserve(a->size());
    for (const Value& v : *a) out.push_back(ordered(v));
    return out;
  }
  const Object* o = schema.if_object();
  if (!o) return schema;
  Object out;
  out.reserve(o->size());
  for (std::string_view key : kLeadingKeywords) {
    if (const Value* v = o->find(key)) out.push_back(std::string(key), ordered_member(key, *v));
  }
  for (const Member& m : *o) {
    bool placed = std::find(kLeadingKeywords.begin(), kLeadingKeywords.end(), m.key) != kLeadingKeywords.end() ||
                  std::find(kTrailingKeywords.begin(), kTrailingKeywords.end(), m.key) != kTrailingKeywords.end();
    if (!placed) out.push_back(m.key, ordered_member(m.key, m.value));
  }
  for (std::string_view key : kTrailingKeywords) {
    if (const Value* v = o->find(key)) out.push_back(std::string(key), ordered_member(key, *v));
  }
  return out;
}

}  // namespace

Value SchemaGenerator::schema_or_reference(const TypeOps& type) {
  if (!is_named(type)) return full_schema(type);
  const void* id = identity(type);
  // The root is the document itself and not one of its definitions, so a type that leads back to
  // it points at "#".
  if (id == root_) return object_of({{"$ref", "#"}});

  auto known = names_.find(id);
  if (known == names_.end()) {
    std::string base = schema_name(type);
    std::string name = base;
    // The first type to use a name gets it bare and later ones get a number: with Item and Item2
    // taken, another Item becomes Item3. The numbers therefore depend on the order in which types
    // are visited.
    for (int n = 2; used_names_.contains(name); ++n) name = base + std::to_string(n);
    used_names_.insert(name);
    known = names_.emplace(id, std::move(name)).first;
  }
  const std::string& name = known->second;
  if (!definitions_.find(name)) {
    // The placeholder fixes the definition's place before its own references
    // are made, and stops a type that holds itself at the reference.
    definitions_.push_back(name, false);
    // Nested named types add their own definitions during this call, so the schema is finished in
    // a local before it replaces the placeholder.
    Value schema = full_schema(type);
    definitions_.insert_or_assign(name, std::move(schema));
  }
  return object_of({{"$ref", definition_reference(name)}});
}

Value SchemaGenerator::full_schema(const TypeOps& type) {
  switch (type.shape) {
    case Shape::Bool:
      return type_only("boolean");
    case Shape::U64:
      return integer("uint64", true);
    case Shape::Usize:
      return integer("uint", true);
    case Shape::U16:
      return integer("uint16", true);
    case Shape::I32:
      return integer("int32", false);
    case Shape::F64:
      return object_of({{"type", "number"}, {"format", "double"}});
    case Shape::String:
      return type_only("string");
    case Shape::Uuid:
      return object_of({{"type", "string"}, {"format", "uuid"}});
    case Shape::Any:
      return true;
    case Shape::Optional: {
      Value schema = schema_or_reference(*type.inner);
      // An optional named type arrives here as a bare reference, so the null is added beside the
      // reference and the shared definition stays as it is.
      widen_nullable(schema);
      return schema;
    }
    case Shape::List:
      return object_of({{"type", "array"}, {"items", schema_or_reference(*type.inner)}});
    case Shape::Set:
      return object_of({{"type", "array"}, {"uniqueItems", true}, {"items", schema_or_reference(*type.inner)}});
    case Shape::Map: {
      // The key is expanded in full even when it is a named type: map_schema has to see its "type"
      // and "enum", which a reference would hide.
      Value key = full_schema(*type.key);
      return map_schema(key, schema_or_reference(*type.inner));
    }
    case Shape::FlagTriple:
      // Equal lower and upper bounds fix the length at exactly three.
      return object_of({{"type", "array"}, {"items", type_only("boolean")}, {"minItems", 3}, {"maxItems", 3}});
    case Shape::Record:
      return record_schema(*type.record());
    case Shape::Enum:
      return enum_schema(*type.enumeration());
    case Shape::Custom:
      // A custom codec without a schema of its own says nothing of its form.
      return type.schema ? type.schema->build(*this) : Value(true);
  }
  return true;
}

Value SchemaGenerator::record_schema(const Record& rec) {
  Object o;
  o.push_back("type", "object");
  if (rec.unknown == UnknownKeys::Refuse) o.push_back("additionalProperties", false);
  for (const Field& f : rec.fields) {
    Value schema = schema_or_reference(*f.ops);
    if (f.defaulted() && !writer_may_omit(f) && f.write_default) {
      std::string text;
      // The default is produced as JSON text by the field's own writer and parsed back, so it has
      // the form the writer gives it. Text that does not parse leaves the schema without a
      // default.
      f.write_default(text, f);
      if (auto value = parse_value(text)) schema_object(schema).insert_or_assign("default", std::move(*value));
    }
    if (!f.description.empty()) schema_object(schema).insert_or_assign("description", f.description);
    // "properties" and "required" are created on first use, so a record without fields, or without
    // required ones, has no empty keyword.
    if (!o.find("properties")) o.push_back("properties", Object{});
    o.find("properties")->as_object().push_back(std::string(f.name), std::move(schema));
    if (member_required(f, direction_)) {
      if (!o.find("required")) o.push_back("required", Array{});
      o.find("required")->as_array().push_back(f.name);
    }
  }
  if (!rec.description.empty()) o.push_back("description", rec.description);
  return o;
}

Value SchemaGenerator::enum_schema(const Enum& e) {
  Array units;
  for (const Variant& v : e.variants) {
    if (v.kind == VariantKind::Unit) units.push_back(v.name);
  }
  Object o;
  // With unit variants only, the enum is a plain list of strings. Otherwise the units share one
  // string branch, placed first, and each other variant gets an object branch whose single
  // required member is the variant's name.
  if (units.size() == e.variants.size()) {
    o.push_back("type", "string");
    o.push_back("enum", std::move(units));
  } else {
    Array branches;
    if (!units.empty()) branches.push_back(object_of({{"type", "string"}, {"enum", std::move(units)}}));
    for (const Variant& v : e.variants) {
      if (v.kind == VariantKind::Unit) continue;
      Value data =
          v.kind == VariantKind::Struct ? record_schema(*v.payload->record()) : schema_or_reference(*v.payload);
      Object properties;
      properties.push_back(std::string(v.name), std::move(data));
      Value branch = object_of({{"type", "object"},
                                {"properties", std::move(properties)},
                                {"required", Array{Value(v.name)}},
                                {"additionalProperties", false}});
      if (!v.description.empty()) branch.as_object().push_back("description", v.description);
      branches.push_back(std::move(branch));
    }
    o.push_back("oneOf", std::move(branches));
  }
  if (!e.description.empty()) o.push_back("description", e.description);
  return o;
}

Value SchemaGenerator::build_document(const TypeOps& root) && {
  // Must be set before the walk starts; otherwise a root that contains itself would also be stored
  // as a definition.
  root_ = identity(root);
  Value schema = full_schema(root);
  Object& doc = schema_object(schema);
  // A custom root schema may bring a title of its own, which is kept.
  if (!doc.find("title")) doc.push_back("title", schema_name(root));
  doc.insert_or_assign("$schema", kSchemaDialect);
  if (!definitions_.empty()) {
    Value* defs = doc.find("$defs");
    // Definitions that a custom root schema already holds stay, and the generator's are merged
    // into them, replacing those of the same name.
    if (!defs || !defs->if_object()) defs = &doc.insert_or_assign("$defs", Object{});
    for (Member& m : definitions_) defs->as_object().insert_or_assign(std::move(m.key), std::move(m.value));
    definitions_ = Object{};
  }
  return schema;
}

Value tagged_union_schema(SchemaGenerator& g, const Enum& variants, std::string_view tag) {
  Array branches;
  branches.reserve(variants.variants.size());
  for (const Variant& v : variants.variants) {
    // A variant without fields is a unit variant: it starts as the null
    // schema and refuses every member but the tag.
    const bool unit = v.kind == VariantKind::Unit || (v.kind == VariantKind::Struct && v.payload->record()->fields.empty());
    // Expanded in full and not by reference, because the tag is added to this copy and must not
    // show up where the payload type is used elsewhere.
    Value schema = unit ? type_only("null") : g.full_schema(*v.payload);
    Object& o = schema_object(schema);
    o.insert_or_assign("type", "object");
    Value* properties = o.find("properties");
    if (!properties) properties = &o.insert_or_assign("properties", Object{});
    // The tag is listed as a property so that a record that refuses unknown keys still admits it.
    // For tag "kind" and a variant "open", this adds "kind": {"type": "string", "const": "open"}.
    properties->as_object().push_back(std::string(tag),
                                      object_of({{"type", "string"}, {"const", v.name}}));
    Value* required = o.find("required");
    if (!required) required = &o.insert_or_assign("required", Array{});
    Array& names = required->as_array();
    names.insert(names.begin(), Value(tag));
    if (unit && !o.find("additionalProperties")) o.push_back("additionalProperties", false);
    // Replaces the description of the payload's record, if it had one, with that of the variant.
    if (!v.description.empty()) o.insert_or_assign("description", v.description);
    branches.push_back(std::move(schema));
  }
  Object union_schema;
  union_schema.push_back("oneOf", std::move(branches));
  if (!variants.description.empty()) union_schema.push_back("description", variants.description);
  return union_schema;
}

void widen_nullable(Value& schema) {
  if (const bool* b = schema.if_bool()) {
    // `false` widened by null admits just null, and `true` admits null already.
    if (!*b) schema = type_only("null");
    return;
  }
  Object* o = schema.if_object();
  if (!o) return;
  // A lone "anyOf" with a null branch is what this function itself produces, so an optional of an
  // optional is not wrapped twice.
  if (o->size() == 1) {
    const Value* any_of = o->find("anyOf");
    if (any_of && any_of->if_array() && !any_of->as_array().empty()) {
      for (const Value& branch : any_of->as_array()) {
        const Object* b = branch.if_object();
        const Value* type = b ? b->find("type") : nullptr;
        if (type && admits_null_type(*type)) return;
      }
    }
  }
  // Each of these can refuse null whatever "type" says, so widening the type alone would not be
  // enough. The whole schema becomes one branch beside {"type": "null"}.
  for (std::string_view key : {"if", "allOf", "anyOf", "oneOf", "$ref"}) {
    if (o->find(key)) {
      Value whole = std::move(schema);
      schema = object_of({{"anyOf", Array{std::move(whole), type_only("null")}}});
      return;
    }
  }
  // Keywords apply together, so null has to be admitted by the type and by the list of values:
  // {"type": "string", "enum": ["a"]} becomes {"type": ["string", "null"], "enum": ["a", null]}.
  if (Value* type = o->find("type")) {
    if (const String* s = type->if_string()) {
      if (*s != "null") *type = Array{Value(*s), Value("null")};
    } else if (Array* a = type->if_array()) {
      if (!admits_null_type(*type)) a->push_back("null");
    }
  }
  if (Value* c = o->find("const")) {
    Value value = std::move(*c);
    erase_member(*o, "const");
    // A constant admits one value, so it turns into a list of two: "const": "a" becomes "enum":
    // ["a", null].
    if (!value.is_null()) o->insert_or_assign("enum", Array{std::move(value), Value(nullptr)});
  } else if (Value* list = o->find("enum"); list && list->if_array()) {
    Array& a = list->as_array();
    if (std::none_of(a.begin(), a.end(), [](const Value& v) { return v.is_null(); })) a.push_back(nullptr);
  }
}

std::string definition_reference(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "#/$defs/";
  for (char ch : name) {
    // Unsigned, so that bytes from 0x80 give an index within kHex after the shift.
    auto c = static_cast<unsigned char>(ch);
    // The name is first a JSON Pointer step, where ~ and / have escapes of their own, and then
    // part of a URI fragment, where other bytes are percent-encoded: "a b/c" gives
    // "#/$defs/a%20b~1c".
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Gives the title of a root and the base name of a definition. Containers spell out their inner
// types, and records and enums end the recursion with their own name, so a type that holds itself
// is no problem. A map from Uuid to a list of U16 is "Map_from_Uuid_to_Array_of_uint16".
std::string schema_name(const TypeOps& type) {
  switch (type.shape) {
    case Shape::Bool:
      return "boolean";
    case Shape::U64:
      return "uint64";
    case Shape::Usize:
      return "uint";
    case Shape::U16:
      return "uint16";
    case Shape::I32:
      return "int32";
    case Shape::F64:
      return "double";
    case Shape::String:
      return "string";
    case Shape::Uuid:
      return "Uuid";
    case Shape::Any:
      return "AnyValue";
    case Shape::Optional:
      return "Nullable_" + schema_name(*type.inner);
    case Shape::List:
      return "Array_of_" + schema_name(*type.inner);
    case Shape::Set:
      return "Set_of_" + schema_name(*type.inner);
    case Shape::Map:
      if (type.key->shape == Shape::String) return "Map_of_" + schema_name(*type.inner);
      return "Map_from_" + schema_name(*type.key) + "_to_" + schema_name(*type.inner);
    case Shape::FlagTriple:
      return "Array_size_3_of_boolean";
    case Shape::Record:
      return std::string(type.record()->name);
    case Shape::Enum:
      return std::string(type.enumeration()->name);
    case Shape::Custom:
      return type.schema ? std::string(type.schema->name) : "AnyValue";
  }
  return "AnyValue";
}

Value schema_to_json_value(const Value& schema) { return ordered(schema); }

}  // namespace zintu::json
