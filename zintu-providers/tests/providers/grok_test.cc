/*
 * Feeds lines of Grok's streaming JSON to the parser and compares the events it appends. The
 * parser keeps the collected text and the session id between lines, so line order matters and the
 * table test builds a new parser for each row. A stop record closes the text, and finish() does so
 * for a stream that ended without one.
 */
#include "zintu/providers/grok.h"

#include <gtest/gtest.h>

#include "zintu/json/reader.h"

namespace zintu::providers::grok_test {
namespace {

// Returns the events of this call alone, but the parser keeps its state, so a later call continues
// the same stream.
std::vector<RunEvent> feed(GrokEventParser& parser, std::initializer_list<std::string_view> lines) {
  std::vector<RunEvent> events;
  for (std::string_view line : lines) parser.parse_line(line, events);
  return events;
}

RunEvent text(std::string t) { return RunEvent{RunEvent::Text{std::move(t)}}; }
RunEvent final_text(std::string t) { return RunEvent{RunEvent::FinalText{std::move(t)}}; }
RunEvent error(std::string t) { return RunEvent{RunEvent::Error{std::move(t)}}; }
RunEvent session(std::string t) { return RunEvent{RunEvent::SessionId{std::move(t)}}; }

TEST(GrokParserTest, TextThenStop) {
  GrokEventParser parser("s-0");
  EXPECT_EQ(feed(parser, {R"({"type":"text","data":"P"})", R"({"type":"text","data":"Q"})",
                          R"({"stopReason":"end_turn","sessionId":"s-0"})"}),
            (std::vector<RunEvent>{text("P"), text("Q"), final_text("PQ")}));
  // The stop record has already sent "PQ" as the final text, so finish() must not send it again.
  // The record's id equals the one given at construction, which is why no session event appears
  // above.
  std::vector<RunEvent> after;
  parser.finish(after);
  EXPECT_TRUE(after.empty());
  EXPECT_EQ(parser.session_id(), "s-0");
}

TEST(GrokParserTest, Records) {
  struct Case {
    std::vector<std::string_view> lines;
    std::vector<RunEvent> want;
  };
  // The rows fix the less obvious rules. Field names are accepted in both camel and snake case. A
  // changed session id is reported before the other events of its line. Stopping at max_turns is
  // an error, but being cancelled is not. A null error counts as absent. An error object gives its
  // message if it has one; otherwise the value is shown as JSON text, so a plain string keeps its
  // quotes. Malformed, empty and unknown lines yield nothing.
  const Case cases[] = {
      {{R"({"stop_reason":"max_turns","session_id":"s-new"})"},
       {session("s-new"), error("grok stopped: max_turns"), final_text("")}},
      {{R"({"stop_reason":"cancelled"})"}, {final_text("")}},
      {{R"({"error":{"message":"rate limited"}})"}, {error("rate limited")}},
      {{R"({"error":{"code":429}})"}, {error(R"({"code":429})")}},
      {{R"({"error":"plain"})"}, {error(R"("plain")")}},
      {{R"({"error":null,"type":"text","data":"x"})"}, {text("x")}},
      {{R"({"type":"error"})"}, {error("grok error")}},
      {{R"({"type":"error","message":"bad key"})"}, {error("bad key")}},
      {{R"({"type":"error","error":"bad key"})"}, {error(R"("bad key")")}},
      {{R"({"type":"text","data":""})", R"({"type":"usage"})", R"({"type":"available_commands","x":1})"}, {}},
      {{R"({"type":"usage","usage":{"input_tokens":10,"outputTokens":3}})"},
       {RunEvent{RunEvent::Usage{10, std::nullopt, std::nullopt, 3, std::nullopt}}}},
      {{R"({"method":"session/update","params":{"sessionId":"s2","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}})"},
       {session("s2"), text("hi")}},
      {{R"({"sessionId":"s3","sessionUpdate":"tool_call","toolCallId":"t","title":"Run","status":"completed"})"},
       {session("s3"), RunEvent{RunEvent::ToolCall{"t", "Run", json::parse_value(R"({"title":"Run"})").value()}},
        RunEvent{RunEvent::ToolFinished{"t", "Run", std::nullopt, RunOutcome::Completed}}}},
      {{"not json", "[1,2]", "", R"({"method":"m"})"}, {}},
  };
  for (const Case& c : cases) {
    GrokEventParser parser("s-0");
    std::vector<RunEvent> events;
    for (std::string_view line : c.lines) parser.parse_line(line, events);
    EXPECT_EQ(events, c.want) << c.lines.front();
  }
}

TEST(GrokParserTest, FinishAndSessionIds) {
  GrokEventParser resumed(std::nullopt);
  std::vector<RunEvent> events;
  // With no text collected, finish() adds no final text, not even an empty one.
  resumed.finish(events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(resumed.session_id(), std::nullopt);

  GrokEventParser fresh("s-1");
  feed(fresh, {R"({"type":"text","data":"partial"})"});
  // The stream broke off without a stop record, so the text so far becomes the final text. A
  // second finish() appends nothing, and the size stays 1.
  fresh.finish(events);
  EXPECT_EQ(events, std::vector<RunEvent>{final_text("partial")});
  fresh.finish(events);
  EXPECT_EQ(events.size(), 1u);
  // The id reported by Grok replaces the one given at construction, even after finish().
  feed(fresh, {R"({"stopReason":"end_turn","sessionId":"s-9"})"});
  EXPECT_EQ(fresh.session_id(), "s-9");
}

}  // namespace
}  // namespace zintu::providers::grok_test
