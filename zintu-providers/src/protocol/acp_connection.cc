/*
 * Holds a JSON-RPC conversation with an agent over its output pipe and its shared stdin.
 * acp_request writes one request and then reads lines itself until the matching response comes,
 * meanwhile passing session updates on as RunEvents and answering the agent's own requests.
 * acp_call wraps it and turns an error response into a LaunchError. cancel_session works from the
 * session cell and the shared writer alone, without the connection object.
 */
#include "zintu/protocol/acp_connection.h"

#include <fmt/format.h>

#include "zintu/protocol/jsonrpc.h"

namespace zintu::providers {

AcpConnection::AcpConnection(UniqueFd stdout_fd, std::shared_ptr<SharedStdin> writer, SessionIdCell& run_session,
                             AcpPolicy policy)
    : reader_(std::move(stdout_fd)), writer_(std::move(writer)), run_session_(run_session), policy_(std::move(policy)) {}

void AcpConnection::deliver_session_events(std::vector<RunEvent>& events, const RunEventSender& sender) {
  // The cell is set before the events go out, so whoever receives SessionId can already use
  // cancel_session.
  if (turn.session_id) run_session_.set(*turn.session_id);
  for (RunEvent& event : events) send_run_event(sender, std::move(event));
  events.clear();
}

void AcpConnection::handle_update(const json::Value& params, const RunEventSender& sender) {
  std::vector<RunEvent> events;
  const json::Object* p = params.if_object();
  if (p != nullptr) {
    // The id is noted before the update is applied, so a SessionId event precedes the events of
    // the update that brought it.
    if (const json::Value* id = p->find("sessionId"); id != nullptr && id->is_string()) {
      note_session_id(turn, id->as_string(), events);
    }
    if (const json::Value* update = p->find("update")) {
      apply_session_update(turn, *update, events);
    } else if (p->find("sessionUpdate") != nullptr) {
      // Some messages carry the update's fields directly in params; this form is used only when
      // there is no "update" member.
      apply_session_update(turn, params, events);
    }
  }
  deliver_session_events(events, sender);
}

LaunchResult<AcpConnection::Outcome> AcpConnection::acp_request(std::string_view method, json::Value params,
                                                                const RunEventSender& sender) {
  // The id is used up even if the write fails, so a later request cannot be confused with this
  // one.
  const std::uint64_t id = next_id_++;
  if (auto w = write_child_stdin(*writer_, format_request(id, method, std::move(params))); !w) {
    return std::unexpected(std::move(w.error()));
  }
  const json::Value want_id(id);
  for (;;) {
    auto line = read_nonblank_line(reader_);
    if (!line) return std::unexpected(std::move(line.error()));
    // A successful read without a line means the output has ended, so no response can come any
    // more.
    if (!*line) {
      return std::unexpected(
          LaunchError::protocol(fmt::format("agent closed its output before responding to {}", method)));
    }
    auto message = parse_jsonrpc_line(**line);
    // A line that is not valid JSON-RPC is skipped, so stray output from the agent does not end
    // the request.
    if (!message) continue;
    if (auto* n = std::get_if<JsonRpcMessage::Notification>(&message->v)) {
      // While loading is set, updates are read and dropped: they add no text, tools or session id
      // to the turn.
      if (n->method == "session/update" && !loading) handle_update(n->params, sender);
      continue;
    }
    if (auto* r = std::get_if<JsonRpcMessage::Request>(&message->v)) {
      std::string answer;
      if (r->method == "session/request_permission") {
        const json::Object* p = r->params.if_object();
        const json::Value* tool_call = p == nullptr ? nullptr : p->find("toolCall");
        const json::Value* options = p == nullptr ? nullptr : p->find("options");
        const bool allowed = permission_allowed(policy_.allow_execute, policy_.permission, policy_.workspace_root,
                                                tool_call != nullptr ? *tool_call : json::Value());
        answer = format_response(
            r->id, permission_response(choose_permission_option(options != nullptr ? *options : json::Value(), allowed)));
      } else {
        // -32601 is JSON-RPC's "method not found". Replying matters because the agent may be
        // waiting for an answer before it goes on.
        answer = format_error_response(r->id, -32601, "method not supported by the Zintu client");
      }
      if (auto w = write_child_stdin(*writer_, answer); !w) return std::unexpected(std::move(w.error()));
      continue;
    }
    auto& response = std::get<JsonRpcMessage::Response>(message->v);
    // A response to another id is dropped: while waiting for 3, a late answer to 2 changes
    // nothing.
    if (!(response.id == want_id)) continue;
    if (response.error) return Outcome{true, std::move(*response.error)};
    return Outcome{false, response.result ? std::move(*response.result) : json::Value()};
  }
}

LaunchResult<json::Value> AcpConnection::acp_call(std::string_view method, json::Value params,
                                                  const RunEventSender& sender) {
  auto outcome = acp_request(method, std::move(params), sender);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!outcome->is_error) return std::move(outcome->value);
  // The error value comes from the agent and may have any shape, so a non-object or a missing or
  // non-string message becomes "unknown error".
  const json::Object* error = outcome->value.if_object();
  const json::Value* message = error == nullptr ? nullptr : error->find("message");
  const std::string text = message != nullptr && message->is_string() ? message->as_string() : "unknown error";
  return std::unexpected(LaunchError::protocol(fmt::format("{} failed: {}", method, text)));
}

LaunchResult<void> cancel_session(const SessionIdCell& session, SharedStdin& writer) {
  const std::optional<std::string> id = session.get();
  // Fails until a session id has been stored in the cell. The cancel itself is a notification, so
  // success means it was written, not that the agent has stopped.
  if (!id) return std::unexpected(LaunchError::protocol("no ACP session to cancel yet"));
  json::Object params;
  params.push_back("sessionId", *id);
  return write_child_stdin(writer, format_notification("session/cancel", std::move(params)));
}

LaunchError model_selection_error(std::string_view model, const LaunchError& cause) {
  return LaunchError::protocol(fmt::format("could not select model `{}`: {}", model, cause.message()));
}

}  // namespace zintu::providers
