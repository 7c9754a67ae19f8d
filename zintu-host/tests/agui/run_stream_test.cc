// Provider runs as AG-UI streams: run events in, the JSON lines a viewer
// receives out, and the answer the run reports.
#include "agui/run_stream.h"

#include <gtest/gtest.h>

#include "zintu/json/reader.h"

namespace zintu::agui::run_stream_test {
namespace {

using providers::RunEvent;
using commands::RunOutcome;

// The expected lines show kAgent as threadId and kRun as runId, so swapping the two in
// start_run_stream would fail the opening test.
const Uuid kAgent = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kRun = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
// The digits of kRun again, as a macro, because only adjacent string literals can be joined into
// the raw strings below. Change it together with kRun.
#define RUN "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"
// The message id of the answer, which is the run id with a fixed suffix. Every text delta, the
// closing event and a snapshot's last message carry it.
#define ANSWER RUN ":answer"

// Text that does not parse is recorded as a failure, yet the test goes on with a default value.
json::Value parsed(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

RunEvent text(std::string s) { return RunEvent{RunEvent::Text{std::move(s)}}; }
RunEvent final_text(std::string s) { return RunEvent{RunEvent::FinalText{std::move(s)}}; }
// The arguments travel as a JSON value and the stream writes them out again as text. Expected
// argument strings must therefore be in the compact form of the writer, without spaces.
RunEvent call(std::string id, std::string name, std::string_view args = "{}") {
  return RunEvent{RunEvent::ToolCall{std::move(id), std::move(name), parsed(args)}};
}
// An output of nullopt stands for a call that gave none and shows as "output":null in the result,
// whereas a string is shown quoted.
RunEvent finished(std::string id, std::optional<std::string> output, RunOutcome status = RunOutcome::Completed) {
  return RunEvent{RunEvent::ToolFinished{std::move(id), "", std::move(output), status}};
}
RunEvent notice(std::string s) { return RunEvent{RunEvent::Error{std::move(s)}}; }
RunEvent exit_with(RunOutcome outcome) { return RunEvent{RunEvent::Exit{"", 0, std::nullopt, outcome}}; }

// An event that cannot be written leaves an empty line in its place, so the lines after it still
// compare at their own positions.
std::vector<std::string> lines(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    auto text = event_text(e);
    EXPECT_TRUE(text.has_value());
    out.push_back(text ? *text : "");
  }
  return out;
}

// One run from its start. The stream keeps its state between calls, so a second feed continues
// where the first ended, and every case that needs a clean state makes its own StreamRun.
struct StreamRun {
  ProviderRunStream stream;
  std::vector<std::string> opening;

  explicit StreamRun(const std::vector<std::string>& secrets = {}) {
    auto started = start_run_stream(kAgent, kRun, secrets);
    EXPECT_TRUE(started.has_value());
    stream = std::move(started->stream);
    // Only the stream member was moved out of the result, so its events can still be read here.
    // They are kept apart from what feed returns, and golden lists therefore begin after the two
    // opening lines.
    opening = lines(started->events);
  }
  //! The lines of every event the run events give, in order.
  std::vector<std::string> feed(const std::vector<RunEvent>& events) {
    std::vector<std::string> out;
    for (const RunEvent& e : events) {
      auto converted = convert_run_event(stream, e);
      EXPECT_TRUE(converted.has_value()) << (converted ? "" : converted.error().message());
      // A refused event ends the feed. The lines gathered up to it are still returned, which lets
      // the comparison show how far the run came.
      if (!converted) break;
      for (std::string& line : lines(*converted)) out.push_back(std::move(line));
    }
    return out;
  }
  //! The deltas of the answer as shown, one per event that changed it.
  std::vector<std::string> shown(const std::vector<RunEvent>& events) {
    std::vector<std::string> out;
    for (const RunEvent& e : events) {
      auto converted = convert_run_event(stream, e);
      EXPECT_TRUE(converted.has_value());
      for (const Event& ev : *converted) {
        // Tool, notice and closing events are passed over. An exit therefore adds an entry only
        // when it releases text that was held back.
        if (const auto* c = std::get_if<Event::TextMessageContent>(&ev.v)) out.push_back(c->delta);
        if (std::holds_alternative<Event::MessagesSnapshot>(ev.v)) out.push_back("<snapshot>");
      }
    }
    return out;
  }
};

TEST(ProviderRunStreamTest, OpensWithTheRunAndItsAnswerMessage) {
  StreamRun run;
  // The answer message is opened together with the run, before any provider event. The first chunk
  // can thus be a plain content line, and a run without any text still has a message to end.
  EXPECT_EQ(run.opening, (std::vector<std::string>{
                             R"({"type":"RUN_STARTED","threadId":"11111111-2222-4333-8444-555555555555","runId":")" RUN
                             R"("})",
                             R"({"type":"TEXT_MESSAGE_START","messageId":")" ANSWER R"(","role":"assistant"})",
                         }));
}

