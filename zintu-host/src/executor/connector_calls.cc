#include "executor/connector_calls.h"

#include <malloc.h>

#include <fmt/format.h>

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

// A result of this many bytes of content or more leaves megabytes freed on
// its way.
constexpr std::size_t kLargeResult = 256 * 1024;

// The bytes of a result's texts and data, with what each item costs
// besides: many small items leave as much freed on their way as a long text.
std::size_t content_bytes(const connection::ToolResult& result) {
  std::size_t total = 0;
  for (const connection::Content& item : result.content) {
    total += connection::content_size(item) + connection::kContentItemCost;
  }
  return total;
}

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
  if (!result) {
    // An answer the host could not read still came from a call the server
    // took: said so, so that nobody calls again unawares.
    if (const auto* failed = std::get_if<connectors::ConnectorCallError::Failed>(&result.error().variant())) {
      const auto* protocol = failed->error.get_if<connection::ConnectorError::Protocol>();
      if (protocol != nullptr && protocol->message.starts_with(connection::kUnreadableAnswer)) {
        return std::unexpected(AppError::from_text(
            fmt::format(fmt::runtime(kToolAnswerUnreadable),
                        std::string_view(protocol->message).substr(connection::kUnreadableAnswer.size()))));
      }
    }
    return std::unexpected(AppError::from_text(result.error().text()));
  }
  // Refused here, before it is kept for the command, rather than failing
  // each reply that would carry it: a reader that cannot take the reply
  // would leave the caller with a bare parse position, and a retry under a
  // new id would run the tool again.
  if (result->structured) {
    if (const std::size_t depth = json::nesting_depth(*result->structured); depth > connectors::kResultNestingLimit) {
      return std::unexpected(AppError::from_text(
          fmt::format(fmt::runtime(kToolResultTooDeep), depth, connectors::kResultNestingLimit)));
    }
  }
  // The allocator keeps what a large result freed on its way in the free
  // lists of the threads that made it, where the next step, on another
  // thread or of other sizes, cannot use it: the server's message (freed by
  // now, made on the connection's thread) goes back before the result is
  // turned into its value, and the result as the library gave it before the
  // reply is written from that value. Otherwise the host would hold the
  // result three times over instead of twice.
  const bool large = content_bytes(*result) >= kLargeResult;
  if (large) ::malloc_trim(0);
  auto value = connectors::serialize_tool_result(std::move(*result));
  if (large) ::malloc_trim(0);
  return value;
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
