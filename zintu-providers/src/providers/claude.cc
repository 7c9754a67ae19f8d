#include "zintu/providers/claude.h"

#include <fmt/format.h>

#include "zintu/json/reader.h"
#include "zintu/launch/output.h"
#include "zintu/os/text.h"
#include "zintu/os/utf8.h"

namespace zintu::providers {
namespace {

constexpr std::string_view kAnonymous = "anonymous";
// Beyond any wait a run would sit out (a day), so that the count stays a
// count of milliseconds.
constexpr std::uint64_t kLongestReportedWaitMs = 86400000;

bool is_true(const json::Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

bool is_utf8_boundary(std::string_view text, std::size_t at) { return os::utf8_floor(text, at) == at || at >= text.size(); }

// "HTTP 401 authentication_failed, attempt 1 of 2" from an api_retry record;
// the parts it lacks are left out.
std::string retry_text(const json::Value& record) {
  std::string text;
  if (const std::optional<std::uint64_t> status = first_u64_field(record, {"error_status"})) {
    text = fmt::format("HTTP {}", *status);
  }
  if (const std::optional<std::string_view> error = first_string_field(record, {"error"})) {
    if (!text.empty()) text += ' ';
    text += *error;
  }
  if (text.empty()) text = "request failed";
  const std::optional<std::uint64_t> attempt = first_u64_field(record, {"attempt"});
  const std::optional<std::uint64_t> most = first_u64_field(record, {"max_retries"});
  if (attempt && most) {
    text += fmt::format(", attempt {} of {}", *attempt, *most);
  } else if (attempt) {
    text += fmt::format(", attempt {}", *attempt);
  }
  return text;
}

}  // namespace

StderrLineReader claude_stderr_lines() {
  return [](std::string_view line) {
    // The refusal's own sentence, not a line that only speaks of it (a
    // prompt typed into the tool's terminal).
    const std::string_view said = os::trim_white_space(line);
    if (said.find(kClaudeRootRefusal) == std::string_view::npos) return StderrLine{};
    // The tool's sentence ends without a full stop.
    const bool ended = said.ends_with('.') || said.ends_with('!') || said.ends_with('?');
    return StderrLine{std::nullopt, false, fmt::format("{}{} {}", said, ended ? "" : ".", kClaudeRootRemedy)};
  };
}

std::string claude_result_error_text(std::optional<std::string_view> subtype) {
  return "claude result error (" + std::string(subtype.value_or("unknown")) + ")";
}

void ClaudeStreamParser::parse_line(std::string_view line, std::vector<RunEvent>& events) {
  auto parsed = json::parse_value(line);
  if (!parsed) return;
  const json::Value& record = *parsed;
  if (const json::Value* parent = json_member(record, "parent_tool_use_id"); parent != nullptr && !parent->is_null()) {
    return;
  }
  const std::optional<std::string_view> type = first_string_field(record, {"type"});
  if (!type) return;

  if (*type == "user") {
    if (const json::Value* message = json_member(record, "message")) tool_results(*message, events);
  } else if (*type == "assistant") {
    if (const json::Value* message = json_member(record, "message")) assistant_message(*message, events);
  } else if (*type == "system") {
    const std::optional<std::string_view> subtype = first_string_field(record, {"subtype"});
    if (subtype == "init") {
      note_session(record, events);
    } else if (subtype == "compact_boundary") {
      note_session(record, events);
      static const json::Value kNull;
      const json::Value* metadata = json_member(record, "compact_metadata");
      if (metadata == nullptr) metadata = &kNull;
      const std::optional<std::string_view> trigger = first_string_field(*metadata, {"trigger"});
      RunEvent::Compaction compaction;
      compaction.trigger = trigger == "manual" ? CompactionTrigger::Manual
                           : trigger == "auto" ? CompactionTrigger::Auto
                                               : CompactionTrigger::Unknown;
      compaction.pre_tokens = first_u64_field(*metadata, {"pre_tokens"});
      events.push_back(RunEvent{compaction});
    } else if (subtype == "api_retry") {
      RunEvent::Retrying retrying{retry_text(record)};
      if (const std::optional<std::uint64_t> delay = first_u64_field(record, {"retry_delay_ms"})) {
        retrying.wait = std::chrono::milliseconds(std::min<std::uint64_t>(*delay, kLongestReportedWaitMs));
      }
      events.push_back(RunEvent{std::move(retrying)});
    }
  } else if (*type == "result") {
    result(record, events);
  } else if (*type == "stream_event") {
    const json::Value* event = json_member(record, "event");
    if (event == nullptr) return;
    const std::optional<std::string_view> event_type = first_string_field(*event, {"type"});
    if (event_type == "content_block_delta") {
      const json::Value* delta = json_member(*event, "delta");
      if (delta == nullptr || first_string_field(*delta, {"type"}) != "text_delta") return;
      if (auto text = first_string_field(*delta, {"text"})) text_piece(*text, events);
    } else if (event_type == "message_start") {
      const json::Value* message = json_member(*event, "message");
      message_start(message == nullptr ? std::nullopt : first_string_field(*message, {"id"}));
    }
  }
}

void ClaudeStreamParser::note_session(const json::Value& line, std::vector<RunEvent>& events) {
  const std::optional<std::string_view> id = first_string_field(line, {"session_id"});
  if (!id || session_id_ == *id) return;
  session_id_ = std::string(*id);
  events.push_back(RunEvent{RunEvent::SessionId{*session_id_}});
}

void ClaudeStreamParser::text_piece(std::string_view piece, std::vector<RunEvent>& events) {
  if (piece.empty()) return;
  const std::string key = current_message_id_.value_or(std::string(kAnonymous));
  reply_text_ += piece;
  streamed_bytes_[key] += piece.size();
  events.push_back(RunEvent{RunEvent::Text{std::string(piece)}});
}

void ClaudeStreamParser::message_start(std::optional<std::string_view> id) {
  const std::string_view key = id.value_or(kAnonymous);
  if (current_message_id_ == key) return;
  if (!reply_text_.empty() && !streamed_bytes_.contains(key)) reply_text_ += "\n\n";
  current_message_id_ = std::string(key);
  streamed_bytes_.try_emplace(std::string(key), 0);
}

void ClaudeStreamParser::assistant_message(const json::Value& message, std::vector<RunEvent>& events) {
  const std::optional<std::string_view> id = first_string_field(message, {"id"});
  const json::Value* content = json_member(message, "content");
  if (content == nullptr || !content->is_array()) return;
  message_start(id);
  std::string text;
  for (const json::Value& block : content->as_array()) {
    const std::optional<std::string_view> type = first_string_field(block, {"type"});
    if (type == "tool_use") {
      const std::optional<std::string_view> tool_id = first_string_field(block, {"id"});
      if (!tool_id || tool_names_.contains(*tool_id)) continue;
      std::string name(first_string_field(block, {"name"}).value_or("tool"));
      tool_names_.emplace(std::string(*tool_id), name);
      const json::Value* input = json_member(block, "input");
      events.push_back(
          RunEvent{RunEvent::ToolCall{std::string(*tool_id), std::move(name), input ? *input : json::Value()}});
    } else if (type == "text") {
      if (auto piece = first_string_field(block, {"text"})) text += *piece;
    }
  }
  const auto streamed = streamed_bytes_.find(current_message_id_.value_or(std::string(kAnonymous)));
  const std::uint64_t already = streamed == streamed_bytes_.end() ? 0 : streamed->second;
  // A streamed count that ends inside a character means the message does not
  // begin with what was streamed: nothing of it is pushed.
  if (text.size() > already && is_utf8_boundary(text, already)) text_piece(std::string_view(text).substr(already), events);
}

void ClaudeStreamParser::tool_results(const json::Value& message, std::vector<RunEvent>& events) {
  const json::Value* content = json_member(message, "content");
  if (content == nullptr || !content->is_array()) return;
  for (const json::Value& block : content->as_array()) {
    if (first_string_field(block, {"type"}) != "tool_result") continue;
    const std::optional<std::string_view> id = first_string_field(block, {"tool_use_id"});
    if (!id || finished_tools_.contains(*id)) continue;
    const auto known = tool_names_.find(*id);
    std::string name = known == tool_names_.end() ? "tool" : known->second;
    const json::Value* result = json_member(block, "content");
    const std::string text = result == nullptr ? std::string() : content_to_text(*result);
    RunOutcome status = RunOutcome::Completed;
    if (is_true(json_member(block, "is_error"))) {
      status = RunOutcome::Failed;
    } else if (text.find("[Request interrupted by user") != std::string::npos) {
      status = RunOutcome::Cancelled;
    }
    finished_tools_.emplace(*id);
    std::optional<std::string> output;
    if (!text.empty()) output = truncate_for_display(text, kToolOutputLimit);
    events.push_back(RunEvent{RunEvent::ToolFinished{std::string(*id), std::move(name), std::move(output), status}});
  }
}

void ClaudeStreamParser::result(const json::Value& line, std::vector<RunEvent>& events) {
  note_session(line, events);
  if (const json::Value* usage = json_member(line, "usage")) {
    RunEvent::Usage counts;
    counts.input_tokens = first_u64_field(*usage, {"input_tokens"});
    counts.cached_input_tokens = first_u64_field(*usage, {"cache_read_input_tokens"});
    counts.cache_creation_input_tokens = first_u64_field(*usage, {"cache_creation_input_tokens"});
    counts.output_tokens = first_u64_field(*usage, {"output_tokens"});
    counts.cost_usd = first_f64_field(line, {"total_cost_usd"});
    if (counts.input_tokens || counts.cached_input_tokens || counts.cache_creation_input_tokens ||
        counts.output_tokens || counts.cost_usd) {
      events.push_back(RunEvent{counts});
    }
  }
  const bool is_error = is_true(json_member(line, "is_error"));
  const std::optional<std::string_view> result_text = first_string_field(line, {"result"});
  if (is_error) {
    std::string message;
    if (result_text) {
      message = *result_text;
    } else if (const json::Value* errors = json_member(line, "errors")) {
      message = content_to_text(*errors);
    }
    if (message.empty()) message = claude_result_error_text(first_string_field(line, {"subtype"}));
    events.push_back(RunEvent{RunEvent::Error{std::move(message)}});
  }
  if (final_sent_) return;
  final_sent_ = true;
  const bool own_text = !is_error && result_text && !result_text->empty();
  events.push_back(RunEvent{RunEvent::FinalText{own_text ? std::string(*result_text) : reply_text_,
                                                is_error ? RunOutcome::Failed : RunOutcome::Completed}});
}

void ClaudeStreamParser::finish(std::vector<RunEvent>& events) {
  if (final_sent_ || reply_text_.empty()) return;
  final_sent_ = true;
  events.push_back(RunEvent{RunEvent::FinalText{reply_text_}});
}

}  // namespace zintu::providers