struct ConversionCase {
  std::string name;
  std::vector<RunEvent> events;
  // Excludes the opening lines, which StreamRun has already taken.
  std::vector<std::string> lines;
  // What current_answer_text gives after the last event. It is the whole text, so it also checks
  // that a snapshot replaced the answer and was not appended to it.
  std::string answer;
};

TEST(ProviderRunStreamTest, ConvertsRunEventsToGoldenLines) {
  // After "Hello", the replacement "Hello world" starts with what was shown and gives the delta "
  // world"; "Hi" does not, so it needs a snapshot. That snapshot must repeat earlier tool calls
  // and results, since it stands for the whole message list. TOOL_CALL_END comes with the finish,
  // not with the start. Calls still open at the exit are ended in the order they began, without a
  // result, and before the answer message ends. A session id gives no line.
  const std::vector<ConversionCase> cases = {
      {"chunks",
       {text("Hel"), text("lo"), RunEvent{RunEvent::SessionId{"s"}}, exit_with(RunOutcome::Completed)},
       {R"({"type":"TEXT_MESSAGE_CONTENT","messageId":")" ANSWER R"(","delta":"Hel"})",
        R"({"type":"TEXT_MESSAGE_CONTENT","messageId":")" ANSWER R"(","delta":"lo"})",
        R"({"type":"TEXT_MESSAGE_END","messageId":")" ANSWER R"("})",
        R"({"type":"RUN_FINISHED","threadId":"11111111-2222-4333-8444-555555555555","runId":")" RUN R"("})"},
       "Hello"},
      {"a longer replacement continues, a shorter one is a snapshot",
       {text("Hello"), final_text("Hello world"), final_text("Hi")},
       {R"({"type":"TEXT_MESSAGE_CONTENT","messageId":")" ANSWER R"(","delta":"Hello"})",
        R"({"type":"TEXT_MESSAGE_CONTENT","messageId":")" ANSWER R"(","delta":" world"})",
        R"({"type":"MESSAGES_SNAPSHOT","messages":[{"id":")" ANSWER R"(","role":"assistant","content":"Hi"}]})"},
       "Hi"},
      {"tool calls keep the answer last in a snapshot",
       {text("ab"), call("c1", "Bash", R"({"command":"ls"})"), finished("c1", "out"), final_text("a")},
       {R"({"type":"TEXT_MESSAGE_CONTENT","messageId":")" ANSWER R"(","delta":"ab"})",
        R"({"type":"TOOL_CALL_START","toolCallId":"c1","toolCallName":"Bash"})",
        R"({"type":"TOOL_CALL_ARGS","toolCallId":"c1","delta":"{\"command\":\"ls\"}"})",
        R"({"type":"TOOL_CALL_END","toolCallId":"c1"})",
        R"({"type":"TOOL_CALL_RESULT","messageId":")" RUN
        R"(:c1:result","toolCallId":"c1","content":"{\"status\":\"Completed\",\"output\":\"out\"}"})",
        R"({"type":"MESSAGES_SNAPSHOT","messages":[)"
        R"({"id":"c1","role":"assistant","toolCalls":[{"id":"c1","type":"function","function":{"name":"Bash","arguments":"{\"command\":\"ls\"}"}}]},)"
        R"({"id":")" RUN R"(:c1:result","role":"tool","content":"{\"status\":\"Completed\",\"output\":\"out\"}","toolCallId":"c1"},)"
        R"({"id":")" ANSWER R"(","role":"assistant","content":"a"}]})"},
       "a"},
      {"a failed call without output, a notice, a failed run",
       {call("c1", "Read"), finished("c1", std::nullopt, RunOutcome::Failed), notice("rate limited"),
        exit_with(RunOutcome::Failed)},
       {R"({"type":"TOOL_CALL_START","toolCallId":"c1","toolCallName":"Read"})",
        R"({"type":"TOOL_CALL_ARGS","toolCallId":"c1","delta":"{}"})",
        R"({"type":"TOOL_CALL_END","toolCallId":"c1"})",
        R"({"type":"TOOL_CALL_RESULT","messageId":")" RUN
        R"(:c1:result","toolCallId":"c1","content":"{\"status\":\"Failed\",\"output\":null}"})",
        R"({"type":"CUSTOM","name":"zintu.provider_notice.v1","value":{"message":"rate limited"}})",
        R"({"type":"TEXT_MESSAGE_END","messageId":")" ANSWER R"("})",
        R"({"type":"RUN_ERROR","message":"The provider run failed"})"},
       ""},
      {"a cancelled run ends the calls still open",
       {call("c1", "A"), call("c2", "B"), exit_with(RunOutcome::Cancelled)},
       {R"({"type":"TOOL_CALL_START","toolCallId":"c1","toolCallName":"A"})",
        R"({"type":"TOOL_CALL_ARGS","toolCallId":"c1","delta":"{}"})",
        R"({"type":"TOOL_CALL_START","toolCallId":"c2","toolCallName":"B"})",
        R"({"type":"TOOL_CALL_ARGS","toolCallId":"c2","delta":"{}"})",
        R"({"type":"TOOL_CALL_END","toolCallId":"c1"})", R"({"type":"TOOL_CALL_END","toolCallId":"c2"})",
        R"({"type":"TEXT_MESSAGE_END","messageId":")" ANSWER R"("})", R"({"type":"RUN_ERROR","message":"Cancelled"})"},
       ""},
      {"repeated starts and stray finishes give nothing",
       {call("c1", "A"), call("c1", "A"), finished("c9", "x"), finished("c1", "x"), finished("c1", "y")},
       {R"({"type":"TOOL_CALL_START","toolCallId":"c1","toolCallName":"A"})",
        R"({"type":"TOOL_CALL_ARGS","toolCallId":"c1","delta":"{}"})",
        R"({"type":"TOOL_CALL_END","toolCallId":"c1"})",
        R"({"type":"TOOL_CALL_RESULT","messageId":")" RUN
        R"(:c1:result","toolCallId":"c1","content":"{\"status\":\"Completed\",\"output\":\"x\"}"})"},
       ""},
  };
  for (const ConversionCase& c : cases) {
    StreamRun run;
    EXPECT_EQ(run.feed(c.events), c.lines) << c.name;
    EXPECT_EQ(current_answer_text(run.stream), c.answer) << c.name;
  }
}

