/*
 * Feeds OpenCode's JSON event lines and stderr log lines to their readers and compares the run
 * events that come back. The parser is stateful: it remembers how much of a text part it has told,
 * which tool calls it has seen and whether a step was cut off, so the order of the lines matters.
 * finish closes a run with the final text or an error, and some tests call it again to show that a
 * second call adds nothing. The stderr reader judges each line by itself.
 */
#include "zintu/providers/opencode.h"

#include <gtest/gtest.h>

#include "zintu/json/reader.h"

namespace zintu::providers::opencode_test {
namespace {

using Events = std::vector<RunEvent>;

Events feed(OpenCodeEventParser& parser, std::initializer_list<std::string_view> lines) {
  Events events;
  for (std::string_view line : lines) parser.parse_line(line, events);
  return events;
}

// Both strings go into the JSON unescaped, so a caller must not pass quotes or backslashes.
std::string text_event(std::string_view part, std::string_view text) {
  return R"({"type":"text","sessionID":"s","part":{"id":")" + std::string(part) + R"(","text":")" + std::string(text) +
         R"("}})";
}

RunEvent text(std::string t) { return RunEvent{RunEvent::Text{std::move(t)}}; }

TEST(OpenCodeParserTest, TextGrowsByPart) {
  OpenCodeEventParser parser;
  // Text events carry the whole part so far, and what is new is cut out by byte count. For p1, Hel
  // then Hello gives lo, the repeat gives nothing, and Help, 4 bytes against 5 told, gives nothing
  // either. For p3, 2 bytes were told of 5, so the last 3 follow. Lines that are blank, no JSON or
  // no object are passed over.
  Events events = feed(parser, {"", "not json", "[1]", text_event("p1", "Hel"), text_event("p1", "Hello"),
                                text_event("p1", "Hello"), text_event("p1", "Help"), text_event("p2", "World"),
                                text_event("p3", "\xC3\xA9"), text_event("p3", "\xC3\xA9t\xC3\xA9"),
                                R"({"type":"text","part":{"text":"x"}})", R"({"type":"text","part":{"text":""}})"});
  EXPECT_EQ(events, (Events{{RunEvent::SessionId{"s"}}, text("Hel"), text("lo"), text("World"), text("\xC3\xA9"),
                            text("t\xC3\xA9"), text("x")}));
  // A count that ends inside a character of the new text pushes nothing.
  OpenCodeEventParser split;
  // Two bytes were told as ab; in the new text byte 2 falls between the two bytes of é, and
  // cutting there would give broken UTF-8.
  events = feed(split, {text_event("p", "ab"), text_event("p", "a\xC3\xA9z")});
  EXPECT_EQ(events, (Events{{RunEvent::SessionId{"s"}}, text("ab")}));

  events.clear();
  parser.finish(events);
  parser.finish(events);
  // Parts are joined in order of arrival, and the longer reading of p1 stands, Hello and not Help.
  EXPECT_EQ(events, (Events{{RunEvent::FinalText{"HelloWorld\xC3\xA9t\xC3\xA9x"}}}));
  OpenCodeEventParser empty;
  events.clear();
  empty.finish(events);
  EXPECT_TRUE(events.empty());
}

