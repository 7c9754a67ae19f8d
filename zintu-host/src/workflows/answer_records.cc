/*
 * Turns workflow state into the JSON objects and arrays that tool answers carry. Discovery is the
 * outer path: for each enabled workflow it gathers the role entries and the shared role entries,
 * then joins them into one record, and an error from either ends the whole list. Each
 * configuration passes through one helper, so provider, model and effort look the same wherever
 * they appear. The folder and diff lists stand apart from that path; the diff list also counts
 * down a byte budget that its caller owns and may carry from one call to the next.
 */
#include "workflows/answer_records.h"

#include <algorithm>

#include "zintu/domain/rules.h"
#include "zintu/json/codec.h"
#include "zintu/os/utf8.h"

namespace zintu::workflows {

namespace {

// Records of the state are of bounded depth: their values always build.
template <class T>
json::Value value_of(const T& v) {
  // A value that fails to convert becomes null instead of an error, so callers need no failure
  // path.
  auto value = json::to_value(v);
  return value ? std::move(*value) : json::Value();
}

// No selection is written as an explicit null, so the key is present in either case.
json::Value selection_value(const std::optional<domain::WorkflowSelection>& selection) {
  return selection ? value_of(*selection) : json::Value();
}

// Appends to an object the caller has already begun, so the caller's own keys come first. A
// missing model is written as null, not left out.
void push_config(json::Object& out, const domain::AgentConfig& config) {
  out.push_back("provider", value_of(config.provider));
  out.push_back("model", config.model ? json::Value(*config.model) : json::Value());
  out.push_back("effort", value_of(config.effort));
}

}  // namespace

// Leaves the inherited flag out even when the choice has it set; the control form below is the one
// that reports it.
json::Value role_choice_object(const RoleChoice& choice) {
  json::Object out;
  out.push_back("selection", selection_value(choice.selection));
  push_config(out, choice.config);
  return json::Value(std::move(out));
}

json::Value control_role_choice_object(const RoleChoice& choice) {
  json::Object out;
  out.push_back("selection", selection_value(choice.selection));
  out.push_back("inherited", json::Value(choice.inherited));
  push_config(out, choice.config);
  return json::Value(std::move(out));
}

[[nodiscard]] std::expected<json::Array, AppError> workflow_role_entries(std::span<const domain::WorkflowRole> roles,
                                                           const domain::AppState& state,
                                                           const domain::AgentConfig& caller) {
  json::Array out;
  for (domain::WorkflowRole role : roles) {
    // Resolved against the caller's configuration as well as the settings, so the same role can
    // give different members to different callers.
    auto members = domain::role_preset_members(state.settings, role, caller);
    if (!members) return std::unexpected(std::move(members.error()));
    json::Array entries;
    for (const domain::ResolvedWorkflowMember& m : *members) {
      // The selection pairs the role with the member's own number from the preset, not with its
      // position in this loop.
      entries.push_back(role_choice_object(
          RoleChoice{domain::WorkflowSelection{role, m.member}, m.config, m.from_defaults}));
    }
    json::Object entry;
    entry.push_back("role", json::Value(domain::workflow_role_name(role)));
    entry.push_back("members", json::Value(std::move(entries)));
    out.push_back(json::Value(std::move(entry)));
  }
  return out;
}

[[nodiscard]] std::expected<json::Array, AppError> workflow_shared_role_entries(std::span<const domain::AgentRole> shared,
                                                                  const std::optional<domain::AgentConfig>& worker,
                                                                  const domain::AgentConfig& caller) {
  json::Array out;
  for (domain::AgentRole role : shared) {
    // One role other than Worker fails the whole call, and entries already built are dropped.
    if (role != domain::AgentRole::Worker) return fail(kUnsupportedSharedRole);
    json::Object entry;
    entry.push_back("role", json::Value("Worker"));
    entry.push_back("selection", json::Value());
    // The configuration is taken whole from one source: a saved worker without a model gives a
    // null model, not the caller's.
    push_config(entry, worker ? *worker : caller);
    out.push_back(json::Value(std::move(entry)));
  }
  return out;
}

[[nodiscard]] std::expected<json::Array, AppError> workflow_discovery_entries(std::span<const EnabledWorkflow> workflows,
                                                                const domain::AppState& state,
                                                                const domain::AgentConfig& caller) {
  json::Array out;
  for (const EnabledWorkflow& w : workflows) {
    // The mapping is dereferenced unchecked, so every enabled workflow passed in must carry one.
    auto roles = workflow_role_entries(w.mapping->roles, state, caller);
    if (!roles) return std::unexpected(std::move(roles.error()));
    const auto shared_roles = domain::unselected_lead_roles(*w.mapping);
    auto shared = workflow_shared_role_entries(shared_roles, state.settings.roles.worker, caller);
    if (!shared) return std::unexpected(std::move(shared.error()));
    // True only when the mapping has neither roles of its own nor unselected lead roles. With no
    // roles but one shared Worker it is false, and a routed start is then offered.
    const bool current_agent = w.mapping->roles.empty() && shared_roles.empty();
    json::Object entry;
    entry.push_back("workflow", json::Value(w.name));
    entry.push_back("canonical", json::Value(w.mapping->name));
    entry.push_back("description", json::Value(w.description));
    entry.push_back("roles", json::Value(std::move(*roles)));
    entry.push_back("current_agent", json::Value(current_agent));
    entry.push_back("routed_start_available", json::Value(!current_agent));
    entry.push_back("shared_roles", json::Value(std::move(*shared)));
    out.push_back(json::Value(std::move(entry)));
  }
  return out;
}

json::Array folder_objects(std::span<const FolderChoice> folders, std::size_t count) {
  json::Array out;
  // The clamp is required because taking more elements than a span holds is undefined: 3 folders
  // with a count of 64 take 3.
  for (const FolderChoice& f : folders.first(std::min(folders.size(), count))) {
    json::Object entry;
    entry.push_back("id", json::Value(f.id.to_string()));
    entry.push_back("name", json::Value(f.name));
    out.push_back(json::Value(std::move(entry)));
  }
  return out;
}

json::Array review_change_entries(std::span<const projects::Change> changes, std::size_t& remaining) {
  json::Array out;
  for (const projects::Change& c : changes) {
    // The smallest of three limits wins, then moves back to a character boundary. With 262144
    // left, a 40000-byte ASCII diff shows 32768 bytes and leaves 229376, so eight such files use
    // up the budget. Later files are still listed, with an empty diff.
    const std::size_t n = os::utf8_floor(c.diff, std::min({remaining, c.diff.size(), kMostFileDiffBytes}));
    remaining -= n;
    json::Object entry;
    entry.push_back("path", json::Value(c.path));
    entry.push_back("kind", json::Value(projects::change_kind_name(c.kind)));
    entry.push_back("diff", json::Value(c.diff.substr(0, n)));
    // Compares with the full length, so an empty diff is not marked truncated even when the budget
    // is spent.
    entry.push_back("diff_truncated", json::Value(n < c.diff.size()));
    entry.push_back("notice_only", json::Value(c.notice_only));
    out.push_back(json::Value(std::move(entry)));
  }
  return out;
}

}  // namespace zintu::workflows
