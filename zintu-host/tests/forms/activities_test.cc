// The check that turns a presented AG-UI activity into a form request of the
// presenting agent.
#include "forms/activities.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zintu/json/codec.h"
#include "zintu/json/reader.h"

namespace zintu::forms::activities_test {
namespace {

// Serves as the messageId of most cases and, since the command takes its id from the message, as
// the start of the accepted text.
constexpr std::string_view kFormMessage = "11111111-1111-4111-8111-111111111111";

// The outcome of the check on an event read from `members` (after `type`).
std::string form_check(std::string_view members) {
  // `members` goes in right after a comma, so it must be non-empty and bring no leading comma.
  // Doubled braces are fmt's escape for one literal brace.
  auto value = json::parse_value(fmt::format(R"({{"type":"ACTIVITY_SNAPSHOT",{}}})", members));
  if (!value) return "unreadable test event";
  auto event = agui::read_event(*value);
  // The prefix keeps a refusal by the event reader apart from one by the form check. An expected
  // text without it, such as "missing field `fields`", therefore also shows that the event itself
  // was read.
  if (!event) return "event: " + event.error().message();
  const Uuid agent = Uuid::parse("22222222-2222-4222-8222-222222222222").value();
  auto envelope = form_activity_command(agent, *event);
  if (!envelope) return envelope.error().message();
  // std::get throws if the command holds another action, which fails the test instead of comparing
  // wrong data.
  const auto& form = std::get<commands::Action::RequestForm>(envelope->action.v);
  // Id, agent, title and fields are flattened into one string, so a single comparison covers both
  // outcomes, a request or an error text.
  return fmt::format("{} {} {} {}", envelope->id.to_string(), form.agent.to_string(), form.title,
                     json::to_json(form.fields));
}

TEST(FormActivityCommand, ACompleteFormSnapshotBecomesTheAgentsFormRequest) {
  const std::string field = R"({"name":"repo","label":"Repository","kind":"Text","required":true,"choices":[]})";
  const std::string content = fmt::format(R"("content":{{"title":"Pick","fields":[{}]}})", field);
  // The expected fields pass through the same codec as the actual ones, so the comparison does not
  // depend on the member order or spacing of the literal above.
  const std::string fields = json::to_json(
      json::from_text<std::vector<domain::FormField>>(fmt::format("[{}]", field)).value());
  const std::string accepted =
      fmt::format("{} 22222222-2222-4222-8222-222222222222 Pick {}", kFormMessage, fields);
  struct Case {
    // Owns its text, because the rows are built from temporaries that a string_view would outlive.
    std::string members;
    std::string want;
  };
  // The first two rows differ only in `replace`: true and absent are both accepted, while false is
  // refused further down.
  const Case cases[] = {
      {fmt::format(R"("messageId":"{}","activityType":"zintu.form.v1","replace":true,{})", kFormMessage, content),
       accepted},
      // The message identifier is read as a UUID: other spellings name the same command.
      {fmt::format(R"("messageId":"11111111-1111-4111-8111-111111111111","activityType":"zintu.form.v1",{})",
                   content),
       accepted},
      {fmt::format(R"("messageId":"{{11111111-1111-4111-8111-111111111111}}","activityType":"zintu.form.v1",{})",
                   content),
       accepted},
      {fmt::format(R"("messageId":"AAAAAAAA-1111-4111-8111-111111111111","activityType":"zintu.form.v1",{})",
                   content),
       "aaaaaaaa-1111-4111-8111-111111111111 22222222-2222-4222-8222-222222222222 Pick " + fields},
      {fmt::format(R"("messageId":"{}","activityType":"zintu.form.v2",{})", kFormMessage, content),
       std::string(kUnsupportedSchema)},
      {fmt::format(R"("messageId":"{}","activityType":"zintu.form.v1","replace":false,{})", kFormMessage, content),
       std::string(kUnsupportedSchema)},
      {fmt::format(R"("messageId":"{}","activityType":"zintu.form.v1","subagentRunId":"r1",{})", kFormMessage,
                   content),
       std::string(kUnsupportedSchema)},
      {fmt::format(R"("messageId":"form-1","activityType":"zintu.form.v1",{})", content),
       std::string(kMessageIdNotUuid)},
      {fmt::format(R"("messageId":"{}","activityType":"zintu.form.v1","content":{{"title":"Pick","fields":[],)"
                   R"("description":"x"}})",
                   kFormMessage),
       "unknown field `description`, expected `title` or `fields`"},
      {fmt::format(R"("messageId":"{}","activityType":"zintu.form.v1","content":{{"title":"Pick"}})", kFormMessage),
       "missing field `fields`"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the printed members tell which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(form_check(c.members), c.want) << c.members;
}

TEST(FormActivityCommand, AnotherEventTypeIsNoForm) {
  // The name equals the accepted activity type, so only the event's type can cause the refusal.
  auto custom = agui::read_event(json::parse_value(R"({"type":"CUSTOM","name":"zintu.form.v1","value":{}})").value());
  ASSERT_TRUE(custom) << custom.error().message();
  auto envelope = form_activity_command(Uuid::parse("22222222-2222-4222-8222-222222222222").value(), *custom);
  ASSERT_FALSE(envelope);
  EXPECT_EQ(envelope.error().message(), kExpectedSnapshot);
}

}  // namespace
}  // namespace zintu::forms::activities_test
