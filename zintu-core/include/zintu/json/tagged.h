#pragma once
// Internally tagged enums: an object that names its variant in one member
// (the tag) beside the variant's own members, {"operation":"health"}, or an
// array holding the variant's name first and then its fields by position,
// ["health"]. The writer puts the tag first, then the variant's members.
//
// The variants are described as for any data enum (codec.h), struct variants
// only; a variant without fields is a struct variant over an empty record:
//
//   const json::Enum& request_variants();     // json::data_enum<&Request::v>(…)
//   inline constexpr json::TaggedForm kRequestForm{"operation"};
//   constexpr json::TypeOps json_description(json::Tag<Request>) {
//     return json::tagged_ops<&request_variants, &kRequestForm>();
//   }
//
// The tag may stand anywhere in the object; a missing or repeated tag is
// refused. The variant's members are read by its record exactly as any
// record reads them, so unknown, repeated and missing keys are refused at
// every depth. A form with `index_tags` also takes a variant's index in place
// of its name. A form with a `schema_name` gives the type a JSON Schema
// (schema.h, tagged_union_schema) under that name.
//
// The remaining options keep the texts of forms whose readers wrote them
// otherwise: what a tag of the wrong kind is refused as expecting, whether the
// array form is read at all, the order an unknown tag's refusal lists the
// names in, how an over-long array form is refused, and where a failure of
// the tagged value as a whole is placed.
//
// Pure functions; any thread may use them on its own data.

#include <span>
#include <string>
#include <string_view>

#include "zintu/json/codec.h"
#include "zintu/json/schema.h"

namespace zintu::json {

struct TaggedForm {
  std::string_view tag;
  bool index_tags = false;
  std::string_view schema_name = {};
  //! What a tag that names no variant by its kind is refused as expecting.
  std::string_view tag_expecting = "variant identifier";
  //! Without it an array is refused like any other value that is no object.
  bool array_form = true;
  //! The names an unknown tag's refusal lists, in this order; empty: the variants in their order.
  std::span<const std::string_view> listed_names = {};
  //! An array form longer than its variant is refused by its length against
  //! the variant ("invalid length 3, expected struct variant E::V with 2
  //! elements"), not as a record read from too long an array.
  bool count_positions = false;
  //! The whole object is read before a missing or unknown tag or a failure of
  //! the variant's members is reported, and such a failure is placed where the
  //! enclosing value's reading stops; a repeated tag is refused after its colon.
  bool whole_value_failures = false;
};

bool read_tagged_text(TextReader& r, void* out, const Enum& e, const TaggedForm& form);
bool read_tagged_value(ValueReader& r, Value& in, void* out, const Enum& e, const TaggedForm& form);
void write_tagged(std::string& out, const void* in, const Enum& e, const TaggedForm& form);
bool build_tagged_value(ValueBuilder& b, const void* in, const Enum& e, const TaggedForm& form, Value& out);

//! The record of a struct variant without fields.
constexpr Record empty_variant_record(std::string_view name, UnknownKeys unknown = UnknownKeys::Refuse) {
  return Record{name, {}, unknown, true};
}

namespace detail {
template <const Enum& (*Variants)(), const TaggedForm* Form>
inline constexpr CustomSchema kTaggedSchema{
    Form->schema_name, false, [](SchemaGenerator& g) { return tagged_union_schema(g, Variants(), Form->tag); }};
}  // namespace detail

template <const Enum& (*Variants)(), const TaggedForm* Form>
constexpr TypeOps tagged_ops() {
  TypeOps ops{Shape::Custom, [](TextReader& r, void* o) { return read_tagged_text(r, o, Variants(), *Form); },
              [](ValueReader& r, Value& v, void* o) { return read_tagged_value(r, v, o, Variants(), *Form); },
              [](std::string& out, const void* i) { write_tagged(out, i, Variants(), *Form); }};
  ops.make_value = [](ValueBuilder& b, const void* i, Value& out) {
    return build_tagged_value(b, i, Variants(), *Form, out);
  };
  if (!Form->schema_name.empty()) ops.schema = &detail::kTaggedSchema<Variants, Form>;
  return ops;
}

}  // namespace zintu::json