TEST(OpenCodeParserTest, SessionsToolsErrorsAndUsage) {
  OpenCodeEventParser parser;
  // 20000 bytes against a limit of 16384 kept, hence the 3616 named in the truncation note.
  const std::string big(20000, 'o');
  // The session is read under three spellings and told again only when it changes. c1 finishes
  // without a tool name and gets bash from its call; its second completion is ignored. c2 is first
  // seen when it has already failed, so a call with null input is pushed ahead of its end, and the
  // error text wins over the output. Where id and name are missing, tool stands for both.
  Events events = feed(
      parser,
      {R"({"type":"step_start","sessionID":"a"})", R"({"type":"x","sessionId":"a"})",
       R"({"type":"tool_use","session_id":"b","part":{"callID":"c1","tool":"bash","state":{"status":"running","input":{"command":"ls"}}}})",
       R"({"type":"tool_use","part":{"callID":"c1","state":{"status":"completed","output":")" + big + R"("}}})",
       R"({"type":"tool_use","part":{"callID":"c1","tool":"bash","state":{"status":"completed","output":"again"}}})",
       R"({"type":"tool","part":{"id":"c2","name":"edit","state":{"status":"error","error":"denied","output":"x"}}})",
       R"({"type":"tool","part":{"state":{"status":"cancelled"}}})",
       R"({"type":"error","error":{"name":"APIError","data":{"message":"rate limited"}}})",
       R"({"type":"error","error":{"name":"APIError","data":{}}})", R"({"type":"error"})",
       R"({"type":"step_finish","part":{"tokens":{"input":10,"output":5,"cache":{"read":2}},"cost":0.01}})",
       R"({"type":"step_finish","part":{"tokens":{"input":-1,"output":1.5}}})"});
  // An error's text falls back from data.message to the name and then to a fixed phrase. The last
  // step yields no usage, as -1 and 1.5 are not valid counts.
  const Events want{{RunEvent::SessionId{"a"}},
                    {RunEvent::SessionId{"b"}},
                    {RunEvent::ToolCall{"c1", "bash", json::parse_value(R"({"command":"ls"})").value()}},
                    {RunEvent::ToolFinished{"c1", "bash", std::string(16384, 'o') + "… [truncated 3616 bytes]",
                                            RunOutcome::Completed}},
                    {RunEvent::ToolCall{"c2", "edit", json::Value()}},
                    {RunEvent::ToolFinished{"c2", "edit", "denied", RunOutcome::Failed}},
                    {RunEvent::ToolCall{"tool", "tool", json::Value()}},
                    {RunEvent::ToolFinished{"tool", "tool", std::nullopt, RunOutcome::Cancelled}},
                    {RunEvent::Error{"rate limited"}},
                    {RunEvent::Error{"APIError"}},
                    {RunEvent::Error{"opencode error"}},
                    {RunEvent::Usage{10, 2, std::nullopt, 5, 0.01}}};
  EXPECT_EQ(events, want);
  EXPECT_EQ(parser.session_id(), "b");
}

// A failed tool call with nothing after it turns the end of the run into an error that names the
// tool and its reason; a reply or a later completed call takes that back.
TEST(OpenCodeParserTest, NoReplyAfterAFailedToolCallFailsTheRun) {
  const std::string refused =
      R"({"type":"tool_use","part":{"tool":"bash","callID":"c1","state":{"status":"error","error":"rejected"}}})";
  const std::string silent = R"({"type":"tool_use","part":{"tool":"edit","callID":"c2","state":{"status":"error"}}})";
  const std::string done =
      R"({"type":"tool_use","part":{"tool":"read","callID":"c3","state":{"status":"completed","output":"A"}}})";
  struct Case {
    std::vector<std::string> lines;
    std::optional<RunEvent> last;
    bool failed;
  };
  const std::vector<Case> cases = {
      {{refused}, RunEvent{RunEvent::Error{"OpenCode stopped without a reply after its bash tool call failed: rejected"}},
       true},
      {{silent},
       RunEvent{RunEvent::Error{"OpenCode stopped without a reply after its edit tool call failed: no reason given"}},
       true},
      // The model went on after the failure: its reply, or its silence, is the run's.
      {{refused, text_event("p", "It was refused")}, RunEvent{RunEvent::FinalText{"It was refused"}}, false},
      {{refused, done}, std::nullopt, false},
      {{done}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.back());
    OpenCodeEventParser parser;
    Events events;
    for (const std::string& line : c.lines) parser.parse_line(line, events);
    events.clear();
    parser.finish(events);
    parser.finish(events);
    EXPECT_EQ(events, c.last ? Events{*c.last} : Events{});
    EXPECT_EQ(parser.failed(), c.failed);
  }
}

