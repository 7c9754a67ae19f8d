/*
 * Builds and reads JSON-RPC 2.0 messages, one per line. The format functions share an envelope and
 * end in line_of, which adds the newline that separates messages. parse_jsonrpc_line goes the
 * other way and sorts a line into request, notification or response by whether it has a method and
 * an id.
 */
#include "zintu/protocol/jsonrpc.h"

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::providers {
namespace {

std::string line_of(json::Object message) {
  std::string out = json::to_text(json::Value(std::move(message)));
  out += '\n';
  return out;
}

json::Object envelope() {
  json::Object o;
  o.push_back("jsonrpc", "2.0");
  return o;
}

// Absent params are handed on as JSON null, so receivers need no separate case for them.
json::Value member_or_null(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v == nullptr ? json::Value() : *v;
}

}  // namespace

std::string format_request(std::uint64_t id, std::string_view method, json::Value params) {
  json::Object o = envelope();
  o.push_back("id", id);
  o.push_back("method", method);
  o.push_back("params", std::move(params));
  return line_of(std::move(o));
}

std::string format_notification(std::string_view method, json::Value params) {
  json::Object o = envelope();
  o.push_back("method", method);
  o.push_back("params", std::move(params));
  return line_of(std::move(o));
}

// The id is the request's own JSON value, passed back unchanged because JSON-RPC allows strings as
// well as numbers.
std::string format_response(const json::Value& id, json::Value result) {
  json::Object o = envelope();
  o.push_back("id", id);
  o.push_back("result", std::move(result));
  return line_of(std::move(o));
}

std::string format_error_response(const json::Value& id, std::int64_t code, std::string_view message) {
  json::Object error;
  error.push_back("code", static_cast<long long>(code));
  error.push_back("message", message);
  json::Object o = envelope();
  o.push_back("id", id);
  o.push_back("error", std::move(error));
  return line_of(std::move(o));
}

LaunchResult<JsonRpcMessage> parse_jsonrpc_line(std::string_view line) {
  auto parsed = json::parse_value(line);
  if (!parsed) return std::unexpected(LaunchError::protocol("invalid JSON-RPC line: " + parsed.error().text()));
  const json::Object* o = parsed->if_object();
  const json::Value* method = o == nullptr ? nullptr : o->find("method");
  // A method that is not a string counts as absent, so such a message is read as a response if it
  // has an id and is rejected otherwise.
  if (method != nullptr && !method->is_string()) method = nullptr;
  const json::Value* id = o == nullptr ? nullptr : o->find("id");
  if (method == nullptr && id == nullptr) {
    return std::unexpected(LaunchError::protocol("JSON-RPC message has neither method nor id"));
  }
  if (method == nullptr) {
    // o cannot be null here: with method absent, the check above has ensured that id was found in
    // the object. {"id":4,"result":{}} takes this path.
    JsonRpcMessage::Response r{*id, std::nullopt, std::nullopt};
    if (const json::Value* result = o->find("result")) r.result = *result;
    if (const json::Value* error = o->find("error")) r.error = *error;
    return JsonRpcMessage{std::move(r)};
  }
  // A null id is treated like a missing one, so {"method":"x","id":null} is a notification and
  // gets no reply.
  if (id == nullptr || id->is_null()) {
    return JsonRpcMessage{JsonRpcMessage::Notification{method->as_string(), member_or_null(*o, "params")}};
  }
  return JsonRpcMessage{JsonRpcMessage::Request{*id, method->as_string(), member_or_null(*o, "params")}};
}

}  // namespace zintu::providers
