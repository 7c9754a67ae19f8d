/*
 * Feeds hand-written JSON lines to an AntigravityEventParser and compares the RunEvents that each
 * line yields. The parser carries state from line to line: the last session id, the names of
 * started tool calls and the streamed text. An expectation therefore rests on the lines fed
 * earlier to the same parser, and finish comes after them to give out a final text that is still
 * owed.
 */
#include "zintu/providers/antigravity.h"

#include <gtest/gtest.h>

#include "zintu/json/reader.h"

namespace zintu::providers::antigravity_test {
namespace {

json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

RunEvent session(std::string id) { return RunEvent{RunEvent::SessionId{std::move(id)}}; }
RunEvent text(std::string t) { return RunEvent{RunEvent::Text{std::move(t)}}; }
RunEvent final_text(std::string t) { return RunEvent{RunEvent::FinalText{std::move(t)}}; }
RunEvent error(std::string t) { return RunEvent{RunEvent::Error{std::move(t)}}; }
RunEvent started(std::string id, std::string name, std::string_view input) {
  return RunEvent{RunEvent::ToolCall{std::move(id), std::move(name), parse(input)}};
}
RunEvent finished(std::string id, std::string name, std::optional<std::string> output,
                  RunOutcome status = RunOutcome::Completed) {
  return RunEvent{RunEvent::ToolFinished{std::move(id), std::move(name), std::move(output), status}};
}

// Feeds the lines to one parser and returns what each line produced.
std::vector<std::vector<RunEvent>> feed(AntigravityEventParser& p, std::initializer_list<std::string_view> lines) {
  std::vector<std::vector<RunEvent>> out;
  for (std::string_view line : lines) {
    // A fresh list per line keeps a line that yields nothing as an empty entry, so index i of the
    // result is line i.
    std::vector<RunEvent> events;
    p.parse_line(line, events);
    out.push_back(std::move(events));
  }
  return out;
}

using Events = std::vector<RunEvent>;

// Among the refused lines are trailing text after a valid object, a type in the wrong case and a
// type that is a number. None may set the session id, and finish without any text gives no empty
// final text.
TEST(AntigravityParserTest, IgnoredLines) {
  AntigravityEventParser p;
  for (const auto& events : feed(p, {"", "not json", "[1]", R"({"type":"init"} x)", R"({"kind":"init"})",
                                     R"({"type":"Init","session_id":"a"})", R"({"type":7,"session_id":"a"})",
                                     R"({"type":"other","text":"x"})"})) {
    EXPECT_TRUE(events.empty());
  }
  Events events;
  p.finish(events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(p.session_id(), std::nullopt);
}

TEST(AntigravityParserTest, Sessions) {
  AntigravityEventParser p;
  // The id is reported only when it changes, so the second "abc" yields nothing. In the fourth
  // line the nested session_id "y" wins over the outer sessionId "x". In the last one the number 5
  // is passed over, and the empty string still counts as a new id after "y".
  EXPECT_EQ(feed(p, {R"({"type":"init","session_id":"abc"})", R"({"type":"init","session_id":"abc"})",
                     R"({"event":"init","data":{"conversationId":"x"}})",
                     R"({"type":"init","sessionId":"x","data":{"session_id":"y"}})",
                     R"({"type":"init","conversation_id":5,"session_id":""})"}),
            (std::vector<Events>{{session("abc")}, {}, {session("x")}, {session("y")}, {session("")}}));
  EXPECT_EQ(p.session_id(), "");
}

TEST(AntigravityParserTest, TextAndThinkingSteps) {
  AntigravityEventParser p;
  // Both thinking steps yield nothing, under either spelling of the type key. Empty text yields no
  // event either, and the parts of a content array are joined by a newline.
  EXPECT_EQ(feed(p, {R"({"type":"step","step":{"text":"Hi"}})",
                     R"({"type":"step_update","step_update":{"step_type":"THINKING","step":{"text":"hmm"}}})",
                     R"({"type":"step_update","step_update":{"stepType":"agent_thought","text_delta":"hmm"}})",
                     R"({"type":"step","delta":" there"})", R"({"type":"step","step":{"text":""}})",
                     R"({"type":"step","step":{"content":[{"text":"a"},"b"]}})", R"({"type":"step","step":{}})"}),
            (std::vector<Events>{{text("Hi")}, {}, {}, {text(" there")}, {}, {text("a\nb")}, {}}));
  Events events;
  p.finish(events);
  // Steps are joined with no separator, so " there" runs straight into "a". Thinking text stays
  // out, and a second finish has nothing left to give.
  EXPECT_EQ(events, (Events{final_text("Hi therea\nb")}));
  events.clear();
  p.finish(events);
  EXPECT_TRUE(events.empty());
}

TEST(AntigravityParserTest, ToolSteps) {
  AntigravityEventParser p;
  const std::string big(20000, 'x');
  const auto lines = feed(
      p, {R"({"type":"step_update","step_update":{"step_type":"tool_call","step":{"tool_call_id":"c1",)"
          R"("tool_name":"read_file","parameters":{"path":"a"}}}})",
          R"({"type":"step_update","step_update":{"step_type":"tool_call","step":{"tool_call_id":"c1","name":"x"}}})",
          R"({"type":"step_update","step_update":{"step_type":"tool_call","state":"DONE","step":{"tool_call_id":"c1",)"
          R"("name":"other","output":"ok"}}})",
          R"({"type":"step_update","step_update":{"step_type":"TOOL_RESULT","step_index":3,"step":{"error":"denied"}}})",
          R"({"type":"step","step_update":{"step_type":"tool","tool_info":{"toolName":"sh","args":[1]}}})",
          R"({"type":"step","step_update":{"step_type":"tool","state":"ERROR"}})",
          R"({"type":"step","step_update":{"step_type":"tool_end","step":{"id":"c2","is_error":false,"error":null,)"
          R"("result":{"text":""}}}})",
          R"({"type":"step","step_update":{"step_type":"tool_output","step":{"id":"c3","content":")" + big +
              R"("}}})"});
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], (Events{started("c1", "read_file", R"({"path":"a"})")}));
  EXPECT_EQ(lines[1], Events{});
  // The name given at the start wins over "other", so a started call has to be remembered by its
  // id.
  EXPECT_EQ(lines[2], (Events{finished("c1", "read_file", "ok")}));
  // With no id the step index makes one, 3 giving "step-3"; the name falls back to "tool" since no
  // start was seen.
  EXPECT_EQ(lines[3], (Events{finished("step-3", "tool", std::nullopt, RunOutcome::Failed)}));
  EXPECT_EQ(lines[4], (Events{started("tool", "sh", "[1]")}));
  // Neither this step nor the one before has an id or index, so both share the id "tool", and that
  // is how this one finds the name "sh".
  EXPECT_EQ(lines[5], (Events{finished("tool", "sh", std::nullopt, RunOutcome::Failed)}));
  // A false is_error and a null error do not make a failure, and an empty result text counts as no
  // output.
  EXPECT_EQ(lines[6], (Events{finished("c2", "tool", std::nullopt)}));
  ASSERT_EQ(lines[7].size(), 1u);
  const auto& cut = std::get<RunEvent::ToolFinished>(lines[7][0].v);
  // The first 16384 of 20000 bytes are kept, and the other 20000 - 16384 = 3616 are reported as
  // cut.
  EXPECT_EQ(cut.output, std::string(16384, 'x') + "… [truncated 3616 bytes]");
  // A call that starts without input gets null.
  EXPECT_EQ(feed(p, {R"({"type":"step","step_update":{"step_type":"tool","step":{"id":"c4"}}})"}),
            (std::vector<Events>{{started("c4", "tool", "null")}}));
}