// finish holds bare JSON members to add inside part; the two braces at the end close part and
// event together.
std::string step_line(std::string_view type, std::string_view message, std::string_view finish = "") {
  std::string part = R"({"messageID":")" + std::string(message) + R"(")";
  if (!finish.empty()) part += "," + std::string(finish);
  return R"({"type":")" + std::string(type) + R"(","sessionID":"s","part":)" + part + "}}";
}

TEST(OpenCodeParserTest, AStepCutOffAndAskedAgainKeepsTheReplyOnce) {
  // As OpenCode 1.18.33 reports a model stream that broke off after five
  // words and the step it then asks again.
  const std::string cut_end = R"("reason":"unknown","tokens":{"input":0,"output":0,"reasoning":0,"cache":{"write":0,"read":0}},"cost":0)";
  // Unlike the end above, this one has a real reason and token counts, and of the two it alone
  // gives a usage event.
  const std::string stop_end = R"("reason":"stop","tokens":{"total":15,"input":10,"output":5,"reasoning":0,"cache":{"write":0,"read":0}},"cost":0)";
  const std::string cut = "Teilantwort eins zwei drei vier ";
  const std::string rest = "fuenf sechs sieben acht neun zehn";
  const RunEvent retry{RunEvent::Retrying{std::string(kOpenCodeCutStream)}};
  const RunEvent usage{RunEvent::Usage{10, 0, std::nullopt, 5, 0}};
  struct Case {
    std::string name;
    //! The text parts of the step asked again, as they grow.
    std::vector<std::string> redo;
    //! The events from that step's start on.
    Events want;
  };
  // The new step's text is held back while it is still a prefix of the cut words. Once it runs
  // past them, just the surplus is pushed; once it differs, the cut words stay and all of it is
  // pushed, so T waits and Tja comes whole. If the step ends while still a prefix, a FinalText
  // with the shorter answer comes at once, before the usage, and finish repeats it.
  const std::vector<Case> cases = {
      // The model starts again: the words shown stand for their repeat.
      {"again", {cut + rest}, {retry, text(rest), usage, {RunEvent::FinalText{cut + rest}}}},
      {"again in pieces",
       {"Teil", "Teilantwort eins zwei drei vier", cut + "fuenf", cut + rest},
       {retry, text("fuenf"), text(" sechs sieben acht neun zehn"), usage, {RunEvent::FinalText{cut + rest}}}},
      // The model goes on from its cut words: they stay.
      {"goes on", {rest}, {retry, text(rest), usage, {RunEvent::FinalText{cut + rest}}}},
      {"goes on with the same letter", {"T", "Tja"}, {retry, text("Tja"), usage, {RunEvent::FinalText{cut + "Tja"}}}},
      // Asked again, a shorter answer than the cut words.
      {"shorter", {"Teilantwort eins"},
       {retry, {RunEvent::FinalText{"Teilantwort eins"}}, usage, {RunEvent::FinalText{"Teilantwort eins"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenCodeEventParser parser;
    Events events = feed(parser, {step_line("step_start", "m1"), text_event("p1", cut),
                                  step_line("step_finish", "m1", cut_end)});
    // The cut itself tells nothing: no usage, and the retry waits for the next step to start.
    EXPECT_EQ(events, (Events{{RunEvent::SessionId{"s"}}, text(cut)}));
    events = feed(parser, {step_line("step_start", "m2")});
    for (const std::string& grown : c.redo) {
      Events more = feed(parser, {text_event("p2", grown)});
      events.insert(events.end(), more.begin(), more.end());
    }
    Events more = feed(parser, {step_line("step_finish", "m2", stop_end)});
    events.insert(events.end(), more.begin(), more.end());
    parser.finish(events);
    EXPECT_EQ(events, c.want);
  }
  {
    // A finished step before the cut one keeps its text; a cut step without
    // text is asked again all the same; an asked-again step cut before it
    // told leaves the cut words; a cut step nothing follows is what the tool
    // answered.
    OpenCodeEventParser parser;
    // m4 repeats just Half, a prefix of the words shown, and is cut again. m5 is still compared
    // with "Half of it", so only ", cut again" is new; measured against m4's Half, words already
    // shown would be pushed twice. Three steps follow a cut one, which makes three retries; the
    // cut m5 has no successor and gives none.
    Events events = feed(parser, {step_line("step_start", "m1"), text_event("p1", "Looking. "),
                                  step_line("step_finish", "m1", stop_end), step_line("step_start", "m2"),
                                  step_line("step_finish", "m2", cut_end), step_line("step_start", "m3"),
                                  text_event("p3", "Half of it"), step_line("step_finish", "m3", cut_end),
                                  step_line("step_start", "m4"), text_event("p4", "Half"),
                                  step_line("step_finish", "m4", cut_end), step_line("step_start", "m5"),
                                  text_event("p5", "Half of it, cut again"), step_line("step_finish", "m5", cut_end)});
    parser.finish(events);
    EXPECT_EQ(events, (Events{{RunEvent::SessionId{"s"}},
                              text("Looking. "),
                              usage,
                              retry,
                              text("Half of it"),
                              retry,
                              retry,
                              text(", cut again"),
                              {RunEvent::FinalText{"Looking. Half of it, cut again"}}}));
  }
}

TEST(OpenCodeStderrTest, StreamErrorsOfTheRunBecomeRetries) {
  // Lines as OpenCode 1.18.33 logs them with OPENCODE_PRINT_LOGS=1 and
  // OPENCODE_LOG_LEVEL=ERROR.
  const std::string head = "timestamp=2026-12-19T13:51:43.165Z level=ERROR run=6928f713 ";
  const std::string stream = head + "message=\"stream error\" providerID=loopback modelID=loopback-1 "
                                    "session.id=ses_d716 small=";
  struct Case {
    std::string line;
    std::optional<std::string> retry;
    bool keep;
  };
  // The AI_APICallError prefix is removed, the Unauthorized one stays, and escaped quotes are
  // resolved. A proper log line is not kept even when it gives no retry; keep is for text that is
  // no log line, and a timestamp without a level is such text.
  const Case cases[] = {
      {stream + "false agent=build mode=primary error.error=\"AI_APICallError: the loopback is overloaded\"",
       "the loopback is overloaded", false},
      {stream + "false error.error=\"AI_APICallError: said \\\"no\\\" twice\"", "said \"no\" twice", false},
      {stream + "false error.error=\"Unauthorized: wrong key\"", "Unauthorized: wrong key", false},
      {stream + "false", "OpenCode's model request failed", false},
      // The title of a new session is asked of the small model.
      {stream + "true error.error=\"AI_APICallError: the loopback is overloaded\"", std::nullopt, false},
      {head + "message=\"Failed to fetch models.dev\" cause=\"Cause([Fail(HttpClientError)])\"", std::nullopt, false},
      {"panic: something broke", std::nullopt, true},
      {"timestamp=soon but no level", std::nullopt, true},
  };
  for (const Case& c : cases) {
    const StderrLine read = opencode_stderr_line(c.line);
    EXPECT_EQ(read.keep, c.keep) << c.line;
    if (c.retry) {
      EXPECT_EQ(read.event, (RunEvent{RunEvent::Retrying{*c.retry}})) << c.line;
    } else {
      EXPECT_EQ(read.event, std::nullopt) << c.line;
    }
  }
  EXPECT_EQ(logfmt_field("a=1 flag b=\"x y\"", "b"), "x y");
  // A bare word is no field, while a key with nothing after its = is a field with an empty value.
  EXPECT_EQ(logfmt_field("a=1 flag b=\"x y\"", "flag"), std::nullopt);
  EXPECT_EQ(logfmt_field("a= b=2", "a"), "");
}

}  // namespace
}  // namespace zintu::providers::opencode_test