// Secrets may arrive split over chunks, so a tail that could be the start of one is withheld until
// later text or the exit decides.
TEST(ProviderRunStreamTest, RedactsSecretsInTheAnswerWithAHoldBack) {
  const std::string secret = "SECRETvalue1";  // 12 bytes
  struct Case {
    std::string name;
    std::vector<std::string> secrets;
    std::vector<RunEvent> events;
    std::vector<std::string> deltas;
    std::string answer;
  };
  // With "key: SECRET" the last 6 bytes begin the secret, so only "key: " is shown; "value1 done"
  // completes it and the marker appears. In "abcabcabcab" the secret "abcabcab" sits at offsets 0
  // and 3, covering all 11 bytes as one range. In "123456789012" one secret covers bytes 0 to 7
  // and the other 4 to 11, again one range. An exit settles that a withheld tail is no secret, and
  // it comes out as a last delta.
  const std::vector<Case> cases = {
      {"short secrets are never replaced", {"short"}, {text("a short b")}, {"a short b"}, "a short b"},
      {"a split secret is held back, then replaced",
       {secret},
       {text("key: SECRET"), text("value1 done")},
       {"key: ", "[redacted] done"},
       "key: [redacted] done"},
      {"a leading part ends a finished answer: shown",
       {secret},
       {text("ends SECRET"), exit_with(RunOutcome::Completed)},
       {"ends ", "SECRET"},
       "ends SECRET"},
      {"overlapping occurrences of one secret give one marker",
       {"abcabcab"},
       {text("x abcabcabcab y"), exit_with(RunOutcome::Completed)},
       {"x [redacted] y"},
       "x [redacted] y"},
      {"overlapping occurrences of two secrets give one marker",
       {"12345678", "56789012"},
       {text("<123456789012>"), exit_with(RunOutcome::Completed)},
       {"<[redacted]>"},
       "<[redacted]>"},
      {"a held-back prefix that never completes is shown at the end",
       {"abcdefgh"},
       {text("abcdefg"), exit_with(RunOutcome::Completed)},
       {"abcdefg"},
       "abcdefg"},
  };
  for (const Case& c : cases) {
    StreamRun run(c.secrets);
    EXPECT_EQ(run.shown(c.events), c.deltas) << c.name;
    EXPECT_EQ(current_answer_text(run.stream), c.answer) << c.name;
  }
}

