#pragma once
// The built-in workflows an agent may use: the host's enabled workflow
// selections with their compiled mappings, and the two views an agent and
// the intelligence service receive of them, the (name, description) pairs
// and the approved worker choices of the agent's saved role presets.
//
// Any thread may call these, holding no host or skills lock: each takes the
// skills lock only while it reads the selections.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/domain/config.h"
#include "zintu/domain/workflow.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_skills {
class SkillsService;
}  // namespace zintu::host_skills

namespace zintu::workflows {

inline constexpr std::string_view kNoEnabledMapping = "Enabled workflow has no compiled mapping";
inline constexpr std::string_view kAgentUnavailable = "Agent is unavailable";
//! Descriptions are cut to this many bytes, at a character boundary.
inline constexpr std::size_t kMostDescriptionBytes = 1024;

//! One enabled built-in workflow.
struct EnabledWorkflow {
  //! The name it is selected under, which may be an alias.
  std::string name;
  std::string description;
  //! The catalogue row of its built-in name; constant data.
  const domain::CompiledWorkflow* mapping = nullptr;
};

//! The enabled built-in workflows in the order of the host's enabled skill
//! selections; other skills are skipped. "Skills service is unavailable"
//! while the skills lock is poisoned; the selection reader's errors (a
//! package that no longer matches, a built-in package that differs from
//! this host's) unchanged; without the skills component, the same
//! unavailability.
[[nodiscard]] std::expected<std::vector<EnabledWorkflow>, AppError> enabled_workflows(host_skills::SkillsService* skills,
                                                                                    host::Host& host);

struct NamedWorkflow {
  std::string name;
  std::string description;
  friend bool operator==(const NamedWorkflow&, const NamedWorkflow&) = default;
};

//! The enabled workflows' names and descriptions for an agent that exists
//! and is not archived, else "Agent is unavailable".
[[nodiscard]] std::expected<std::vector<NamedWorkflow>, AppError> agent_enabled_workflows(
    host_skills::SkillsService* skills, host::Host& host, const Uuid& agent);

//! One approved way to run a job of an enabled workflow.
struct WorkerChoice {
  //! The enabled workflow's installed name.
  std::string workflow;
  domain::WorkflowSelection selection;
  //! "{role}: {provider}, model {model or default}, effort {effort}".
  std::string label;
  friend bool operator==(const WorkerChoice&, const WorkerChoice&) = default;
};

//! For each enabled workflow, each of its roles and each member of that
//! role's saved preset for the agent, in that order, one choice; shared roles
//! add none. "Agent is unavailable" for a missing or archived agent; a
//! preset's own error unchanged.
[[nodiscard]] std::expected<std::vector<WorkerChoice>, AppError> workflow_worker_choices(
    host_skills::SkillsService* skills, host::Host& host, const Uuid& agent);

//! The role's display name ("Bug fix").
std::string_view workflow_role_display_name(domain::WorkflowRole role);
//! The provider's display name ("Claude").
std::string_view provider_display_name(domain::Provider provider);
//! The effort's display name ("XHigh").
std::string_view effort_display_name(domain::Effort effort);

}  // namespace zintu::workflows
