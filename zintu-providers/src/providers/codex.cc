#include "zintu/providers/codex.h"

#include <algorithm>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/launch/output.h"
#include "zintu/os/text.h"

namespace zintu::providers {
// The members a line is read into. Named rather than anonymous: the reader
// types declared in the header hold them, and those have external linkage.
namespace codex_reading {

// ----- one line, read in one pass -----
//
// A line is read member by member as it stands in the text: the strings the
// parser looks at are kept as views (copied only when escapes made them), the
// values a tool call quotes are kept as their text and made into values only
// for a tool call, and everything else is read past without being built. A
// line is taken only when it is the JSON a whole-value read would take
// (depth, escapes, UTF-8 and numbers checked alike, nothing after the value);
// as there, a repeated member counts with its last value.

// A string member: its text, or none when absent or not a string.
class Field {
 public:
  Field() = default;
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;
  std::optional<std::string_view> get() const { return view_; }
  void clear() { view_.reset(); }
  //! `text` views the document (kept as it is) or the reader's scratch (copied).
  void set(std::string_view text, std::string_view document) {
    if (text.data() >= document.data() && text.data() + text.size() <= document.data() + document.size()) {
      view_ = text;
    } else {
      owned_.assign(text);
      view_ = owned_;
    }
  }

 private:
  std::optional<std::string_view> view_;
  std::string owned_;
};

// A member kept as its text: none when absent.
using Raw = std::optional<std::string_view>;

}  // namespace codex_reading

using codex_reading::Field;
using codex_reading::Raw;

// One line's "item" member as the parser reads it; `object` false when it is
// not an object (every member then absent).
// Its "command" is kept both ways: as its text, and, when it is a string, as
// that string, which becomes the call's input without being read again.
struct CodexItem {
  bool object = false;
  Field id, type, status, text, message, server, tool, aggregated_output, command_string;
  Raw command, changes, query, arguments, error, result;
  void clear() {
    object = false;
    for (Field* f : {&id, &type, &status, &text, &message, &server, &tool, &aggregated_output, &command_string}) {
      f->clear();
    }
    for (Raw* r : {&command, &changes, &query, &arguments, &error, &result}) r->reset();
  }
};

namespace codex_reading {

struct Line {
  Field type, message, thread_id;
  Raw error, usage;
  bool has_item = false;
  CodexItem item;
  void clear() {
    for (Field* f : {&type, &message, &thread_id}) f->clear();
    error.reset();
    usage.reset();
    has_item = false;
    item.clear();
  }
};

}  // namespace codex_reading

using codex_reading::Line;

namespace {

// Reads past one value, checked as reading it would check it.
bool skip_checked(json::TextReader& r) {
  const int c = r.peek();
  if (c == '"') {
    std::string_view ignored;
    return r.read_string_token(ignored);
  }
  if (c == '[' || c == '{') {
    const bool array = c == '[';
    return json::bracketed(r, array, [&] {
      bool first = true;
      bool more = false;
      for (;;) {
        if (!(array ? r.next_element(first, more) : r.next_key(first, more))) return false;
        if (!more) return true;
        if (!array) {
          std::string_view key;
          if (!r.read_key(key) || !r.colon()) return false;
        }
        if (!skip_checked(r)) return false;
      }
    });
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    json::Number ignored;
    return r.read_number_token(ignored);
  }
  if (c == 'n') return r.read_literal("ull");
  if (c == 't') return r.read_literal("rue");
  if (c == 'f') return r.read_literal("alse");
  return r.skip_value();  // fails as the reader fails on what is not a value
}

// The members of an object, each handed to `member` (key, reader at its value),
// which reads or skips the value.
template <class Member>
bool each_member(json::TextReader& r, Member member) {
  return json::bracketed(r, false, [&] {
    bool first = true;
    bool more = false;
    for (;;) {
      if (!r.next_key(first, more)) return false;
      if (!more) return true;
      std::string_view key;
      if (!r.read_key(key)) return false;
      // The key views the scratch when escaped: compared before the value is read.
      if (!r.colon() || !member(key)) return false;
    }
  });
}

bool read_field(json::TextReader& r, Field& field) {
  if (r.peek() != '"') {
    field.clear();
    return skip_checked(r);
  }
  std::string_view text;
  if (!r.read_string_token(text)) return false;
  field.set(text, r.text());
  return true;
}

bool read_raw(json::TextReader& r, Raw& raw) {
  r.peek();
  const std::size_t from = r.position();
  if (!skip_checked(r)) return false;
  raw = r.text().substr(from, r.position() - from);
  return true;
}

// A member kept as its text, and as its string when it is one.
bool read_raw_and_string(json::TextReader& r, Raw& raw, Field& string) {
  r.peek();
  const std::size_t from = r.position();
  if (!read_field(r, string)) return false;
  raw = r.text().substr(from, r.position() - from);
  return true;
}

bool read_item(json::TextReader& r, CodexItem& item) {
  item.clear();
  if (r.peek() != '{') return skip_checked(r);
  item.object = true;
  return each_member(r, [&](std::string_view key) {
    if (key == "id") return read_field(r, item.id);
    if (key == "type") return read_field(r, item.type);
    if (key == "status") return read_field(r, item.status);
    if (key == "text") return read_field(r, item.text);
    if (key == "message") return read_field(r, item.message);
    if (key == "server") return read_field(r, item.server);
    if (key == "tool") return read_field(r, item.tool);
    if (key == "aggregated_output") return read_field(r, item.aggregated_output);
    if (key == "command") return read_raw_and_string(r, item.command, item.command_string);
    if (key == "changes") return read_raw(r, item.changes);
    if (key == "query") return read_raw(r, item.query);
    if (key == "arguments") return read_raw(r, item.arguments);
    if (key == "error") return read_raw(r, item.error);
    if (key == "result") return read_raw(r, item.result);
    return skip_checked(r);
  });
}

}  // namespace

// The reader and the line's members, kept from line to line so that their
// buffers are grown once per run rather than once per line, and the reader
// of the kept members made into values.
struct CodexLineReader {
  json::TextReader reader{std::string_view()};
  Line line;
  json::TextReader values{std::string_view()};
};

namespace {

// False when the text is not one JSON value, or not an object (whose members
// all count as absent).
bool read_line(std::string_view text, json::TextReader& r, Line& line) {
  line.clear();
  r.restart(text);
  if (r.peek() != '{') return false;
  const bool read = each_member(r, [&](std::string_view key) {
    if (key == "type") return read_field(r, line.type);
    if (key == "message") return read_field(r, line.message);
    if (key == "thread_id") return read_field(r, line.thread_id);
    if (key == "error") return read_raw(r, line.error);
    if (key == "usage") return read_raw(r, line.usage);
    if (key == "item") {
      line.has_item = true;
      return read_item(r, line.item);
    }
    return skip_checked(r);
  });
  return read && r.finish();
}

// A kept member as a value: JSON null when absent. Its text was checked
// when the line was read; `values` reads it, its buffers kept from value to
// value.
json::Value value_of(json::TextReader& values, const Raw& raw) {
  if (!raw) return json::Value();
  values.restart(*raw);
  json::Value value;
  if (!values.read_value(value) || !values.finish()) return json::Value();
  return value;
}

RunOutcome tool_status(std::optional<std::string_view> status) {
  if (status == "error" || status == "failed") return RunOutcome::Failed;
  if (status == "declined" || status == "canceled" || status == "cancelled") return RunOutcome::Cancelled;
  return RunOutcome::Completed;
}

// The item's "command" value: null when absent.
json::Value command_of(json::TextReader& values, const CodexItem& item) {
  if (auto command = item.command_string.get()) return json::Value(json::String(*command));
  return value_of(values, item.command);
}

json::Value object_of(std::string_view key, json::Value value) {
  json::Object o;
  o.push_back(std::string(key), std::move(value));
  return o;
}

// A spent record's input kept for the next command: {"command": a string},
// the most of a run's calls, refilled in the room it holds.
bool command_input(const json::Value& input) {
  const json::Object* object = input.if_object();
  return object != nullptr && object->size() == 1 && object->front().key == "command" &&
         object->front().value.is_string();
}

// Fills a kept input with the item's command when it is a string; false
// (the input left as it is) otherwise.
bool refill_command(json::Value& input, const CodexItem& item) {
  const std::optional<std::string_view> command = item.command_string.get();
  if (!command || !command_input(input)) return false;
  input.as_object().front().value.as_string().assign(*command);
  return true;
}

// The tool's output into `out` (none when it has none), in the room `out`
// holds already.
void tool_output(json::TextReader& values, const CodexItem& item, std::string_view type,
                 std::optional<std::string>& out) {
  if (type == "command_execution") {
    if (auto text = item.aggregated_output.get()) {
      if (!out) out.emplace();
      out->assign(*text);
    } else {
      out.reset();
    }
    return;
  }
  Raw raw;
  if (type == "file_change") {
    raw = item.changes;
  } else if (type == "mcp_tool_call") {
    raw = item.error;
    if (!raw || value_of(values, raw).is_null()) raw = item.result;
  }
  if (!raw) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  out->clear();
  json::write_value(*out, value_of(values, raw));
}

// A spent record of `spares` to fill, or a new one.
template <class Record>
Record take_spare(std::vector<Record>& spares) {
  if (spares.empty()) return Record{};
  Record record = std::move(spares.back());
  spares.pop_back();
  return record;
}

// How many spent records of each kind a parser keeps, and the longest
// output whose room it keeps: as many as a run may hold at once (the records
// waiting for it and those it works through come back together), bounded.
constexpr std::size_t kSpareRecords = 1024;
constexpr std::size_t kSpareOutputBytes = 4096;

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

CodexJsonParser::Tool* CodexJsonParser::ToolTable::find(std::string_view id) {
  if (slots_.empty()) return nullptr;
  for (std::size_t at = home(id);; at = (at + 1) & (slots_.size() - 1)) {
    Slot& slot = slots_[at];
    if (!slot.used) return nullptr;
    if (slot.id == id) return &slot.tool;
  }
}

void CodexJsonParser::ToolTable::insert(std::string_view id, Tool tool) {
  // At most half full, so that a probe ends soon at a free slot.
  if (2 * (count_ + 1) > slots_.size()) {
    std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
    old.swap(slots_);
    for (Slot& slot : old) {
      if (!slot.used) continue;
      std::size_t at = home(slot.id);
      while (slots_[at].used) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = std::move(slot);
    }
  }
  std::size_t at = home(id);
  while (slots_[at].used) at = (at + 1) & (slots_.size() - 1);
  slots_[at].id.assign(id);
  slots_[at].tool = tool;
  slots_[at].used = true;
  ++count_;
}

CodexJsonParser::CodexJsonParser() : reading_(std::make_unique<CodexLineReader>()) {}

CodexJsonParser::~CodexJsonParser() = default;

std::uint32_t CodexJsonParser::name_index(std::string_view name) {
  if (auto found = name_indexes_.find(name); found != name_indexes_.end()) return found->second;
  const auto index = static_cast<std::uint32_t>(names_.size());
  names_.emplace_back(name);
  name_indexes_.emplace(std::string(name), index);
  return index;
}

void CodexJsonParser::parse_line(std::string_view text, std::vector<RunEvent>& events) {
  Line& line = reading_->line;
  if (!read_line(text, reading_->reader, line)) return;
  const std::optional<std::string_view> type = line.type.get();
  if (!type) return;

  if (*type == "thread.started") {
    if (auto id = line.thread_id.get()) {
      session_id_ = std::string(*id);
      events.push_back(RunEvent{RunEvent::SessionId{*session_id_}});
    }
  } else if (*type == "error") {
    std::string message(line.message.get().value_or("codex error"));
    // Codex reports each new attempt at a failed request as an error that
    // starts so; its final failure follows as an error of its own.
    if (message.starts_with("Reconnecting...")) {
      events.push_back(RunEvent{RunEvent::Retrying{std::move(message)}});
    } else {
      events.push_back(RunEvent{RunEvent::Error{std::move(message)}});
    }
  } else if (*type == "turn.failed") {
    const json::Value error = value_of(reading_->values, line.error);
    const std::optional<std::string_view> message = first_string_field(error, {"message"});
    events.push_back(RunEvent{RunEvent::Error{std::string(message.value_or("codex turn failed"))}});
  } else if (*type == "item.started") {
    if (line.has_item) item_started(line.item, events);
  } else if (*type == "item.completed") {
    if (!line.has_item) return;
    const CodexItem& item = line.item;
    const std::optional<std::string_view> item_type = item.type.get();
    if (!item_type) return;
    if (*item_type == "agent_message") {
      if (auto text = item.text.get()) {
        if (!reply_text_.empty()) reply_text_ += "\n\n";
        reply_text_ += *text;
        events.push_back(RunEvent{RunEvent::Text{std::string(*text)}});
      }
    } else if (*item_type == "reasoning" || *item_type == "todo_list") {
      return;
    } else if (*item_type == "error") {
      events.push_back(RunEvent{RunEvent::Error{std::string(item.message.get().value_or("codex item error"))}});
    } else {
      item_completed(item, events);
    }
  } else if (*type == "turn.completed") {
    if (line.usage) {
      const json::Value usage = value_of(reading_->values, line.usage);
      RunEvent::Usage counts;
      counts.input_tokens = first_u64_field(usage, {"input_tokens"});
      counts.cached_input_tokens = first_u64_field(usage, {"cached_input_tokens"});
      counts.output_tokens = first_u64_field(usage, {"output_tokens"});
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

void CodexJsonParser::item_started(const CodexItem& item, std::vector<RunEvent>& events) {
  const std::optional<std::string_view> id = item.id.get();
  if (!id || tools_.find(*id) != nullptr) return;
  const std::optional<std::string_view> type = item.type.get();
  if (!type) return;
  std::string mcp_name;
  std::string_view name;
  json::Value input;
  // A command's input is refilled in a spent record's when it can be.
  const bool command = *type == "command_execution";
  RunEvent::ToolCall call;
  bool refilled = false;
  if (command) {
    name = "command_execution";
    call = take_spare(spare_commands_.empty() ? spare_calls_ : spare_commands_);
    refilled = refill_command(call.input, item);
    if (!refilled) input = object_of("command", command_of(reading_->values, item));
  } else if (*type == "file_change") {
    name = "file_change";
    input = object_of("changes", value_of(reading_->values, item.changes));
  } else if (*type == "web_search") {
    name = "web_search";
    input = object_of("query", value_of(reading_->values, item.query));
  } else if (*type == "mcp_tool_call") {
    mcp_name = "mcp:" + std::string(item.server.get().value_or("?")) + "." + std::string(item.tool.get().value_or("?"));
    name = mcp_name;
    input = value_of(reading_->values, item.arguments);
  } else {
    return;
  }
  const std::uint32_t index = name_index(name);
  tools_.insert(*id, Tool{index, false});
  if (!command) call = take_spare(spare_calls_.empty() ? spare_commands_ : spare_calls_);
  call.id.assign(*id);
  call.title.assign(names_[index]);
  if (!refilled) call.input = std::move(input);
  events.push_back(RunEvent{std::move(call)});
}

void CodexJsonParser::item_completed(const CodexItem& item, std::vector<RunEvent>& events) {
  const std::optional<std::string_view> id = item.id.get();
  if (!id) return;
  Tool* tool = tools_.find(*id);
  if (tool != nullptr && tool->finished) return;
  if (tool == nullptr) {
    // A completion whose start was missed starts it first.
    item_started(item, events);
    tool = tools_.find(*id);
    if (tool == nullptr) return;
  }
  tool->finished = true;
  RunEvent::ToolFinished end = take_spare(spare_ends_);
  tool_output(reading_->values, item, item.type.get().value_or(""), end.output);
  // Cut only when too long: an output within the limit is kept as it is, not copied again.
  if (end.output && end.output->size() > kToolOutputLimit) {
    end.output = truncate_for_display(*end.output, kToolOutputLimit);
  }
  end.id.assign(*id);
  end.title.assign(names_[tool->name]);
  end.status = tool_status(item.status.get());
  events.push_back(RunEvent{std::move(end)});
}

void CodexJsonParser::reuse(std::vector<RunEvent>& spent) {
  for (RunEvent& event : spent) {
    if (auto* call = std::get_if<RunEvent::ToolCall>(&event.v)) {
      if (spare_calls_.size() + spare_commands_.size() < kSpareRecords &&
          call->id.capacity() + call->title.capacity() <= kSpareOutputBytes) {
        // A command's input keeps its room when it is small, for the next
        // command; any other goes.
        if (command_input(call->input) &&
            call->input.as_object().front().value.as_string().size() <= kSpareOutputBytes) {
          spare_commands_.push_back(std::move(*call));
        } else {
          call->input = json::Value();
          spare_calls_.push_back(std::move(*call));
        }
      }
    } else if (auto* end = std::get_if<RunEvent::ToolFinished>(&event.v);
               end && spare_ends_.size() < kSpareRecords && (!end->output || end->output->capacity() <= kSpareOutputBytes)) {
      spare_ends_.push_back(std::move(*end));
    }
  }
  spent.clear();
}

void CodexJsonParser::finish(std::vector<RunEvent>& events) {
  if (final_sent_ || reply_text_.empty()) return;
  final_sent_ = true;
  events.push_back(RunEvent{RunEvent::FinalText{reply_text_}});
}

}  // namespace zintu::providers
