// The AG-UI layer: events read and written in the protocol's JSON form, the
// stream rules and the message list that events build.
#include "agui/protocol.h"

#include <gtest/gtest.h>

#include "agui/events.h"
#include "zintu/json/reader.h"

namespace zintu::agui::protocol_test {
namespace {

Event event(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto read = read_event(value ? *value : json::Value());
  EXPECT_TRUE(read.has_value()) << text << ": " << (read ? "" : read.error().message());
  return read ? *read : Event{};
}

TEST(AgUiEventTest, ReadsAndWritesTheProtocolForm) {
  const std::vector<std::string> round_trips = {
      R"({"type":"RUN_STARTED","threadId":"t","runId":"r"})",
      R"({"type":"TOOL_CALL_START","toolCallId":"c","toolCallName":"n","parentMessageId":"m"})",
      R"({"type":"TOOL_CALL_RESULT","messageId":"m","toolCallId":"c","content":"x","role":"tool"})",
      R"({"type":"CUSTOM","name":"n","value":{"a":[1]}})",
      R"({"type":"MESSAGES_SNAPSHOT","messages":[{"id":"u","role":"user","content":"hi"}]})",
      R"({"type":"ACTIVITY_SNAPSHOT","messageId":"m","activityType":"a","content":{},"replace":false})",
      R"({"type":"STATE_DELTA","delta":[{"op":"add","path":"/a","value":1}]})",
  };
  for (const std::string& text : round_trips) EXPECT_EQ(event_text(event(text)), text);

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
    EXPECT_NE(read.error().message().find(message), std::string::npos) << text << ": " << read.error().message();
  }
}

struct StreamCase {
  std::string name;
  std::vector<std::string> events;
  //! The index of the refused event; none when the stream is valid.
  std::optional<std::size_t> refused;
};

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
    StreamVerifier verifier;
    std::optional<std::size_t> refused;
    for (std::size_t i = 0; i < c.events.size() && !refused; ++i) {
      if (!verifier.verify(event(c.events[i]))) refused = i;
    }
    EXPECT_EQ(refused, c.refused) << c.name;
  }
}

TEST(MessageListTest, BuildsMessagesFromEvents) {
  MessageList list;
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
  const std::vector<Message> expected = {
      {.id = "a", .role = Role::Assistant, .content = "Hi", .tool_calls = {{.id = "c", .function = {"n", "{\"x\":1}"}}}},
      {.id = "d", .role = Role::Assistant, .tool_calls = {{.id = "d", .function = {"m", ""}}}},
      {.id = "r", .role = Role::Tool, .content = "ok", .tool_call_id = "c"},
  };
  EXPECT_EQ(list.messages(), expected);

  EXPECT_FALSE(list.apply(event(R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"zz","delta":"x"})")));
  EXPECT_FALSE(list.apply(event(R"({"type":"TOOL_CALL_ARGS","toolCallId":"zz","delta":"x"})")));
  ASSERT_TRUE(list.apply(event(R"({"type":"MESSAGES_SNAPSHOT","messages":[{"id":"u","role":"user","content":"q"}]})")));
  EXPECT_EQ(list.messages(), (std::vector<Message>{{.id = "u", .role = Role::User, .content = "q"}}));
}

}  // namespace
}  // namespace zintu::agui::protocol_test
