// The AG-UI layer: events read and written in the protocol's JSON form, the
// stream rules and the message list that events build.
#include "agui/protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "agui/events.h"
#include "agui/run_stream.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::agui::protocol_test {
namespace {

// Parses one JSON text and reads it into an Event for the tests below. The checks are EXPECT
// rather than ASSERT because googletest's ASSERT macros need a function returning void. A text
// that fails to parse is therefore read as an empty Value, and a failed read yields a default
// Event, so the caller goes on and the failure message shows the text at fault.
Event event(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto read = read_event(value ? *value : json::Value());
  EXPECT_TRUE(read.has_value()) << text << ": " << (read ? "" : read.error().message());
  return read ? *read : Event{};
}

TEST(AgUiEventTest, ReadsAndWritesTheProtocolForm) {
  // Each text must come back byte for byte, so the member order and the spacing here are the ones
  // the writer produces. The list also covers optional members: `role` on TOOL_CALL_RESULT
  // survives when given, and `"replace":false` is written out rather than dropped as a default.
  const std::vector<std::string> round_trips = {
      R"({"type":"RUN_STARTED","threadId":"t","runId":"r"})",
      R"({"type":"TOOL_CALL_START","toolCallId":"c","toolCallName":"n","parentMessageId":"m"})",
      R"({"type":"TOOL_CALL_RESULT","messageId":"m","toolCallId":"c","content":"x","role":"tool"})",
      R"({"type":"CUSTOM","name":"n","value":{"a":[1]}})",
      R"({"type":"MESSAGES_SNAPSHOT","messages":[{"id":"u","role":"user","content":"hi"}]})",
      R"({"type":"ACTIVITY_SNAPSHOT","messageId":"m","activityType":"a","content":{},"replace":false})",
      R"({"type":"STATE_DELTA","delta":[{"op":"add","path":"/a","value":1}]})",
  };
  for (const std::string& text : round_trips) {
    EXPECT_EQ(event_text(event(text)), text);
    EXPECT_EQ(json::to_text(*event_value(event(text))), text) << "the value's text is the event's text";
  }
  // An event of one member, and one of a type the host keeps as it stands
  // (a `type` member of its own is not written twice).
  EXPECT_EQ(event_text(Event{Event::ToolCallEnd{"c"}}), R"({"type":"TOOL_CALL_END","toolCallId":"c"})");
  // The type held beside the object wins: `"type":"x"` inside it is left out, "RAW" is written
  // first and `event` follows unchanged.
  EXPECT_EQ(event_text(Event{Event::Other{"RAW", *json::parse_value(R"({"type":"x","event":{"n":1.5}})")->if_object()}}),
            R"({"type":"RAW","event":{"n":1.5}})");

  // A text that is not UTF-8 fails the event, as it fails the record's checked text.
  const Event::ToolCallEnd not_text{"c\xff"};
  const auto failed = event_text(Event{not_text});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "invalid unicode code point");

  // The members every event may carry are skipped.
  EXPECT_EQ(event_text(event(R"({"timestamp":5,"type":"RUN_ERROR","message":"m","rawEvent":{}})")),
            R"({"type":"RUN_ERROR","message":"m"})");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"threadId":"t"})", "missing field `type`"},
      {R"({"type":"NOT_AN_EVENT"})", "unknown variant `NOT_AN_EVENT`"},
      {R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"m"})", "missing field `delta`"},
  };
  for (const auto& [text, message] : refused) {
    auto read = read_event(*json::parse_value(text));
    ASSERT_FALSE(read.has_value()) << text;
    // Only a part of the message is matched, which leaves the reader free to add context around
    // it.
    EXPECT_NE(read.error().message().find(message), std::string::npos) << text << ": " << read.error().message();
  }
}

// Builds the same one-field form on each call, with only `replace` differing. The snapshot test
// relies on this: it compares the decoded content with that of a freshly built activity.
host_projects::FormActivity form_activity(bool replace) {
  domain::FormField field;
  field.name = "repo";
  field.label = "Repository";
  return host_projects::FormActivity{.message_id = Uuid::parse("11111111-1111-4111-8111-111111111111").value(),
                                     .replace = replace,
                                     .content = {.title = "Pick", .fields = {field}}};
}

