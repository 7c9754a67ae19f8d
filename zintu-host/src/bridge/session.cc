/*
 * Serves the JSON-RPC side of one tool session: a line of input goes in, and each answer goes out
 * as one text through the send function. receive parses and checks the line, handle_request
 * applies the opening and version rules, answer picks the method, and call_tool hands a call to
 * its tool. How the session was opened is kept in opening_ and decides whether later requests must
 * carry metadata. Calls still running are kept in waiting_, which the reply callbacks share, so
 * that a call is answered once, either by its tool or by answer_waiting_calls.
 */
#include "bridge/session.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "bridge/server_description.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::bridge {
namespace {

constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
// Ends with a colon and a space because meta_check_failure appends the names of the failing keys.
constexpr std::string_view kMetaFailure = "request _meta is missing or has malformed required fields: ";

// A missing member and an explicit null both count as "not given"; any other value that is not an
// object fails.
bool optional_object(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v == nullptr || v->is_null() || v->is_object();
}

// Whether `v` reads as the protocol's client capabilities: an object whose
// known members have their types; members it does not know are allowed.
bool is_client_capabilities(const json::Value& v) {
  const json::Object* caps = v.if_object();
  if (caps == nullptr) return false;
  for (std::string_view key : {"experimental", "roots", "sampling", "elicitation", "tasks", "extensions"}) {
    if (!optional_object(*caps, key)) return false;
  }
  // listChanged is the one nested member looked at: {"roots":{"listChanged":1}} fails, while true,
  // null or no listChanged passes.
  if (const json::Value* roots = caps->find("roots"); roots != nullptr && roots->is_object()) {
    const json::Value* changed = roots->as_object().find("listChanged");
    if (changed != nullptr && !changed->is_null() && !changed->is_bool()) return false;
  }
  return true;
}

// Gives null both when "_meta" is missing and when it is not an object, so callers handle the two
// alike. The pointer leads into params and ends with them.
const json::Object* meta_of(const json::Object& params) {
  const json::Value* meta = params.find("_meta");
  return meta == nullptr ? nullptr : meta->if_object();
}

// The request's own version: the `_meta` version when it is a text.
const json::String* own_version(const json::Object* meta) {
  if (meta == nullptr) return nullptr;
  const json::Value* v = meta->find(kVersionKey);
  return v == nullptr ? nullptr : v->if_string();
}

json::Value supported_list() {
  json::Array versions;
  for (std::string_view v : kSupportedVersions) versions.emplace_back(v);
  return versions;
}

// Gives {"prompts":[]} for "prompts": a client that asks gets a valid answer with nothing in it
// instead of an error.
json::Object empty_list(std::string_view member) {
  json::Object result;
  result.push_back(std::string(member), json::Array());
  return result;
}

// Turns a failure to decode the arguments into a normal result with "isError", so the message
// reaches the agent as tool output it can act on. Successes and all other errors pass through
// unchanged.
[[nodiscard]] ToolOutcome shape_tool_outcome(ToolOutcome outcome) {
  if (outcome) return outcome;
  const std::string& message = outcome.error().message;
  // The code alone is not enough: an error with the same code and another message stays a protocol
  // error.
  if (outcome.error().code == kInvalidParams && message.starts_with(kDecodeFailure)) {
    json::Object text;
    text.push_back("type", "text");
    text.push_back("text", message);
    json::Array content;
    content.emplace_back(std::move(text));
    json::Object result;
    result.push_back("content", std::move(content));
    result.push_back("isError", true);
    return result;
  }
  return outcome;
}

}  // namespace

// An empty text means the check passed. Without "_meta" both keys are named, joined by a comma.
// Whether the version is a supported one is not looked at here; handle_request does that by
// itself.
std::string meta_check_failure(const json::Object* meta) {
  std::string named;
  const json::Value* version = meta == nullptr ? nullptr : meta->find(kVersionKey);
  if (version == nullptr || !version->is_string()) named += kVersionKey;
  const json::Value* caps = meta == nullptr ? nullptr : meta->find(kCapabilitiesKey);
  if (caps == nullptr || !is_client_capabilities(*caps)) {
    if (!named.empty()) named += ", ";
    named += kCapabilitiesKey;
  }
  if (named.empty()) return {};
  return std::string(kMetaFailure) + named;
}

// The id goes back exactly as the client sent it, text or number, since the client matches answers
// by it.
std::string result_message(const json::Value& id, json::Value result) {
  json::Object message;
  message.push_back("jsonrpc", "2.0");
  message.push_back("id", id);
  message.push_back("result", std::move(result));
  return json::to_text(json::Value(std::move(message)));
}

std::string error_message(const json::Value& id, const RpcError& error) {
  json::Object body;
  body.push_back("code", static_cast<long long>(error.code));
  body.push_back("message", error.message);
  // "data" is left out when there is none, not written as null.
  if (error.data) body.push_back("data", *error.data);
  json::Object message;
  message.push_back("jsonrpc", "2.0");
  message.push_back("id", id);
  message.push_back("error", std::move(body));
  return json::to_text(json::Value(std::move(message)));
}