TEST(AntigravityParserTest, Results) {
  RunEvent::Usage usage;
  usage.input_tokens = 10;
  usage.output_tokens = 5;
  {
    AntigravityEventParser p;
    // The second result brings new usage and an error but no final text, as "Done." was already
    // given; finish stays silent for the same reason.
    EXPECT_EQ(feed(p, {R"({"type":"result","result":"Done.","usage":{"input_tokens":10,"output_tokens":5},)"
                       R"("session_id":"s1"})",
                       R"({"type":"result","result":{"text":"again","status":"ERROR","usage":{"cached_input_tokens":1}}})"}),
              (std::vector<Events>{{session("s1"), RunEvent{usage}, final_text("Done.")},
                                   {RunEvent{RunEvent::Usage{std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt}},
                                    error("antigravity result error")}}));
    Events events;
    p.finish(events);
    EXPECT_TRUE(events.empty());
  }
  {
    AntigravityEventParser p;
    feed(p, {R"({"type":"step","step":{"text":"partial"}})"});
    // The denial is reported before the final text, which is the streamed "partial" and not the
    // result's own text.
    EXPECT_EQ(feed(p, {R"({"type":"result","result":{"denied_actions":[{"tool":"sh"}],"result":"ignored"}})"}),
              (std::vector<Events>{
                  {error("Antigravity could not complete a tool because its permission was not granted"),
                   final_text("partial")}}));
  }
  {
    AntigravityEventParser p;
    // An error object is passed on as its JSON text, and a final text follows even when it is
    // empty.
    EXPECT_EQ(feed(p, {R"({"type":"result","status":"ERROR","error":{"message":"quota"}})"}),
              (std::vector<Events>{{error(R"({"message":"quota"})"), final_text("")}}));
  }
  {
    // Usage counts of the wrong form are passed over for the next key.
    AntigravityEventParser p;
    // Here -1 gives way to inputTokens 7, while 2.5 and the string "7" leave their counts unset.
    EXPECT_EQ(feed(p, {R"({"type":"result","usage":{"input_tokens":-1,"inputTokens":7,"cache_read_tokens":2.5,)"
                       R"("output_tokens":"7"},"is_error":false,"error":null,"text":null,"output":"out"})"}),
              (std::vector<Events>{
                  {RunEvent{RunEvent::Usage{7, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
                   final_text("")}}));
  }
}

TEST(AntigravityParserTest, ErrorEvents) {
  AntigravityEventParser p;
  // The message key comes before error. An error that is no string gives the fixed text, unlike in
  // a result, where the object is rendered as JSON.
  EXPECT_EQ(feed(p, {R"({"type":"error","message":"boom","error":"e"})", R"({"type":"error","error":"e"})",
                     R"({"type":"error","error":{"m":1}})"}),
            (std::vector<Events>{{error("boom")}, {error("e")}, {error("antigravity error")}}));
}

}  // namespace
}  // namespace zintu::providers::antigravity_test
