/*
 * Pins down the JSON form of RuntimeEvent: what the codec writes, which shorter inputs it reads as
 * the same event, and the exact wording of its refusals. Inputs reach the codec by two routes,
 * straight from text and through a parsed value, and refusals have a table per route because
 * messages from a value carry no line and column. Texts with "@1" and "@2" go through with_ids
 * first, so the columns in the expected messages count full 36-character identifiers. The
 * round-trip test writes no inputs of its own but builds them from the type's JSON description.
 */
#include "zintu/commands/runtime_event.h"

#include <gtest/gtest.h>

#include "samples.h"
#include "zintu/json/codec.h"

namespace zintu::commands_test::runtime_event_test {
namespace {

using commands::RunOutcome;
using commands::RuntimeEvent;



TEST(RuntimeEvent, EveryVariantRoundTrips) { expect_every_variant_round_trips<RuntimeEvent>(); }

// Unlike the optionals of AgentStarted, which are written as null, an unset installed_major
// disappears from the written text. Reading must therefore take a missing member and an explicit
// null as the same event, or a round trip would change it.
TEST(RuntimeEvent, InstalledMajorIsLeftOutWhenNone) {
  const std::string without = with_ids(
      R"({"ProviderUpdateFinished":{"provider":"Grok","request":"@2","succeeded":true,"message":"done"}})");
  auto event = json::from_text<RuntimeEvent>(without);
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_FALSE(std::get<RuntimeEvent::ProviderUpdateFinished>(event->v).installed_major);
  EXPECT_EQ(json::to_json(*event), without);

  auto null_major = json::from_text<RuntimeEvent>(with_ids(
      R"({"ProviderUpdateFinished":{"provider":"Grok","request":"@2","succeeded":true,"message":"done","installed_major":null}})"));
  ASSERT_TRUE(null_major);
  EXPECT_EQ(*null_major, *event);

  // Once set, the member is written again, after message, so the order of the written members is
  // part of what is compared.
  std::get<RuntimeEvent::ProviderUpdateFinished>(event->v).installed_major = 2;
  EXPECT_EQ(json::to_json(*event),
            with_ids(R"({"ProviderUpdateFinished":{"provider":"Grok","request":"@2","succeeded":true,)"
                     R"("message":"done","installed_major":2}})"));
}

TEST(RuntimeEvent, AbsentOrNullOptionalsAreWrittenAsNull) {
  const std::string written = with_ids(R"({"AgentStarted":{"agent":"@1","run":"@2","thread":null,"provider_session":null}})");
  // The three inputs leave out both optionals, leave out one and swap agent with run, and give the
  // full form. They must all end in the one written text, so neither member order nor omission on
  // input shows in the output.
  for (const std::string& text :
       {with_ids(R"({"AgentStarted":{"agent":"@1","run":"@2"}})"), with_ids(R"({"AgentStarted":{"run":"@2","agent":"@1","thread":null}})"),
        written}) {
    auto event = json::from_text<RuntimeEvent>(text);
    ASSERT_TRUE(event) << text << ": " << event.error().message();
    EXPECT_EQ(json::to_json(*event), written) << text;
    auto from_value = json::from_value<RuntimeEvent>(json::parse_value(text).value());
    ASSERT_TRUE(from_value) << text;
    EXPECT_EQ(*from_value, *event);
  }
}

TEST(RuntimeEvent, OutcomeIsAPlainString) {
  auto event = json::from_text<RuntimeEvent>(with_ids(R"({"AgentFinished":{"agent":"@1","run":"@2","outcome":"Cancelled"}})"));
  ASSERT_TRUE(event) << event.error().message();
  const auto& finished = std::get<RuntimeEvent::AgentFinished>(event->v);
  EXPECT_EQ(finished.outcome, RunOutcome::Cancelled);
  EXPECT_FALSE(finished.result);
  EXPECT_EQ(json::to_json(*event), with_ids(R"({"AgentFinished":{"agent":"@1","run":"@2","outcome":"Cancelled","result":null}})"));
  // A variant without data is also read from a single-key object whose value is null, though it is
  // written as a plain string. EffectsAcknowledged carries members, so the same null form is
  // refused for it below.
  EXPECT_EQ(json::from_text<RunOutcome>(R"({"Failed":null})").value(), RunOutcome::Failed);
}

TEST(RuntimeEvent, TextRefusals) {
  const std::string names =
      "`ProviderUpdateFinished`, `AgentFilesDeleted`, `DesktopFilesDeleted`, `AgentContextPrepared`, "
      "`AgentIdentityBound`, `AgentStarted`, `AgentMessage`, `AgentFinished`, `TaskWorkspaceAllocated`, "
      "`WorkDelivered`, `WorkDeliveryBlocked`, `BrowserNavigated`, `EffectsAcknowledged`";
  // Columns point at the last character read when the refusal is made. For `Interrupted` that is
  // its closing quote: 17 characters up to the payload, 9 for the agent key, 38 for the quoted
  // identifier, 7 and 38 for run, 11 for the outcome key and 13 for the value make 133. A missing
  // field is noticed at the payload's closing brace, a duplicate or unknown one at the end of its
  // key.
  const Case cases[] = {
      {R"({"AgentExploded":{}})", "unknown variant `AgentExploded`, expected one of " + names + " at line 1 column 16"},
      {R"("EffectsAcknowledged")", "invalid type: unit variant, expected struct variant at line 1 column 21"},
      {R"({"AgentFinished":5})", "invalid type: integer `5`, expected struct variant RuntimeEvent::AgentFinished at line 1 column 18"},
      {with_ids(R"({"AgentFinished":{"agent":"@1","run":"@2","outcome":"Interrupted"}})"),
       "unknown variant `Interrupted`, expected one of `Completed`, `Failed`, `Cancelled` at line 1 column 133"},
      {with_ids(R"({"AgentMessage":{"agent":"@1","run":"@2","body":"hi","extra":1}})"),
       "unknown field `extra`, expected one of `agent`, `run`, `body` at line 1 column 128"},
      {with_ids(R"({"WorkDeliveryBlocked":{"task":"@1","run":"@2"}})"), "missing field `reason` at line 1 column 115"},
      {with_ids(R"({"WorkDeliveryBlocked":["@1","@2"]})"),
       "invalid length 2, expected struct variant RuntimeEvent::WorkDeliveryBlocked with 3 elements at line 1 column 102"},
      {with_ids(R"({"AgentIdentityBound":{"agent":"@1","agent":"@1"}})"), "duplicate field `agent` at line 1 column 77"},
  };
  expect_text_failures<RuntimeEvent>(cases);
}

TEST(RuntimeEvent, ValueRefusals) {
  // A negative number is an invalid value, since it is an integer out of range for u64, while 1.5
  // is an invalid type. When several fields are missing, as with only `body` given, the first in
  // declared order is named.
  const Case cases[] = {
      {R"("EffectsAcknowledged")", "invalid type: unit variant, expected struct variant"},
      {R"({"EffectsAcknowledged":null})", "invalid type: unit value, expected struct variant"},
      {with_ids(R"({"EffectsAcknowledged":["@2"]})"), "invalid type: sequence, expected struct variant"},
      {with_ids(R"({"AgentStarted":{"agent":"@1","run":"@2","thread":5}})"), "invalid type: integer `5`, expected a string"},
      {with_ids(R"({"AgentFinished":{"agent":"@1","run":"@2"}})"), "missing field `outcome`"},
      {with_ids(R"({"AgentMessage":{"body":"hi"}})"), "missing field `agent`"},
      {with_ids(R"({"ProviderUpdateFinished":{"provider":"Grok","request":"@2","succeeded":true,"message":"m","installed_major":-1}})"),
       "invalid value: integer `-1`, expected u64"},
      {with_ids(R"({"ProviderUpdateFinished":{"provider":"Grok","request":"@2","succeeded":true,"message":"m","installed_major":1.5}})"),
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"EffectsAcknowledged":{"command":"not-an-id"}})", "UUID parsing failed: invalid character: found `n` at 0"},
  };
  expect_value_failures<RuntimeEvent>(cases);
}

}  // namespace
}  // namespace zintu::commands_test::runtime_event_test