TEST(FormPresentationTest, OnlyACompleteSnapshotIsPresented) {
  auto partial = decode_form_presentation(form_activity(false));
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "Forms require a complete activity snapshot");
  auto event = decode_form_presentation(form_activity(true));
  ASSERT_TRUE(event) << event.error().report();
  // std::get throws if the variant holds another alternative, so this line also checks that the
  // event is an ActivitySnapshot.
  const auto& snapshot = std::get<Event::ActivitySnapshot>(event->v);
  EXPECT_EQ(snapshot.message_id, "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(snapshot.activity_type, "zintu.form.v1");
  EXPECT_TRUE(snapshot.replace);
  // The event holds its content as a JSON value while the activity holds a typed struct, so the
  // two are compared through their JSON text.
  EXPECT_EQ(json::to_text(snapshot.content), json::to_json(form_activity(true).content));
}

// One event stream and its expected fate. Events are kept as JSON text so that the same case can
// be read by event() and also be pasted unchanged into the reference client's input.
struct StreamCase {
  std::string name;
  std::vector<std::string> events;
  //! The index of the refused event; none when the stream is valid.
  std::optional<std::size_t> refused;
};

// The hand-written streams shared by the verifier test and the reference client test. The static
// list is built on the first call and then returned by reference. Indexes count from 0: in
// "content for a closed message" the run start, message start and message end pass as 0 to 2, and
// the late content is refused at 3. A stream may stop in the middle of a run, as the case ending
// with run "r3" open shows, and a tool call may run inside an open text message.
const std::vector<StreamCase>& stream_cases() {
  static const std::vector<StreamCase> cases = {
      {"a whole run",
       {R"({"type":"RUN_STARTED","threadId":"t","runId":"r"})",
        R"({"type":"TEXT_MESSAGE_START","messageId":"a","role":"assistant"})",
        R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"a","delta":"Hi"})",
        R"({"type":"TOOL_CALL_START","toolCallId":"c","toolCallName":"n"})",
        R"({"type":"TOOL_CALL_ARGS","toolCallId":"c","delta":"{}"})",
        R"({"type":"TOOL_CALL_END","toolCallId":"c"})",
        R"({"type":"TOOL_CALL_RESULT","messageId":"c:result","toolCallId":"c","content":"ok"})",
        R"({"type":"CUSTOM","name":"n","value":{}})",
        R"({"type":"TEXT_MESSAGE_END","messageId":"a"})", R"({"type":"RUN_FINISHED","threadId":"t","runId":"r"})"},
       std::nullopt},
      {"a failed run", {R"({"type":"RUN_STARTED","threadId":"t","runId":"r"})", R"({"type":"RUN_ERROR","message":"x"})"},
       std::nullopt},
      {"a second RUN_STARTED",
       {R"({"type":"RUN_STARTED","threadId":"t","runId":"r"})", R"({"type":"RUN_STARTED","threadId":"t","runId":"r"})"},
       1},
      {"no RUN_STARTED first", {R"({"type":"TEXT_MESSAGE_START","messageId":"a","role":"assistant"})"}, 0},
      {"arguments for a call never started",
       {R"({"type":"RUN_STARTED","threadId":"t","runId":"r"})", R"({"type":"TOOL_CALL_ARGS","toolCallId":"c","delta":"{}"})"},
       1},
      {"content for a closed message",
       {R"({"type":"RUN_STARTED","threadId":"t","runId":"r"})",
        R"({"type":"TEXT_MESSAGE_START","messageId":"a","role":"assistant"})",
        R"({"type":"TEXT_MESSAGE_END","messageId":"a"})",
        R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"a","delta":"x"})"},
       3},
      {"events after RUN_FINISHED",
       {R"({"type":"RUN_STARTED","threadId":"t","runId":"r"})", R"({"type":"RUN_FINISHED","threadId":"t","runId":"r"})",
        R"({"type":"CUSTOM","name":"n","value":{}})"},
       2},
      {"events after RUN_ERROR",
       {R"({"type":"RUN_STARTED","threadId":"t","runId":"r"})", R"({"type":"RUN_ERROR","message":"x"})",
        R"({"type":"CUSTOM","name":"n","value":{}})"},
       2},
      {"a new run after an error or a finish",
       {R"({"type":"RUN_STARTED","threadId":"t","runId":"r"})", R"({"type":"RUN_ERROR","message":"x"})",
        R"({"type":"RUN_STARTED","threadId":"t","runId":"r2"})",
        R"({"type":"RUN_FINISHED","threadId":"t","runId":"r2"})",
        R"({"type":"RUN_STARTED","threadId":"t","runId":"r3"})"},
       std::nullopt},
      {"a run that finishes with a message open",
       {R"({"type":"RUN_STARTED","threadId":"t","runId":"r"})",
        R"({"type":"TEXT_MESSAGE_START","messageId":"a","role":"assistant"})",
        R"({"type":"RUN_FINISHED","threadId":"t","runId":"r"})"},
       2},
      {"a message started twice",
       {R"({"type":"RUN_STARTED","threadId":"t","runId":"r"})",
        R"({"type":"TEXT_MESSAGE_START","messageId":"a","role":"assistant"})",
        R"({"type":"TEXT_MESSAGE_START","messageId":"a","role":"assistant"})"},
       2},
      {"an end for a call never started",
       {R"({"type":"RUN_STARTED","threadId":"t","runId":"r"})", R"({"type":"TOOL_CALL_END","toolCallId":"c"})"},
       1},
  };
  return cases;
}

