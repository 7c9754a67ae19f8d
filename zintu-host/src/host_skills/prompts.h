#pragma once
// The selected-skills document of an agent's prompt: one line of compact JSON
// that lists the agent's enabled workflows and carries the skills it may use,
// and the check of an agent's skill selections.
//
// Pure functions; any thread may call them.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host_skills/selected_skill.h"
#include "zintu/domain/config.h"
#include "zintu/error/app_error.h"
#include "zintu/json/fwd.h"
#include "zintu/json/value.h"

namespace zintu::host_skills {

inline constexpr std::size_t kMostSelectedSkills = 128;
inline constexpr std::size_t kMostBriefDescription = 1024;
inline constexpr std::size_t kMostBriefBody = 8000;
inline constexpr std::size_t kMostSkillInstructions = 32000;

//! The compiled role mapping of a built-in workflow, as the agent reads it.
struct WorkflowRoutes {
  std::string workflow;
  std::vector<domain::WorkflowRole> roles;
  std::vector<domain::WorkflowRole> shared;
};

//! One enabled workflow as listed to the agent.
struct WorkflowBrief {
  std::string install_name;
  std::string name;
  std::string description;
  //! "{install_name}/SKILL.md" and "{install_name}/WORKFLOW.json", relative to the skill projection.
  std::string resource;
  std::string routes_resource;
  WorkflowRoutes routes;
};

//! One skill included in full.
struct PromptBrief {
  std::string install_name;
  std::string name;
  //! Cut to 1024 and 8000 bytes at character boundaries.
  std::string description;
  std::string body;
  skills::SkillOrigin origin;
  std::optional<std::string> revision;
  std::string content_sha256;
  //! Whether the description or the body was cut.
  bool truncated = false;
};

//! The selected-skills document.
struct SelectedSkillsDocument {
  std::string format;
  std::string trust;
  std::string workflow_usage;
  std::vector<WorkflowBrief> available_workflows;
  std::vector<PromptBrief> skills;
};

//! The check of a selected built-in workflow against the host's own copy.
using BuiltinWorkflowCheck = std::function<std::expected<void, AppError>(const SelectedSkill&)>;

//! The names of the enabled selections, in input order. Fails with "Too many
//! skills are selected for agent prompts" above 128 of them (before looking
//! for repeats), then with "Duplicate enabled skill selections".
[[nodiscard]] std::expected<std::vector<std::string>, AppError> validate_skill_selections(
    std::span<const SkillSelection> selections);

//! The command names that `prompt` invokes: the leading "/name" words of
//! each line outside fenced code blocks.
std::vector<std::string> invoked_skill_names(std::string_view prompt);

//! The longest prefix of `text` of at most `limit` bytes that ends at a
//! character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit);

//! The text with every "<", ">" and "&" replaced by its six-character JSON
//! escape; for a JSON text where they only stand inside strings.
std::string escape_markup(std::string_view text);

//! None for an empty list; otherwise the document as one line of JSON, with
//! "<", ">" and "&" escaped, at most 32000 bytes. Built-in workflows go
//! through `builtin_check` first; every one is listed, and included in full
//! only when it is `zintu-mode` or the prompt invokes its install name.
[[nodiscard]] std::expected<std::optional<std::string>, AppError> render_skill_instructions(
    std::span<const SelectedSkill> selected, std::string_view prompt, const BuiltinWorkflowCheck& builtin_check);

const json::Record& json_description(json::Tag<WorkflowRoutes>);
const json::Record& json_description(json::Tag<WorkflowBrief>);
const json::Record& json_description(json::Tag<PromptBrief>);
const json::Record& json_description(json::Tag<SelectedSkillsDocument>);

}  // namespace zintu::host_skills
