#include "agui/run_stream.h"

#include <algorithm>

#include <fmt/format.h>

#include "activity/activity.h"
#include "zintu/json/writer.h"

namespace zintu::agui {
namespace {

using E = Event;
using providers::RunEvent;

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
  return activity::redact_saved_values(text, secrets);
}

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary.
std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view outcome_name(commands::RunOutcome outcome) {
  switch (outcome) {
    case commands::RunOutcome::Completed: return "Completed";
    case commands::RunOutcome::Failed: return "Failed";
    case commands::RunOutcome::Cancelled: return "Cancelled";
  }
  return "Failed";
}

json::Object rebuild_json_object(const json::Object& object, const std::vector<std::string>& secrets) {
  json::Object out;
  out.reserve(object.size());
  for (const json::Member& m : object) out.insert_or_assign(redact(m.key, secrets), redact_json_value(m.value, secrets));
  return out;
}

// Reads what the matchers have not yet read of the buffer, noting each
// occurrence of a secret as a covered stretch.
void advance_scan(const ProviderRunStream& stream, AnswerScan& scan) {
  const std::string& buffer = stream.answer;
  scan.states.resize(stream.secrets.size(), 0);
  // While no matcher is inside a secret, a byte that begins none leaves
  // them all where they are: such bytes are passed over without them.
  bool all_clear = std::ranges::all_of(scan.states, [](std::size_t k) { return k == 0; });
  for (std::size_t pos = scan.scanned; pos < buffer.size(); ++pos) {
    if (all_clear) {
      while (pos < buffer.size() && !stream.secret_starts[static_cast<unsigned char>(buffer[pos])]) ++pos;
      if (pos == buffer.size()) break;
    }
    all_clear = true;
    for (std::size_t i = 0; i < stream.secrets.size(); ++i) {
      const std::string& secret = stream.secrets[i];
      const std::vector<std::size_t>& table = stream.prefix_tables[i];
      std::size_t& k = scan.states[i];
      while (k > 0 && buffer[pos] != secret[k]) k = table[k - 1];
      if (buffer[pos] == secret[k]) ++k;
      if (k == secret.size()) {
        Stretch found{pos + 1 - k, pos + 1};
        while (!scan.covered.empty() && scan.covered.back().end >= found.begin) {
          found.begin = std::min(found.begin, scan.covered.back().begin);
          found.end = std::max(found.end, scan.covered.back().end);
          scan.covered.pop_back();
        }
        scan.covered.push_back(found);
        k = table[k - 1];
      }
      if (k != 0) all_clear = false;
    }
  }
  scan.scanned = buffer.size();
}

// How much of the buffer may be shown now: unless the run has ended with its
// whole answer, no trailing piece that could be the start of a secret, and
// no covered stretch that reaches past that.
std::size_t shown_limit(const ProviderRunStream& stream, const AnswerScan& scan, bool final) {
  const std::size_t n = stream.answer.size();
  if (stream.secrets.empty()) return n;
  std::size_t held = 0;
  for (std::size_t k : scan.states) held = std::max(held, k);
  std::size_t limit = final && !stream.truncated ? n : n - held;
  // A stretch that reaches past the limit is held back whole.
  for (auto r = scan.covered.rbegin(); r != scan.covered.rend() && r->end > limit; ++r) {
    if (r->begin < limit) limit = r->begin;
  }
  return limit;
}

// Appends the shown form of the buffer from `from` to `limit` to `out`, the
// covered stretches from the `first` on replaced; `from` is where the
// stretches before the `first` leave off. Returns the number of the first
// stretch not reached.
std::size_t render_shown(const ProviderRunStream& stream, const AnswerScan& scan, std::size_t from,
                         std::size_t limit, std::size_t first, std::string& out) {
  const std::string& buffer = stream.answer;
  std::size_t pos = from;
  std::size_t i = first;
  for (; i < scan.covered.size() && scan.covered[i].begin < limit; ++i) {
    const Stretch& r = scan.covered[i];
    out.append(buffer, pos, r.begin - pos);
    out.append(activity::kRedacted);
    pos = r.end;
  }
  if (pos < limit) out.append(buffer, pos, limit - pos);
  return i;
}

// The answer as it may be shown now, from a scan of the whole buffer: every
// covered stretch replaced, and unless the run has ended with its whole
// answer, no trailing piece that could be the start of a secret.
std::string shown_answer(const ProviderRunStream& stream, const AnswerScan& scan, bool final) {
  const std::size_t limit = shown_limit(stream, scan, final);
  std::string shown;
  shown.reserve(limit);
  render_shown(stream, scan, 0, limit, 0, shown);
  return shown;
}

bool same_stretch(const Stretch& a, const Stretch& b) { return a.begin == b.begin && a.end == b.end; }

// Whether the answer message still shows what `mark` says and the shown form
// up to the mark stays as it is: the same stretches before it, none begun
// before it since, and a limit that did not move back. Then what shows now
// is the message's text followed by the shown form from the mark on.
bool extends_shown(const ProviderRunStream& stream, std::string_view current, std::size_t limit) {
  const ShownMark& mark = stream.shown;
  const std::vector<Stretch>& covered = stream.scan.covered;
  if (!mark.valid || current.size() != mark.bytes || limit < mark.upto || covered.size() < mark.stretches) {
    return false;
  }
  if (mark.stretches > 0 && !same_stretch(covered[mark.stretches - 1], mark.last)) return false;
  return mark.stretches == covered.size() || covered[mark.stretches].begin >= mark.upto;
}

void mark_shown(ProviderRunStream& stream, std::size_t upto, std::size_t stretches, std::size_t bytes) {
  stream.shown = ShownMark{.valid = true,
                           .upto = upto,
                           .stretches = stretches,
                           .last = stretches > 0 ? stream.scan.covered[stretches - 1] : Stretch{},
                           .bytes = bytes};
}

// The answer message follows the buffer: most chunks only add to what it
// shows, and then only the added part is rendered and sent; otherwise the
// whole shown form is built and compared with the message.
void emit_answer_update(ProviderRunStream& stream, bool final, std::vector<Event>& out) {
  advance_scan(stream, stream.scan);
  const std::size_t limit = shown_limit(stream, stream.scan, final);
  const std::string_view current = current_answer_text(stream);
  if (extends_shown(stream, current, limit)) {
    std::string added;
    const std::size_t reached =
        render_shown(stream, stream.scan, stream.shown.upto, limit, stream.shown.stretches, added);
    mark_shown(stream, limit, reached, current.size() + added.size());
    if (!added.empty()) out.push_back(text_content_event(stream.answer_message_id, added));
    return;
  }
  std::string shown;
  shown.reserve(limit);
  const std::size_t reached = render_shown(stream, stream.scan, 0, limit, 0, shown);
  mark_shown(stream, limit, reached, shown.size());
  if (shown == current) return;
  if (shown.size() > current.size() && std::string_view(shown).starts_with(current)) {
    out.push_back(text_content_event(stream.answer_message_id, std::string_view(shown).substr(current.size())));
    return;
  }
  E::MessagesSnapshot snapshot;
  for (const Message& m : stream.messages.messages()) {
    if (m.id != stream.answer_message_id) snapshot.messages.push_back(m);
  }
  snapshot.messages.push_back(
      Message{.id = stream.answer_message_id, .role = Role::Assistant, .content = std::move(shown)});
  out.push_back(Event{std::move(snapshot)});
}

[[nodiscard]] std::expected<void, AppError> apply_run_events(ProviderRunStream& stream, const std::vector<Event>& events) {
  for (const Event& event : events) {
    if (auto v = stream.verifier.verify(event); !v) return v;
    if (auto a = stream.messages.apply(event); !a) return a;
  }
  return {};
}

void convert(ProviderRunStream& stream, const RunEvent::Text& chunk, std::vector<Event>& out) {
  const std::size_t room = kAnswerBytes - std::min(kAnswerBytes, stream.answer.size());
  if (chunk.text.size() > room) stream.truncated = true;
  stream.answer.append(cut(chunk.text, room));
  emit_answer_update(stream, false, out);
}

void convert(ProviderRunStream& stream, const RunEvent::FinalText& text, std::vector<Event>& out) {
  stream.answer = cut(text.text, kAnswerBytes);
  stream.scan = AnswerScan{};
  stream.shown = ShownMark{};
  stream.truncated = text.text.size() > kAnswerBytes;
  emit_answer_update(stream, false, out);
}

void convert(ProviderRunStream& stream, const RunEvent::ToolCall& call, std::vector<Event>& out) {
  if (stream.seen_tool_calls.size() >= kToolCalls || stream.seen_tool_calls.contains(call.id)) return;
  stream.seen_tool_calls.insert(call.id);
  stream.open_tool_calls.insert(call.id);
  std::string arguments = json::to_text(redact_json_value(call.input, stream.secrets));
  std::string name(cut(redact(call.title, stream.secrets), kToolNameBytes));
  out.push_back(Event{E::ToolCallStart{call.id, std::move(name), std::nullopt}});
  if (arguments.size() > kToolArgumentBytes) arguments = kTruncatedArguments;
  out.push_back(Event{E::ToolCallArgs{call.id, std::move(arguments)}});
}

void convert(ProviderRunStream& stream, const RunEvent::ToolFinished& finished, std::vector<Event>& out) {
  if (stream.open_tool_calls.erase(finished.id) == 0) return;
  json::Object content;
  content.push_back("status", json::Value(outcome_name(finished.status)));
  content.push_back("output", finished.output ? json::Value(std::string(cut(redact(*finished.output, stream.secrets),
                                                                            kToolOutputBytes)))
                                              : json::Value());
  out.push_back(Event{E::ToolCallEnd{finished.id}});
  out.push_back(Event{E::ToolCallResult{fmt::format("{}:{}:result", stream.run_id, finished.id), finished.id,
                                        json::to_text(json::Value(std::move(content))), std::nullopt}});
}

void convert(ProviderRunStream& stream, const RunEvent::Error& notice, std::vector<Event>& out) {
  json::Object value;
  value.push_back("message", json::Value(std::string(cut(redact(notice.message, stream.secrets), kNoticeBytes))));
  out.push_back(Event{E::Custom{std::string(kProviderNotice), json::Value(std::move(value))}});
}

void convert(ProviderRunStream& stream, const RunEvent::Exit& exit, std::vector<Event>& out) {
  emit_answer_update(stream, true, out);
  for (const std::string& id : stream.open_tool_calls) out.push_back(Event{E::ToolCallEnd{id}});
  stream.open_tool_calls.clear();
  out.push_back(Event{E::TextMessageEnd{stream.answer_message_id}});
  switch (exit.outcome) {
    case commands::RunOutcome::Completed:
      out.push_back(Event{E::RunFinished{stream.thread_id, stream.run_id}});
      break;
    case commands::RunOutcome::Failed:
      out.push_back(Event{E::RunError{std::string(kRunFailed), std::nullopt}});
      break;
    case commands::RunOutcome::Cancelled:
      out.push_back(Event{E::RunError{std::string(kRunCancelled), std::nullopt}});
      break;
  }
}

template <typename T>
void convert(ProviderRunStream&, const T&, std::vector<Event>&) {}

}  // namespace

