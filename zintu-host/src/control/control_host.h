#pragma once
// What the control endpoint needs of the running host: what its grants need
// (host::GrantHost) and what its operations call. The endpoint and its
// connection threads hold only a weak reference to it: a request that arrives
// after the host is gone is answered "Zintu is shutting down". The host's own
// binding is made in serve; tests give their own.
//
// Thread contract: every member may be called from any connection thread at
// once; each implementation reaches shared state through its own locks.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/connectors.h"
#include "host/command_hooks.h"
#include "host/grant_host.h"
#include "zintu/commands/envelope.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::intelligence {
struct IntelligenceRequest;
}

namespace zintu::control {

struct WorkflowRequest;

//! A caller's check of a command, run inside its commit on the state the
//! commit loaded; its failure refuses the command.
using CommandCheck =
    std::function<std::expected<void, AppError>(const domain::AppState& state, const commands::CommandEnvelope&)>;

//! One agent's live event log as read at one moment.
struct LiveEventTail {
  //! Each event's compact JSON text, oldest first.
  std::vector<std::string> events;
  bool truncated = false;
};

//! A registered folder an agent may be offered.
struct AgentFolder {
  Uuid id;
  std::string name;
  //! Its absolute path.
  std::string path;
};

class ControlHost : public host::GrantHost {
 public:
  //! The data directory the host serves; none for a host built without one
  //! (a test's).
  virtual const std::filesystem::path* data_directory() const { return nullptr; }

  //! Runs one command for `principal` through the host's command execution.
  [[nodiscard]] virtual std::expected<commands::Receipt, AppError> execute_command(const domain::Principal& principal,
                                                                     commands::CommandEnvelope envelope) = 0;

  //! The same with `check` run inside the commit.
  [[nodiscard]] virtual std::expected<commands::Receipt, AppError> execute_command_with_check(const domain::Principal& principal,
                                                                                commands::CommandEnvelope envelope,
                                                                                CommandCheck check) = 0;

  //! Waits at most `timeout` for every effect of `command` to report; the
  //! values are shared with the host's table of results, not copied.
  [[nodiscard]] virtual std::expected<std::shared_ptr<const json::Array>, AppError> wait_operation_result(
      const Uuid& command, std::chrono::nanoseconds timeout) = 0;

  //! Whether the removal of the files of the deletion `command` went on when
  //! its execution answered, and how far it had come; none for any other
  //! command (a host without such removals has none). Asked once.
  virtual std::optional<host::DeletionProgress> deletion_going_on(const Uuid& command) {
    static_cast<void>(command);
    return std::nullopt;
  }

  //! The agent's live event log: "Presentation stream unavailable" when the
  //! table failed, "No live event history for this agent" when it has none.
  [[nodiscard]] virtual std::expected<LiveEventTail, AppError> live_event_log(const Uuid& agent) = 0;

  //! Whether the agent-run table holds a running provider for the agent.
  virtual bool run_table_is_running(const Uuid& agent) = 0;

  //! The folders of the agent's current project binding; "Agent no longer
  //! exists" when it is gone.
  [[nodiscard]] virtual std::expected<std::vector<AgentFolder>, AppError> agent_folders(const Uuid& agent) = 0;

  //! The agent's intelligence status object.
  [[nodiscard]] virtual std::expected<json::Value, AppError> intelligence_status(const Uuid& agent) = 0;

  //! The agent's computer access status object.
  [[nodiscard]] virtual std::expected<json::Value, AppError> computer_status(const Uuid& agent) = 0;

  //! Runs one computer tool for the request's principal; `token` is the
  //! request's control token, authenticated again at every re-check.
  [[nodiscard]] virtual std::expected<json::Value, AppError> computer(const domain::Principal& principal, std::string_view token,
                                                        std::string_view tool, json::Object arguments) = 0;

  //! Answers one intelligence request for the request's principal; `token`
  //! is the request's control token, authenticated again before the answer
  //! leaves.
  [[nodiscard]] virtual std::expected<json::Value, AppError> intelligence(const domain::Principal& principal, std::string_view token,
                                                            const intelligence::IntelligenceRequest& request) = 0;

  //! A connector's tools as agents read them, shared, while it is connected;
  //! null otherwise.
  virtual std::shared_ptr<const connectors::WrittenTools> connector_tools(const Uuid& connector) = 0;

  //! Runs one workflow tool request of `principal`, who presented `token`;
  //! `terminal` tells a provider terminal's grant from a supervised run's.
  [[nodiscard]] virtual std::expected<json::Value, AppError> workflow(const domain::Principal& principal, bool terminal,
                                                        const WorkflowRequest& request, std::string_view token) = 0;
};

}  // namespace zintu::control
