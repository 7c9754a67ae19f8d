/*
 * Turns OpenCode's JSON output lines into RunEvents and picks model retries out of its error log.
 * parse_line takes one line at a time, in order, and keeps what later lines depend on: the reply
 * so far, how much of each text part was told, which tool calls began and ended, and whether the
 * last step was cut off. A step_finish either marks its step as cut or settles it, and the next
 * step_start uses that mark to compare new words with the cut ones. finish comes after the last
 * line and closes the reply. The log reader keeps no state between lines.
 */
#include "zintu/providers/opencode.h"

#include <fmt/format.h>

#include "zintu/json/reader.h"
#include "zintu/launch/output.h"

namespace zintu::providers {
namespace {

// Gives a reference either into the value or to one shared empty object, so lookups can be chained
// through missing members and simply find nothing. The reference is good only as long as the value
// passed in.
const json::Value& member_or_empty(const json::Value& value, std::string_view key) {
  static const json::Value kEmpty = json::Object();
  const json::Value* m = json_member(value, key);
  return m == nullptr ? kEmpty : *m;
}

// UTF-8 continuation bytes have the form 10xxxxxx. In a two-byte character C3 A9, index 1 is
// inside the character and index 2 is a start; the end of the text counts as a start too.
bool at_code_point_start(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// An unknown or absent status gives no outcome, which parse_line reads as a call that is still
// going on.
std::optional<RunOutcome> end_status(std::optional<std::string_view> status) {
  if (status == "completed") return RunOutcome::Completed;
  if (status == "error" || status == "failed") return RunOutcome::Failed;
  if (status == "canceled" || status == "cancelled") return RunOutcome::Cancelled;
  return std::nullopt;
}

// Whether a step's end says its model stream broke off: OpenCode ends such a
// step with reason "unknown" and no tokens counted, and asks the model again
// in a new step.
bool cut_off(const json::Value& part) {
  if (first_string_field(part, {"reason"}) != "unknown") return false;
  const json::Value& tokens = member_or_empty(part, "tokens");
  const json::Value& cache = member_or_empty(tokens, "cache");
  for (const auto& [counts, key] : {std::pair{&tokens, "input"}, {&tokens, "output"}, {&tokens, "reasoning"},
                                    {&tokens, "total"}, {&cache, "read"}, {&cache, "write"}}) {
    // One count above zero is enough to make this a normal end; a missing count is taken as zero.
    if (first_u64_field(*counts, {key}).value_or(0) != 0) return false;
  }
  return true;
}

}  // namespace

void OpenCodeEventParser::parse_line(std::string_view line, std::vector<RunEvent>& events) {
  auto parsed = json::parse_value(line);
  if (!parsed) return;
  const json::Value& event = *parsed;
  // The id is told when it first appears and again if it changes, not with each line that repeats
  // it. This stands before the type check, so an event without a type can still give the id.
  if (auto id = first_string_field(event, {"sessionID", "sessionId", "session_id"}); id && session_id_ != *id) {
    session_id_ = std::string(*id);
    events.push_back(RunEvent{RunEvent::SessionId{*session_id_}});
  }
  const json::Value& part = member_or_empty(event, "part");
  const std::optional<std::string_view> type = first_string_field(event, {"type"});
  if (!type) return;

  if (*type == "step_start") {
    if (cut_step_) {
      // The step is asked again. A model may start its answer again or go on
      // from the cut words (OpenCode hands them back as its own last
      // message): which one, the new step's first words tell.
      cut_step_ = false;
      // Cut words already waiting are kept: the new step was cut before it told anything, so the
      // reply has not grown and the first cut words are still the ones to compare with.
      if (!cut_text_) cut_text_ = reply_text_.substr(step_begin_);
      redo_text_.clear();
      events.push_back(RunEvent{RunEvent::Retrying{std::string(kOpenCodeCutStream)}});
    } else {
      // Marks where this step's text begins in the reply, so that a cut can take out this step's
      // words alone.
      step_begin_ = reply_text_.size();
    }
  } else if (*type == "text") {
    const std::optional<std::string_view> text = first_string_field(part, {"text"});
    if (!text) return;
    const std::string key(first_string_field(part, {"id"}).value_or("text"));
    std::string_view piece = *text;
    // A text event repeats its part from the start, and emitted_ holds the bytes already taken for
    // that part. After "Hel", the text "Hello" leaves the piece "lo". A text that has not grown,
    // or an offset inside a character, gives nothing.
    if (const auto seen = emitted_.find(key); seen != emitted_.end()) {
      if (seen->second >= text->size() || !at_code_point_start(*text, seen->second)) return;
      piece = text->substr(seen->second);
    } else if (text->empty()) {
      return;
    }
    // Counted before the comparison below, since words held back in redo_text_ are taken as well
    // and must not be added twice.
    emitted_[key] = text->size();
    if (cut_text_) {
      // With the cut words "The cat", a new "The" is held back, "The cat sat" tells just " sat",
      // and "It ran" is told whole after the cut words.
      redo_text_ += piece;
      // Still the cut words so far: not yet told.
      if (cut_text_->starts_with(redo_text_) && redo_text_.size() < cut_text_->size()) return;
      if (redo_text_.starts_with(*cut_text_)) {
        // Said again: the words shown stand for their repeat.
        piece = std::string_view(redo_text_).substr(cut_text_->size());
      } else {
        // Went on from them: the cut words stay, the new ones follow.
        piece = redo_text_;
        // The cut words now belong to the finished part of the reply, so a further cut compares
        // with the new words alone.
        step_begin_ = reply_text_.size();
      }
      cut_text_.reset();
      if (piece.empty()) {
        redo_text_.clear();
        return;
      }
      reply_text_ += piece;
      events.push_back(RunEvent{RunEvent::Text{std::string(piece)}});
      // Cleared last, because piece may be a view into redo_text_ until its text has been copied.
      redo_text_.clear();
      return;
    }
    reply_text_ += piece;
    events.push_back(RunEvent{RunEvent::Text{std::string(piece)}});
  } else if (*type == "tool" || *type == "tool_use") {
    const std::string id(first_string_field(part, {"callID", "id"}).value_or("tool"));
    const std::string name(first_string_field(part, {"tool", "name"}).value_or("tool"));
    const json::Value& state = member_or_empty(part, "state");
    // The same call comes again as its state changes. The first event tells the call, and its name
    // is kept for the end event.
    if (!tool_names_.contains(id)) {
      tool_names_.emplace(id, name);
      const json::Value* input = json_member(state, "input");
      events.push_back(RunEvent{RunEvent::ToolCall{id, name, input == nullptr ? json::Value() : *input}});
    }
    const std::optional<RunOutcome> status = end_status(first_string_field(state, {"status"}));
    if (!status || finished_calls_.contains(id)) return;
    finished_calls_.insert(id);
    std::optional<std::string> output;
    const json::Value* error = json_member(state, "error");
    // An error that is present and not null goes before the output.
    const json::Value* result = error != nullptr && !error->is_null() ? error : json_member(state, "output");
    if (result != nullptr) {
      std::string text = content_to_text(*result);
      if (!text.empty()) output = truncate_for_display(text, kToolOutputLimit);
    }
    const auto recorded = tool_names_.find(id);
    // Each call that ends replaces the failure kept before, so finish reports a tool failure only
    // if the last call to end had failed.
    tool_failure_.reset();
    if (*status == RunOutcome::Failed) {
      tool_failure_ = fmt::format("OpenCode stopped without a reply after its {} tool call failed: {}",
                                  recorded->second, output.value_or("no reason given"));
    }
    events.push_back(RunEvent{RunEvent::ToolFinished{id, recorded->second, std::move(output), *status}});
  } else if (*type == "error") {
    const json::Value& error = member_or_empty(event, "error");
    std::optional<std::string_view> text;
    // The most precise text is tried first: the message in data, then the error's own message or
    // name, then a fixed text.
    if (const json::Value* data = json_member(error, "data")) text = first_string_field(*data, {"message"});
    if (!text) text = first_string_field(error, {"message", "name"});
    events.push_back(RunEvent{RunEvent::Error{std::string(text.value_or("opencode error"))}});
  } else if (*type == "step_finish") {
    // A cut step's text stays the reply's end until another step follows;
    // a step asked again that is cut before it told leaves the cut words.
    if (cut_off(part)) {
      cut_step_ = true;
      return;
    }
    // Must come before step_begin_ moves, because settling cuts the reply back to that point.
    settle_redo(events);
    step_begin_ = reply_text_.size();
    const json::Value& tokens = member_or_empty(part, "tokens");
    RunEvent::Usage usage;
    usage.input_tokens = first_u64_field(tokens, {"input"});
    usage.output_tokens = first_u64_field(tokens, {"output"});
    usage.cached_input_tokens = first_u64_field(member_or_empty(tokens, "cache"), {"read"});
    usage.cost_usd = first_f64_field(part, {"cost"});
    if (usage.input_tokens || usage.output_tokens || usage.cached_input_tokens || usage.cost_usd) {
      events.push_back(RunEvent{usage});
    }
  }
}

void OpenCodeEventParser::settle_redo(std::vector<RunEvent>& events) {
  if (!cut_text_) return;
  // The step asked again ended with a part of the cut words (or none): its
  // own answer is the shorter one, said again.
  if (!redo_text_.empty()) {
    // With the cut words "The cat" and a repeat that ended at "The", the step's text becomes
    // "The". Earlier steps' text stays, and the whole reply is told again because too much was
    // shown.
    reply_text_.resize(step_begin_);
    reply_text_ += redo_text_;
    events.push_back(RunEvent{RunEvent::FinalText{reply_text_}});
  }
  cut_text_.reset();
  redo_text_.clear();
}

// A second call adds nothing. A tool failure counts as the run's error only when no reply text
// came at all.
void OpenCodeEventParser::finish(std::vector<RunEvent>& events) {
  if (finished_) return;
  finished_ = true;
  if (!reply_text_.empty()) {
    events.push_back(RunEvent{RunEvent::FinalText{reply_text_}});
  } else if (tool_failure_) {
    failed_ = true;
    events.push_back(RunEvent{RunEvent::Error{*tool_failure_}});
  }
}

// Walks the pairs from left to right and gives the first value under the key. Reading whole pairs
// keeps a "level=" inside a quoted message from being taken for the field itself. An empty value
// is an empty string, not a missing one.
std::optional<std::string> logfmt_field(std::string_view line, std::string_view key) {
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t equals = line.find('=', at);
    const std::size_t space = line.find(' ', at);
    if (equals == std::string_view::npos || (space != std::string_view::npos && space < equals)) {
      // A word without a value: skip it.
      if (space == std::string_view::npos) return std::nullopt;
      at = space;
      continue;
    }
    const std::string_view name = line.substr(at, equals - at);
    std::size_t pos = equals + 1;
    std::string value;
    if (pos < line.size() && line[pos] == '"') {
      for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
        if (line[pos] == '\\' && pos + 1 < line.size()) {
          ++pos;
          // An escape other than n or t stands for the character itself, so an escaped quote does
          // not end the value.
          value += line[pos] == 'n' ? '\n' : line[pos] == 't' ? '\t' : line[pos];
        } else {
          value += line[pos];
        }
      }
      ++pos;
    } else {
      const std::size_t end = line.find(' ', pos);
      value = std::string(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
      pos = end == std::string_view::npos ? line.size() : end;
    }
    if (name == key) return value;
    at = pos;
  }
  return std::nullopt;
}

// Only a log line with the message "stream error", and without small=true, becomes a Retrying
// event. Lines that do not look like OpenCode's log get the default result.
StderrLine opencode_stderr_line(std::string_view line) {
  if (!line.starts_with("timestamp=") || !logfmt_field(line, "level")) return StderrLine{};
  StderrLine read{std::nullopt, false};
  if (logfmt_field(line, "message") != "stream error" || logfmt_field(line, "small") == "true") return read;
  std::string error = logfmt_field(line, "error.error").value_or("");
  // "AI_APICallError: {the service's text}": the text is what the user needs.
  const std::size_t colon = error.find(": ");
  // The prefix must be one word ending in "Error": "AI_APICallError: Overloaded" becomes
  // "Overloaded", while "Request failed: Overloaded" stays whole.
  if (colon != std::string::npos && colon > 0 && error.substr(0, colon).ends_with("Error") &&
      error.substr(0, colon).find(' ') == std::string::npos) {
    error.erase(0, colon + 2);
  }
  if (error.empty()) error = "OpenCode's model request failed";
  read.event = RunEvent{RunEvent::Retrying{std::move(error)}};
  return read;
}

}  // namespace zintu::providers
