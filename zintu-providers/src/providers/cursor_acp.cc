/*
 * Runs one prompt through a Cursor agent that speaks the Agent Client Protocol over its stdin and
 * stdout. run sets up the connection and takes the child down afterwards; session makes the
 * protocol calls between, in a fixed order: initialize, open or load a session, choose mode and
 * model, then prompt. The interrupt hook shares the stdin and the session id cell with them, so a
 * cancel can be sent while a call is waiting. An error in any step ends session early but still
 * passes through the same shutdown.
 */
#include "zintu/providers/cursor_acp.h"

#include <signal.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "zintu/launch/conversions.h"
#include "zintu/providers/cursor_adapter.h"

namespace zintu::providers {
namespace {

using namespace std::chrono_literals;

constexpr auto kExitPoll = 50ms;

// Declares that this client offers neither file access nor terminals, so the agent should not send
// requests for them.
json::Value initialize_params() {
  json::Object fs;
  fs.push_back("readTextFile", false);
  fs.push_back("writeTextFile", false);
  json::Object capabilities;
  capabilities.push_back("fs", std::move(fs));
  capabilities.push_back("terminal", false);
  json::Object info;
  info.push_back("name", "zintu");
  info.push_back("version", "0.1.0");
  json::Object params;
  params.push_back("protocolVersion", 1);
  params.push_back("clientCapabilities", std::move(capabilities));
  params.push_back("clientInfo", std::move(info));
  return params;
}

// Without a bridge the result is an empty array, not an absent one, because the protocol requires
// mcpServers when a session is opened. A program path that is not UTF-8 is an error, since it has
// to be sent as JSON.
LaunchResult<json::Array> server_list(const std::optional<McpBridge>& bridge) {
  json::Array servers;
  if (!bridge) return servers;
  auto program = os_str_to_utf8(bridge->program);
  if (!program) return std::unexpected(std::move(program.error()));
  json::Object server;
  server.push_back("name", bridge->name);
  server.push_back("command", std::move(*program));
  server.push_back("args", json::Array(bridge->args.begin(), bridge->args.end()));
  server.push_back("env", env_map_to_name_value_list(bridge->env));
  servers.emplace_back(std::move(server));
  return servers;
}

// Returned as an object, not a finished value, so that callers can append the members their own
// request needs.
json::Object session_params(std::string_view session_id) {
  json::Object params;
  params.push_back("sessionId", session_id);
  return params;
}

// A value at a path of object members; nullptr where one is missing.
const json::Value* member_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* at = &value;
  for (std::string_view key : path) {
    // A step into something that is not an object counts as missing, so callers need no type
    // checks along the path, only on the value found.
    const json::Object* object = at->if_object();
    at = object == nullptr ? nullptr : object->find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

}  // namespace

// Polls until the child has exited or the limit has passed, testing the limit before each look.
// With 120ms it looks at about 0, 50 and 100ms and returns false at about 150ms; a limit of zero
// returns false without looking.
bool wait_for_exit(const ProcessControl& control, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (control.has_exited() || control.poll_exit()) return true;
    std::this_thread::sleep_for(kExitPoll);
  }
  return false;
}

RunOutcome CursorAcpRun::run(UniqueFd stdin_fd, UniqueFd stdout_fd, const std::shared_ptr<ProcessControl>& control,
                             const RunEventSender& sender) {
  auto input = std::make_shared<SharedStdin>(std::move(stdin_fd));
  auto slot = std::make_shared<SessionIdCell>();
  // The hook holds both pointers by value, so the cell and the stdin live as long as the hook
  // does. It is installed before the session exists, while the cell is still empty.
  control->set_interrupt_hook([slot, input] { return cancel_session(*slot, *input); });

  RunOutcome outcome = RunOutcome::Failed;
  {
    // The inner scope keeps the connection alive through the whole shutdown: it is destroyed only
    // once the child has exited or SIGKILL has been sent.
    AcpConnection client(std::move(stdout_fd), input, control->session,
                         AcpPolicy{in_.bash_allowed, in_.permission, in_.cwd});
    LaunchResult<RunOutcome> ran = session(client, sender, *slot);
    if (ran) {
      outcome = *ran;
    } else {
      // The error reaches the receiver as an event, and `outcome` keeps its initial Failed.
      send_run_event(sender, RunEvent{RunEvent::Error{ran.error().message()}});
    }

    // The hook goes first, so that it is no longer installed when the stdin it writes to is
    // closed. End of input lets the agent leave by itself; if it stays, its process group gets
    // SIGTERM after before_term and SIGKILL after before_kill more.
    control->clear_interrupt_hook();
    close_child_stdin(*input);
    if (!wait_for_exit(*control, grace_.before_term)) {
      control->signal_group(SIGTERM);
      if (!wait_for_exit(*control, grace_.before_kill)) control->signal_group(SIGKILL);
    }
  }
  return outcome;
}

// Returns an error when a step fails, and an outcome once the prompt has been answered. The mode
// and model are settled before the prompt is sent, so a refused choice ends the run before any
// work starts.
LaunchResult<RunOutcome> CursorAcpRun::session(AcpConnection& client, const RunEventSender& sender,
                                               SessionIdCell& slot) {
  auto initialized = client.acp_call("initialize", initialize_params(), sender);
  if (!initialized) return std::unexpected(std::move(initialized.error()));
  // A missing or non-boolean capability counts as false. It matters only when resuming.
  const json::Value* load = member_at(*initialized, {"agentCapabilities", "loadSession"});
  const bool can_load = load != nullptr && load->is_bool() && load->as_bool();

  auto cwd = os_str_to_utf8(in_.cwd);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  auto servers = server_list(in_.bridge);
  if (!servers) return std::unexpected(std::move(servers.error()));

  std::string session_id;
  // Keeps the answer of whichever call opened the session, because the mode check below reads
  // "modes" from it in both cases.
  json::Value opened;
  if (!in_.resume_session) {
    json::Object params;
    params.push_back("cwd", *cwd);
    params.push_back("mcpServers", std::move(*servers));
    auto created = client.acp_call("session/new", std::move(params), sender);
    if (!created) return std::unexpected(std::move(created.error()));
    const json::Value* id = member_at(*created, {"sessionId"});
    if (id == nullptr || !id->is_string()) {
      return std::unexpected(LaunchError::protocol("session/new returned no sessionId"));
    }
    session_id = id->as_string();
    opened = std::move(*created);
  } else {
    if (!can_load) {
      return std::unexpected(
          LaunchError::unsupported(Provider::Cursor, "session/load, which this agent build does not advertise"));
    }
    json::Object params = session_params(*in_.resume_session);
    params.push_back("cwd", *cwd);
    params.push_back("mcpServers", std::move(*servers));
    // The agent replays the stored conversation as updates: not this run's.
    client.loading = true;
    auto loaded = client.acp_call("session/load", std::move(params), sender);
    // Reset before the error check, so the flag is cleared whether or not the load succeeded.
    client.loading = false;
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    session_id = *in_.resume_session;
    opened = std::move(*loaded);
  }

  std::vector<RunEvent> events;
  note_session_id(client.turn, session_id, events);
  client.deliver_session_events(events, sender);
  // From here on the interrupt hook has a session to cancel.
  slot.set(session_id);

  const std::string_view mode = in_.permission == Permission::ReadOnly ? "ask" : "agent";
  const json::Value* current = member_at(opened, {"modes", "currentModeId"});
  // No request is sent when the session is already in the wanted mode. Otherwise the advertised
  // list decides: wanting "ask" when only "agent" is listed fails here. An agent that lists no
  // modes is asked anyway, and its answer settles it.
  if (current == nullptr || !current->is_string() || current->as_string() != mode) {
    const json::Value* available = member_at(opened, {"modes", "availableModes"});
    const std::vector<std::string> ids =
        available != nullptr && available->is_array() ? collect_mode_ids(available->as_array())
                                                      : std::vector<std::string>{};
    if (!ids.empty() && std::ranges::find(ids, mode) == ids.end()) {
      return std::unexpected(LaunchError::unsupported(Provider::Cursor, fmt::format("session mode `{}`", mode)));
    }
    json::Object params = session_params(session_id);
    params.push_back("modeId", mode);
    if (auto set = client.acp_call("session/set_mode", std::move(params), sender); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }

  if (in_.model) {
    json::Object params = session_params(session_id);
    params.push_back("configId", "model");
    params.push_back("value", *in_.model);
    auto option = client.acp_request("session/set_config_option", std::move(params), sender);
    if (!option) return std::unexpected(std::move(option.error()));
    // acp_request hands back the agent's own refusal as an answer with is_error set, which allows
    // the second attempt; a failure of the exchange itself has already returned above.
    if (option->is_error) {
      // Agent builds without configuration options take the older request.
      json::Object fallback = session_params(session_id);
      fallback.push_back("modelId", *in_.model);
      if (auto set = client.acp_call("session/set_model", std::move(fallback), sender); !set) {
        return std::unexpected(model_selection_error(*in_.model, set.error()));
      }
    }
  }

  json::Object text;
  text.push_back("type", "text");
  text.push_back("text", in_.prompt);
  json::Object params = session_params(session_id);
  params.push_back("prompt", json::Array{json::Value(std::move(text))});
  auto answered = client.acp_call("session/prompt", std::move(params), sender);
  if (!answered) return std::unexpected(std::move(answered.error()));
  const json::Value* reason = member_at(*answered, {"stopReason"});
  // An answer without a string stopReason counts as a normal end, and so as Completed.
  const std::string stop = reason != nullptr && reason->is_string() ? reason->as_string() : "end_turn";

  // Comes before the stop reason is judged, so a cancelled or otherwise stopped turn also has its
  // text delivered.
  emit_final_text(client.turn, events);
  client.deliver_session_events(events, sender);
  if (stop == "end_turn") return RunOutcome::Completed;
  if (stop == "cancelled") return RunOutcome::Cancelled;
  send_run_event(sender, RunEvent{RunEvent::Error{fmt::format("cursor stopped: {}", stop)}});
  return RunOutcome::Failed;
}

// An error from cursor_model_value is treated like no model: session then sends no model request
// and the agent's own choice stands.
std::unique_ptr<CursorAcpRun> cursor_acp_run_new(const ValidatedRun& run) {
  const RunRequest& request = *run.request;
  CursorAcpRun::Inputs inputs{request.prompt,
                              request.cwd,
                              request.resume_id,
                              cursor_model_value(request.model, request.effort).value_or(std::nullopt),
                              request.mcp_bridge,
                              run.skip_approvals,
                              run.access};
  return std::make_unique<CursorAcpRun>(std::move(inputs));
}

}  // namespace zintu::providers
