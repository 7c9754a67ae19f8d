/*
 * Checks how the JSON lines and the stderr of a Codex run become events and notes. The parser
 * reads one line at a time and appends events to the caller's vector; turn.completed closes the
 * reply, and finish supplies it when that line did not come. Tool ids and reply text carry over
 * between lines, but nothing else of a line may leak into the next, also when spent records are
 * handed back through reuse. The last test covers the stderr reader, which remembers the status it
 * noted last.
 */
#include "zintu/providers/codex.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zintu/json/reader.h"

namespace zintu::providers::codex_test {
namespace {

// Leaves finish to the test, so events that come from a line and events that come from the end of
// the run can be told apart.
std::vector<RunEvent> feed(CodexJsonParser& parser, std::initializer_list<std::string_view> lines) {
  std::vector<RunEvent> events;
  for (std::string_view line : lines) parser.parse_line(line, events);
  return events;
}

// For expected values only: the text must be valid JSON, because the result is unwrapped without a
// check.
json::Value value(std::string_view text) { return json::parse_value(text).value(); }

TEST(CodexParserTest, MessagesUsageAndFinalReply) {
  CodexJsonParser parser;
  // Each agent_message goes out whole as one Text, and the reasoning item gives nothing.
  // turn.completed then yields the usage first and the final reply second, the two messages joined
  // by a blank line.
  auto events = feed(parser, {R"({"type":"thread.started","thread_id":"t1"})",
                              R"({"type":"item.completed","item":{"id":"m1","type":"agent_message","text":"Hi"}})",
                              R"({"type":"item.completed","item":{"id":"r","type":"reasoning","text":"hmm"}})",
                              R"({"type":"item.completed","item":{"id":"m2","type":"agent_message","text":"Bye"}})",
                              R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":5}})"});
  RunEvent::Usage usage;
  usage.input_tokens = 10;
  usage.output_tokens = 5;
  EXPECT_EQ(events, (std::vector<RunEvent>{{RunEvent::SessionId{"t1"}}, {RunEvent::Text{"Hi"}}, {RunEvent::Text{"Bye"}},
                                           {usage}, {RunEvent::FinalText{"Hi\n\nBye"}}}));
  events.clear();
  // turn.completed has already given the final reply, so finish must not give it again.
  parser.finish(events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(parser.session_id(), "t1");
  // After the final reply, messages still stream; a repeated thread id is sent again.
  events = feed(parser, {R"({"type":"item.completed","item":{"type":"agent_message","text":""}})",
                         R"({"type":"turn.completed","usage":{"input_tokens":-1,"cached_input_tokens":1.5}})",
                         R"({"type":"thread.started","thread_id":"t1"})"});
  EXPECT_EQ(events, (std::vector<RunEvent>{{RunEvent::Text{""}}, {RunEvent::SessionId{"t1"}}}));
}

TEST(CodexParserTest, FinalReplyWithoutTurnCompleted) {
  CodexJsonParser empty;
  // turn.completed ends the turn even when no message came, so an empty final reply is sent. The
  // parser below, which got no such line, sends none from finish.
  std::vector<RunEvent> events = feed(empty, {R"({"type":"turn.completed"})"});
  EXPECT_EQ(events, (std::vector<RunEvent>{{RunEvent::FinalText{""}}}));

  CodexJsonParser quiet;
  // An empty line, broken JSON, text after the object, an object without a type and an array are
  // each skipped without an error event.
  events = feed(quiet, {"", "not json", R"({"type":"x"} x)", R"({"no":"type"})", "[1]"});
  quiet.finish(events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(quiet.session_id(), std::nullopt);

  CodexJsonParser talker;
  events = feed(talker, {R"({"type":"item.completed","item":{"type":"agent_message","text":"A"}})"});
  // The run stopped without turn.completed, so finish is the one that turns the gathered "A" into
  // the final reply.
  talker.finish(events);
  EXPECT_EQ(events.back(), (RunEvent{RunEvent::FinalText{"A"}}));
}

TEST(CodexParserTest, Errors) {
  CodexJsonParser parser;
  // Each of the three error forms has its own fallback text for a missing message, and an error
  // member that is a string instead of an object counts as missing too.
  auto events = feed(parser, {R"({"type":"error","message":"boom"})", R"({"type":"error"})",
                              R"({"type":"turn.failed","error":{"message":"quota"}})", R"({"type":"turn.failed"})",
                              R"({"type":"turn.failed","error":"x"})",
                              R"({"type":"item.completed","item":{"type":"error","message":"bad"}})",
                              R"({"type":"item.completed","item":{"type":"error"}})"});
  std::vector<std::string> messages;
  // std::get throws for another kind of event, so this loop also checks that the lines gave errors
  // and nothing else.
  for (const RunEvent& e : events) messages.push_back(std::get<RunEvent::Error>(e.v).message);
  EXPECT_EQ(messages, (std::vector<std::string>{"boom", "codex error", "quota", "codex turn failed",
                                                "codex turn failed", "bad", "codex item error"}));

  // A new attempt at a failed request is a retry, not the run's error.
  events = feed(parser, {R"j({"type":"error","message":"Reconnecting... 1/1 (unexpected status 401 Unauthorized)"})j",
                         R"j({"type":"error","message":"Reconnecting... waiting for network (Connection failed)"})j"});
  EXPECT_EQ(events, (std::vector<RunEvent>{{RunEvent::Retrying{"Reconnecting... 1/1 (unexpected status 401 Unauthorized)"}},
                                           {RunEvent::Retrying{"Reconnecting... waiting for network (Connection failed)"}}}));
}

TEST(CodexParserTest, ToolCalls) {
  CodexJsonParser parser;
  // An item may show up first as completed, as c1 does; the ToolCall is then made from that line,
  // just ahead of its ToolFinished. Repeated lines for c1 and f1 add nothing, and an item of an
  // unfamiliar type is passed over.
  auto events = feed(
      parser,
      {R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"ls","aggregated_output":"a\n","status":"completed"}})",
       R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"ls"}})",
       R"({"type":"item.started","item":{"id":"f1","type":"file_change","changes":[{"path":"x"}]}})",
       R"({"type":"item.started","item":{"id":"f1","type":"file_change"}})",
       R"({"type":"item.completed","item":{"id":"f1","type":"file_change","changes":[{"path":"x"}],"status":"failed"}})",
       R"({"type":"item.started","item":{"id":"w1","type":"web_search"}})",
       R"({"type":"item.completed","item":{"id":"w1","type":"web_search","status":"cancelled"}})",
       R"({"type":"item.completed","item":{"id":"p1","type":"mcp_tool_call","tool":"send","arguments":{"a":1},"error":"no","result":{"r":1},"status":"canceled"}})",
       R"({"type":"item.completed","item":{"id":"p2","type":"mcp_tool_call","server":"z","error":null,"result":{"r":1},"status":"declined"}})",
       R"({"type":"item.completed","item":{"id":"x1","type":"todo_other"}})"});
  // The output depends on the tool: a command gives its text as it is, a file change its changes
  // as JSON, and an mcp call its error or else its result. p1 has both and reports the error, as
  // JSON text with its quotes; the null error of p2 counts as none. A missing server or tool name
  // shows as "?". The statuses cancelled, canceled and declined all come out as Cancelled.
  const std::vector<RunEvent> want{
      {RunEvent::ToolCall{"c1", "command_execution", value(R"({"command":"ls"})")}},
      {RunEvent::ToolFinished{"c1", "command_execution", "a\n", RunOutcome::Completed}},
      {RunEvent::ToolCall{"f1", "file_change", value(R"({"changes":[{"path":"x"}]})")}},
      {RunEvent::ToolFinished{"f1", "file_change", R"([{"path":"x"}])", RunOutcome::Failed}},
      {RunEvent::ToolCall{"w1", "web_search", value(R"({"query":null})")}},
      {RunEvent::ToolFinished{"w1", "web_search", std::nullopt, RunOutcome::Cancelled}},
      {RunEvent::ToolCall{"p1", "mcp:?.send", value(R"({"a":1})")}},
      {RunEvent::ToolFinished{"p1", "mcp:?.send", "\"no\"", RunOutcome::Cancelled}},
      {RunEvent::ToolCall{"p2", "mcp:z.?", json::Value()}},
      {RunEvent::ToolFinished{"p2", "mcp:z.?", R"({"r":1})", RunOutcome::Cancelled}},
  };
  EXPECT_EQ(events, want);
}

