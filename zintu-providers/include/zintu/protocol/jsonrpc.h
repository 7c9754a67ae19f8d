#pragma once
// JSON-RPC 2.0 messages, one per line: the writers of the host's requests,
// notifications and responses (compact JSON, members in fixed order, a line
// feed), and the classification of one incoming line. No input or output of
// its own; pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zintu/json/value.h"
#include "zintu/launch/error.h"

namespace zintu::providers {

struct JsonRpcMessage {
  //! `id` is neither absent nor null.
  struct Request {
    json::Value id;
    std::string method;
    json::Value params;  // null when missing
  };
  struct Notification {
    std::string method;
    json::Value params;
  };
  //! A member present with the value null counts as present.
  struct Response {
    json::Value id;
    std::optional<json::Value> result;
    std::optional<json::Value> error;
  };
  std::variant<Request, Notification, Response> v;
};

std::string format_request(std::uint64_t id, std::string_view method, json::Value params);
std::string format_notification(std::string_view method, json::Value params);
std::string format_response(const json::Value& id, json::Value result);
std::string format_error_response(const json::Value& id, std::int64_t code, std::string_view message);

//! Protocol "invalid JSON-RPC line: {}" for text that is not JSON, and
//! "JSON-RPC message has neither method nor id" for a value with neither.
LaunchResult<JsonRpcMessage> parse_jsonrpc_line(std::string_view line);

}  // namespace zintu::providers
