/*
 * Converts events between their C++ records and JSON. Reading goes from the `type` name to its
 * position in kTypeNames, and that position picks both the variant alternative and the record
 * description used for the members; writing goes the other way, from the variant's index to the
 * name. The order of kTypeNames and the order of Event's alternatives must therefore agree. Types
 * beyond the built ones travel as Event::Other, with their members kept as plain JSON.
 */
#include "agui/events.h"

#include <array>

#include "zintu/json/writer.h"
#include "zintu/os/utf8.h"

namespace zintu::agui {
namespace {

using E = Event;

// Every event type the protocol names. The first thirteen are those the host
// builds or reads member by member, in the order of Event's alternatives.
constexpr std::array<std::string_view, 26> kTypeNames = {
    "RUN_STARTED",
    "RUN_FINISHED",
    "RUN_ERROR",
    "TEXT_MESSAGE_START",
    "TEXT_MESSAGE_CONTENT",
    "TEXT_MESSAGE_END",
    "MESSAGES_SNAPSHOT",
    "TOOL_CALL_START",
    "TOOL_CALL_ARGS",
    "TOOL_CALL_END",
    "TOOL_CALL_RESULT",
    "CUSTOM",
    "ACTIVITY_SNAPSHOT",
    "TEXT_MESSAGE_CHUNK",
    "THINKING_TEXT_MESSAGE_START",
    "THINKING_TEXT_MESSAGE_CONTENT",
    "THINKING_TEXT_MESSAGE_END",
    "TOOL_CALL_CHUNK",
    "THINKING_START",
    "THINKING_END",
    "STATE_SNAPSHOT",
    "STATE_DELTA",
    "ACTIVITY_DELTA",
    "RAW",
    "STEP_STARTED",
    "STEP_FINISHED",
};
// Positions 0 to 12 have a record of their own, and Other sits at index 13 of the variant. The
// assert compares the count only, so a new alternative needs its name inserted at the same
// position in kTypeNames.
constexpr std::size_t kBuiltTypes = 13;
static_assert(std::variant_size_v<decltype(Event::v)> == kBuiltTypes + 1);

// Has no named enumerators: a value is simply a position in kTypeNames, so "CUSTOM" is 11.
enum class EventType : std::uint8_t {};
// The names are copied from kTypeNames at compile time, which leaves one table to maintain for
// both directions.
const json::Enum& json_description(json::Tag<EventType>) {
  static constexpr auto kNames = [] {
    std::array<json::Variant, kTypeNames.size()> names{};
    for (std::size_t i = 0; i < kTypeNames.size(); ++i) names[i] = json::Variant{kTypeNames[i]};
    return names;
  }();
  static constexpr json::Enum kEnum = json::unit_enum<EventType>("EventType", kNames);
  return kEnum;
}

// The members every event may carry that the host neither keeps nor writes.
bool common_member(std::string_view key) { return key == "timestamp" || key == "rawEvent" || key == "metadata"; }

// The type T of the record selects the variant alternative, so RunStarted and RunFinished stay
// distinct although their members are the same.
template <typename T>
[[nodiscard]] std::expected<Event, AppError> read_as(json::Object fields) {
  auto read = json::from_value<T>(json::Value(std::move(fields)));
  if (!read) return std::unexpected(std::move(read.error()));
  return Event{std::move(*read)};
}

template <std::size_t I>
[[nodiscard]] std::expected<Event, AppError> read_alternative(std::size_t index, json::Object fields) {
  if constexpr (I == kBuiltTypes) {
    return std::unexpected(AppError::from_text("unknown event type"));
  } else {
    if (index == I) return read_as<std::variant_alternative_t<I, decltype(Event::v)>>(std::move(fields));
    return read_alternative<I + 1>(index, std::move(fields));
  }
}

}  // namespace

// The names stand in the order of Role's values, Developer = 0 to Tool = 4; a new role has to take
// the same place in both.
const json::Enum& json_description(json::Tag<Role>) {
  static constexpr json::Variant kNames[] = {{"developer"}, {"system"}, {"assistant"}, {"user"}, {"tool"}};
  static constexpr json::Enum kEnum = json::unit_enum<Role>("Role", kNames);
  return kEnum;
}

// `arguments` is a string, not a JSON value: it is the text that MessageList::apply builds up
// piece by piece, and it may be incomplete JSON while a call is still streaming.
const json::Record& json_description(json::Tag<FunctionCall>) {
  static constexpr json::Field kFields[] = {
      json::field<&FunctionCall::name>("name"),
      json::field<&FunctionCall::arguments>("arguments"),
  };
  static constexpr json::Record kRecord = json::record("FunctionCall", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<ToolCall>) {
  static constexpr json::Field kFields[] = {
      json::field<&ToolCall::id>("id"),
      json::field<&ToolCall::type>("type"),
      json::field<&ToolCall::function>("function"),
  };
  static constexpr json::Record kRecord = json::record("ToolCall", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

// An absent `toolCalls` reads as an empty list, and an empty list is left out when writing. A
// plain user message thus has just `id`, `role` and `content`.
const json::Record& json_description(json::Tag<Message>) {
  static constexpr json::Field kFields[] = {
      json::field<&Message::id>("id"),
      json::field<&Message::role>("role"),
      json::field<&Message::content>("content", json::kOmitEmpty),
      json::field<&Message::tool_calls>("toolCalls", json::kDefault | json::kOmitEmpty),
      json::field<&Message::tool_call_id>("toolCallId", json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("Message", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<E::RunStarted>) {
  static constexpr json::Field kFields[] = {
      json::field<&E::RunStarted::thread_id>("threadId"),
      json::field<&E::RunStarted::run_id>("runId"),
  };
  static constexpr json::Record kRecord = json::record("RunStarted", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<E::RunFinished>) {
  static constexpr json::Field kFields[] = {
      json::field<&E::RunFinished::thread_id>("threadId"),
      json::field<&E::RunFinished::run_id>("runId"),
  };
  static constexpr json::Record kRecord = json::record("RunFinished", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

// Without a code the member is left out, so the event is {"type":"RUN_ERROR","message":"..."} and
// not one with a null code.
const json::Record& json_description(json::Tag<E::RunError>) {
  static constexpr json::Field kFields[] = {
      json::field<&E::RunError::message>("message"),
      json::field<&E::RunError::code>("code", json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("RunError", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

// `role` may be missing when read, which leaves the record's default, Assistant. It lacks
// kOmitEmpty, so it is written even when it has that default.
const json::Record& json_description(json::Tag<E::TextMessageStart>) {
  static constexpr json::Field kFields[] = {
      json::field<&E::TextMessageStart::message_id>("messageId"),
      json::field<&E::TextMessageStart::role>("role", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("TextMessageStart", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<E::TextMessageContent>) {
  static constexpr json::Field kFields[] = {
      json::field<&E::TextMessageContent::message_id>("messageId"),
      json::field<&E::TextMessageContent::delta>("delta"),
  };
  static constexpr json::Record kRecord = json::record("TextMessageContent", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<E::TextMessageEnd>) {
  static constexpr json::Field kFields[] = {json::field<&E::TextMessageEnd::message_id>("messageId")};
  static constexpr json::Record kRecord = json::record("TextMessageEnd", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<E::MessagesSnapshot>) {
  static constexpr json::Field kFields[] = {json::field<&E::MessagesSnapshot::messages>("messages")};
  static constexpr json::Record kRecord = json::record("MessagesSnapshot", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

// `parentMessageId` is optional in both directions. When it is absent, MessageList::apply uses the
// call's own ID for the message it creates.
const json::Record& json_description(json::Tag<E::ToolCallStart>) {
  static constexpr json::Field kFields[] = {
      json::field<&E::ToolCallStart::tool_call_id>("toolCallId"),
      json::field<&E::ToolCallStart::tool_call_name>("toolCallName"),
      json::field<&E::ToolCallStart::parent_message_id>("parentMessageId", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("ToolCallStart", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<E::ToolCallArgs>) {
  static constexpr json::Field kFields[] = {
      json::field<&E::ToolCallArgs::tool_call_id>("toolCallId"),
      json::field<&E::ToolCallArgs::delta>("delta"),
  };
  static constexpr json::Record kRecord = json::record("ToolCallArgs", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<E::ToolCallEnd>) {
  static constexpr json::Field kFields[] = {json::field<&E::ToolCallEnd::tool_call_id>("toolCallId")};
  static constexpr json::Record kRecord = json::record("ToolCallEnd", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

// An absent `role` stays absent in the record and is not filled in as Tool, so an event that was
// read without it is written without it.
const json::Record& json_description(json::Tag<E::ToolCallResult>) {
  static constexpr json::Field kFields[] = {
      json::field<&E::ToolCallResult::message_id>("messageId"),
      json::field<&E::ToolCallResult::tool_call_id>("toolCallId"),
      json::field<&E::ToolCallResult::content>("content"),
      json::field<&E::ToolCallResult::role>("role", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("ToolCallResult", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

// `value` is held as json::Value, so its content can be of any JSON kind and is not interpreted
// here.
const json::Record& json_description(json::Tag<E::Custom>) {
  static constexpr json::Field kFields[] = {
      json::field<&E::Custom::name>("name"),
      json::field<&E::Custom::value>("value"),
  };
  static constexpr json::Record kRecord = json::record("Custom", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

// A missing `replace` reads as true, the record's initial value, and the member is written in
// either state. `subagentRunId` appears only when it is set.
const json::Record& json_description(json::Tag<E::ActivitySnapshot>) {
  using S = E::ActivitySnapshot;
  static constexpr json::Field kFields[] = {
      json::field<&S::message_id>("messageId"),
      json::field<&S::activity_type>("activityType"),
      json::field<&S::content>("content"),
      json::field<&S::replace>("replace", json::kDefault),
      json::field<&S::subagent_run_id>("subagentRunId", json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("ActivitySnapshot", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

// For Other, the view points into the event itself and must not outlive it; for the built types it
// points into the static table.
std::string_view event_type(const Event& event) {
  if (const auto* other = std::get_if<E::Other>(&event.v)) return other->type;
  return kTypeNames[event.v.index()];
}

// Builds a new object and copies the members out of the event, which stays unchanged. A record
// that cannot be turned into a value gives its error instead of a partial object.
[[nodiscard]] std::expected<json::Value, AppError> event_value(const Event& event) {
  json::Object out;
  out.push_back("type", json::Value(event_type(event)));
  auto members = std::visit(
      [](const auto& e) -> std::expected<json::Object, AppError> {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, E::Other>) {
          return e.fields;
        } else {
          auto value = json::to_value(e);
          if (!value) return std::unexpected(std::move(value.error()));
          return std::move(value->as_object());
        }
      },
      event.v);
  if (!members) return std::unexpected(std::move(members.error()));
  // `type` has already been written from event_type, so a member of that name among Other's fields
  // is dropped here; otherwise the object would hold the key twice.
  for (json::Member& m : *members) {
    if (m.key != "type") out.push_back(std::move(m.key), std::move(m.value));
  }
  return json::Value(std::move(out));
}

[[nodiscard]] std::expected<std::string, AppError> event_text(const Event& event) {
  // The text of event_value's value, written from the record itself: `type`
  // first, then the record's members in their order.
  std::string out = "{\"type\":";
  json::write_string(out, event_type(event));
  auto written = std::visit(
      [&out](const auto& e) -> std::expected<void, AppError> {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, E::Other>) {
          // Each member brings its own leading comma, so an Other without fields ends as
          // {"type":"RAW"} once the closing brace is added.
          for (const json::Member& m : e.fields) {
            if (m.key == "type") continue;
            out.push_back(',');
            json::write_string(out, m.key);
            out.push_back(':');
            json::write_value(out, m.value);
          }
          out.push_back('}');
        } else {
          // The record's "{...}" is written in place after `type`: its
          // opening brace becomes the comma, its closing one ends the event.
          const std::size_t at = out.size();
          json::write(out, e);
          // Only the part just written is checked, starting at `at`. The second, checked pass
          // costs time only when that part holds invalid UTF-8.
          if (!os::is_valid_utf8(std::string_view(out).substr(at))) {
            // Rare: the checked writer names the failure.
            auto checked = json::to_json_checked(e);
            if (!checked) return std::unexpected(std::move(checked.error()));
          }
          // More than two characters means that the record wrote at least one member:
          // {"type":"TEXT_MESSAGE_END" followed by {"messageId":"a"} becomes
          // {"type":"TEXT_MESSAGE_END","messageId":"a"}. A bare {} is cut off and replaced by the
          // closing brace, since a comma there would be invalid JSON.
          if (out.size() - at > 2) {
            out[at] = ',';
          } else {
            out.resize(at);
            out.push_back('}');
          }
        }
        return {};
      },
      event.v);
  if (!written) return std::unexpected(std::move(written.error()));
  return out;
}

// Picks the record by `type` and lets it read the remaining members. A value that is not an object
// is refused with the same text as an object without `type`.
[[nodiscard]] std::expected<Event, AppError> read_event(const json::Value& value) {
  const json::Value* type = value.is_object() ? value.as_object().find("type") : nullptr;
  if (type == nullptr) return std::unexpected(AppError::from_text("missing field `type`"));
  auto known = json::from_value<EventType>(*type);
  if (!known) return std::unexpected(std::move(known.error()));
  json::Object fields;
  for (const json::Member& m : value.as_object()) {
    // The members are copied, as `value` belongs to the caller. Dropping `type` here keeps it out
    // of Other::fields, where the name has its own member.
    if (m.key != "type" && !common_member(m.key)) fields.push_back(m.key, m.value);
  }
  const auto index = static_cast<std::size_t>(*known);
  // "STEP_STARTED" is at position 24 and is kept as Other; "RUN_ERROR" is at position 2 and goes
  // to its record. The name was matched against the table above, so `type` holds a string at this
  // point.
  if (index >= kBuiltTypes) return Event{E::Other{type->as_string(), std::move(fields)}};
  return read_alternative<0>(index, std::move(fields));
}

// Takes the way through JSON: the activity is written as a value and read back by read_event, so
// it must carry a `type` that read_event knows. An activity that does not replace the whole form
// is refused before any conversion.
[[nodiscard]] std::expected<Event, AppError> decode_form_presentation(const host_projects::FormActivity& activity) {
  if (!activity.replace) return std::unexpected(AppError::from_text(std::string(host_projects::kIncompleteForm)));
  auto value = json::to_value(activity);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_event(*value);
}

// Both views are copied into the event, so their text need not outlive the call.
Event text_content_event(std::string_view message_id, std::string_view delta) {
  return Event{E::TextMessageContent{std::string(message_id), std::string(delta)}};
}

}  // namespace zintu::agui