// Records the run gives back are refilled for the next ones: every record
// comes out as a parser that keeps none makes it, whatever the spent one
// held (an output where the next has none, a longer command, another tool).
TEST(CodexParserTest, SpentRecordsGivenBackMakeTheSameRecords) {
  // 3000 bytes stay below the 16384 at which an output is cut, so the whole text is in the record
  // that is handed back.
  const std::string big(3000, 'o');
  // The order of the lines is part of the test, since a leftover shows only in the record that
  // follows. For example, c2 finishes without an output right after c1 finished with 3000 bytes of
  // it.
  const std::vector<std::string> lines{
      R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"rg -n parser src/json"}})",
      R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"rg","aggregated_output":")" + big + R"(","status":"completed"}})",
      R"({"type":"item.completed","item":{"id":"c2","type":"command_execution","command":["ls","-l"],"status":"failed"}})",
      R"({"type":"item.completed","item":{"id":"f1","type":"file_change","changes":[{"path":"x","kind":"update"}]}})",
      R"({"type":"item.completed","item":{"id":"c3","type":"command_execution","command":"ls","aggregated_output":"a\n"}})",
      R"({"type":"item.completed","item":{"id":"p1","type":"mcp_tool_call","server":"z","tool":"send","arguments":{"a":[1,2]},"result":{"r":1}}})",
      R"({"type":"item.completed","item":{"id":"w1","type":"web_search","query":"json"}})",
      // Commands one after another in the same kept input: longer, shorter,
      // escaped, none, not a string, too long to keep.
      R"({"type":"item.started","item":{"id":"c4","type":"command_execution","command":"bash -lc 'rg -n "token" src/json'"}})",
      R"({"type":"item.started","item":{"id":"c5","type":"command_execution","command":"cat README"}})",
      R"({"type":"item.started","item":{"id":"c6","type":"command_execution","command":"ls	"a b"é"}})",
      R"({"type":"item.started","item":{"id":"c7","type":"command_execution"}})",
      R"({"type":"item.started","item":{"id":"c8","type":"command_execution","command":"make test"}})",
      R"({"type":"item.started","item":{"id":"c9","type":"command_execution","command":{"argv":["make"]}}})",
      R"({"type":"item.started","item":{"id":"c10","type":"command_execution","command":")" + std::string(5000, 'z') + R"("}})",
      R"({"type":"item.started","item":{"id":"c11","type":"command_execution","command":"pwd && ls -la"}})",
      R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":5}})"};
  // The reference: this parser is never given a record back, so whatever it makes is built afresh
  // from the line.
  CodexJsonParser keeping_none;
  std::vector<RunEvent> want;
  for (const std::string& line : lines) keeping_none.parse_line(line, want);

  CodexJsonParser reusing;
  std::vector<RunEvent> got;
  for (const std::string& line : lines) {
    // A separate vector for each line, because reuse takes the events away. They are copied into
    // got first; after the call the vector is empty.
    std::vector<RunEvent> events;
    reusing.parse_line(line, events);
    got.insert(got.end(), events.begin(), events.end());
    reusing.reuse(events);
    EXPECT_TRUE(events.empty());
  }
  EXPECT_EQ(got, want);
}

