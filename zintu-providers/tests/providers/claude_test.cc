/*
 * Feeds the Claude stream parser hand-written JSON lines and compares the events it appends with
 * exact ordered lists, so an extra or misplaced event fails a test just as a wrong one does. A
 * parser carries state from line to line (text already pushed for a message, tool ids already
 * seen, the reply gathered so far), so the lines of one test are a script whose order matters.
 * parse_line yields events as the lines come in, and finish adds the gathered reply at the end.
 * The root refusal is checked apart from that, through the stderr line reader.
 */
#include "zintu/providers/claude.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "zintu/json/reader.h"

namespace zintu::providers::claude_test {
namespace {

using Events = std::vector<RunEvent>;

// Calls parse_line only, not finish, so a test that wants the gathered reply calls finish itself.
// Strings built inside the call's braces live until the whole call expression ends, which is long
// enough for the views to be read here.
Events feed(ClaudeStreamParser& parser, std::initializer_list<std::string_view> lines) {
  Events events;
  for (std::string_view line : lines) parser.parse_line(line, events);
  return events;
}

// The text goes between the JSON quotes as it is, so a caller must pass it already escaped: a bare
// quote or backslash would change or break the line.
std::string delta(std::string_view text) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
         std::string(text) + R"("}}})";
}
std::string start(std::string_view id) {
  return R"({"type":"stream_event","event":{"type":"message_start","message":{"id":")" + std::string(id) + R"("}}})";
}
// Carries the complete message, where delta carries one piece. The id ties it to the pieces
// streamed after a start with the same id.
std::string assistant(std::string_view id, std::string_view text) {
  return R"({"type":"assistant","message":{"id":")" + std::string(id) + R"(","content":[{"type":"text","text":")" +
         std::string(text) + R"("}]}})";
}

RunEvent text(std::string t) { return RunEvent{RunEvent::Text{std::move(t)}}; }
// Leaves the outcome at its default, which is what finish is expected to produce; turn_end sets it
// explicitly.
RunEvent final_text(std::string t) { return RunEvent{RunEvent::FinalText{std::move(t)}}; }
// The final text of a result line, which says how the turn ended.
RunEvent turn_end(std::string t, RunOutcome how = RunOutcome::Completed) {
  return RunEvent{RunEvent::FinalText{std::move(t), how}};
}

