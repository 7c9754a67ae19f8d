/*
 * Describes RoleConfigs, VoicePreferences and Settings to the JSON codec, each through a
 * json_description overload chosen by its json::Tag. An overload ties member pointers to key names
 * in a constexpr table and returns a reference to a record built over that table. Both are static,
 * so the reference stays valid after the call returns.
 */
#include "zintu/domain/settings.h"

#include "zintu/json/codec.h"

namespace zintu::domain {

// worker alone carries the flags that let its key be missing, the same pair workflow_presets has
// in Settings; the other four roles are listed without flags.
const json::Record& json_description(json::Tag<RoleConfigs>) {
  static constexpr json::Field kFields[] = {
      json::field<&RoleConfigs::planner>("planner"),
      json::field<&RoleConfigs::builder>("builder"),
      json::field<&RoleConfigs::reviewer>("reviewer"),
      json::field<&RoleConfigs::researcher>("researcher"),
      json::field<&RoleConfigs::worker>("worker", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("RoleConfigs", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<VoicePreferences>) {
  static constexpr json::Field kFields[] = {
      json::field<&VoicePreferences::input_enabled>("input_enabled"),
      json::field<&VoicePreferences::output_enabled>("output_enabled"),
      json::field<&VoicePreferences::input_device>("input_device"),
      json::field<&VoicePreferences::voice>("voice"),
  };
  static constexpr json::Record kRecord = json::record("VoicePreferences", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Settings>) {
  // The order of the fields matters: the note on workflow_presets relies on a needed key,
  // appearance, coming right after it when settings are read from an array.
  static constexpr json::Field kFields[] = {
      json::field<&Settings::onboarding_complete>("onboarding_complete"),
      json::field<&Settings::main_config>("main_config"),
      json::field<&Settings::roles>("roles"),
      // Absent and null both give none; an array may stop before it (the next
      // key is needed, so in practice it holds it).
      json::field<&Settings::workflow_presets>("workflow_presets", json::kDefault | json::kOmitEmpty),
      json::field<&Settings::appearance>("appearance")
          .describe("Legacy global preference retained for saved settings and command receipts."),
      json::field<&Settings::wallpaper>("wallpaper"),
      json::field<&Settings::voice>("voice"),
  };
  static constexpr json::Record kRecord = json::record("Settings", kFields);
  return kRecord;
}

}  // namespace zintu::domain
