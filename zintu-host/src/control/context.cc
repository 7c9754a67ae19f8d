#include "control/context.h"

#include <algorithm>
#include <array>

#include "host/control_authority.h"
#include "control/reads.h"
#include "control/team_records.h"
#include "host_projects/host_forms.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/workflow.h"
#include "zintu/memory/upkeep.h"
#include "zintu/os/utf8.h"

namespace zintu::control {

namespace context {

constexpr std::size_t kHistoryRecords = 8;
constexpr std::size_t kHistoryRecordBytes = 2048;

using domain::AgentRole;
using domain::WorkflowRole;

struct RoleRow {
  std::string_view label;
  AgentRole base;
};

// Indexed by the roles' declaration order; the last six are panels.
constexpr std::array<RoleRow, domain::kWorkflowRoleCount> kRoles{{
    {"Feature", AgentRole::Builder},
    {"Refactoring", AgentRole::Builder},
    {"Bug fix", AgentRole::Builder},
    {"Performance issue", AgentRole::Builder},
    {"Hillclimb", AgentRole::Builder},
    {"Judgment and prose", AgentRole::Reviewer},
    {"Hardest tasks", AgentRole::Planner},
    {"How explorer", AgentRole::Researcher},
    {"How explainer", AgentRole::Researcher},
    {"Why synthesizer", AgentRole::Researcher},
    {"Reflect tooling", AgentRole::Researcher},
    {"Reflect judgment", AgentRole::Reviewer},
    {"Swarm workers", AgentRole::Worker},
    {"No comments reviewer", AgentRole::Reviewer},
    {"Blast radius reviewer", AgentRole::Reviewer},
    {"Review reviewer", AgentRole::Reviewer},
    {"How critics (legacy)", AgentRole::Reviewer},
    {"Why investigators", AgentRole::Researcher},
    {"Arena runners", AgentRole::Builder},
    {"Arena cross-judge pool", AgentRole::Reviewer},
    {"Architect runners", AgentRole::Planner},
    {"Interrogate reviewers", AgentRole::Reviewer},
}};

void cut(std::string& text, std::size_t limit) { text.resize(os::utf8_floor(text, limit)); }

// X's view of the state restricted to its space: channels all of whose
// members are in it, their messages, and the task when the agent it names is
// in it.
void restrict_to_space(const domain::AppState& state, const std::optional<Uuid>& space,
                       domain::AgentContext& view) {
  auto in_space = [&](const Uuid& agent) { return space && state.agent_in_space(agent, *space); };
  std::erase_if(view.channels, [&](const domain::Channel& channel) {
    return !std::ranges::all_of(channel.members, in_space);
  });
  std::erase_if(view.channel_messages, [&](const domain::Message& message) {
    const auto* to = std::get_if<domain::MessageTarget::Channel>(&message.target.v);
    return to == nullptr || std::ranges::none_of(view.channels, [&](const domain::Channel& c) { return c.id == to->id; });
  });
  if (view.task && !(view.task->assigned_agent && in_space(*view.task->assigned_agent))) view.task.reset();
}

json::Object context_policy() {
  json::Object policy;
  policy.push_back("message_bytes", kContextMessageBytes);
  policy.push_back("channel_bytes", kContextChannelBytes);
  policy.push_back("session_turns", 8);
  policy.push_back("session_prompt_bytes", 65536);
  policy.push_back("recall_page_bytes", kRecallPageBytes);
  return policy;
}

template <class List, class Owned>
json::Array owned_by(const List& records, Owned owned) {
  json::Array out;
  for (const auto& record : records) {
    if (owned(record)) out.push_back(json_form(record));
  }
  return out;
}

}  // namespace context

bool bound_history(std::vector<domain::Message>& messages, std::size_t budget) {
  const std::size_t given = messages.size();
  std::size_t left = budget;
  std::size_t kept = 0;
  bool changed = false;
  // From the newest backwards; `kept` messages at the end survive.
  for (auto it = messages.rbegin(); it != messages.rend() && kept < context::kHistoryRecords; ++it) {
    if (left == 0) break;
    std::string excerpt = memory::memory_excerpt(it->body, std::min(left, context::kHistoryRecordBytes));
    if (excerpt != it->body) changed = true;
    left -= std::min(left, excerpt.size());
    it->body = std::move(excerpt);
    ++kept;
  }
  messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(kept));
  return changed || kept < given;
}

[[nodiscard]] std::expected<json::Array, AppError> workflow_role_catalog(const domain::AppState& state,
                                                           const domain::AgentConfig& config) {
  json::Array catalog;
  for (int i = 0; i < domain::kWorkflowRoleCount; ++i) {
    const auto role = static_cast<domain::WorkflowRole>(i);
    auto members = domain::role_preset_members(state.settings, role, config);
    if (!members) return std::unexpected(std::move(members.error()));
    json::Array workflows;
    for (const domain::CompiledWorkflow& row : domain::compiled_workflows()) {
      if (std::ranges::find(row.roles, role) != row.roles.end()) workflows.push_back(json::Value(row.name));
    }
    json::Array member_list;
    for (const domain::ResolvedWorkflowMember& m : *members) {
      json::Object member;
      member.push_back("id", m.member ? json::Value(m.member->to_string()) : json::Value());
      member.push_back("config", json_form(m.config));
      member_list.push_back(json::Value(std::move(member)));
    }
    json::Object entry;
    entry.push_back("role", json::Value(domain::workflow_role_name(role)));
    entry.push_back("label", json::Value(context::kRoles[i].label));
    entry.push_back("base_role", json_form(context::kRoles[i].base));
    entry.push_back("kind", domain::is_panel_role(role) ? "panel" : "single");
    entry.push_back("workflows", std::move(workflows));
    entry.push_back("members", std::move(member_list));
    catalog.push_back(json::Value(std::move(entry)));
  }
  return catalog;
}

