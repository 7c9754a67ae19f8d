#pragma once
// One Model Context Protocol session of the tool server: JSON-RPC messages in,
// one per line, and the answers out. The session opens by `initialize`, or by
// a first request whose `_meta` carries the protocol version and client
// capabilities; from then on each request passes the version and `_meta`
// rules and is answered by its method. Tools are the only thing served; every
// other method gets an empty list or is refused.
//
// `receive` is called by one thread at a time, in the order lines arrive.
// Answers go out through `Send`, which tool calls may invoke later from other
// threads: it must be safe to call from any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/json/value.h"

namespace zintu::bridge {

//! A JSON-RPC error object.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;
};

inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kUnsupportedVersion = -32022;

//! How the message of a tool's undecodable arguments begins: such an error
//! (code kInvalidParams) reaches the agent as a tool result, so that it can
//! correct its call.
inline constexpr std::string_view kDecodeFailure = "failed to deserialize parameters: ";

//! What a tool call gives: the tool result object, or an error.
using ToolOutcome = std::expected<json::Object, RpcError>;
using ToolReply = std::function<void(ToolOutcome)>;

//! One tool of the catalogue: the record `tools/list` shows (its name,
//! description, input schema ...) and the handler of its calls, which gets the
//! call's parameters and calls `reply` exactly once, from any thread.
struct ToolEntry {
  std::string name;
  json::Object record;
  std::function<void(json::Object params, ToolReply reply)> call;
};
using ToolRouter = std::vector<ToolEntry>;

//! How the session was opened.
enum class Opening : std::uint8_t { NotYet, Initialize, Metadata };

class Session {
 public:
  //! Writes one message (without its line end).
  using Send = std::function<void(std::string message)>;

  Session(ToolRouter tools, Send send);

  //! Handles one received line; blank lines are skipped.
  void receive(std::string_view line);

  Opening opening() const { return opening_; }
  //! The version recorded by `initialize`, if any.
  const std::optional<std::string>& recorded_version() const { return recorded_version_; }

  //! Answers every tool call still waiting for its reply with the tool
  //! result `result`; the reply of such a call, should it come later, is
  //! dropped. For a bridge that is made to stop: callable from any thread.
  void answer_waiting_calls(const json::Object& result);

 private:
  // The tool calls waiting for their replies, shared with the replies.
  struct Waiting;
  void handle_request(json::Value id, const std::string& method, json::Object params);
  void answer(const std::string& method, json::Value id, json::Object params, bool metadata_style);
  void call_tool(json::Value id, json::Object params);
  void send_result(const json::Value& id, json::Value result);
  void send_error(const json::Value& id, const RpcError& error);

  ToolRouter tools_;
  Send send_;
  const std::shared_ptr<Waiting> waiting_;
  Opening opening_ = Opening::NotYet;
  std::optional<std::string> recorded_version_;
};

//! The message of a failed `_meta` check, naming the keys that are missing
//! or malformed; empty when both are present and well formed.
std::string meta_check_failure(const json::Object* meta);

//! The JSON-RPC messages, written compactly.
std::string result_message(const json::Value& id, json::Value result);
std::string error_message(const json::Value& id, const RpcError& error);

}  // namespace zintu::bridge
