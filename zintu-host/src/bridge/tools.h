#pragma once
// The agent tools of the bridge: each call decodes its arguments with the
// request type's description, becomes exactly one request to the host's
// control endpoint, made on the blocking pool so that a slow host never
// stalls the session, and the host's answer becomes the tool result.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "bridge/session.h"
#include "control/operation.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace boost::asio {
class thread_pool;
}

namespace zintu::bridge {

//! How a tool's call reaches the host: sends one operation and gives the
//! host's value or the failure. `control::control_call` in the bridge.
using ControlCall = std::function<std::expected<json::Value, AppError>(control::Operation)>;

//! The nine tools, their calls sent with `call` from `blocking`, which must
//! outlive every call; or why a tool's input schema cannot be published.
[[nodiscard]] std::expected<ToolRouter, AppError> build_tool_router(ControlCall call, boost::asio::thread_pool& blocking);

//! A successful result: the value as compact JSON text, and as structured
//! content when it is an object (clients accept structured content only then).
json::Object value_result(const json::Value& value);
//! A failed call: one text block and `isError`.
json::Object error_result(std::string text);
//! The result of `zintu_computer` for the host's value: the content blocks the
//! host gave, or an observation as JSON text followed by its screenshot.
json::Object computer_result(json::Value value);

inline constexpr std::size_t kComputerBlockLimit = 8;
inline constexpr std::size_t kComputerTextLimit = 131072;

}  // namespace zintu::bridge
