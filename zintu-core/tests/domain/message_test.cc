/*
 * Pins the JSON forms of messages, channels and teams. Message texts start from one shared head
 * and vary target, author, purpose and revision; those in written form must survive the round trip
 * byte for byte, while a shortened one is read and checked by member. Channels and teams are read
 * from the same text, since both have id, desktop, name and members.
 */
#include "zintu/domain/message.h"

#include <gtest/gtest.h>

#include "domain/json_cases.h"

namespace zintu::domain::message_test {
namespace {

using testing::Case;

#define ID_M "00000000-0000-4000-8000-0000000000a1"
#define ID_D "00000000-0000-4000-8000-00000000000d"
#define ID_A "00000000-0000-4000-8000-00000000000a"
#define ID_B "00000000-0000-4000-8000-00000000000b"

// Ends right after the target key, so what follows must begin with the target object and close the
// message.
const std::string kMessageHead = R"({"id":")" ID_M R"(","desktop":")" ID_D R"(","target":)";

TEST(Message, PurposesReadBothForms) {
  // Listed in enum order, as the helper compares the index of a name with the value read.
  constexpr std::string_view kPurposes[] = {"Conversation", "Coordination", "Instruction"};
  testing::expect_unit_enum_forms<MessagePurpose>(kPurposes);
}

TEST(Message, FormsOfTargetAndAuthor) {
  const Message to_agent = testing::expect_round_trip<Message>(
      kMessageHead + R"({"Agent":")" ID_A R"("},"author":"User","purpose":"Conversation","body":"hi","revision":3})");
  const Message to_channel = testing::expect_round_trip<Message>(
      kMessageHead + R"({"Channel":")" ID_A R"("},"author":"User","purpose":"Conversation","body":"hi","revision":3})");
  // Both targets hold the same id, so only the kind, agent or channel, makes these messages
  // differ.
  EXPECT_NE(to_agent, to_channel);
  EXPECT_EQ(std::get<MessageTarget::Channel>(to_channel.target.v).id, std::get<MessageTarget::Agent>(to_agent.target.v).id);
  testing::expect_round_trip<Message>(kMessageHead + R"({"Agent":")" ID_A R"("},"author":{"Agent":")" ID_B
                                      R"("},"purpose":"Coordination","body":"","revision":0})");
  // The revision is the largest 64-bit unsigned value and must come back digit for digit.
  testing::expect_round_trip<Message>(kMessageHead + R"({"Agent":")" ID_A R"("},"author":{"Remote":")" ID_B
                                      R"("},"purpose":"Instruction","body":"b","revision":18446744073709551615})");

  // Without `purpose` a message is a conversation; the user may be written as a one-key object.
  auto m = json::from_text<Message>(kMessageHead + R"({"Agent":")" ID_A R"("},"author":{"User":null},"body":"b","revision":1})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->purpose, MessagePurpose::Conversation);
  EXPECT_TRUE(std::holds_alternative<MessageAuthor::User>(m->author.v));

  // Purpose may be absent but not null; that error points at column 12, where null starts. Variant
  // names are case-sensitive, so `agent` fails at its key before the id is read. The array of six
  // lacks the revision.
  const Case text[] = {
      {R"({"purpose":null})", "expected value at line 1 column 12"},
      {R"({"author":"Agent"})", "invalid type: unit variant, expected newtype variant at line 1 column 18"},
      {R"({"target":{"agent":")" ID_A R"("}})", "unknown variant `agent`, expected `Agent` or `Channel` at line 1 column 18"},
      {R"({"target":"Agent"})", "invalid type: unit variant, expected newtype variant at line 1 column 18"},
      {R"({"revision":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"([")" ID_M R"(",")" ID_D R"(",{"Agent":")" ID_A R"("},"User","Conversation","b"])",
       "invalid length 6, expected struct Message with 7 elements at line 1 column 154"},
  };
  testing::expect_text_failures<Message>(text);
}

TEST(ChannelAndTeam, KeepMemberOrderAndRepeats) {
  // The members run B, A, B, neither sorted nor unique. Sorting them or storing them in a set
  // would change the text or the count of three.
  const std::string members = R"({"id":")" ID_M R"(","desktop":")" ID_D R"(","name":"ops","members":[")" ID_B
                              R"(",")" ID_A R"(",")" ID_B R"("]})";
  EXPECT_EQ(testing::expect_round_trip<Channel>(members).members.size(), 3u);
  EXPECT_EQ(testing::expect_round_trip<Team>(members).members.size(), 3u);
  testing::expect_round_trip<Team>(R"({"id":")" ID_M R"(","desktop":")" ID_D R"(","name":"t","members":[]})");
  const Case channel[] = {
      {R"({"members":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {"[]", "invalid length 0, expected struct Channel with 4 elements at line 1 column 2"},
  };
  testing::expect_text_failures<Channel>(channel);
  // A team has no lead member, and a bare number is neither of the accepted forms, object or
  // array.
  const Case team[] = {
      {R"({"lead":1})", "unknown field `lead`, expected one of `id`, `desktop`, `name`, `members` at line 1 column 7"},
      {"5", "invalid type: integer `5`, expected struct Team at line 1 column 1"},
  };
  testing::expect_text_failures<Team>(team);
}

}  // namespace
}  // namespace zintu::domain::message_test