TEST(ProviderRunStreamTest, CutAnswerKeepsASecretsLeadingPartHidden) {
  const std::string secret = "SECRETvalue1";
  StreamRun run({secret});
  // Leaves room for exactly 6 bytes, so "SECRET" is the last text to fit and the rest of the
  // secret is cut off.
  std::string chunk(kAnswerBytes - 6, 'a');
  run.feed({text(chunk), text("SECRETvalue1 more")});
  EXPECT_TRUE(run.stream.truncated);
  // An exit normally releases the withheld tail, as in "ends SECRET" above. Here the answer was
  // truncated, and the tail is known only to be cut, not to be harmless, so it must stay hidden.
  run.feed({exit_with(RunOutcome::Completed)});
  EXPECT_EQ(current_answer_text(run.stream), chunk);
}

// The answer as shown, found the plain way: every occurrence of every secret
// counted over the whole buffer, overlapping and touching ones merged, and
// the longest trailing start of a secret held back unless `whole`.
std::string shown_plainly(const std::string& buffer, const std::vector<std::string>& secrets, bool whole) {
  const std::size_t n = buffer.size();
  // Holds changes in coverage, not coverage itself: plus one where an occurrence begins and minus
  // one just past its end. The extra slot takes the minus one of an occurrence that ends with the
  // buffer.
  std::vector<int> coverage(n + 1, 0);
  std::size_t held = 0;
  for (const std::string& secret : secrets) {
    // Steps by one byte, not by the secret's length, so that occurrences overlapping themselves
    // are found. The bound is written as a sum because n - secret.size() would wrap for a buffer
    // shorter than the secret.
    for (std::size_t p = 0; p + secret.size() <= n; ++p) {
      if (buffer.compare(p, secret.size(), secret) == 0) {
        ++coverage[p];
        --coverage[p + secret.size()];
      }
    }
    // Starts at one byte less than the secret, as a complete occurrence is not a held-back start,
    // and goes down so that the first match is the longest. Secrets must not be empty, or size() -
    // 1 would wrap.
    for (std::size_t h = std::min(secret.size() - 1, n); h > 0; --h) {
      if (buffer.compare(n - h, h, secret, 0, h) == 0) {
        held = std::max(held, h);
        break;
      }
    }
  }
  // For "key: SECRET" n is 11 and held is 6, so the limit is 5 and "key: " is shown.
  std::size_t limit = whole ? n : n - held;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  int depth = 0;
  for (std::size_t p = 0; p < n; ++p) {
    const int before = depth;
    // Where one occurrence ends and another begins, the two changes cancel out and depth stays
    // above zero. This is what merges touching occurrences into one range.
    depth += coverage[p];
    // The end is set to n for now, because the loop stops before n and would never close a range
    // that reaches the end of the buffer.
    if (before <= 0 && depth > 0) ranges.emplace_back(p, n);
    if (before > 0 && depth <= 0) ranges.back().second = p;
  }
  for (const auto& [begin, end] : ranges) {
    // A range is shown whole or not at all. For the secret "abababab" and the buffer "xabababab",
    // the last 6 bytes could start another occurrence, which puts the limit at 3, inside the range
    // from 1 to 9. The limit drops to 1 and only "x" is shown.
    if (begin < limit && end > limit) limit = begin;
  }
  std::string shown;
  std::size_t at = 0;
  for (const auto& [begin, end] : ranges) {
    // Ranges are in ascending order, so no later one can begin before the limit either.
    if (begin >= limit) break;
    shown += buffer.substr(at, begin - at) + "[redacted]";
    at = end;
  }
  // Adds the plain text after the last marker, up to the limit. After a marker that ends at the
  // limit there is nothing to add.
  if (at < limit) shown += buffer.substr(at, limit - at);
  return shown;
}

