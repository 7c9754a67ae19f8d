/*
 * Turns the host's selected skills into the built-in workflows an agent may use, and into two
 * narrower views of them. Both views load the shared app state, check the agent through one helper
 * and then call enabled_workflows, so an unavailable agent is reported before any skills error.
 * The skills lock covers only the collecting of the selections; mapping and trimming work on a
 * vector the function owns. Errors are passed up as they came, and a single failure discards the
 * whole list.
 */
#include "workflows/enabled.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "host/state.h"
#include "host_skills/projection.h"
#include "host_skills/skills_service.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/state.h"
#include "zintu/os/utf8.h"

namespace zintu::workflows {

namespace {

using domain::Effort;
using domain::Provider;
using domain::WorkflowRole;

// Indexed by the numeric value of WorkflowRole, so the entries must stay in enum order. The
// assertion below checks the count alone: two swapped names would still compile.
constexpr std::string_view kRoleNames[] = {
    "Feature",           "Refactoring",         "Bug fix",          "Performance issue",  "Hillclimb",
    "Judgment and prose", "Hardest tasks",      "How explorer",     "How explainer",      "Why synthesizer",
    "Reflect tooling",   "Reflect judgment",    "Swarm workers",    "No comments reviewer", "Blast radius reviewer",
    "Review reviewer",   "How critics (legacy)", "Why investigators", "Arena runners",     "Arena cross-judge pool",
    "Architect runners", "Interrogate reviewers"};
static_assert(std::size(kRoleNames) == domain::kWorkflowRoleCount);

// Both tables are indexed by enum value like the role names, but have no count check. An
// enumerator added to Provider or Effort needs its name here at the same position.
constexpr std::string_view kProviderNames[] = {"Codex", "Claude", "Grok", "Antigravity", "OpenCode", "Cursor"};
constexpr std::string_view kEffortNames[] = {"Default", "None", "Minimal", "Low", "Medium",
                                             "High",    "XHigh", "Max",   "Ultra"};

// The agent, present and not archived, from a freshly loaded state.
[[nodiscard]] std::expected<const domain::Agent*, AppError> available_agent(const domain::AppState& state, const Uuid& id) {
  const auto agent = std::ranges::find(state.agents, id, &domain::Agent::id);
  if (agent == state.agents.end() || state.archived_agent_ids.contains(id)) return fail(kAgentUnavailable);
  // Points into state.agents, so the caller must keep that state alive for as long as it uses the
  // agent.
  return &*agent;
}

}  // namespace

std::string_view workflow_role_display_name(WorkflowRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }
std::string_view provider_display_name(Provider provider) { return kProviderNames[static_cast<std::size_t>(provider)]; }
std::string_view effort_display_name(Effort effort) { return kEffortNames[static_cast<std::size_t>(effort)]; }

[[nodiscard]] std::expected<std::vector<EnabledWorkflow>, AppError> enabled_workflows(host_skills::SkillsService* service,
                                                                        host::Host& host) {
  if (service == nullptr) return fail(host_skills::kSkillsUnavailable);
  std::vector<host_skills::SelectedSkill> selected;
  {
    // The guard ends with this block, which is why `selected` is declared outside it.
    auto guard = service->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto collected = host_skills::collect_selected_skills(*service, host);
    if (!collected) return std::unexpected(std::move(collected.error()));
    selected = std::move(*collected);
  }
  std::vector<EnabledWorkflow> out;
  for (host_skills::SelectedSkill& s : selected) {
    const auto* builtin = std::get_if<skills::SkillOrigin::BuiltIn>(&s.package.origin.v);
    if (builtin == nullptr) continue;
    // Looked up by the built-in name, not by install_name, which may be an alias the catalogue
    // does not hold.
    const domain::CompiledWorkflow* row = domain::workflow_role_mapping(builtin->name);
    if (row == nullptr) return fail(kNoEnabledMapping);
    std::string& description = s.package.metadata.description;
    // A character that straddles the limit is dropped whole: when a two-byte character starts at
    // byte 1023, the text is cut to 1023 bytes, not 1024.
    description.resize(os::utf8_floor(description, kMostDescriptionBytes));
    out.push_back(EnabledWorkflow{std::move(s.install_name), std::move(description), row});
  }
  return out;
}

[[nodiscard]] std::expected<std::vector<NamedWorkflow>, AppError> agent_enabled_workflows(host_skills::SkillsService* service,
                                                                            host::Host& host, const Uuid& agent) {
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  // The agent is looked up only to refuse a missing or archived one; nothing of it enters the
  // result.
  if (auto found = available_agent(**state, agent); !found) return std::unexpected(std::move(found.error()));
  auto entries = enabled_workflows(service, host);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<NamedWorkflow> out;
  out.reserve(entries->size());
  for (EnabledWorkflow& e : *entries) out.push_back(NamedWorkflow{std::move(e.name), std::move(e.description)});
  return out;
}

[[nodiscard]] std::expected<std::vector<WorkerChoice>, AppError> workflow_worker_choices(host_skills::SkillsService* service,
                                                                          host::Host& host, const Uuid& agent) {
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  // `found` points into the state held by `state`, which therefore has to live until the loops
  // below are done.
  auto found = available_agent(**state, agent);
  if (!found) return std::unexpected(std::move(found.error()));
  auto entries = enabled_workflows(service, host);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<WorkerChoice> out;
  for (const EnabledWorkflow& e : *entries) {
    for (WorkflowRole role : e.mapping->roles) {
      // Settings and agent configuration come from the same loaded state, so one call never mixes
      // presets of two states.
      auto members = domain::role_preset_members((*state)->settings, role, (*found)->config);
      if (!members) return std::unexpected(std::move(members.error()));
      for (const domain::ResolvedWorkflowMember& m : *members) {
        // The name is copied, not moved, because one workflow can give several choices. A label
        // reads, for example, "Bug fix: Claude, model default, effort High" when the member names
        // no model.
        out.push_back(WorkerChoice{
            e.name, domain::WorkflowSelection{role, m.member},
            fmt::format("{}: {}, model {}, effort {}", workflow_role_display_name(role),
                        provider_display_name(m.config.provider), m.config.model.value_or("default"),
                        effort_display_name(m.config.effort))});
      }
    }
  }
  return out;
}

}  // namespace zintu::workflows
