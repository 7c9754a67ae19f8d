/*
 * Describes the form types to the JSON codec through constant tables, and compares lists of form
 * fields. Each json_description overload is chosen by its Tag argument and returns a reference to
 * a function-local static, so the tables outlive the call and hold no changing state. The
 * descriptions follow the nesting of the data: a form refers to its fields, purpose, status and
 * answer, and those types have overloads of their own here.
 */
#include "zintu/domain/form.h"

#include <algorithm>

#include "zintu/json/codec.h"

namespace zintu::domain {

// Order and length both count: two empty lists are equal, but the same two fields in swapped order
// are not. Elements are compared with FormField's own equality.
bool form_fields_eq(std::span<const FormField> a, std::span<const FormField> b) {
  return std::ranges::equal(a, b);
}

const json::Enum& json_description(json::Tag<FormFieldKind>) {
  // The list holds names without enumerators, so its order has to follow the order of
  // FormFieldKind.
  static constexpr json::Variant kNames[] = {{"Text"}, {"Number"}, {"Toggle"}, {"Select"}, {"MultiSelect"}};
  static constexpr json::Enum kEnum = json::unit_enum<FormFieldKind>("FormFieldKind", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<FormBounds>) {
  // The two limits on counts name their codec, kOptionalUsize, explicitly, while min and max rely
  // on their member types.
  static constexpr json::Field kFields[] = {
      json::field<&FormBounds::min>("min"),
      json::field<&FormBounds::max>("max"),
      json::field<&FormBounds::max_length>("max_length").with(json::kOptionalUsize),
      json::field<&FormBounds::max_selections>("max_selections").with(json::kOptionalUsize),
  };
  static constexpr json::Record kRecord = json::record("FormBounds", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<FormField>) {
  static constexpr json::Field kFields[] = {
      json::field<&FormField::name>("name"),
      json::field<&FormField::label>("label"),
      json::field<&FormField::kind>("kind"),
      json::field<&FormField::required>("required"),
      json::field<&FormField::choices>("choices"),
      json::field<&FormField::bounds>("bounds", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("FormField", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<FormPurpose::Permission>) {
  static constexpr json::Field kFields[] = {
      json::field<&FormPurpose::Permission::permission>("permission"),
      json::field<&FormPurpose::Permission::config_at_request>("config_at_request"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("FormPurpose::Permission", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<FormPurpose>) {
  // The number is the index of the alternative inside the variant v, so reordering the
  // alternatives means renumbering here. Index 1 is a struct variant, whose members come from the
  // Permission record above.
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&FormPurpose::v, 0>("Input"),
      json::struct_variant<&FormPurpose::v, 1>("Permission"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&FormPurpose::v>("FormPurpose", kVariants);
  return kEnum;
}

const json::Enum& json_description(json::Tag<FormStatus>) {
  static constexpr json::Variant kNames[] = {{"Pending"}, {"Answered"}};
  static constexpr json::Enum kEnum = json::unit_enum<FormStatus>("FormStatus", kNames);
  return kEnum;
}

const json::Enum& json_description(json::Tag<FormAnswer>) {
  // Unlike FormPurpose's Permission, these alternatives are described by a single member each, so
  // they need no record of their own.
  static constexpr json::Variant kVariants[] = {
      json::newtype_variant<&FormAnswer::v, 0, &FormAnswer::Fields::values>("Fields"),
      json::newtype_variant<&FormAnswer::v, 1, &FormAnswer::Permission::approved>("Permission"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&FormAnswer::v>("FormAnswer", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<Form>) {
  static constexpr json::Field kFields[] = {
      json::field<&Form::id>("id"),
      json::field<&Form::desktop>("desktop"),
      json::field<&Form::requester>("requester"),
      json::field<&Form::title>("title"),
      json::field<&Form::fields>("fields"),
      json::field<&Form::purpose>("purpose"),
      json::field<&Form::revision>("revision"),
      json::field<&Form::status>("status"),
      json::field<&Form::answer>("answer"),
  };
  static constexpr json::Record kRecord = json::record("Form", kFields);
  return kRecord;
}

}  // namespace zintu::domain
