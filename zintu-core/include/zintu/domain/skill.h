#pragma once
// Installed skills: instruction packages offered to agents. Each type has one
// JSON description.
//
// Plain values; every function here is pure and may be called from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {

//! Where a skill comes from.
struct SkillSource {
  struct Local {
    std::string path;
    friend bool operator==(const Local&, const Local&) = default;
  };
  struct Git {
    std::string url;
    std::optional<std::string> reference;
    friend bool operator==(const Git&, const Git&) = default;
  };
  std::variant<Local, Git> v;

  friend bool operator==(const SkillSource&, const SkillSource&) = default;
};

struct Skill {
  Uuid id;
  std::string name;
  SkillSource source;
  std::optional<std::string> version;
  std::optional<std::string> install_path;
  //! Whether it is offered to agents.
  bool enabled = false;

  friend bool operator==(const Skill&, const Skill&) = default;
};

//! The first enabled skill named exactly `name` (a disabled one is passed
//! over), or nullptr. The pointer is valid while `skills` is.
const Skill* find_enabled_skill(std::span<const Skill> skills, std::string_view name);

const json::Record& json_description(json::Tag<SkillSource::Local>);
const json::Record& json_description(json::Tag<SkillSource::Git>);
const json::Enum& json_description(json::Tag<SkillSource>);
const json::Record& json_description(json::Tag<Skill>);

}  // namespace zintu::domain