TEST(StreamVerifierTest, AcceptsOrRefusesEachStream) {
  for (const StreamCase& c : stream_cases()) {
    // A verifier remembers the run and the open messages and calls, so each case needs a new one.
    StreamVerifier verifier;
    std::optional<std::size_t> refused;
    // Stops at the first refusal, which leaves its index in `refused`. An optional is needed
    // because index 0 is a real answer, as in "no RUN_STARTED first", and must differ from no
    // refusal.
    for (std::size_t i = 0; i < c.events.size() && !refused; ++i) {
      if (!verifier.verify(event(c.events[i]))) refused = i;
    }
    EXPECT_EQ(refused, c.refused) << c.name;
  }
}

TEST(MessageListTest, BuildsMessagesFromEvents) {
  MessageList list;
  // There is no RUN_STARTED here: the list accepts events without a run around them, and run order
  // is left to StreamVerifier.
  for (const char* text : {
           R"({"type":"TEXT_MESSAGE_START","messageId":"a","role":"assistant"})",
           R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"a","delta":"Hi"})",
           R"({"type":"TOOL_CALL_START","toolCallId":"c","toolCallName":"n","parentMessageId":"a"})",
           R"({"type":"TOOL_CALL_ARGS","toolCallId":"c","delta":"{\"x\":"})",
           R"({"type":"TOOL_CALL_ARGS","toolCallId":"c","delta":"1}"})",
           R"({"type":"TOOL_CALL_START","toolCallId":"d","toolCallName":"m"})",
           R"({"type":"TOOL_CALL_RESULT","messageId":"r","toolCallId":"c","content":"ok"})",
       }) {
    ASSERT_TRUE(list.apply(event(text))) << text;
  }
  // Call "c" names parent "a" and joins that message, its two argument pieces joined to `{"x":1}`.
  // Call "d" names no parent, so it gets an assistant message of its own under the call's id, with
  // empty arguments. The result becomes a Tool message even though its event carries no role.
  const std::vector<Message> expected = {
      {.id = "a", .role = Role::Assistant, .content = "Hi", .tool_calls = {{.id = "c", .function = {"n", "{\"x\":1}"}}}},
      {.id = "d", .role = Role::Assistant, .tool_calls = {{.id = "d", .function = {"m", ""}}}},
      {.id = "r", .role = Role::Tool, .content = "ok", .tool_call_id = "c"},
  };
  EXPECT_EQ(list.messages(), expected);

  // Content or arguments for an id the list doesn't hold are refused, not turned into a new
  // message.
  EXPECT_FALSE(list.apply(event(R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"zz","delta":"x"})")));
  EXPECT_FALSE(list.apply(event(R"({"type":"TOOL_CALL_ARGS","toolCallId":"zz","delta":"x"})")));
  // A snapshot keeps the places of the messages held, drops the rest and
  // appends the new ones.
  ASSERT_TRUE(list.apply(event(
      R"({"type":"MESSAGES_SNAPSHOT","messages":[{"id":"u","role":"user","content":"q"},{"id":"r","role":"tool","content":"2","toolCallId":"c"},{"id":"a","role":"assistant","content":"A"}]})")));
  // The list held a, d, r and the snapshot sends u, r, a. So a and r stay in their old order but
  // take the snapshot's content ("A" and "2"), a loses its tool call, d goes, and u lands at the
  // end.
  EXPECT_EQ(list.messages(), (std::vector<Message>{{.id = "a", .role = Role::Assistant, .content = "A"},
                                                   {.id = "r", .role = Role::Tool, .content = "2", .tool_call_id = "c"},
                                                   {.id = "u", .role = Role::User, .content = "q"}}));
}

