#include "zintu/providers/codex.h"

#include <algorithm>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/launch/output.h"
#include "zintu/os/text.h"

namespace zintu::providers {
namespace {

json::Value copy_or_null(const json::Value& item, std::string_view key) {
  const json::Value* v = json_member(item, key);
  return v == nullptr ? json::Value() : *v;
}

json::Value object_of(std::string_view key, json::Value value) {
  json::Object o;
  o.push_back(std::string(key), std::move(value));
  return o;
}

RunOutcome tool_status(std::optional<std::string_view> status) {
  if (status == "error" || status == "failed") return RunOutcome::Failed;
  if (status == "declined" || status == "canceled" || status == "cancelled") return RunOutcome::Cancelled;
  return RunOutcome::Completed;
}

std::optional<std::string> tool_output(const json::Value& item, std::string_view type) {
  if (type == "command_execution") {
    if (auto out = first_string_field(item, {"aggregated_output"})) return std::string(*out);
    return std::nullopt;
  }
  const json::Value* v = nullptr;
  if (type == "file_change") {
    v = json_member(item, "changes");
  } else if (type == "mcp_tool_call") {
    v = json_member(item, "error");
    if (v == nullptr || v->is_null()) v = json_member(item, "result");
  }
  if (v == nullptr) return std::nullopt;
  return json::to_text(*v);
}

// The records Codex logs of its HTTP requests: "{time} DEBUG
// codex_http_client::client: Request completed method=POST url=… status=500
// Internal Server Error headers={…} version=HTTP/1.1" for each answer,
// "… Request failed method=POST url=… is_timeout=false is_connect=true" for a
// request that got none.
constexpr std::string_view kRequestRecord = " codex_http_client::client: ";
constexpr std::string_view kAnswerRecord = " codex_http_client::client: Request completed ";

// The longest status text noted; the rest of a reason phrase is dropped.
constexpr std::size_t kMaxStatusText = 200;

// The answer's status ("500 Internal Server Error") from its record; none
// when the record has none.
std::optional<std::string_view> answer_status(std::string_view record) {
  const std::size_t at = record.find(" status=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view status = record.substr(at + 8);
  status = status.substr(0, status.find(" headers="));
  status = os::trim_white_space(status);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (status.size() < 3 || !std::all_of(status.begin(), status.begin() + 3, digit)) return std::nullopt;
  return status.substr(0, kMaxStatusText);
}

}  // namespace

StderrLineReader codex_stderr_lines() {
  return [noted = std::string()](std::string_view line) mutable {
    if (line.find(kRequestRecord) == std::string_view::npos) return StderrLine{};
    StderrLine read{std::nullopt, false};
    if (line.find(kAnswerRecord) == std::string_view::npos) return read;
    const std::optional<std::string_view> status = answer_status(line);
    if (status && status->front() >= '4' && *status != noted) {
      noted = std::string(*status);
      read.note = "the model service answered " + noted;
    }
    return read;
  };
}

void CodexJsonParser::parse_line(std::string_view line, std::vector<RunEvent>& events) {
  auto parsed = json::parse_value(line);
  if (!parsed) return;
  const json::Value& record = *parsed;
  const std::optional<std::string_view> type = first_string_field(record, {"type"});
  if (!type) return;

  if (*type == "thread.started") {
    if (auto id = first_string_field(record, {"thread_id"})) {
      session_id_ = std::string(*id);
      events.push_back(RunEvent{RunEvent::SessionId{*session_id_}});
    }
  } else if (*type == "error") {
    std::string message(first_string_field(record, {"message"}).value_or("codex error"));
    // Codex reports each new attempt at a failed request as an error that
    // starts so; its final failure follows as an error of its own.
    if (message.starts_with("Reconnecting...")) {
      events.push_back(RunEvent{RunEvent::Retrying{std::move(message)}});
    } else {
      events.push_back(RunEvent{RunEvent::Error{std::move(message)}});
    }
  } else if (*type == "turn.failed") {
    std::optional<std::string_view> message;
    if (const json::Value* error = json_member(record, "error")) message = first_string_field(*error, {"message"});
    events.push_back(RunEvent{RunEvent::Error{std::string(message.value_or("codex turn failed"))}});
  } else if (*type == "item.started") {
    if (const json::Value* item = json_member(record, "item")) item_started(*item, events);
  } else if (*type == "item.completed") {
    const json::Value* item = json_member(record, "item");
    const std::optional<std::string_view> item_type =
        item == nullptr ? std::nullopt : first_string_field(*item, {"type"});
    if (!item_type) return;
    if (*item_type == "agent_message") {
      if (auto text = first_string_field(*item, {"text"})) {
        if (!reply_text_.empty()) reply_text_ += "\n\n";
        reply_text_ += *text;
        events.push_back(RunEvent{RunEvent::Text{std::string(*text)}});
      }
    } else if (*item_type == "reasoning" || *item_type == "todo_list") {
      return;
    } else if (*item_type == "error") {
      events.push_back(
          RunEvent{RunEvent::Error{std::string(first_string_field(*item, {"message"}).value_or("codex item error"))}});
    } else {
      item_completed(*item, events);
    }
  } else if (*type == "turn.completed") {
    if (const json::Value* usage = json_member(record, "usage")) {
      RunEvent::Usage counts;
      counts.input_tokens = first_u64_field(*usage, {"input_tokens"});
      counts.cached_input_tokens = first_u64_field(*usage, {"cached_input_tokens"});
      counts.output_tokens = first_u64_field(*usage, {"output_tokens"});
      if (counts.input_tokens || counts.cached_input_tokens || counts.output_tokens) {
        events.push_back(RunEvent{counts});
      }
    }
    if (!final_sent_) {
      final_sent_ = true;
      events.push_back(RunEvent{RunEvent::FinalText{reply_text_}});
    }
  }
}

void CodexJsonParser::item_started(const json::Value& item, std::vector<RunEvent>& events) {
  const std::optional<std::string_view> id = first_string_field(item, {"id"});
  if (!id || tool_names_.contains(*id)) return;
  const std::optional<std::string_view> type = first_string_field(item, {"type"});
  if (!type) return;
  std::string name;
  json::Value input;
  if (*type == "command_execution") {
    name = "command_execution";
    input = object_of("command", copy_or_null(item, "command"));
  } else if (*type == "file_change") {
    name = "file_change";
    input = object_of("changes", copy_or_null(item, "changes"));
  } else if (*type == "web_search") {
    name = "web_search";
    input = object_of("query", copy_or_null(item, "query"));
  } else if (*type == "mcp_tool_call") {
    name = "mcp:" + std::string(first_string_field(item, {"server"}).value_or("?")) + "." +
           std::string(first_string_field(item, {"tool"}).value_or("?"));
    input = copy_or_null(item, "arguments");
  } else {
    return;
  }
  tool_names_.emplace(std::string(*id), name);
  events.push_back(RunEvent{RunEvent::ToolCall{std::string(*id), std::move(name), std::move(input)}});
}

void CodexJsonParser::item_completed(const json::Value& item, std::vector<RunEvent>& events) {
  const std::optional<std::string_view> id = first_string_field(item, {"id"});
  if (!id || finished_tools_.contains(*id)) return;
  item_started(item, events);
  const auto name = tool_names_.find(*id);
  if (name == tool_names_.end()) return;
  finished_tools_.emplace(*id);
  std::optional<std::string> output = tool_output(item, first_string_field(item, {"type"}).value_or(""));
  // Cut only when too long: an output within the limit is kept as it is, not copied again.
  if (output && output->size() > kToolOutputLimit) output = truncate_for_display(*output, kToolOutputLimit);
  events.push_back(RunEvent{RunEvent::ToolFinished{std::string(*id), name->second, std::move(output),
                                                   tool_status(first_string_field(item, {"status"}))}});
}

void CodexJsonParser::finish(std::vector<RunEvent>& events) {
  if (final_sent_ || reply_text_.empty()) return;
  final_sent_ = true;
  events.push_back(RunEvent{RunEvent::FinalText{reply_text_}});
}

}  // namespace zintu::providers