TEST(ClaudeParserTest, StreamedAndWholeMessagesArePushedOnce) {
  ClaudeStreamParser parser;
  // A delta belongs to the message last started. m2 streams "Wo", two bytes, so the whole "World"
  // pushes just "rld"; "Hello" was streamed in full and pushes nothing more; m3 had no deltas and
  // is pushed whole. The second init repeats s1 and gives no second SessionId.
  Events events = feed(parser, {R"({"type":"system","subtype":"init","session_id":"s1"})", start("m1"),
                                delta("Hel"), delta("lo"), assistant("m1", "Hello"), start("m2"), delta("Wo"),
                                assistant("m2", "World"), assistant("m3", "Whole"), start("m1"), delta("!"),
                                R"({"type":"system","subtype":"init","session_id":"s1"})"});
  EXPECT_EQ(events, (Events{{RunEvent::SessionId{"s1"}}, text("Hel"), text("lo"), text("Wo"), text("rld"),
                            text("Whole"), text("!")}));
  events.clear();
  parser.finish(events);
  // Messages are separated by one blank line; a message seen before gets none.
  EXPECT_EQ(events, (Events{final_text("Hello\n\nWorld\n\nWhole!")}));
  events.clear();
  // The gathered reply is handed out once: a second finish adds nothing, while the session id
  // stays readable.
  parser.finish(events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(parser.session_id(), "s1");
}

TEST(ClaudeParserTest, AnonymousMessagesAndSplitCharacters) {
  ClaudeStreamParser parser;
  // Messages without an id share one count. "€" is three bytes: a count that
  // ends inside it pushes nothing for the message.
  Events events = feed(parser, {delta("ab"),
                                R"({"type":"assistant","message":{"content":[{"type":"text","text":"a\u20ac"}]}})",
                                R"({"type":"assistant","message":{"content":[{"type":"text","text":"abcd"}]}})",
                                R"({"type":"assistant","message":{"content":"not an array"}})", "", "{", "[]",
                                R"({"type":"assistant","message":{"content":[]},"parent_tool_use_id":"t"})",
                                R"({"type":"stream_event"})", delta("")});
  EXPECT_EQ(events, (Events{text("ab"), text("cd")}));
}

TEST(ClaudeParserTest, ToolCalls) {
  ClaudeStreamParser parser;
  // Three calls in one message: t1 is complete, t2 lacks a name and an input and falls back to the
  // name "tool" with a default value, and the last has no id and gives no event.
  const std::string use =
      R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}},{"type":"tool_use","id":"t2"},{"type":"tool_use","name":"x"}]}})";
  // 17000 bytes are 616 more than the 16384 that are kept, which is the number in the truncation
  // note expected below.
  const std::string big(17000, 'o');
  // The tool_use line is sent twice and t1 gets two results, yet each id yields one ToolCall and
  // one ToolFinished. A content array may mix text blocks and plain strings; they are joined by a
  // line feed.
  Events events = feed(
      parser,
      {use, use,
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},"b"]}]}})",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"again"}]}})",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","content":"[Request interrupted by user for tool use]"},{"type":"text","text":"x"}]}})",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t9","is_error":true,"content":"[Request interrupted by user"}]}})",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t8"}]}})",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t7","content":")" + big + R"("}]}})",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t6","content":{"text":"x"}}]},"parent_tool_use_id":"t1"})"});
  // t9, t8 and t7 were not announced by a tool_use, so their results carry the fallback name and
  // have no ToolCall. The interruption text makes t2 Cancelled, while t9, flagged is_error, is
  // Failed. t8 has no content and therefore no output at all, rather than an empty one. The t6
  // line, which names a parent tool use, leaves nothing.
  EXPECT_EQ(events,
            (Events{{RunEvent::ToolCall{"t1", "Bash", json::parse_value(R"({"command":"ls"})").value()}},
                    {RunEvent::ToolCall{"t2", "tool", json::Value()}},
                    {RunEvent::ToolFinished{"t1", "Bash", "a\nb", RunOutcome::Completed}},
                    {RunEvent::ToolFinished{"t2", "tool", "[Request interrupted by user for tool use]",
                                            RunOutcome::Cancelled}},
                    {RunEvent::ToolFinished{"t9", "tool", "[Request interrupted by user", RunOutcome::Failed}},
                    {RunEvent::ToolFinished{"t8", "tool", std::nullopt, RunOutcome::Completed}},
                    {RunEvent::ToolFinished{"t7", "tool", std::string(16384, 'o') + "… [truncated 616 bytes]",
                                            RunOutcome::Completed}}}));
}

// Each case is a result line that arrives after "gathered" was streamed. A non-empty result of a
// successful turn is the final text; an empty or absent one falls back to the gathered text. On an
// error the result text, the joined errors or the subtype becomes the Error message, and the final
// text is the gathered one with outcome Failed.
TEST(ClaudeParserTest, Results) {
  struct Case {
    std::string line;
    Events want;
  };
  RunEvent::Usage only_output;
  only_output.output_tokens = 3;
  // Set by position: 1 input, 2 cache read, 3 cache creation and 4 output tokens, then the cost,
  // matching the numbers in the second case.
  RunEvent::Usage all{1, 2, 3, 4, 0.5};
  // A negative count is left unset, but the cost beside it still makes a Usage event. The "x" case
  // has a cost without a usage object and makes none.
  RunEvent::Usage only_cost;
  only_cost.cost_usd = 0.01;
  const Case cases[] = {
      {R"({"type":"result","subtype":"success","is_error":false,"result":"Done","session_id":"s","usage":{"output_tokens":3}})",
       {{RunEvent::SessionId{"s"}}, {only_output}, turn_end("Done")}},
      {R"({"type":"result","result":"","total_cost_usd":0.5,"usage":{"input_tokens":1,"cache_read_input_tokens":2,"cache_creation_input_tokens":3,"output_tokens":4}})",
       {{all}, turn_end("gathered")}},
      {R"({"type":"result","result":"x","total_cost_usd":0.01})", {turn_end("x")}},
      {R"({"type":"result","total_cost_usd":0.01,"usage":{"input_tokens":-1}})", {{only_cost}, turn_end("gathered")}},
      {R"({"type":"result","is_error":true,"result":"quota reached"})",
       {{RunEvent::Error{"quota reached"}}, turn_end("gathered", RunOutcome::Failed)}},
      {R"({"type":"result","is_error":true,"errors":["a","b"]})",
       {{RunEvent::Error{"a\nb"}}, turn_end("gathered", RunOutcome::Failed)}},
      {R"({"type":"result","is_error":true,"subtype":"error_max_turns"})",
       {{RunEvent::Error{"claude result error (error_max_turns)"}}, turn_end("gathered", RunOutcome::Failed)}},
      {R"({"type":"result","is_error":true,"result":""})",
       {{RunEvent::Error{"claude result error (unknown)"}}, turn_end("gathered", RunOutcome::Failed)}},
  };
  for (const Case& c : cases) {
    ClaudeStreamParser parser;
    Events events = feed(parser, {delta("gathered")});
    // Drops the Text event of the delta so that the comparison covers the result line alone; the
    // parser itself still holds the text as its fallback.
    events.clear();
    parser.parse_line(c.line, events);
    EXPECT_EQ(events, c.want) << c.line;
    // A second result line repeats no final reply.
    events.clear();
    parser.parse_line(c.line, events);
    EXPECT_TRUE(std::ranges::none_of(events, [](const RunEvent& e) {
      return std::holds_alternative<RunEvent::FinalText>(e.v);
    })) << c.line;
  }
  // With nothing gathered and no result member, the turn still ends in a final text, an empty one
  // that carries the outcome.
  ClaudeStreamParser empty;
  Events events = feed(empty, {R"({"type":"result"})"});
  EXPECT_EQ(events, (Events{turn_end("")}));
}

