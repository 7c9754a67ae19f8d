#include "control/dispatch.h"

#include <chrono>

#include "control/authority.h"
#include "control/control_host.h"
#include "control/operation.h"
#include "control/reads.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"

namespace zintu::control {
namespace {

using Result = HandlerResult;
using commands::Action;

constexpr std::chrono::seconds kOperationResultWait{12};

AppError fail(std::string_view text) { return AppError::from_text(std::string(text)); }

// The caller of one request: the authenticated grant and who it acts as.
struct Caller {
  ControlGrant grant;
  domain::Principal principal() const {
    return grant.agent ? domain::Principal::agent(*grant.agent) : domain::Principal::user();
  }
  bool is_terminal() const { return grant.terminal.has_value(); }
};

// The commands a provider terminal may issue: coordination, memory and the
// browsers it owns.
bool terminal_may_issue(const Action& action) {
  return std::visit(
      [](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Action::OpenWindow>) {
          return a.kind == domain::WindowKind::Browser;
        } else {
          return std::is_same_v<A, Action::SaveMemory> || std::is_same_v<A, Action::SaveSharedMemory> ||
                 std::is_same_v<A, Action::MessageAgent> || std::is_same_v<A, Action::ReportActivity> ||
                 std::is_same_v<A, Action::PostChannel> || std::is_same_v<A, Action::CloseWindow> ||
                 std::is_same_v<A, Action::SetBrowserProfile> || std::is_same_v<A, Action::BrowserOperation> ||
                 std::is_same_v<A, Action::CreateProfile> || std::is_same_v<A, Action::RenameProfile> ||
                 std::is_same_v<A, Action::DeleteProfile>;
        }
      },
      action.v);
}

bool awaits_result(const Action& action) {
  return std::holds_alternative<Action::BrowserOperation>(action.v) ||
         std::holds_alternative<Action::CallConnector>(action.v);
}

Result run_command(ControlHost& host, const Caller& caller, commands::CommandEnvelope envelope) {
  if (const auto* start = std::get_if<Action::StartWorkflowJob>(&envelope.action.v); start && start->routing) {
    return std::unexpected(fail(kRoutingRefused));
  }
  if (caller.is_terminal() && !terminal_may_issue(envelope.action)) {
    return std::unexpected(fail(kTerminalCommandRefused));
  }
  const bool wait = awaits_result(envelope.action);
  const auto* message = std::get_if<Action::MessageAgent>(&envelope.action.v);
  const std::optional<Uuid> recipient = message ? std::optional<Uuid>(message->agent) : std::nullopt;
  const Uuid command = envelope.id;

  // TODO(merge): CloseWindow from a provider terminal and SaveSharedMemory go
  // through the host's command execution with a caller's check once the
  // workflow runtime is part of the host.
  auto receipt = host.execute_command(caller.principal(), std::move(envelope));
  if (!receipt) return std::unexpected(std::move(receipt.error()));

  json::Value result;
  if (wait) {
    auto outcome = host.wait_operation_result(command, kOperationResultWait);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    result = json::Value(std::move(*outcome));
  }
  auto receipt_value = commands::receipt_to_value(*receipt);
  if (!receipt_value) return std::unexpected(std::move(receipt_value.error()));
  json::Object reply;
  reply.push_back("receipt", std::move(*receipt_value));
  reply.push_back("result", std::move(result));
  if (recipient) {
    auto state = host.load_state();
    if (!state) return std::unexpected(std::move(state.error()));
    reply.push_back("delivery", std::string(message_delivery_status(host, **state, *recipient)));
  }
  return json::Value(std::move(reply));
}

Result dispatch(ControlHost& host, const Caller& caller, Operation operation,
                std::shared_ptr<const domain::AppState> shared) {
  // A command lets go of the state it was authenticated on before it runs:
  // a commit takes the store's state over, rather than copy it, only when no
  // reader still shares it.
  if (std::holds_alternative<Operation::Command>(operation.v)) shared.reset();
  const domain::AppState* read = shared.get();
  const std::optional<Uuid> agent = caller.grant.agent;
  return std::visit(
      [&](auto& op) -> Result {
        using O = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<O, Operation::TerminalInbox>) {
          return take_terminal_inbox(*read, caller.grant);
        } else if constexpr (std::is_same_v<O, Operation::SharedMemory>) {
          if (!agent) return std::unexpected(fail(kNotAnAgent));
          if (read->agent(*agent) == nullptr) return std::unexpected(fail(kAgentGone));
          return paginate_shared_notes(*read, *agent, op.request.before);
        } else if constexpr (std::is_same_v<O, Operation::Recall>) {
          if (!agent) return std::unexpected(fail(kNotAnAgent));
          return recall_message_page(*read, *agent, op.request.message, op.request.offset);
        } else if constexpr (std::is_same_v<O, Operation::Snapshot>) {
          if (agent) return std::unexpected(fail(kOnlyLocalUser));
          return ReplyValue(std::move(shared));
        } else if constexpr (std::is_same_v<O, Operation::Command>) {
          return run_command(host, caller, std::move(op.envelope));
        } else if constexpr (std::is_same_v<O, Operation::Events>) {
          if (agent && *agent != op.request.agent) return std::unexpected(fail(kOtherAgentsStream));
          return live_event_history(host, op.request.agent);
        } else if constexpr (std::is_same_v<O, Operation::Present>) {
          if (caller.is_terminal()) return std::unexpected(fail(kPresentFromTerminal));
          if (!agent) return std::unexpected(fail(kPresentNeedsAgent));
          return std::unexpected(fail(kNotAvailable));
        } else if constexpr (std::is_same_v<O, Operation::Team>) {
          if (!agent) return std::unexpected(fail(kNotAnAgent));
          return team_view(host, *read, *agent, op.request.after);
        } else if constexpr (std::is_same_v<O, Operation::Context>) {
          if (!agent) return std::unexpected(fail(kNotAnAgent));
          return std::unexpected(fail(kNotAvailable));
        } else {
          // Intelligence, Workflow and Computer: services this host does not run yet.
          return std::unexpected(fail(kNotAvailable));
        }
      },
      operation.v);
}

}  // namespace

Result handle_control_request(std::string_view body, const std::weak_ptr<ControlHost>& weak) {
  auto request = request_from_slice(body);
  if (!request) return std::unexpected(fail(kInvalidRequest));
  std::shared_ptr<ControlHost> host = weak.lock();
  if (!host) return std::unexpected(fail(kShuttingDown));
  auto grant = host->authority().authenticate(request->token);
  if (!grant) return std::unexpected(std::move(grant.error()));
  // The local user's grant is valid whatever the state holds, and a command
  // reads the state in its own commit: only the other requests look at it.
  std::shared_ptr<const domain::AppState> state;
  if (grant->agent || !std::holds_alternative<Operation::Command>(request->operation.v)) {
    auto loaded = host->load_state();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (auto valid = validate_control_grant(*host, **loaded, *grant, false); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    state = std::move(*loaded);
  }
  return dispatch(*host, Caller{std::move(*grant)}, std::move(request->operation), std::move(state));
}

}  // namespace zintu::control