json::Array available_folder_entries(std::span<const AgentFolder> folders, bool include_paths) {
  json::Array entries;
  for (const AgentFolder& folder : folders.first(std::min(folders.size(), kContextFolders))) {
    json::Object entry;
    entry.push_back("id", folder.id.to_string());
    entry.push_back("name", folder.name);
    if (include_paths) entry.push_back("path", folder.path);
    entries.push_back(json::Value(std::move(entry)));
  }
  return entries;
}

void cut_task_texts(domain::Task& task) {
  context::cut(task.goal, kContextTaskTextBytes);
  if (task.result) context::cut(*task.result, kContextTaskTextBytes);
  if (!task.work) return;
  std::visit(
      [](auto& phase) {
        using P = std::decay_t<decltype(phase)>;
        if constexpr (std::is_same_v<P, domain::WorkPhase::Returning> || std::is_same_v<P, domain::WorkPhase::Delivered>) {
          context::cut(phase.work.summary, kContextTaskTextBytes);
        } else if constexpr (std::is_same_v<P, domain::WorkPhase::Blocked>) {
          context::cut(phase.request.summary, kContextTaskTextBytes);
          context::cut(phase.reason, kContextBlockReasonBytes);
        }
      },
      task.work->phase.v);
}

[[nodiscard]] std::expected<json::Value, AppError> agent_context_reply(ControlHost& host, const domain::AppState& state,
                                                         const Uuid& agent, bool terminal) {
  auto view = state.agent_context(agent);
  if (!view) return std::unexpected(AppError::from_text(std::string(host::kAgentGone)));
  const std::optional<Uuid> space = state.agent_space_id(agent);
  context::restrict_to_space(state, space, *view);
  const bool messages_cut = bound_history(view->messages, kContextMessageBytes);
  const bool channel_cut = bound_history(view->channel_messages, kContextChannelBytes);
  if (view->task) cut_task_texts(*view->task);

  auto folders = host.agent_folders(agent);
  if (!folders) return std::unexpected(std::move(folders.error()));
  const domain::Agent& me = view->agent;
  const bool full_access = me.config.permission == domain::Permission::FullAccess;

  auto team = team_view(host, state, agent, std::nullopt);
  if (!team) return std::unexpected(std::move(team.error()));
  auto intelligence = host.intelligence_status(agent);
  if (!intelligence) return std::unexpected(std::move(intelligence.error()));
  auto computer = host.computer_status(agent);
  if (!computer) return std::unexpected(std::move(computer.error()));
  auto roles = workflow_role_catalog(state, me.config);
  if (!roles) return std::unexpected(std::move(roles.error()));

  json::Array work;
  for (domain::Task& task : team_tasks(state, agent)) {
    task.workspace.reset();
    cut_task_texts(task);
    work.push_back(json_form(task));
  }
  const domain::AgentMemory* memory = state.agent_memory(agent);
  const Uuid desktop = me.desktop;

  json::Object reply;
  reply.push_back("session", terminal ? "terminal" : "chat");
  reply.push_back("context", json_form(*view));
  reply.push_back("team", std::move(*team));
  reply.push_back("memory", memory ? json_form(*memory) : json::Value());
  reply.push_back("context_policy", context::context_policy());
  reply.push_back("history_truncated", messages_cut || channel_cut);
  reply.push_back("available_folders", available_folder_entries(*folders, full_access));
  reply.push_back("intelligence", std::move(*intelligence));
  reply.push_back("computer", std::move(*computer));
  reply.push_back("workflow_tool", "zintu_workflow");
  reply.push_back("workflow_roles", std::move(*roles));
  reply.push_back("work", std::move(work));
  reply.push_back("windows", context::owned_by(state.windows, [&](const domain::Window& w) { return w.owner == agent; }));
  reply.push_back("profiles",
                  context::owned_by(state.profiles, [&](const domain::Profile& p) { return p.owner == agent; }));
  reply.push_back("children", child_agent_objects(state, agent));
  reply.push_back("forms", context::owned_by(state.forms, [&](const domain::Form& f) { return f.requester == agent; }));
  json::Array connectors;
  for (const domain::Connector& c : state.connectors) {
    if (!c.enabled || c.desktop != desktop) continue;
    // The server an agent can tell connectors apart by: the program, or the URL.
    std::string server = std::visit(
        [](const auto& t) -> std::string {
          if constexpr (std::is_same_v<std::decay_t<decltype(t)>, domain::ConnectorTransport::Stdio>) {
            return t.program;
          } else {
            return t.url;
          }
        },
        c.transport.v);
    connectors.push_back(host_projects::connector_tools_value(
        host_projects::ConnectorTools{c.id, c.name, std::move(server), host.connector_tools(c.id)}));
  }
  reply.push_back("connectors", std::move(connectors));
  return json::Value(std::move(reply));
}

}  // namespace zintu::control
