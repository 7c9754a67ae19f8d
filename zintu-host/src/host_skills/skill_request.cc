/*
 * Supplies the static tables that map JSON onto CatalogSelection, InstalledSelection and
 * SkillRequest: a record of fields for each alternative, and an enum of tag names for each outer
 * type. The header hands the three enum functions to tagged_ops together with the tag member, kind
 * or action. An enum ties each tag to an alternative of the variant v by index, and the
 * json_description overload for that alternative's json::Tag gives its fields. No state changes
 * here: each function returns a reference to a constexpr static.
 */
#include "host_skills/skill_request.h"

namespace zintu::host_skills {

// ----- selections -----

const json::Record& json_description(json::Tag<CatalogSelection::Plugin>) {
  // The order matters as well as the keys: in the array form fields are read by position, so a
  // plugin is ["plugin", source, name]. Swapping two entries would change the meaning of such
  // arrays while objects still read the same.
  static constexpr json::Field kFields[] = {
      json::field<&CatalogSelection::Plugin::source>("source"),
      json::field<&CatalogSelection::Plugin::name>("name"),
  };
  // Static, like the field table it points into, because the caller receives a reference that must
  // outlive the call.
  static constexpr json::Record kRecord = json::struct_variant_record("CatalogSelection::Plugin", kFields);
  return kRecord;
}
const json::Record& json_description(json::Tag<CatalogSelection::Skill>) {
  static constexpr json::Field kFields[] = {
      json::field<&CatalogSelection::Skill::source>("source"),
      json::field<&CatalogSelection::Skill::id>("id"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("CatalogSelection::Skill", kFields);
  return kRecord;
}
// The numbers are positions in std::variant<Plugin, Skill>, so reordering the alternatives in the
// header means renumbering here. An index is also accepted as the tag: 0 reads as plugin and 1 as
// skill.
const json::Enum& catalog_selection_variants() {
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&CatalogSelection::v, 0>("plugin"),
      json::struct_variant<&CatalogSelection::v, 1>("skill"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&CatalogSelection::v>("CatalogSelection", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<InstalledSelection::Plugin>) {
  static constexpr json::Field kFields[] = {json::field<&InstalledSelection::Plugin::identity>("identity")};
  static constexpr json::Record kRecord = json::struct_variant_record("InstalledSelection::Plugin", kFields);
  return kRecord;
}
// Shares the tag "skill" with the catalogue selection but not its fields. {"kind": "skill",
// "name": "x"} reads as an installed skill, while a catalogue selection refuses it because name is
// not among its members source and id.
const json::Record& json_description(json::Tag<InstalledSelection::Skill>) {
  static constexpr json::Field kFields[] = {json::field<&InstalledSelection::Skill::name>("name")};
  static constexpr json::Record kRecord = json::struct_variant_record("InstalledSelection::Skill", kFields);
  return kRecord;
}
const json::Enum& installed_selection_variants() {
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&InstalledSelection::v, 0>("plugin"),
      json::struct_variant<&InstalledSelection::v, 1>("skill"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&InstalledSelection::v>("InstalledSelection", kVariants);
  return kEnum;
}

// ----- SkillRequest -----

using SR = SkillRequest;

const json::Record& json_description(json::Tag<SR::Snapshot>) {
  // The snapshot ignores whatever else the request holds.
  static constexpr json::Record kRecord = json::empty_variant_record("SkillRequest::Snapshot", json::UnknownKeys::Skip);
  return kRecord;
}

// Defines the json_description overload of one SkillRequest alternative. The fields arrive as
// variadic arguments since their separating commas would otherwise split them into macro
// parameters, and #Type joins the prefix, so Search is described as "SkillRequest::Search".
#define ZINTU_SKILL_RECORD(Type, ...)                                                              \
  const json::Record& json_description(json::Tag<SR::Type>) {                                     \
    static constexpr json::Field kFields[] = {__VA_ARGS__};                                        \
    static constexpr json::Record kRecord = json::struct_variant_record("SkillRequest::" #Type, kFields); \
    return kRecord;                                                                                \
  }
// Field order is the array order here too: a Files request may come as ["files", selection,
// review, member, offset], or with 6 in place of "files".
ZINTU_SKILL_RECORD(Search, json::field<&SR::Search::query>("query"))
ZINTU_SKILL_RECORD(AddMarketplace, json::field<&SR::AddMarketplace::source>("source"))
ZINTU_SKILL_RECORD(SelectMarketplace, json::field<&SR::SelectMarketplace::source>("source"))
ZINTU_SKILL_RECORD(RemoveMarketplace, json::field<&SR::RemoveMarketplace::source>("source"))
ZINTU_SKILL_RECORD(Review, json::field<&SR::Review::selection>("selection"))
ZINTU_SKILL_RECORD(Files, json::field<&SR::Files::selection>("selection"), json::field<&SR::Files::review>("review"),
                   json::field<&SR::Files::member>("member"), json::field<&SR::Files::offset>("offset").with(json::kUsize))
ZINTU_SKILL_RECORD(ReadFile, json::field<&SR::ReadFile::selection>("selection"),
                   json::field<&SR::ReadFile::review>("review"), json::field<&SR::ReadFile::member>("member"),
                   json::field<&SR::ReadFile::path>("path"))
ZINTU_SKILL_RECORD(Install, json::field<&SR::Install::selection>("selection"),
                   json::field<&SR::Install::review>("review"), json::field<&SR::Install::enabled>("enabled"))
ZINTU_SKILL_RECORD(SetEnabled, json::field<&SR::SetEnabled::selection>("selection"),
                   json::field<&SR::SetEnabled::enabled>("enabled"))
ZINTU_SKILL_RECORD(Remove, json::field<&SR::Remove::selection>("selection"))
#undef ZINTU_SKILL_RECORD

const json::Enum& skill_request_variants() {
  // Each index must match the place of its alternative in SkillRequest::v, from Snapshot at 0 to
  // Remove at 10. Inserting an alternative in the middle shifts the later ones, and with them the
  // indices a sender may use as tags; appending keeps the existing ones.
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&SR::v, 0>("snapshot"),
      json::struct_variant<&SR::v, 1>("search"),
      json::struct_variant<&SR::v, 2>("add_marketplace"),
      json::struct_variant<&SR::v, 3>("select_marketplace"),
      json::struct_variant<&SR::v, 4>("remove_marketplace"),
      json::struct_variant<&SR::v, 5>("review"),
      json::struct_variant<&SR::v, 6>("files"),
      json::struct_variant<&SR::v, 7>("read_file"),
      json::struct_variant<&SR::v, 8>("install"),
      json::struct_variant<&SR::v, 9>("set_enabled"),
      json::struct_variant<&SR::v, 10>("remove"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&SR::v>("SkillRequest", kVariants);
  return kEnum;
}

}  // namespace zintu::host_skills