std::string scan_shown_answer(const ProviderRunStream& stream, bool final) {
  AnswerScan scan;
  advance_scan(stream, scan);
  return shown_answer(stream, scan, final);
}

std::vector<std::size_t> secret_prefix_table(std::string_view secret) {
  std::vector<std::size_t> table(secret.size(), 0);
  std::size_t k = 0;
  for (std::size_t i = 1; i < secret.size(); ++i) {
    while (k > 0 && secret[i] != secret[k]) k = table[k - 1];
    if (secret[i] == secret[k]) ++k;
    table[i] = k;
  }
  return table;
}

json::Value redact_json_value(const json::Value& value, const std::vector<std::string>& secrets) {
  if (const auto* s = value.if_string()) return json::Value(redact(*s, secrets));
  if (const json::Object* o = value.if_object()) return json::Value(rebuild_json_object(*o, secrets));
  if (const json::Array* a = value.if_array()) {
    json::Array out;
    out.reserve(a->size());
    for (const json::Value& item : *a) out.push_back(redact_json_value(item, secrets));
    return json::Value(std::move(out));
  }
  return value;
}

[[nodiscard]] std::expected<StartedRunStream, AppError> start_run_stream(const Uuid& agent, const Uuid& run,
                                                           const std::vector<std::string>& secrets) {
  StartedRunStream started;
  ProviderRunStream& stream = started.stream;
  for (const std::string& secret : secrets) {
    if (secret.size() >= activity::kRedactMinBytes) stream.secrets.push_back(secret);
  }
  std::stable_sort(stream.secrets.begin(), stream.secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  stream.secrets.erase(std::unique(stream.secrets.begin(), stream.secrets.end()), stream.secrets.end());
  for (const std::string& secret : stream.secrets) {
    stream.prefix_tables.push_back(secret_prefix_table(secret));
    stream.secret_starts[static_cast<unsigned char>(secret.front())] = true;
  }
  stream.thread_id = agent.to_string();
  stream.run_id = run.to_string();
  stream.answer_message_id = fmt::format("{}:answer", stream.run_id);
  started.events = {Event{E::RunStarted{stream.thread_id, stream.run_id}},
                    Event{E::TextMessageStart{stream.answer_message_id, Role::Assistant}}};
  if (auto applied = apply_run_events(stream, started.events); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return started;
}

[[nodiscard]] std::expected<std::vector<Event>, AppError> convert_run_event(ProviderRunStream& stream, const RunEvent& event) {
  std::vector<Event> out;
  std::visit([&](const auto& e) { convert(stream, e, out); }, event.v);
  if (auto applied = apply_run_events(stream, out); !applied) return std::unexpected(std::move(applied.error()));
  return out;
}

std::string_view current_answer_text(const ProviderRunStream& stream) {
  const Message* answer = stream.messages.find(stream.answer_message_id);
  return answer && answer->content ? std::string_view(*answer->content) : std::string_view();
}

}  // namespace zintu::agui