TEST(ProviderRunStreamTest, CarriedMatchersShowWhatAWholeScanShows) {
  // Answers made of secrets, their pieces and filler, in chunks of 1 to 7
  // bytes with now and then a replacement: after every event the stream shows
  // what a plain scan of its whole buffer shows, and the text its events
  // build is that answer.
  const std::vector<std::string> secrets = {"abababab", "abcdabcd", "bcdabcda", "SECRETvalue1"};
  // Chosen so that joins create secrets that no piece holds: "abcd" twice makes "abcdabcd", and
  // one more "a" makes "bcdabcda" overlap it by 7 bytes. "SECRETvalue" falls one byte short of a
  // secret. "é" takes two bytes, so a chunk can end in the middle of a character.
  const std::vector<std::string> pieces = {"abababab", "abab", "abcd", "abcdabc", "bcda", "SECRET", "value1",
                                           "SECRETvalue1", "a", "b", "x", " ", "é", "SECRETvalue"};
  // A fixed seed gives the same events on every run, so a reported round and step can be
  // reproduced. It lives outside the round loop, which makes the rounds differ.
  std::uint32_t seed = 7;
  const auto next = [&](std::uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    // Uses the upper half because the low bits of such a generator repeat after short periods. The
    // result lies in 0 to below - 1, and below must not be zero.
    return (seed >> 16) % below;
  };
  for (int round = 0; round < 6; ++round) {
    StreamRun run(secrets);
    std::string built;
    // Each event changes the answer as a comparison of the whole texts
    // before and after says: not at all, by one delta that adds to it, or by
    // a snapshot when it does not only grow.
    const auto apply = [&](const RunEvent& e) {
      // Copied, since the conversion that follows changes the stream this text comes from.
      const std::string before(current_answer_text(run.stream));
      auto converted = convert_run_event(run.stream, e);
      ASSERT_TRUE(converted.has_value());
      std::vector<std::string> changes;
      for (const Event& ev : *converted) {
        if (const auto* c = std::get_if<Event::TextMessageContent>(&ev.v)) {
          built += c->delta;
          changes.push_back(c->delta);
        }
        if (const auto* snap = std::get_if<Event::MessagesSnapshot>(&ev.v)) {
          // Relies on the answer being the last message of a snapshot. The text built so far is
          // dropped, as a viewer would do.
          built = *snap->messages.back().content;
          changes.push_back("<snapshot>");
        }
      }
      const std::string_view after = current_answer_text(run.stream);
      std::vector<std::string> expected;
      // When a chunk only adds withheld bytes, both texts are equal and no event is expected at
      // all.
      if (after.size() > before.size() && after.starts_with(before)) {
        expected.emplace_back(after.substr(before.size()));
      } else if (after != before) {
        expected.emplace_back("<snapshot>");
      }
      EXPECT_EQ(changes, expected);
    };
    std::string pending;
    for (int step = 0; step < 160; ++step) {
      // About one step in 40 replaces the answer with 0 to 29 pieces, so an empty replacement is
      // possible. The pending bytes are kept, and the next chunk may start inside a piece.
      if (next(40) == 0) {
        std::string replacement;
        for (std::uint32_t i = next(30); i > 0; --i) replacement += pieces[next(pieces.size())];
        apply(final_text(replacement));
      } else {
        while (pending.size() < 8) pending += pieces[next(pieces.size())];
        // At least 8 bytes are pending and at most 7 are taken, so a chunk always has its full
        // size and piece borders drift against chunk borders.
        const std::size_t size = 1 + next(7);
        apply(text(pending.substr(0, size)));
        pending.erase(0, size);
      }
      // The matcher state carried from event to event is compared with the plain scan of the raw
      // buffer. A failure stops the test here, as later steps would build on the wrong state.
      ASSERT_EQ(current_answer_text(run.stream), shown_plainly(run.stream.answer, run.stream.secrets, false))
          << "round " << round << " step " << step;
      ASSERT_EQ(built, current_answer_text(run.stream)) << "round " << round << " step " << step;
      // The stream's own full scan must agree with its carried state too, not just with the test's
      // scan.
      ASSERT_EQ(scan_shown_answer(run.stream, false), current_answer_text(run.stream));
    }
    apply(exit_with(RunOutcome::Completed));
    // After the exit nothing is withheld any more, hence the whole text is compared.
    EXPECT_EQ(current_answer_text(run.stream), shown_plainly(run.stream.answer, run.stream.secrets, true));
    EXPECT_EQ(built, current_answer_text(run.stream));
  }
}

