#pragma once
// Host-wide settings: onboarding, the agent configurations new agents start
// from, saved workflow presets, appearance, wallpaper and voice preferences.
// Each type has one JSON description.
//
// Plain values; any thread may use them.

#include <map>
#include <optional>
#include <string>

#include "zintu/domain/config.h"
#include "zintu/json/fwd.h"

namespace zintu::domain {

//! Default configurations per agent role.
struct RoleConfigs {
  AgentConfig planner;
  AgentConfig builder;
  AgentConfig reviewer;
  AgentConfig researcher;
  std::optional<AgentConfig> worker;

  friend bool operator==(const RoleConfigs&, const RoleConfigs&) = default;
};

struct VoicePreferences {
  bool input_enabled = false;
  bool output_enabled = false;
  std::optional<std::string> input_device;
  std::optional<std::string> voice;

  friend bool operator==(const VoicePreferences&, const VoicePreferences&) = default;
};

struct Settings {
  bool onboarding_complete = false;
  //! What a new desktop's main agent starts from, and the base of every role configuration.
  AgentConfig main_config;
  RoleConfigs roles;
  //! Saved presets per workflow role. None is not the same as an empty map.
  std::optional<std::map<WorkflowRole, WorkflowPreset>> workflow_presets;
  //! Kept for saved settings and receipts; each desktop has its own appearance.
  Appearance appearance = Appearance::System;
  //! The wallpaper a new desktop starts with.
  std::optional<std::string> wallpaper;
  VoicePreferences voice;

  friend bool operator==(const Settings&, const Settings&) = default;
};

const json::Record& json_description(json::Tag<RoleConfigs>);
const json::Record& json_description(json::Tag<VoicePreferences>);
const json::Record& json_description(json::Tag<Settings>);

}  // namespace zintu::domain
