#pragma once
// The AG-UI protocol's events and messages as the host builds and reads them.
// An event's JSON form is an object with its `type` first and camel-case keys;
// `timestamp`, `rawEvent` and `metadata` are never written and are skipped
// when read. The host builds twelve event types for provider runs and reads
// the activity snapshot of forms; every other type of the protocol is read by
// its name and kept as it stands. One description per record drives reading
// and writing. Pure functions; any thread may use them on its own data.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host_projects/host_forms.h"
#include "zintu/error/app_error.h"
#include "zintu/json/codec.h"
#include "zintu/json/value.h"

namespace zintu::agui {

enum class Role : std::uint8_t { Developer = 0, System = 1, Assistant = 2, User = 3, Tool = 4 };
const json::Enum& json_description(json::Tag<Role>);

struct FunctionCall {
  std::string name;
  std::string arguments;
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};
const json::Record& json_description(json::Tag<FunctionCall>);

//! A tool call of an assistant message; its `type` is always "function".
struct ToolCall {
  std::string id;
  std::string type = "function";
  FunctionCall function;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
const json::Record& json_description(json::Tag<ToolCall>);

//! One message of a conversation: {id, role, content?, toolCalls?, toolCallId?}.
struct Message {
  std::string id;
  Role role = Role::Assistant;
  std::optional<std::string> content;
  std::vector<ToolCall> tool_calls;
  //! Set on tool messages: the call they answer.
  std::optional<std::string> tool_call_id;
  friend bool operator==(const Message&, const Message&) = default;
};
const json::Record& json_description(json::Tag<Message>);

struct Event {
  struct RunStarted {
    std::string thread_id;
    std::string run_id;
    friend bool operator==(const RunStarted&, const RunStarted&) = default;
  };
  struct RunFinished {
    std::string thread_id;
    std::string run_id;
    friend bool operator==(const RunFinished&, const RunFinished&) = default;
  };
  struct RunError {
    std::string message;
    std::optional<std::string> code;
    friend bool operator==(const RunError&, const RunError&) = default;
  };
  struct TextMessageStart {
    std::string message_id;
    Role role = Role::Assistant;
    friend bool operator==(const TextMessageStart&, const TextMessageStart&) = default;
  };
  struct TextMessageContent {
    std::string message_id;
    std::string delta;
    friend bool operator==(const TextMessageContent&, const TextMessageContent&) = default;
  };
  struct TextMessageEnd {
    std::string message_id;
    friend bool operator==(const TextMessageEnd&, const TextMessageEnd&) = default;
  };
  struct MessagesSnapshot {
    std::vector<Message> messages;
    friend bool operator==(const MessagesSnapshot&, const MessagesSnapshot&) = default;
  };
  struct ToolCallStart {
    std::string tool_call_id;
    std::string tool_call_name;
    std::optional<std::string> parent_message_id;
    friend bool operator==(const ToolCallStart&, const ToolCallStart&) = default;
  };
  struct ToolCallArgs {
    std::string tool_call_id;
    std::string delta;
    friend bool operator==(const ToolCallArgs&, const ToolCallArgs&) = default;
  };
  struct ToolCallEnd {
    std::string tool_call_id;
    friend bool operator==(const ToolCallEnd&, const ToolCallEnd&) = default;
  };
  struct ToolCallResult {
    std::string message_id;
    std::string tool_call_id;
    std::string content;
    std::optional<Role> role;
    friend bool operator==(const ToolCallResult&, const ToolCallResult&) = default;
  };
  struct Custom {
    std::string name;
    json::Value value;
    friend bool operator==(const Custom&, const Custom&) = default;
  };
  struct ActivitySnapshot {
    std::string message_id;
    std::string activity_type;
    json::Value content;
    //! Absent means the snapshot replaces the whole activity.
    bool replace = true;
    //! Set when the snapshot belongs to a sub-run of the agent's run.
    std::optional<std::string> subagent_run_id;
    friend bool operator==(const ActivitySnapshot&, const ActivitySnapshot&) = default;
  };
  //! Any other event type of the protocol: its name and its other members.
  struct Other {
    std::string type;
    json::Object fields;
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<RunStarted, RunFinished, RunError, TextMessageStart, TextMessageContent, TextMessageEnd,
               MessagesSnapshot, ToolCallStart, ToolCallArgs, ToolCallEnd, ToolCallResult, Custom, ActivitySnapshot,
               Other>
      v;
  friend bool operator==(const Event&, const Event&) = default;
};

//! The protocol's name of the event's type, "RUN_STARTED" and so on.
std::string_view event_type(const Event& event);

//! The event's JSON form, `type` first.
[[nodiscard]] std::expected<json::Value, AppError> event_value(const Event& event);
//! The event's compact JSON text.
[[nodiscard]] std::expected<std::string, AppError> event_text(const Event& event);

//! Reads an event tagged by `type`. A type that the protocol does not name is
//! the unknown-variant refusal; a known type's members are read by its record.
[[nodiscard]] std::expected<Event, AppError> read_event(const json::Value& value);

//! The presented activity as the AG-UI event it stands for: "Forms require a
//! complete activity snapshot" unless it replaces the whole form.
[[nodiscard]] std::expected<Event, AppError> decode_form_presentation(const host_projects::FormActivity& activity);

//! A `TEXT_MESSAGE_CONTENT` event of `message_id` with `delta`.
Event text_content_event(std::string_view message_id, std::string_view delta);

}  // namespace zintu::agui