TEST(ProviderRunStreamTest, RedactsToolNamesArgumentsOutputsAndNotices) {
  const std::string s = "hunter2hunter2";
  StreamRun run({s});
  // The second key turns into "[redacted]" and then meets a third key that already has that name.
  // One member remains, with the later value true, and the array is gone.
  auto out = run.feed({call("c1", "run " + s, R"({"k":"x hunter2hunter2","hunter2hunter2":[1,"hunter2hunter2"],"[redacted]":true})"),
                       finished("c1", "got hunter2hunter2"), notice("token hunter2hunter2 expired")});
  EXPECT_EQ(out, (std::vector<std::string>{
                     R"({"type":"TOOL_CALL_START","toolCallId":"c1","toolCallName":"run [redacted]"})",
                     R"({"type":"TOOL_CALL_ARGS","toolCallId":"c1","delta":"{\"k\":\"x [redacted]\",\"[redacted]\":true}"})",
                     R"({"type":"TOOL_CALL_END","toolCallId":"c1"})",
                     R"({"type":"TOOL_CALL_RESULT","messageId":")" RUN
                     R"(:c1:result","toolCallId":"c1","content":"{\"status\":\"Completed\",\"output\":\"got [redacted]\"}"})",
                     R"({"type":"CUSTOM","name":"zintu.provider_notice.v1","value":{"message":"token [redacted] expired"}})",
                 }));
}

