#include "executor/connector_calls.h"

#include "connectors/connectors.h"
#include "host/reports.h"
#include "host/state.h"

namespace zintu::executor {

using host::ensure_device_permission;
using host::finish_operation;
using host::Host;
using host::load_app_state;
using host::OperationResults;
using host::PendingEffect;

namespace {

OperationResults::Outcome call_outcome(Host& host, connectors::Connectors* manager, const PendingEffect& pending) {
  const auto& effect = std::get<commands::Effect::CallConnector>(pending.effect.v);
  auto state = load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const domain::Agent* agent = state->agent(effect.agent);
  if (agent == nullptr) return std::unexpected(AppError::from_text(std::string(kAgentClosed)));
  if (auto allowed = ensure_device_permission(host, pending.principal, agent->desktop, true); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // Only hosts built by hand in tests run without their connectors.
  if (manager == nullptr) return std::unexpected(AppError::from_text("Connectors are not available"));
  std::optional<connectors::CallerScope> scope;
  if (pending.principal.kind == domain::Principal::Kind::Agent) {
    const domain::Agent* caller = state->agent(pending.principal.id);
    scope = connectors::CallerScope{.agent = pending.principal.id,
                                    .desktop = caller != nullptr ? caller->desktop : agent->desktop};
  }
  auto result = connectors::call_connector(*manager, scope, effect.connector, effect.tool, effect.arguments,
                                           state->connectors, {.timeout = kConnectorCallLimit});
  if (!result) return std::unexpected(AppError::from_text(result.error().text()));
  return connectors::serialize_tool_result(std::move(*result));
}

}  // namespace

void connector_call_worker(PendingEffect pending, const std::shared_ptr<Host>& host,
                           const std::shared_ptr<connectors::Connectors>& manager) {
  OperationResults::Outcome outcome = call_outcome(*host, manager.get(), pending);
  (void)finish_operation(*host, pending.command, std::move(outcome));
}

void start_connector_call(PendingEffect pending, std::shared_ptr<Host> host,
                          std::shared_ptr<connectors::Connectors> manager, os::WorkerGroup& workers) {
  const Uuid command = pending.command;
  auto started = workers.start("zintu-conn-call", os::Overdue::Reap,
                               [pending = std::move(pending), host, manager = std::move(manager)]() mutable {
                                 connector_call_worker(std::move(pending), host, manager);
                               });
  if (!started) (void)finish_operation(*host, command, std::unexpected(std::move(started.error())));
}

}  // namespace zintu::executor
