/*
 * Checks how an Effect is read from JSON text and from a parsed value, including the enums and
 * free-form JSON nested inside it. Rows with ids pass through with_ids where they are built, so
 * the tables reach the helpers ready to parse and the columns count full UUIDs. Nested enums bring
 * their own rules and variant lists into the messages, so a change to one of those types can break
 * a test here.
 */
#include "zintu/commands/effect.h"

#include <gtest/gtest.h>

#include "samples.h"
#include "zintu/json/codec.h"

namespace zintu::commands_test::effect_test {
namespace {

using commands::Effect;

constexpr std::string_view kNames =
    "`UpdateProvider`, `UpgradeProviderMajor`, `CallConnector`, `StartAgent`, `SendPrompt`, `CancelAgent`, "
    "`OpenTerminal`, `OpenBrowser`, `SwitchBrowserProfile`, `CloseWindow`, `BrowserOperation`, `FormAnswered`, "
    "`PermissionResolved`";


TEST(Effect, EveryVariantRoundTrips) { expect_every_variant_round_trips<Effect>(); }

// Connector arguments may be any JSON value and are expected back unchanged. The last sample puts
// z before a to show that member order is kept, unlike the answer fields in
// NestedEnumsTakeTheirOwnForms, which come back sorted.
TEST(Effect, ConnectorArgumentsAreKeptAsGiven) {
  for (std::string args : {"null", "5", "-1.5", R"("x")", "[1,{}]", R"({"z":1,"a":[true,null]})"}) {
    const std::string text =
        with_ids(R"({"CallConnector":{"agent":"@1","connector":"@2","tool":"search","arguments":)" + args + "}}");
    expect_written_back<Effect>(text);
  }
  // A null argument is a value and is accepted above, but leaving the member out is an error. The
  // message must therefore tell absence from null.
  auto missing = json::from_text<Effect>(with_ids(R"({"CallConnector":{"agent":"@1","connector":"@2","tool":"t"}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `arguments` at line 1 column 127");
}

// Both variants hold a window and a profile, so the variant index is what sets them apart. With
// the same ids in both, 7 and 8 must still compare unequal.
TEST(Effect, SameFieldsDifferentVariants) {
  auto open = json::from_text<Effect>(with_ids(R"({"OpenBrowser":{"window":"@1","profile":"@2"}})"));
  auto swap = json::from_text<Effect>(with_ids(R"({"SwitchBrowserProfile":["@1","@2"]})"));
  ASSERT_TRUE(open && swap);
  EXPECT_EQ(open->v.index(), 7u);
  EXPECT_EQ(swap->v.index(), 8u);
  EXPECT_NE(*open, *swap);
}

// A nested enum is read by the same rules as one at the top: a variant without fields as a string
// or with null, others with their body. Codex is given here as an object holding null.
TEST(Effect, NestedEnumsTakeTheirOwnForms) {
  const std::string accepted[] = {
      R"({"UpdateProvider":{"provider":{"Codex":null}}})",
      with_ids(R"({"BrowserOperation":{"window":"@1","operation":"Back"}})"),
      with_ids(R"({"BrowserOperation":{"window":"@1","operation":{"Scroll":{"x":0,"y":600}}}})"),
      with_ids(R"({"FormAnswered":{"form":"@1","agent":"@2","answer":{"Permission":true}}})"),
      with_ids(R"({"FormAnswered":{"form":"@1","agent":"@2","answer":{"Fields":{"b":"2","a":"1"}}}})"),
  };
  for (const std::string& text : accepted) {
    auto effect = json::from_text<Effect>(text);
    EXPECT_TRUE(effect) << text << ": " << effect.error().message();
  }
  // Uses the last row of the list above by position, so a new row belongs after it or this index
  // must change. The keys b and a come back as a and b.
  auto fields = json::from_text<Effect>(accepted[4]);
  EXPECT_EQ(json::to_json(*fields),
            with_ids(R"({"FormAnswered":{"form":"@1","agent":"@2","answer":{"Fields":{"a":"1","b":"2"}}}})"));
}

TEST(Effect, TextRefusals) {
  // SendPrompt expects an id in message, so "hello" fails there before the unknown prompt field is
  // reached. The 0 in that text is the offset inside the string, while column 124 is the closing
  // quote in the whole input. An unknown nested name lists the variants of the nested enum, as
  // codex does with the providers, and not those of Effect.
  const Case cases[] = {
      {R"("CloseWindow")", "invalid type: unit variant, expected struct variant at line 1 column 13"},
      {R"("Close")", "unknown variant `Close`, expected one of " + std::string(kNames) + " at line 1 column 7"},
      {R"({"CloseWindow":{}})", "missing field `window` at line 1 column 17"},
      {with_ids(R"({"CloseWindow":{"window":"@1","window":"@1"}})"), "duplicate field `window` at line 1 column 72"},
      {with_ids(R"({"CloseWindow":{"window":"@1","agent":"@1"}})"), "unknown field `agent`, expected `window` at line 1 column 71"},
      {R"({"CloseWindow":null})", "invalid type: null, expected struct variant Effect::CloseWindow at line 1 column 19"},
      {with_ids(R"({"StartAgent":["@1","@2","@1"]})"),
       "invalid length 3, expected struct variant Effect::StartAgent with 4 elements at line 1 column 132"},
      {with_ids(R"({"SendPrompt":{"agent":"@1","run":"@2","message":"hello","prompt":"hello"}})"),
       "UUID parsing failed: invalid character: found `h` at 0 at line 1 column 124"},
      {with_ids(R"({"OpenBrowser":{"window":"@1","profile":null}})"),
       "invalid type: null, expected a formatted UUID string at line 1 column 78"},
      {R"({"UpdateProvider":{"provider":"codex"}})",
       "unknown variant `codex`, expected one of `Codex`, `Claude`, `Grok`, `Antigravity`, `OpenCode`, `Cursor` at line "
       "1 column 37"},
      {with_ids(R"({"BrowserOperation":{"window":"@1","operation":"Navigate"}})"),
       "invalid type: unit variant, expected struct variant at line 1 column 92"},
      {with_ids(R"({"FormAnswered":{"form":"@1","agent":"@2","answer":"Permission"}})"),
       "invalid type: unit variant, expected newtype variant at line 1 column 132"},
      {with_ids(R"({"PermissionResolved":{"agent":"@1","permission":"Workspace"}})"),
       "missing field `approved` at line 1 column 95"},
      {with_ids(R"({"CancelAgent":{"agent":"@1","run":"@2"},"CloseWindow":{}})"), "expected value at line 1 column 109"},
  };
  expect_text_failures<Effect>(cases);
}

TEST(Effect, ValueRefusals) {
  // An empty object fails for the same reason as one with two variants: a value must hold exactly
  // one key.
  const Case cases[] = {
      {R"("CloseWindow")", "invalid type: unit variant, expected struct variant"},
      {with_ids(R"({"CloseWindow":["@1"]})"), "invalid type: sequence, expected struct variant"},
      {with_ids(R"({"PermissionResolved":{"agent":"@1","permission":"Workspace","approved":"yes"}})"),
       "invalid type: string \"yes\", expected a boolean"},
      {R"({})", "invalid value: map, expected map with a single key"},
  };
  expect_value_failures<Effect>(cases);
}

TEST(Effect, VariantNames) {
  // PermissionResolved is the last of 13 names, so its zero-based index is 12.
  EXPECT_EQ(commands::effect_variant_from_str("PermissionResolved").value(), 12u);
  auto unknown = commands::effect_variant_from_str("Close");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown variant `Close`, expected one of " + std::string(kNames));
}

}  // namespace
}  // namespace zintu::commands_test::effect_test