// Provider runs as whole streams, as the run thread hands them on.
std::vector<StreamCase> run_streams() {
  using providers::RunEvent;
  using commands::RunOutcome;
  const auto json_of = [](std::string_view text) { return *json::parse_value(text); };
  // These runs cover what the hand-written cases can't: final text that doesn't continue the
  // streamed chunks ("Hello world", then "Hi"), a call still without a result at exit, an error
  // notice in the middle of a run that then completes, and a run with nothing but an exit.
  const std::vector<std::pair<std::string, std::vector<RunEvent>>> runs = {
      {"chunks and a shorter replacement",
       {RunEvent{RunEvent::Text{"Hello"}}, RunEvent{RunEvent::Text{" world"}}, RunEvent{RunEvent::FinalText{"Hi"}},
        RunEvent{RunEvent::Exit{"", 0, std::nullopt, RunOutcome::Completed}}}},
      {"tool calls, a notice and a redacted answer",
       {RunEvent{RunEvent::Text{"key SECRETvalue1"}},
        RunEvent{RunEvent::ToolCall{"c1", "Bash", json_of(R"({"command":"ls SECRETvalue1"})")}},
        RunEvent{RunEvent::ToolFinished{"c1", "", "out", RunOutcome::Completed}},
        RunEvent{RunEvent::ToolCall{"c2", "Read", json_of("{}")}}, RunEvent{RunEvent::Error{"slow"}},
        RunEvent{RunEvent::FinalText{"done"}}, RunEvent{RunEvent::Exit{"", 0, std::nullopt, RunOutcome::Completed}}}},
      {"a failed run with a call open",
       {RunEvent{RunEvent::ToolCall{"c1", "Bash", json_of("{}")}}, RunEvent{RunEvent::Text{"partial"}},
        RunEvent{RunEvent::Exit{"", 1, std::nullopt, RunOutcome::Failed}}}},
      {"a cancelled run", {RunEvent{RunEvent::Exit{"", std::nullopt, 15, RunOutcome::Cancelled}}}},
  };
  const Uuid agent = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  const Uuid run = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  std::vector<StreamCase> out;
  for (const auto& [name, events] : runs) {
    // The string in the last argument also occurs in the second run's text and command, which is
    // how that run reaches redaction.
    auto started = start_run_stream(agent, run, {"SECRETvalue1"});
    EXPECT_TRUE(started.has_value());
    // No refusal is expected for any converted run, the failed and cancelled ones included.
    StreamCase c{name, {}, std::nullopt};
    // The opening events go in first, because the verifier refuses a stream that doesn't begin
    // with RUN_STARTED.
    for (const Event& e : started->events) c.events.push_back(*event_text(e));
    for (const RunEvent& event : events) {
      // The same stream object is passed for each event of a run, so the events must be converted
      // in order. One run event may give several protocol events, hence the inner loop.
      auto converted = convert_run_event(started->stream, event);
      EXPECT_TRUE(converted.has_value()) << name;
      for (const Event& e : *converted) c.events.push_back(*event_text(e));
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The same streams through the protocol's reference client (tests/e2e/
// agui_client, installed by scripts/install-deps --test): it accepts and
// refuses exactly what our verifier does, and the accepted ones build the
// same messages.
TEST(AgUiOracleTest, VerifierAndMessagesAgreeWithTheReferenceClient) {
  const std::filesystem::path client = ZINTU_AGUI_ORACLE;
  // Looks for the installed package, not just the directory of the script. GTEST_SKIP returns from
  // the test, so a machine without the client reports a skip rather than a failure.
  if (!std::filesystem::exists(client / "node_modules" / "@ag-ui" / "client")) {
    GTEST_SKIP() << "the AG-UI reference client is not installed (scripts/install-deps --test)";
  }
  // A copy, since the converted runs are appended and the shared static list must stay as it is.
  std::vector<StreamCase> cases = stream_cases();
  for (StreamCase& c : run_streams()) cases.push_back(std::move(c));

  // Builds one array of streams by hand: cases {A,B} and {C} become `[[A,B],[C]]`. The events are
  // JSON already, so they are joined without quoting or escaping.
  std::string input = "[";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    input += i ? ",[" : "[";
    for (std::size_t j = 0; j < cases[i].events.size(); ++j) input += (j ? "," : "") + cases[i].events[j];
    input += "]";
  }
  input += "]";
  const std::filesystem::path path = std::filesystem::path(testing::TempDir()) / "agui-oracle-input.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before node reads it.
  std::ofstream(path) << input;
  const std::string command = "node '" + (client / "oracle.mjs").string() + "' < '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // Reads to the end before pclose, so the child can't stall on a full pipe. Each read appends
  // only the `n` bytes it got.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  // popen succeeds even when the shell can't find node; that shows up here as a nonzero status.
  // The assertion comes before the removal, so after a failure the input file is still there to
  // run by hand.
  ASSERT_EQ(::pclose(pipe), 0) << output;
  std::filesystem::remove(path);

  std::vector<json::Value> verdicts;
  // One verdict per line, in the order of the cases. A last line without a newline isn't counted,
  // and the size check below then fails.
  for (std::size_t start = 0, nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1) {
    verdicts.push_back(*json::parse_value(std::string_view(output).substr(start, nl - start)));
  }
  ASSERT_EQ(verdicts.size(), cases.size()) << output;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const StreamCase& c = cases[i];
    StreamVerifier verifier;
    MessageList list;
    std::optional<std::size_t> refused;
    for (std::size_t j = 0; j < c.events.size() && !refused; ++j) {
      const Event e = event(c.events[j]);
      // The list sees an event only after the verifier has accepted it, and a refusal by either
      // one counts.
      if (!verifier.verify(e) || !list.apply(e)) refused = j;
    }
    EXPECT_EQ(refused, c.refused) << c.name;
    const json::Object& verdict = verdicts[i].as_object();
    const json::Value* oracle_refused = verdict.find("refused");
    // A null `refused` from the client means it accepted the stream. With the check above, the
    // expected index, our result and the client's must all agree.
    EXPECT_EQ(refused, oracle_refused->is_null() ? std::nullopt : std::optional<std::size_t>(oracle_refused->as_u64()))
        << c.name;
    // Messages are compared only for accepted streams; a refused one leaves our list partly built.
    if (refused) continue;
    auto ours = json::to_value(list.messages());
    ASSERT_TRUE(ours.has_value());
    // Compares JSON values, not texts; the texts are written out only to make a mismatch readable.
    EXPECT_TRUE(*ours == *verdict.find("messages"))
        << c.name << "\n ours:   " << json::to_text(*ours) << "\n oracle: " << json::to_text(*verdict.find("messages"));
  }
}

}  // namespace
}  // namespace zintu::agui::protocol_test
