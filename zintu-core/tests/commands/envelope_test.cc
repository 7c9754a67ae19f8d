/*
 * Checks the outer messages: a CommandEnvelope that pairs an id with an Action, and a Receipt that
 * lists what was created and which effects follow. Both are read from text, written to text and
 * turned into a JSON value, through the commands functions as well as the general codec. Expected
 * output is compared as exact text, so member order counts when writing but not when reading. Ids
 * in the tables are filled in by with_ids before parsing.
 */
#include "zintu/commands/envelope.h"

#include <gtest/gtest.h>

#include "samples.h"
#include "zintu/json/codec.h"

namespace zintu::commands_test::envelope_test {
namespace {

using commands::Action;
using commands::CommandEnvelope;
using commands::Effect;
using commands::Receipt;


// Takes a literal that must be a valid UUID, since the parse result is unwrapped without a check.
Uuid id(std::string_view text) { return Uuid::parse(text).value(); }

TEST(CommandEnvelope, SamplesRoundTrip) {
  // Each seed asks the sample generator for another text, so eight inputs per type go through a
  // read and a write.
  for (unsigned seed = 0; seed < 8; ++seed) {
    expect_written_back<CommandEnvelope>(sample_text(json::kOps<CommandEnvelope>, seed));
    expect_written_back<Receipt>(sample_text(json::kOps<Receipt>, seed));
  }
}

// The same action wrapped twice must get two different ids, neither of them nil, while the action
// itself stays the same. Comparing the written actions leaves the ids out of that check.
TEST(CommandEnvelope, CreateGivesEveryCommandItsOwnIdentifier) {
  Action rename{Action::RenameAgent{id("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"), "scout"}};
  CommandEnvelope a = CommandEnvelope::create(rename);
  CommandEnvelope b = CommandEnvelope::create(rename);
  EXPECT_FALSE(a.id.is_nil());
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(json::to_json(a.action), json::to_json(b.action));
}

TEST(CommandEnvelope, ReadsEitherFormInAnyKeyOrder) {
  // The one form that gets written: an object with id first and the action's fields as an object.
  // Each input below must come back as exactly this text.
  const std::string written = with_ids(R"({"id":"@1","action":{"DeleteAgent":{"agent":"@2"}}})");
  // Covers swapped keys, blanks around the text, and arrays both for the envelope and for the
  // action's fields.
  for (const std::string& text : {written, with_ids(R"( {"action":{"DeleteAgent":{"agent":"@2"}},"id":"@1"} )"),
                                  with_ids(R"(["@1",{"DeleteAgent":["@2"]}])")}) {
    auto envelope = commands::command_envelope_from_slice(text);
    ASSERT_TRUE(envelope) << text << ": " << envelope.error().message();
    std::string out;
    commands::envelope_to_json(*envelope, out);
    EXPECT_EQ(out, written);
  }
  auto value = commands::envelope_to_value(commands::command_envelope_from_slice(written).value());
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_text(*value), written);
}

// An action built in memory may carry connector arguments nested deeper than a
// value read back may be; its value form is then refused, not made.
TEST(CommandEnvelope, ValueFormRefusesArgumentsNestedTooDeep) {
  // Each pass moves the value so far into a new one-element array and puts that array back in
  // deep, which gives 126 arrays around the starting value. The envelope, the variant and its
  // field object add three more levels, 129 in all.
  json::Value deep;
  for (int i = 0; i < 126; ++i) {
    json::Array one;
    one.push_back(std::move(deep));
    deep = json::Value(std::move(one));
  }
  // One id serves for the envelope, the agent and the connector, since only the depth matters
  // here.
  const Uuid some = id("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  CommandEnvelope envelope{some, Action{Action::CallConnector{some, some, "t", std::move(deep)}}};
  auto value = commands::envelope_to_value(envelope);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "recursion limit exceeded");
}

TEST(CommandEnvelope, TextRefusals) {
  // Blanks may follow a complete envelope but other characters may not: the object ends at column
  // 119, and the x after the blank is refused at 121. A lone id in an array ends at column 40, one
  // bracket, 38 characters for the quoted id and the closing bracket.
  const Case cases[] = {
      {R"({"id":"@1","action":{"DeleteAgent":{"agent":"@2"}},"principal":null})",
       "unknown field `principal`, expected `id` or `action` at line 1 column 130"},
      {R"(["@1"])", "invalid length 1, expected struct CommandEnvelope with 2 elements at line 1 column 40"},
      {R"({"id":"@1"})", "missing field `action` at line 1 column 45"},
      {R"({"id":"@1","id":"@1"})", "duplicate field `id` at line 1 column 49"},
      {R"({"id":"@1","action":{"DeleteAgent":{"agent":"@2"}}} x)", "trailing characters at line 1 column 121"},
      {R"(5)", "invalid type: integer `5`, expected struct CommandEnvelope at line 1 column 1"},
      {R"({"id":"x","action":{"DeleteAgent":{"agent":"@2"}}})", "UUID parsing failed: invalid character: found `x` at 0 at line 1 column 9"},
  };
  std::vector<Case> filled;
  for (const Case& c : cases) filled.push_back({with_ids(c.in), c.want});
  expect_text_failures<CommandEnvelope>(filled);
}

TEST(CommandEnvelope, ValueRefusals) {
  // An envelope value may be an array, so too few or too many elements are reported as lengths. In
  // text, surplus input is called trailing characters instead.
  const Case cases[] = {
      {R"({"id":"@1","action":{"DeleteAgent":{"agent":"@2"}},"extra":1})", "unknown field `extra`, expected `id` or `action`"},
      {R"({"ID":"@1","action":{"DeleteAgent":{"agent":"@2"}}})", "unknown field `ID`, expected `id` or `action`"},
      {R"({"id":"@1","action":"DeleteAgent"})", "invalid type: unit variant, expected struct variant"},
      {R"(["@1"])", "invalid length 1, expected struct CommandEnvelope with 2 elements"},
      {R"(["@1",{"DeleteAgent":{"agent":"@2"}},1])", "invalid length 3, expected fewer elements in array"},
      {"null", "invalid type: unit value, expected struct CommandEnvelope"},
  };
  for (const Case& c : cases) {
    auto r = commands::json_value_to_command_envelope(json::parse_value(with_ids(c.in)).value());
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
  // The envelope may be an array in value form, but the action inside it still needs its fields as
  // an object.
  auto array = commands::json_value_to_command_envelope(
      json::parse_value(with_ids(R"(["@1",{"DeleteAgent":{"agent":"@2"}}])")).value());
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(json::to_json(*array), with_ids(R"({"id":"@1","action":{"DeleteAgent":{"agent":"@2"}}})"));
}

TEST(Receipt, WritesEveryMemberInOrder) {
  // The id is given in upper case and must still be written as the same text that @1 stands for.
  // Empty lists and a false flag are written out and not skipped.
  Receipt empty{id("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"), 0, {}, {}, false};
  std::string out;
  commands::receipt_to_json(empty, out);
  EXPECT_EQ(out, with_ids(R"({"id":"@1","revision":0,"created":[],"effects":[],"replayed":false})"));

  // The revision is 2^64 - 1, the largest unsigned 64-bit number, so a detour through a signed
  // integer or a double would change it. Created entries keep their order, with a second Agent
  // after the first.
  const std::string full = with_ids(
      R"({"id":"@1","revision":18446744073709551615,"created":[{"Agent":"@2"},{"Agent":"@1"},{"Task":"@2"}],)"
      R"("effects":[{"CancelAgent":{"agent":"@2","run":"@1"}},{"CloseWindow":{"window":"@2"}}],"replayed":true})");
  auto receipt = commands::receipt_from_slice(full);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(receipt->revision, UINT64_MAX);
  // The sizes are fatal checks because effects is indexed right after them.
  ASSERT_EQ(receipt->created.size(), 3u);
  ASSERT_EQ(receipt->effects.size(), 2u);
  EXPECT_EQ(receipt->effects[1], (Effect{Effect::CloseWindow{id("0a9b8c7d-6e5f-4a3b-9c2d-1e0f2a3b4c5d")}}));
  // The string still holds the empty receipt, so it is cleared to leave only the second one for
  // comparison.
  out.clear();
  commands::receipt_to_json(*receipt, out);
  EXPECT_EQ(out, full);
  auto value = commands::receipt_to_value(*receipt);
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_text(*value), full);

  // The replayed flag takes part in equality, so two receipts that differ in nothing else are
  // unequal.
  Receipt replay = *receipt;
  replay.replayed = false;
  EXPECT_NE(replay, *receipt);
}

TEST(Receipt, Refusals) {
  // Null does not stand for an empty list, and an object in place of one is refused at the colon
  // before it, column 81. A bare name inside effects fails with the message of the nested Effect.
  const Case cases[] = {
      {R"({"id":"@1","revision":0,"created":[],"effects":[]})", "missing field `replayed` at line 1 column 84"},
      {R"({"id":"@1","revision":0,"created":null,"effects":[],"replayed":false})",
       "invalid type: null, expected a sequence at line 1 column 72"},
      {R"({"id":"@1","revision":0,"created":[],"effects":{},"replayed":false})",
       "invalid type: map, expected a sequence at line 1 column 81"},
      {R"({"id":"@1","revision":-1,"created":[],"effects":[],"replayed":false})",
       "invalid value: integer `-1`, expected u64 at line 1 column 58"},
      {R"({"id":"@1","revision":0,"created":[],"effects":[],"replayed":false,"extra":0})",
       "unknown field `extra`, expected one of `id`, `revision`, `created`, `effects`, `replayed` at line 1 column 108"},
      {R"({"id":"@1","revision":0,"created":[],"effects":["CloseWindow"],"replayed":false})",
       "invalid type: unit variant, expected struct variant at line 1 column 96"},
  };
  std::vector<Case> filled;
  for (const Case& c : cases) filled.push_back({with_ids(c.in), c.want});
  for (const Case& c : filled) {
    auto r = commands::receipt_from_slice(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
  // Only the start of the message is fixed here; the rest, with the reason and the position, may
  // vary.
  auto bad_id = commands::receipt_from_slice(R"({"id":"zz","revision":0,"created":[],"effects":[],"replayed":false})");
  ASSERT_FALSE(bad_id);
  EXPECT_TRUE(bad_id.error().message().starts_with("UUID parsing failed: ")) << bad_id.error().message();
}

}  // namespace
}  // namespace zintu::commands_test::envelope_test
