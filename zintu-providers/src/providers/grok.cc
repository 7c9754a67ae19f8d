/*
 * Turns grok's output, one JSON record per line, into run events. Records are tried in a fixed
 * order: errors, stop records, plain text and usage, then session updates. Text and usage are
 * rewritten as session updates, so they share one path and one state with the rest. Once input
 * ends, finish must be called to send answer text that no stop record has flushed.
 */
#include "zintu/providers/grok.h"

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/launch/output.h"

namespace zintu::providers {
namespace {

json::Value update_of(std::string_view kind, std::string_view key, json::Value value) {
  json::Object update;
  update.push_back("sessionUpdate", kind);
  update.push_back(std::string(key), std::move(value));
  return update;
}

}  // namespace

GrokEventParser::GrokEventParser(std::optional<std::string> initial_session_id)
    : initial_session_id_(std::move(initial_session_id)) {
  // Reads the member, because the parameter has already been moved from.
  state_.session_id = initial_session_id_;
}

void GrokEventParser::parse_line(std::string_view line, std::vector<RunEvent>& events) {
  auto parsed = json::parse_value(line);
  // A line that is not valid JSON is dropped without an event, so stray output does not end the
  // run.
  if (!parsed) return;
  const json::Value& record = *parsed;

  // An explicit null error is not a failure and falls through. An error without a message string
  // is reported as its JSON text.
  if (const json::Value* error = json_member(record, "error"); error != nullptr && !error->is_null()) {
    const std::optional<std::string_view> message = first_string_field(*error, {"message"});
    events.push_back(RunEvent{RunEvent::Error{message ? std::string(*message) : json::to_text(*error)}});
    return;
  }
  const std::optional<std::string_view> type = first_string_field(record, {"type"});
  if (type == "error") {
    events.push_back(
        RunEvent{RunEvent::Error{std::string(first_string_field(record, {"message", "error"}).value_or("grok error"))}});
    return;
  }
  // Tested before the text and usage types, so a record with a stop reason ends the answer
  // whatever other type it has. A reason such as "max_tokens" adds the error "grok stopped:
  // max_tokens" ahead of the final text.
  if (const std::optional<std::string_view> stop = first_string_field(record, {"stopReason", "stop_reason"})) {
    if (auto id = first_string_field(record, {"sessionId", "session_id"})) note_session_id(state_, *id, events);
    if (*stop != "end_turn" && *stop != "cancelled") {
      events.push_back(RunEvent{RunEvent::Error{"grok stopped: " + std::string(*stop)}});
    }
    emit_final_text(state_, events);
    return;
  }
  if (type == "text") {
    if (auto data = first_string_field(record, {"data"})) {
      json::Object content;
      content.push_back("type", "text");
      content.push_back("text", *data);
      apply_session_update(state_, update_of("agent_message_chunk", "content", std::move(content)), events);
    }
    return;
  }
  if (type == "usage") {
    if (const json::Value* usage = json_member(record, "usage")) {
      apply_session_update(state_, update_of("response_completed", "usage", *usage), events);
    }
    return;
  }
  if (type == "available_commands") return;

  const json::Value* payload = &record;
  // Declared outside the branch because payload may point to it afterwards. A method record
  // without params thus ends at the object check.
  json::Value null_params;
  if (first_string_field(record, {"method"})) {
    payload = json_member(record, "params");
    if (payload == nullptr) payload = &null_params;
  }
  if (!payload->is_object()) return;
  if (auto id = first_string_field(*payload, {"sessionId"})) note_session_id(state_, *id, events);
  // The update is either nested under "update" or is the payload itself, recognised by its
  // sessionUpdate key.
  if (const json::Value* update = json_member(*payload, "update")) {
    apply_session_update(state_, *update, events);
  } else if (json_member(*payload, "sessionUpdate") != nullptr) {
    apply_session_update(state_, *payload, events);
  }
}

void GrokEventParser::finish(std::vector<RunEvent>& events) {
  if (!state_.final_sent && !state_.answer_text.empty()) emit_final_text(state_, events);
}

// An id noted from the output wins over the one given at construction.
std::optional<std::string> GrokEventParser::session_id() const {
  return state_.session_id ? state_.session_id : initial_session_id_;
}

}  // namespace zintu::providers