TEST(ClaudeParserTest, TheRootRefusalIsFollowedByItsRemedy) {
  const StderrLineReader read = claude_stderr_lines();
  const std::string refusal =
      "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons";
  const StderrLine refused = read(refusal);
  // The raw line is dropped because the note carries its text on, joined to the remedy. An
  // unrelated error below is kept and gets no note.
  EXPECT_FALSE(refused.keep);
  EXPECT_EQ(refused.note, refusal + ". " + std::string(kClaudeRootRemedy));
  // One that ends its sentence itself keeps its own full stop.
  EXPECT_EQ(read(refusal + ".").note, refusal + ". " + std::string(kClaudeRootRemedy));
  const StderrLine other = read("Error: something else");
  EXPECT_TRUE(other.keep);
  EXPECT_EQ(other.note, std::nullopt);
}

TEST(ClaudeParserTest, Compaction) {
  ClaudeStreamParser parser;
  // The first line gives two events, the session id before the compaction. A negative pre_tokens
  // counts as absent, and an unfamiliar or missing trigger becomes Unknown, so a bare
  // compact_boundary still reports a compaction. The subtype "other" gives nothing, not even a
  // SessionId for "z".
  Events events = feed(parser, {R"({"type":"system","subtype":"compact_boundary","session_id":"s","compact_metadata":{"trigger":"manual","pre_tokens":900}})",
                                R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"auto","pre_tokens":-5}})",
                                R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"other"}})",
                                R"({"type":"system","subtype":"compact_boundary"})",
                                R"({"type":"system","subtype":"other","session_id":"z"})",
                                R"({"type":"system"})"});
  EXPECT_EQ(events, (Events{{RunEvent::SessionId{"s"}},
                            {RunEvent::Compaction{900, CompactionTrigger::Manual}},
                            {RunEvent::Compaction{std::nullopt, CompactionTrigger::Auto}},
                            {RunEvent::Compaction{std::nullopt, CompactionTrigger::Unknown}},
                            {RunEvent::Compaction{std::nullopt, CompactionTrigger::Unknown}}}));
}

TEST(ClaudeParserTest, Retries) {
  ClaudeStreamParser parser;
  // The message is put together from the members present: status 401, error, attempt 1 and limit 2
  // in the first line; a null status and a missing limit are left out in the second. With none of
  // them the text is "request failed".
  Events events = feed(parser, {R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":2,"retry_delay_ms":537,"error_status":401,"error":"authentication_failed"})",
                                R"({"type":"system","subtype":"api_retry","attempt":3,"error_status":null,"error":"connection_error"})",
                                R"({"type":"system","subtype":"api_retry"})"});
  // The wait it says it sits out goes with the retry.
  EXPECT_EQ(events, (Events{{RunEvent::Retrying{"HTTP 401 authentication_failed, attempt 1 of 2",
                                                std::chrono::milliseconds(537)}},
                            {RunEvent::Retrying{"connection_error, attempt 3"}},
                            {RunEvent::Retrying{"request failed"}}}));
}

}  // namespace
}  // namespace zintu::providers::claude_test
