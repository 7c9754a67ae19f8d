#include "control/host_binding.h"

#include <iterator>

#include "connectors/connectors.h"

#include "computer/access.h"
#include "computer/operation_sequence.h"
#include "control/workflow_tool.h"
#include "host/control_authority.h"
#include "host/execute.h"
#include "host/agent_runtime.h"
#include "host/command_hooks.h"
#include "host/handle.h"
#include "host/live_event_log.h"
#include "host/reports.h"
#include "host/state.h"
#include "host_projects/lookups.h"
#include "intelligence/handlers.h"
#include "intelligence/status.h"
#include "zintu/identities/journal.h"

namespace zintu::control {

HostControl::HostControl(std::shared_ptr<host::Host> host, Components components)
    : host_(std::move(host)),
      components_(std::move(components)),
      observer_(intelligence::host_window_observer(*host_)) {}

host::ControlAuthority& HostControl::authority() { return host::authority_of(*host_); }

const std::filesystem::path* HostControl::data_directory() const { return &host::data_dir_of(*host_); }

std::expected<std::shared_ptr<const domain::AppState>, AppError> HostControl::load_state() {
  return host::shared_app_state(*host_);
}

std::expected<commands::Receipt, AppError> HostControl::execute_command(const domain::Principal& principal,
                                                                        commands::CommandEnvelope envelope) {
  return host::execute_command(*host_, principal, std::move(envelope));
}

std::expected<commands::Receipt, AppError> HostControl::execute_command_with_check(const domain::Principal& principal,
                                                                                   commands::CommandEnvelope envelope,
                                                                                   CommandCheck check) {
  return host::execute_command_with_check(*host_, principal, std::move(envelope), std::move(check));
}

std::expected<std::shared_ptr<const json::Array>, AppError> HostControl::wait_operation_result(
    const Uuid& command, std::chrono::nanoseconds timeout) {
  return host::wait_operation_result_shared(*host_, command, timeout);
}

std::optional<host::DeletionProgress> HostControl::deletion_going_on(const Uuid& command) {
  return host::deletion_going_on(*host_, command);
}

std::expected<LiveEventTail, AppError> HostControl::live_event_log(const Uuid& agent) {
  auto log = host::live_event_logs_of(*host_).read(agent);
  if (!log) return std::unexpected(std::move(log.error()));
  if (!*log) return std::unexpected(AppError::from_text("No live event history for this agent"));
  LiveEventTail tail;
  tail.events.assign(std::make_move_iterator((*log)->events.begin()), std::make_move_iterator((*log)->events.end()));
  tail.truncated = (*log)->truncated;
  return tail;
}

std::expected<bool, AppError> HostControl::provider_terminal_owns(const Uuid& agent, bool try_only) {
  const auto& agents = host::agent_runtime_of(*host_);
  if (!try_only) return agents->active_agent_flag(agent);
  // The caller holds the store lock, which a follow-up pass may wait for
  // while it holds the run table: only try the table.
  if (agents->closing()) return false;
  auto owned = host::run_table_of(*host_).try_provider_tui(agent);
  if (!owned) return std::unexpected(AppError::from_text(std::string(host::kOwnershipBusy)));
  return *owned;
}

std::expected<void, AppError> HostControl::check_device_authorization(const domain::Principal& principal,
                                                                      const domain::AppState& state) {
  const host::AccountGuards& guards = host::account_guards_of(*host_);
  if (!guards.check_device) return {};
  return guards.check_device(principal, state);
}

bool HostControl::run_table_is_running(const Uuid& agent) {
  return host::agent_runtime_of(*host_)->run_table_has_provider_tui(agent);
}

std::optional<std::string> HostControl::account_login_generation(const Uuid& account) {
  return identities::read_login_generation((host::data_dir_of(*host_) / "accounts" / account.to_string()).native());
}

std::expected<std::vector<AgentFolder>, AppError> HostControl::agent_folders(const Uuid& agent) {
  if (!components_.projects) {
    return std::unexpected(AppError::from_text(std::string(host_projects::kFolderServiceUnavailable)));
  }
  auto bound = host_projects::agent_project_binding(*components_.projects, *host_, agent);
  if (!bound) return std::unexpected(std::move(bound.error()));
  std::vector<AgentFolder> folders;
  folders.reserve(bound->folders.size());
  for (host_projects::AvailableFolder& f : bound->folders) {
    folders.push_back(AgentFolder{f.id, std::move(f.name), std::move(f.path)});
  }
  return folders;
}

std::expected<json::Value, AppError> HostControl::intelligence_status(const Uuid& agent) {
  return intelligence::intelligence_status(*host_, components_.account.get(), agent);
}

std::expected<json::Value, AppError> HostControl::computer_status(const Uuid& agent) {
  return computer::computer_access_status(*host_, agent);
}

std::expected<json::Value, AppError> HostControl::computer(const domain::Principal& principal, std::string_view token,
                                                           std::string_view tool, json::Object arguments) {
  // The token must still authenticate and its grant still hold against the
  // present state, at every re-check of the operation.
  auto authorize = [this, token = std::string(token)]() -> std::expected<void, AppError> {
    auto grant = authority().authenticate(token);
    if (!grant) return std::unexpected(std::move(grant.error()));
    auto state = load_state();
    if (!state) return std::unexpected(std::move(state.error()));
    return host::validate_control_grant(*this, **state, *grant, false);
  };
  return computer::run_computer_operation(*host_, principal, tool, std::move(arguments), std::move(authorize));
}

std::expected<json::Value, AppError> HostControl::intelligence(const domain::Principal& principal,
                                                               std::string_view token,
                                                               const intelligence::IntelligenceRequest& request) {
  return intelligence::handle_intelligence_request(*host_, intelligence_components(), *this, *observer_, principal,
                                                   request, token);
}

std::shared_ptr<const connectors::WrittenTools> HostControl::connector_tools(const Uuid& connector) {
  if (!components_.connectors) return nullptr;
  return components_.connectors->written_tools_of(connector);
}

std::expected<json::Value, AppError> HostControl::workflow(const domain::Principal& principal, bool terminal,
                                                           const WorkflowRequest& request, std::string_view token) {
  // Automatic worker routing asks the routing road with the request's own
  // token, so the grant is checked against each state the road loads.
  const RouteRecommender recommend = [this, token](const Uuid& agent, std::string_view goal) {
    return intelligence::handle_routing_intelligence_request(*host_, intelligence_components(), *this, agent, goal,
                                                             token);
  };
  return handle_workflow_request(*host_, components_.projects.get(), intelligence_components(), *this, principal,
                                 terminal, request, token, recommend, &long_applies_, &long_reviews_);
}

}  // namespace zintu::control