TEST(CodexParserTest, LongOutputIsCut) {
  CodexJsonParser parser;
  const std::string big(20000, 'x');
  // 20000 bytes leave 20000 - 16384 = 3616 to be reported as cut. The second item, 100 bytes,
  // follows a cut one and must come through unchanged.
  auto events = feed(parser, {R"({"type":"item.completed","item":{"id":"c","type":"command_execution","aggregated_output":")" +
                                  big + R"("}})",
                              R"({"type":"item.completed","item":{"id":"d","type":"command_execution","aggregated_output":")" +
                                  std::string(100, 'y') + R"("}})"});
  // Each line gives a ToolCall and a ToolFinished, so the outputs are at indexes 1 and 3. The
  // assertion stops the test before those indexes are used on a shorter list.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<RunEvent::ToolFinished>(events[1].v).output,
            std::string(16384, 'x') + "… [truncated 3616 bytes]");
  EXPECT_EQ(std::get<RunEvent::ToolFinished>(events[3].v).output, std::string(100, 'y'));
}

// The parser reads only the members it looks at; a line counts as the JSON a
// whole-value read makes of it: a repeated member by its last value, escapes
// resolved in keys and in strings read before others, and a line that read
// refuses (even for a fault inside a member the parser passes over) skipped.
TEST(CodexParserTest, LinesCountAsWholeValuesWouldRead) {
  struct Case {
    std::string line;
    std::vector<RunEvent> want;
  };
  // The last value of a repeated member replaces the earlier one completely, even when it is of no
  // use: thread_id "a" followed by 7 gives no event, and a second item does not inherit the text
  // of the first. In the mcp case the rule reaches into the result, where a:1 and a:2 come out as
  // a:2. Members may also come in any order, as where an item's text precedes its type.
  const std::vector<Case> cases{
      {R"({"type":"error","type":"thread.started","thread_id":"a","thread_id":"b"})", {{RunEvent::SessionId{"b"}}}},
      {R"({"type":"thread.started","thread_id":"a","thread_id":7})", {}},
      {R"({"type":"thread.started","type":5,"thread_id":"a"})", {}},
      {R"({"t\u0079pe":"error","mess\u0061ge":"x\"y","extra":"z\n"})", {{RunEvent::Error{"x\"y"}}}},
      {R"({"type":"item.completed","item":{"text":"say \"hi\"","id":"m\u00e9","type":"agent_message"}})",
       {{RunEvent::Text{"say \"hi\""}}}},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"first"},"item":{"type":"reasoning"}})", {}},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"a"},"item":[1]})", {}},
      {R"({"type":"item.started","item":"c1"})", {}},
      {R"({"type":"turn.failed","error":{"message":"quota","message":"limit"}})", {{RunEvent::Error{"limit"}}}},
      {R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":["bash","-lc","echo \"\u00e9\""]}})",
       {{RunEvent::ToolCall{"c1", "command_execution", value(R"({"command":["bash","-lc","echo \"é\""]})")}}}},
      {R"({"type":"item.completed","item":{"id":"p","type":"mcp_tool_call","server":"s","tool":"t","arguments":{"k":[1,2.5,true]},"result":{"a":1,"a":2}}})",
       {{RunEvent::ToolCall{"p", "mcp:s.t", value(R"({"k":[1,2.5,true]})")}},
        {RunEvent::ToolFinished{"p", "mcp:s.t", R"({"a":2})", RunOutcome::Completed}}}},
  };
  for (const Case& c : cases) {
    CodexJsonParser parser;
    EXPECT_EQ(feed(parser, {c.line}), c.want) << c.line;
  }

  // 127 nested arrays inside the object of the line make 128 levels, one more than the reader
  // takes.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  // Each line holds a complete error with the message "boom", so a parser that pushed its event
  // before checking the rest of the line would be caught. The odd bytes 0x80 and 0x01 are spliced
  // in from ordinary literals, because a raw string does not resolve escapes.
  const std::vector<std::string> refused{
      R"({"type":"error","message":"boom"} x)",
      R"({"type":"error","message":"boom","skipped":"bad )" "\x80" R"( byte"})",
      R"({"type":"error","message":"boom","skipped":"lone \ud800 surrogate"})",
      R"({"type":"error","message":"boom","skipped":"bad escape \q"})",
      R"({"type":"error","message":"boom","skipped":01})",
      R"({"type":"error","message":"boom","skipped":[1,]})",
      R"({"type":"error","message":"boom","skipped":tru})",
      R"({"type":"error","message":"boom","skipped":")" "\x01" R"("})",
      R"({"type":"error","message":"boom","skipped":)" + deep + "}",
      R"({"type":"item.completed","item":{"type":"error","message":"boom","skipped":{"a":1,}}})",
      R"({"type":"error","message":"boom",})",
  };
  for (const std::string& line : refused) {
    ASSERT_FALSE(json::parse_value(line)) << line;  // the case is one a whole-value read refuses
    CodexJsonParser parser;
    EXPECT_TRUE(feed(parser, {line}).empty()) << line;
  }
  // One parser reading every line in a row, a refused one before each, makes
  // what new parsers make of each: nothing of a line stays for the next.
  CodexJsonParser reused;
  std::vector<RunEvent> got;
  std::vector<RunEvent> want;
  // Both lists have eleven entries, so each refused line is used once; the modulo keeps the index
  // in range should more cases be added. The refused lines contribute nothing to want.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    reused.parse_line(refused[i % refused.size()], got);
    reused.parse_line(cases[i].line, got);
    want.insert(want.end(), cases[i].want.begin(), cases[i].want.end());
  }
  EXPECT_EQ(got, want);
  // c9 has no command and must get null. A value left over from c8, whose escaped command had to
  // be resolved, would show up here.
  got = feed(reused, {R"({"type":"item.started","item":{"id":"c8","type":"command_execution","command":"ls \"a\""}})",
                      R"({"type":"item.started","item":{"id":"c9","type":"command_execution"}})"});
  EXPECT_EQ(got, (std::vector<RunEvent>{
                     {RunEvent::ToolCall{"c8", "command_execution", value(R"({"command":"ls \"a\""})")}},
                     {RunEvent::ToolCall{"c9", "command_execution", value(R"({"command":null})")}}}));

  // One level less deep is taken.
  const std::string deep_enough = R"({"type":"error","message":"boom","skipped":)" + deep.substr(1, 252) + "}";
  // Confirms that the whole-value reader takes the line as well, so that the two readers are held
  // to the same limit.
  ASSERT_TRUE(json::parse_value(deep_enough));
  CodexJsonParser parser;
  EXPECT_EQ(feed(parser, {deep_enough}), (std::vector<RunEvent>{{RunEvent::Error{"boom"}}}));
}