// The calls that have no answer yet. It is held through a shared pointer, so a reply that comes
// after the session is gone still finds it. The keys are the session's own count, not the request
// ids, so two calls with the same id stay apart.
struct Session::Waiting {
  std::mutex mu;
  std::uint64_t next = 0;                  // guarded by mu
  std::map<std::uint64_t, json::Value> ids;  // the request ids of the calls waiting; guarded by mu

  std::uint64_t add(const json::Value& id) {
    std::lock_guard lock(mu);
    ids.emplace(next, id);
    return next++;
  }
  // Whether the call was still waiting: only then is its reply sent.
  bool remove(std::uint64_t key) {
    std::lock_guard lock(mu);
    // Erasing and finding out happen under one lock, so of two threads that remove the same key
    // only one gets true.
    return ids.erase(key) > 0;
  }
};

Session::Session(ToolRouter tools, Send send)
    : tools_(std::move(tools)), send_(std::move(send)), waiting_(std::make_shared<Waiting>()) {
  // Makes the order of tools/list depend on the names and not on how the router was filled.
  // Entries with equal names keep their given order, and call_tool then finds the first.
  std::ranges::stable_sort(tools_, {}, &ToolEntry::name);
}

void Session::receive(std::string_view line) {
  // A line of nothing but blanks is skipped without an answer; passed on, it would be reported as
  // a parse error.
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
  auto parsed = json::parse_value(line);
  if (!parsed) {
    // The id is null because none could be read from the line.
    send_error(nullptr, RpcError{-32700, "Parse error: " + parsed.error().text(), std::nullopt});
    return;
  }
  json::Object* message = parsed->if_object();
  const json::Value* method = message == nullptr ? nullptr : message->find("method");
  // Also refuses a JSON array, so several requests in one line are not taken: the array gets a
  // single error with a null id.
  if (message == nullptr || (method == nullptr && message->find("result") == nullptr &&
                             message->find("error") == nullptr)) {
    send_error(nullptr, RpcError{-32600, "Invalid request", std::nullopt});
    return;
  }
  // The server sends no requests of its own, so answers to it are stray.
  if (method == nullptr) return;
  json::Value* id = message->find("id");
  json::Value* params = message->find("params");
  // A text such as "a" and whole numbers such as 7 or -3 are ids. A null id is present but not
  // valid, so it is refused below and not taken for a notification.
  const bool id_ok = id != nullptr && (id->is_string() || id->if_u64() != nullptr || id->if_i64() != nullptr);
  // Only a JSON-RPC 2.0 request is one: another version, a number or no
  // member at all is refused before anything is called.
  const json::Value* version = message->find("jsonrpc");
  const bool version_ok = version != nullptr && version->is_string() && version->as_string() == "2.0";
  if (!version_ok || !method->is_string() || (id != nullptr && !id_ok) ||
      (params != nullptr && !params->is_null() && !params->is_object())) {
    // Uses the client's id when it is a valid one, else null. A message without an id gets this
    // error too if its version, method or params are wrong.
    send_error(id_ok ? *id : json::Value(), RpcError{-32600, "Invalid request", std::nullopt});
    return;
  }
  // Notifications change nothing here.
  if (id == nullptr) return;
  // Missing and null params become an empty object, so the code after this has one case to handle.
  json::Object taken = params != nullptr && params->is_object() ? std::move(params->as_object()) : json::Object();
  // Only the id and the params are moved out; the method text still lies in the parsed message,
  // which lives until this call returns.
  handle_request(std::move(*id), method->as_string(), std::move(taken));
}

// The order of the checks matters: `initialize` comes first and needs no metadata, then the
// opening, then the version, then the metadata, and only then is the method looked at.
void Session::handle_request(json::Value id, const std::string& method, json::Object params) {
  if (method == "initialize") {
    const json::Value* asked = params.find("protocolVersion");
    const json::String* asked_text = asked == nullptr ? nullptr : asked->if_string();
    const std::string requested = asked_text ? asked_text->str() : std::string();
    std::string negotiated = negotiate_version(asked_text ? &requested : nullptr);
    recorded_version_ = negotiated;
    // A later `initialize` is answered again but does not change how the session was opened: one
    // opened by metadata goes on asking for it.
    if (opening_ == Opening::NotYet) opening_ = Opening::Initialize;
    send_result(id, initialize_result(negotiated));
    return;
  }
  // meta, and own below, point into params, which are therefore moved only in the last line.
  const json::Object* meta = meta_of(params);
  if (opening_ == Opening::NotYet) {
    // Before the opening request only a ping is answered as such; any other
    // request opens the session when its `_meta` passes.
    if (method == "ping") {
      send_result(id, json::Object());
      return;
    }
    // A failure leaves the session unopened, so the client can try again with a corrected request
    // or with `initialize`.
    if (std::string failure = meta_check_failure(meta); !failure.empty()) {
      send_error(id, RpcError{kInvalidParams, std::move(failure), std::nullopt});
      return;
    }
    opening_ = Opening::Metadata;
  }
  const json::String* own = own_version(meta);
  // A request without a version of its own passes. In an open session this comes before the
  // metadata check, so a client with an unknown version learns the supported ones even if its
  // capabilities are missing too.
  if (own != nullptr && !is_supported_version(*own)) {
    json::Object data;
    data.push_back("requested", *own);
    data.push_back("supported", supported_list());
    send_error(id, RpcError{kUnsupportedVersion, "Unsupported protocol version", json::Value(std::move(data))});
    return;
  }
  // After `initialize`, a tools/list without a version or with "2025-06-18" skips the check, and
  // one with "2026-07-28" needs full metadata. In a session opened by metadata every request that
  // gets this far needs it.
  const bool check = method == "server/discover" || opening_ == Opening::Metadata ||
                     (own != nullptr && !before_handshake_boundary(*own));
  if (check) {
    if (std::string failure = meta_check_failure(meta); !failure.empty()) {
      send_error(id, RpcError{kInvalidParams, std::move(failure), std::nullopt});
      return;
    }
  }
  answer(method, std::move(id), std::move(params), check);
}

