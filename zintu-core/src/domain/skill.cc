/*
 * Finds an enabled skill by name, and describes skills and where they come from to the JSON codec.
 * A Skill's source field is a SkillSource, whose enum description chooses between the Local and
 * Git records.
 */
#include "zintu/domain/skill.h"

#include "zintu/json/codec.h"

namespace zintu::domain {

// The first match wins and disabled entries are passed over, so a disabled skill followed by an
// enabled one of the same name gives the second. The pointer refers into the caller's span and
// lasts only as long as that element does.
const Skill* find_enabled_skill(std::span<const Skill> skills, std::string_view name) {
  for (const Skill& s : skills) {
    if (s.enabled && s.name == name) return &s;
  }
  return nullptr;
}

// ----- JSON descriptions -----

const json::Record& json_description(json::Tag<SkillSource::Local>) {
  static constexpr json::Field kFields[] = {json::field<&SkillSource::Local::path>("path")};
  static constexpr json::Record kRecord = json::struct_variant_record("SkillSource::Local", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<SkillSource::Git>) {
  static constexpr json::Field kFields[] = {
      json::field<&SkillSource::Git::url>("url"),
      json::field<&SkillSource::Git::reference>("reference"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("SkillSource::Git", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<SkillSource>) {
  // The 0 and 1 are positions of the alternatives in SkillSource::v, so reordering them there
  // means renumbering here.
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&SkillSource::v, 0>("Local"),
      json::struct_variant<&SkillSource::v, 1>("Git"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&SkillSource::v>("SkillSource", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<Skill>) {
  static constexpr json::Field kFields[] = {
      json::field<&Skill::id>("id"),
      json::field<&Skill::name>("name"),
      json::field<&Skill::source>("source"),
      json::field<&Skill::version>("version"),
      json::field<&Skill::install_path>("install_path"),
      json::field<&Skill::enabled>("enabled"),
  };
  static constexpr json::Record kRecord = json::record("Skill", kFields);
  return kRecord;
}

}  // namespace zintu::domain
