#pragma once
// The client side of an Agent Client Protocol conversation with a provider on
// its pipes: sends a request and, while it waits for the answer, serves what
// the agent sends in between (permission requests answered by the fixed
// policy, other requests refused, session updates turned into run events).
//
// One thread drives a connection; another may cancel the session through the
// shared standard input at any time (every line is written whole under its
// lock).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zintu/json/value.h"
#include "zintu/launch/error.h"
#include "zintu/protocol/acp.h"
#include "zintu/launch/shared_io.h"
#include "zintu/supervisor/pipes.h"
#include "zintu/supervisor/run_event.h"

namespace zintu::providers {

//! The inputs of the permission policy, copied from the launch request.
struct AcpPolicy {
  bool allow_execute = false;
  domain::Permission permission = domain::Permission::ReadOnly;
  std::string workspace_root;
};

class AcpConnection {
 public:
  //! `run_session` is the run's session id cell (its ProcessControl's); it
  //! must outlive the connection.
  AcpConnection(UniqueFd stdout_fd, std::shared_ptr<SharedStdin> writer, SessionIdCell& run_session,
                AcpPolicy policy);

  //! The answer text, session id and tool table of the conversation.
  AcpTurnState turn;
  //! While set (a session being replayed), session updates are dropped.
  bool loading = false;

  //! What a request ended with: its result (null when absent), or the agent's
  //! error object.
  struct Outcome {
    bool is_error = false;
    json::Value value;
  };
  //! Failures: the writer's, the reader's, or Protocol "agent closed its output
  //! before responding to {method}".
  LaunchResult<Outcome> acp_request(std::string_view method, json::Value params, const RunEventSender& sender);
  //! The result; an error answer is Protocol "{method} failed: {message}".
  LaunchResult<json::Value> acp_call(std::string_view method, json::Value params, const RunEventSender& sender);
  //! Publishes the known session id to the run's cell, then sends the events.
  void deliver_session_events(std::vector<RunEvent>& events, const RunEventSender& sender);

  const std::shared_ptr<SharedStdin>& writer() const { return writer_; }

 private:
  void handle_update(const json::Value& params, const RunEventSender& sender);

  LineReader reader_;
  std::shared_ptr<SharedStdin> writer_;
  SessionIdCell& run_session_;
  AcpPolicy policy_;
  std::uint64_t next_id_ = 0;
};

//! Sends "session/cancel" for the id in `session` (the cancel hook's own cell);
//! Protocol "no ACP session to cancel yet" while it is empty.
LaunchResult<void> cancel_session(const SessionIdCell& session, SharedStdin& writer);

//! Protocol "could not select model `{}`: {cause}".
LaunchError model_selection_error(std::string_view model, const LaunchError& cause);

}  // namespace zintu::providers