void Session::answer(const std::string& method, json::Value id, json::Object params, bool metadata_style) {
  if (method == "ping") {
    // In the metadata style ping is not a method, so it is refused like an unknown one; the
    // error's message is the method name.
    if (metadata_style) {
      send_error(id, RpcError{kMethodNotFound, method, std::nullopt});
    } else {
      send_result(id, json::Object());
    }
  } else if (method == "server/discover") {
    send_result(id, discover_result());
  } else if (method == "tools/list") {
    json::Array listed;
    // The whole list goes out in one answer, without a cursor, so paging members in the params
    // have no effect.
    for (const ToolEntry& tool : tools_) listed.emplace_back(tool.record);
    json::Object result;
    result.push_back("tools", std::move(listed));
    send_result(id, std::move(result));
  } else if (method == "tools/call") {
    call_tool(std::move(id), std::move(params));
  } else if (method == "prompts/list") {
    send_result(id, empty_list("prompts"));
  } else if (method == "resources/list") {
    send_result(id, empty_list("resources"));
  } else if (method == "resources/templates/list") {
    send_result(id, empty_list("resourceTemplates"));
  } else if (method == "completion/complete") {
    json::Object result;
    // The empty list sits one level deeper than in the other answers:
    // {"completion":{"values":[]}}.
    result.push_back("completion", empty_list("values"));
    send_result(id, std::move(result));
  } else {
    // Everything else, the task methods and subscriptions included, is not served.
    send_error(id, RpcError{kMethodNotFound, method, std::nullopt});
  }
}

// Refuses a call without a usable name or with an unknown one at once; otherwise the tool gets the
// whole params object, not just its arguments, and answers through the callback.
void Session::call_tool(json::Value id, json::Object params) {
  const json::Value* name = params.find("name");
  const auto* text = name == nullptr ? nullptr : name->if_string();
  if (text == nullptr) {
    send_error(id, RpcError{kInvalidParams, "tool call names no tool", std::nullopt});
    return;
  }
  auto tool = std::ranges::find(tools_, text->view(), &ToolEntry::name);
  if (tool == tools_.end()) {
    send_error(id, RpcError{kInvalidParams, "tool not found", std::nullopt});
    return;
  }
  // The reply may come from another thread; it carries what it needs.
  const std::uint64_t key = waiting_->add(id);
  // The call is entered in waiting_ before the tool runs, so a tool that replies at once finds its
  // key. The callback holds copies and no pointer to the session, so it may run after the session
  // has ended.
  tool->call(std::move(params), [send = send_, waiting = waiting_, key, id = std::move(id)](ToolOutcome outcome) {
    // Drops a second reply to the same call, and a reply to a call that answer_waiting_calls has
    // already answered.
    if (!waiting->remove(key)) return;
    outcome = shape_tool_outcome(std::move(outcome));
    // Runs on the thread the tool replies from, so the send function has to bear calls from more
    // than one thread.
    send(outcome ? result_message(id, json::Value(std::move(*outcome))) : error_message(id, outcome.error()));
  });
}

// Gives every call still waiting the same result, in the order the calls came in.
void Session::answer_waiting_calls(const json::Object& result) {
  std::map<std::uint64_t, json::Value> ids;
  {
    std::lock_guard lock(waiting_->mu);
    // Emptying the map in one step makes later replies to these calls come to nothing. The lock is
    // released before sending, so a slow send does not hold up tools that reply meanwhile.
    ids.swap(waiting_->ids);
  }
  for (const auto& [key, id] : ids) send_(result_message(id, json::Value(result)));
}

void Session::send_result(const json::Value& id, json::Value result) { send_(result_message(id, std::move(result))); }

void Session::send_error(const json::Value& id, const RpcError& error) { send_(error_message(id, error)); }

}  // namespace zintu::bridge