TEST(CodexStderrTest, ErrorStatusesOfItsAnswersAreNoted) {
  // Lines as the pinned Codex logs them with RUST_LOG set to kCodexRunLog.
  const auto answer = [](std::string_view status) {
    return fmt::format("2026-12-20T00:46:16.986397Z DEBUG codex_http_client::client: Request completed method=POST "
                       "url=http://127.0.0.1:35595/v1/responses?k=v status={} headers={{\"server\": \"BaseHTTP\", "
                       "\"content-length\": \"90\"}} version=HTTP/1.1",
                       status);
  };
  struct Case {
    std::string line;
    bool keep;
    std::optional<std::string> note;
  };
  // The cases run in order through one reader and depend on each other. A status is compared with
  // the one noted last, not with all earlier ones: 500 is noted, its repeat is not, and after the
  // 401 it is noted again. A 200 gives no note, nor does "soon", which holds no status number. A
  // status of 300 characters is cut to 200. The HTTP client's debug lines are dropped whether
  // noted or not, while other lines are kept.
  const Case cases[] = {
      {answer("200 OK"), false, std::nullopt},
      {answer("500 Internal Server Error"), false, "the model service answered 500 Internal Server Error"},
      // Each retry of the request gets the same answer: noted once.
      {answer("500 Internal Server Error"), false, std::nullopt},
      {answer("401 Unauthorized"), false, "the model service answered 401 Unauthorized"},
      {answer("500 Internal Server Error"), false, "the model service answered 500 Internal Server Error"},
      {answer("429"), false, "the model service answered 429"},
      {answer(std::string(300, '5')), false, "the model service answered " + std::string(200, '5')},
      {answer("soon"), false, std::nullopt},
      // A request that got no answer: Codex's own message tells of it.
      {"2026-12-20T01:13:26.492061Z DEBUG codex_http_client::client: Request failed method=POST "
       "url=http://127.0.0.1:9/v1/responses is_timeout=false is_connect=true",
       false, std::nullopt},
      {"2026-12-20T00:45:47.854497Z ERROR codex_api::endpoint::responses_websocket: failed to connect", true,
       std::nullopt},
      {"WARNING: proceeding, even though we could not create PATH aliases", true, std::nullopt},
  };
  // Made once, outside the loop, because the status noted last lives in the reader; a new one for
  // each case would note the repeated 500 again.
  const StderrLineReader read_line = codex_stderr_lines();
  for (const Case& c : cases) {
    const StderrLine read = read_line(c.line);
    EXPECT_EQ(read.keep, c.keep) << c.line;
    EXPECT_EQ(read.note, c.note) << c.line;
    // These lines yield at most a note; the reader's event stays unset throughout.
    EXPECT_EQ(read.event, std::nullopt) << c.line;
  }
  // A reader per run: another run notes its first error status again.
  EXPECT_EQ(codex_stderr_lines()(answer("429")).note, "the model service answered 429");
}

}  // namespace
}  // namespace zintu::providers::codex_test