TEST(ProviderRunStreamTest, BoundsTextsAndToolCalls) {
  // A chunk whose first character does not fit appends nothing.
  {
    StreamRun run;
    // One byte is left and the character needs two. Half a character must not be stored, so the
    // answer stays one byte below its limit and is marked truncated.
    run.feed({text(std::string(kAnswerBytes - 1, 'a')), text("\xC3\xA9")});
    EXPECT_TRUE(run.stream.truncated);
    EXPECT_EQ(run.stream.answer.size(), kAnswerBytes - 1);
  }
  // Arguments of exactly 16,384 bytes pass, one more is replaced.
  for (std::size_t size : {kToolArgumentBytes, kToolArgumentBytes + 1}) {
    StreamRun run;
    // The frame around the x's is 8 bytes, 6 before and 2 after, so the text has exactly the
    // wanted size.
    const std::string args = R"({"a":")" + std::string(size - 8, 'x') + R"("})";
    ASSERT_EQ(args.size(), size);
    auto events = convert_run_event(run.stream, call("c", "T", args));
    ASSERT_TRUE(events.has_value());
    const auto& delta = std::get<Event::ToolCallArgs>((*events)[1].v).delta;
    // Arguments that are too long are replaced as a whole, not cut, since a cut JSON text would no
    // longer parse.
    EXPECT_EQ(delta, size == kToolArgumentBytes ? args : std::string(kTruncatedArguments)) << size;
  }
  // Names, outputs and notices are cut at character boundaries.
  {
    StreamRun run;
    const std::string e = "\xC3\xA9";
    // The single leading byte puts every character boundary at an odd length. 255 is 1 + 127 * 2
    // and so a boundary, and the other two cuts are expected one byte below their limits for the
    // same reason.
    std::string name = "a";
    while (name.size() < 300) name += e;
    std::string output = "a";
    while (output.size() < kToolOutputBytes + 10) output += e;
    std::string message = "a";
    while (message.size() < kNoticeBytes + 10) message += e;
    auto started = convert_run_event(run.stream, call("c", name));
    // Must follow the call above, because a finish for an unknown id gives no events and index 1
    // would not exist.
    auto ended = convert_run_event(run.stream, finished("c", output));
    auto noted = convert_run_event(run.stream, notice(message));
    ASSERT_TRUE(started && ended && noted);
    EXPECT_EQ(std::get<Event::ToolCallStart>((*started)[0].v).tool_call_name, name.substr(0, 255));
    auto content = parsed(std::get<Event::ToolCallResult>((*ended)[1].v).content);
    EXPECT_EQ(content.as_object().find("output")->as_string(), output.substr(0, kToolOutputBytes - 1));
    auto value = std::get<Event::Custom>((*noted)[0].v).value;
    EXPECT_EQ(value.as_object().find("message")->as_string(), message.substr(0, kNoticeBytes - 1));
  }
  // The 129th distinct call and its result give no events.
  {
    StreamRun run;
    // The ids differ because a repeated start gives nothing and would not count as a further call.
    for (std::size_t i = 0; i < kToolCalls; ++i) {
      auto events = convert_run_event(run.stream, call("c" + std::to_string(i), "T"));
      ASSERT_TRUE(events.has_value());
      ASSERT_EQ(events->size(), 2u);
    }
    // Being over the limit is not an error: feed expects both conversions to succeed and merely
    // give empty lists.
    EXPECT_TRUE(run.feed({call("extra", "T"), finished("extra", "x")}).empty());
  }
}

TEST(ProviderRunStreamTest, ARefusedListFailsTheCall) {
  StreamRun run;
  run.feed({exit_with(RunOutcome::Failed)});
  // Calls convert_run_event directly, since feed would record the refusal as a test failure. Text
  // after the exit gives an error, not an empty list, and must leave the answer as it was.
  auto late = convert_run_event(run.stream, text("late"));
  EXPECT_FALSE(late.has_value());
  EXPECT_EQ(current_answer_text(run.stream), "");
}

TEST(ProviderRunStreamTest, SecretsAreSortedLongestFirstWithoutRepeats) {
  StreamRun run({"short", "eightchr", "a-longer-secret", "eightchr", "12345678"});
  // "short" is dropped and the second "eightchr" removed. The two secrets of 8 bytes are expected
  // in the order given, which is not ascending alphabetical order.
  EXPECT_EQ(run.stream.secrets, (std::vector<std::string>{"a-longer-secret", "eightchr", "12345678"}));
  // Entry i is the length of the longest proper prefix of the first i + 1 bytes that also ends
  // them. "abacaba" gives 3 for "aba"; the next byte "b" does not continue it, so the search falls
  // back to the prefix "a" and extends that to "ab", giving 2.
  EXPECT_EQ(secret_prefix_table("abacabab"), (std::vector<std::size_t>{0, 0, 1, 0, 1, 2, 3, 2}));
}

}  // namespace
}  // namespace zintu::agui::run_stream_test
