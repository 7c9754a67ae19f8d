#include "zintu/providers/antigravity.h"

#include <algorithm>

#include "zintu/json/reader.h"
#include "zintu/launch/output.h"
#include "zintu/launch/text.h"

namespace zintu::providers {
namespace {

const Keys kSessionKeys = {"conversation_id", "conversationId", "session_id", "sessionId"};
// A member that exists, null included; nullptr otherwise.
const json::Value* first_present(const json::Value& value, Keys keys) {
  for (std::string_view key : keys) {
    if (const json::Value* v = json_member(value, key)) return v;
  }
  return nullptr;
}

bool is_json_true(const json::Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }
bool is_string(const json::Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}
// An `error` member holding anything but null.
bool has_error(const json::Value& value) {
  const json::Value* error = json_member(value, "error");
  return error != nullptr && !error->is_null();
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

}  // namespace

void AntigravityEventParser::parse_line(std::string_view line, std::vector<RunEvent>& events) {
  auto parsed = json::parse_value(line);
  if (!parsed) return;
  const std::optional<std::string_view> kind = first_string_field(*parsed, {"type", "event"});
  if (!kind) return;
  if (*kind == "init") {
    observe_session(*parsed, events);
  } else if (*kind == "error") {
    std::string message(first_string_field(*parsed, {"message"})
                            .value_or(first_string_field(*parsed, {"error"}).value_or("antigravity error")));
    events.push_back(RunEvent{RunEvent::Error{std::move(message)}});
  } else if (*kind == "result") {
    on_result(*parsed, events);
  } else if (*kind == "step" || *kind == "step_update") {
    on_step(*parsed, events);
  }
}

void AntigravityEventParser::observe_session(const json::Value& object, std::vector<RunEvent>& events) {
  const std::optional<std::string_view> top = first_string_field(object, kSessionKeys);
  if (top && top != session_id_) {
    session_id_ = std::string(*top);
    events.push_back(RunEvent{RunEvent::SessionId{*session_id_}});
    return;
  }
  const json::Value* data = json_member(object, "data");
  if (data == nullptr) return;
  const std::optional<std::string_view> inner = first_string_field(*data, kSessionKeys);
  if (inner && inner != session_id_) {
    session_id_ = std::string(*inner);
    events.push_back(RunEvent{RunEvent::SessionId{*session_id_}});
  }
}

void AntigravityEventParser::on_result(const json::Value& event, std::vector<RunEvent>& events) {
  const json::Value* nested = json_member(event, "result");
  const json::Value& r = nested != nullptr && nested->is_object() ? *nested : event;
  observe_session(r, events);

  if (const json::Value* usage = json_member(r, "usage")) {
    RunEvent::Usage u;
    u.input_tokens = first_u64_field(*usage, {"input_tokens", "inputTokens"});
    u.cached_input_tokens = first_u64_field(*usage, {"cache_read_tokens", "cached_input_tokens"});
    u.output_tokens = first_u64_field(*usage, {"output_tokens", "outputTokens"});
    if (u.input_tokens || u.cached_input_tokens || u.output_tokens) events.push_back(RunEvent{u});
  }

  const json::Value* denied_actions = json_member(r, "denied_actions");
  const bool denied = denied_actions != nullptr && denied_actions->is_array() && !denied_actions->as_array().empty();
  const bool failed =
      !denied && (is_string(json_member(r, "status"), "ERROR") || is_json_true(json_member(r, "is_error")) || has_error(r));
  if (denied || failed) {
    const json::Value* error = json_member(r, "error");
    std::string message = error != nullptr ? content_to_text(*error) : std::string();
    if (message.empty()) {
      message = denied ? "Antigravity could not complete a tool because its permission was not granted"
                       : "antigravity result error";
    }
    events.push_back(RunEvent{RunEvent::Error{std::move(message)}});
  }

  if (final_sent_) return;
  final_sent_ = true;
  const json::Value* final_value = first_present(r, {"result", "text", "output", "response"});
  std::string text = final_value != nullptr ? content_to_text(*final_value) : std::string();
  if (text.empty() || denied || failed) text = reply_;
  events.push_back(RunEvent{RunEvent::FinalText{std::move(text)}});
}

void AntigravityEventParser::on_step(const json::Value& event, std::vector<RunEvent>& events) {
  const json::Value* nested = json_member(event, "step_update");
  const json::Value& update = nested != nullptr ? *nested : event;
  const std::string type = ascii_lower(first_string_field(update, {"step_type", "stepType", "kind"}).value_or(""));
  const json::Value* step_member = json_member(update, "step");
  const json::Value& step = step_member != nullptr ? *step_member : update;
  // Reasoning is not passed on.
  if (contains_any(type, {"thinking", "thought"})) return;
  if (type.find("tool") != std::string::npos) {
    on_tool_step(update, step, type, events);
    return;
  }
  const json::Value* piece = first_present(step, {"text_delta", "delta", "text", "content"});
  if (piece == nullptr) return;
  std::string text = content_to_text(*piece);
  if (text.empty()) return;
  reply_ += text;
  events.push_back(RunEvent{RunEvent::Text{std::move(text)}});
}

void AntigravityEventParser::on_tool_step(const json::Value& update, const json::Value& step, std::string_view type,
                                          std::vector<RunEvent>& events) {
  const json::Value* state = json_member(update, "state");
  const bool finished = is_string(state, "ERROR") || is_string(state, "DONE") ||
                        contains_any(type, {"result", "output", "end", "finish"});
  std::string id;
  if (auto found = first_string_field(step, {"tool_call_id", "toolCallId", "call_id", "id"})) {
    id = std::string(*found);
  } else if (auto index = first_u64_field(update, {"step_index"})) {
    id = "step-" + std::to_string(*index);
  } else {
    id = "tool";
  }
  const json::Value* info = json_member(update, "tool_info");
  const json::Value& tool = info != nullptr ? *info : step;
  std::string name(first_string_field(tool, {"tool_name", "toolName", "name", "tool"}).value_or("tool"));
  const auto same_id = [&](const PendingCall& call) { return call.id == id; };

  if (!finished) {
    if (std::ranges::any_of(pending_, same_id)) return;
    pending_.push_back(PendingCall{id, name});
    const json::Value* input = first_present(tool, {"parameters", "input", "arguments", "args"});
    events.push_back(RunEvent{RunEvent::ToolCall{std::move(id), std::move(name), input ? *input : json::Value()}});
    return;
  }
  if (auto started = std::ranges::find_if(pending_, same_id); started != pending_.end()) {
    name = started->name;
    std::erase_if(pending_, same_id);
  }
  const bool tool_failed = is_string(state, "ERROR") || is_json_true(json_member(tool, "is_error")) || has_error(tool);
  std::optional<std::string> output;
  if (const json::Value* result = first_present(tool, {"output", "result", "content"})) {
    std::string text = content_to_text(*result);
    if (!text.empty()) output = truncate_for_display(text, kToolOutputLimit);
  }
  events.push_back(RunEvent{RunEvent::ToolFinished{std::move(id), std::move(name), std::move(output),
                                                   tool_failed ? RunOutcome::Failed : RunOutcome::Completed}});
}

void AntigravityEventParser::finish(std::vector<RunEvent>& events) {
  if (final_sent_ || reply_.empty()) return;
  final_sent_ = true;
  events.push_back(RunEvent{RunEvent::FinalText{reply_}});
}

}  // namespace zintu::providers
