#pragma once
// The agent tools of the bridge: each call becomes exactly one request to the
// host's control endpoint, made on the blocking pool so that a slow host never
// stalls the session, and the host's answer becomes the tool result.

#include <memory>
#include <string>

#include "bridge/bridge.h"
#include "bridge/session.h"
#include "zintu/json/value.h"

namespace asio {
class thread_pool;
}

namespace zintu::host::bridge {

//! The tools bound to `settings`; their calls run on `blocking`, which must
//! outlive every call.
ToolRouter build_tool_router(std::shared_ptr<const BridgeSettings> settings, asio::thread_pool& blocking);

//! A successful result: the value as compact JSON text, and as structured
//! content when it is an object (clients accept structured content only then).
json::Object value_result(const json::Value& value);
//! A failed call: one text block and `isError`.
json::Object error_result(std::string text);

}  // namespace zintu::host::bridge
