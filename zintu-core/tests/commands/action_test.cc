/*
 * Checks how an Action is read from JSON text and from a parsed JSON value, and how it is written
 * back. The tables use @1 and @2 as short marks that with_ids turns into full UUIDs before
 * parsing, so columns in the expected messages count 36-character ids. The two readers do not
 * accept the same input: text takes a variant's fields as an object or an array, while a parsed
 * value takes them only as an object. Accepted input is judged by its rewritten JSON and refused
 * input by the exact message, so a change of wording alone breaks these tests.
 */
#include "zintu/commands/action.h"

#include <gtest/gtest.h>

#include "samples.h"
#include "zintu/json/codec.h"

namespace zintu::commands_test::action_test {
namespace {

using commands::Action;

// The list that an unknown-variant message prints, in variant order and with each name in
// backticks. It holds 86 names, so the indexes run from 0 to 85. A variant that is added, removed
// or moved needs the same edit here, because the messages are compared as whole strings, and any
// index checked below that lies after the change needs a new number.
constexpr std::string_view kNames =
    "`CreateDesktop`, `DeleteDesktop`, `SwitchDesktop`, `RenameDesktop`, `SetDesktopColor`, `SetDesktopAppearance`, "
    "`SetDesktopIntelligence`, `SetLocalComputerAccess`, `SetDesktopLayout`, `SetDesktopWallpaper`, `UpdateProvider`, "
    "`UpgradeProviderMajor`, `UpdateSettings`, `SetWorkflowPreset`, `SaveMemory`, `SaveSharedMemory`, "
    "`SetAgentConfig`, `SetAgentAccount`, `RenameAgent`, `DeleteAgent`, `SetAgentArchived`, "
    "`CreateIndependentAgent`, `CreateDesktopAgent`, `CreateIndependentAgentFromDefaults`, `CreateAgent`, "
    "`CreateTask`, `Delegate`, `DelegateWorkflow`, `CancelAgent`, `SendMessage`, `MessageAgent`, `ReportActivity`, "
    "`StartWork`, `StartWorkflowWork`, `StartWorkflowJob`, `AcknowledgeWorkflowJob`, `ArchiveWorkflowJob`, "
    "`ActivateWorkflowJob`, `ReturnWork`, `CancelWork`, `CreateChannel`, `SetChannelMembers`, `PostChannel`, "
    "`CreateTeam`, `SetTeamMembers`, `OpenDocument`, `OpenWindow`, `CloseWindow`, `RenameWindow`, `UpdateNote`, "
    "`ArrangeWindow`, `SwapWindows`, `SetBrowserProfile`, `BrowserOperation`, `CreateProfile`, `RenameProfile`, "
    "`DeleteProfile`, `RequestForm`, `UpdateForm`, `AnswerForm`, `RequestPermission`, `ApprovePermission`, "
    "`UpsertAccount`, `RemoveAccount`, `UpsertConnector`, `CallConnector`, `RemoveConnector`, `UpsertSkill`, "
    "`RemoveSkill`, `UpsertDevice`, `SetAccountHostBinding`, `RevokeDevice`, `RemoveDevice`, `CreateSpace`, "
    "`UpdateSpace`, `SetSpaceLayout`, `RemoveSpace`, `ShareSpace`, `UnshareSpace`, `SetSpaceDefaultAccount`, "
    "`CreateSpaceAgent`, `SetAccountSharing`, `AddPerson`, `RenamePerson`, `LinkDevice`, `SetDesktopRole`";


// Fills in the ids itself, so callers pass the raw row text. A failed parse is recorded with
// EXPECT because a fatal ASSERT returns without a value and so compiles only in a void function.
// The default Action handed back then lets the caller go on to its next check and the remaining
// rows.
Action read(const std::string& text) {
  auto action = json::from_text<Action>(with_ids(text));
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // result that holds an Action.
  EXPECT_TRUE(action) << text << ": " << action.error().message();
  return action ? std::move(*action) : Action{};
}

TEST(Action, EveryVariantRoundTrips) { expect_every_variant_round_trips<Action>(); }

TEST(Action, VariantOrderIsTheDeclarationOrder) {
  // Names are case-sensitive. Column 16 is the closing quote of the key, one brace plus the 15
  // characters of the quoted name, so the refusal comes at the name and not inside its body.
  auto unknown = json::from_text<Action>(R"({"createDesktop":{"name":"x"}})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown variant `createDesktop`, expected one of " + std::string(kNames) + " at line 1 column 16");
  // Reload is a BrowserOperation variant and must not be taken for an Action. A parsed value no
  // longer knows its place in the text, so this message ends without a line and column.
  auto from_value = json::from_value<Action>(json::parse_value(R"({"Reload":{}})").value());
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().message(), "unknown variant `Reload`, expected one of " + std::string(kNames));

  // Zero-based positions in kNames. The first and last pin both ends, and the two between narrow
  // down where a shift began: a name inserted after SaveMemory would move StartWorkflowJob from 34
  // to 35 but leave CreateDesktop at 0.
  EXPECT_EQ(commands::action_variant_from_str("CreateDesktop").value(), 0u);
  EXPECT_EQ(commands::action_variant_from_str("StartWorkflowJob").value(), 34u);
  EXPECT_EQ(commands::action_variant_from_str("OpenDocument").value(), 45u);
  EXPECT_EQ(commands::action_variant_from_str("SetDesktopRole").value(), 85u);
}

// Writing back fills in what the input left out: CreateAgent with just desktop and role returns
// with parent and config null and name empty. ShareSpace differs, since absent overrides stay
// absent in the output. In answers and overrides a repeated key keeps its last value and the keys
// are put in order, so b=1, a=2, b=3 becomes a=2, b=3. StartWorkflowJob takes eight or nine array
// elements, and a null ninth element or a null routing member is accepted but not written back.
TEST(Action, AbsentOptionalsAndDefaults) {
  // Each row: an input, and what it is written back as.
  const Case rows[] = {
      {R"({"CreateAgent":{"desktop":"@1","role":"Worker"}})",
       R"({"CreateAgent":{"desktop":"@1","parent":null,"role":"Worker","name":"","config":null}})"},
      {R"({"CreateAgent":{"desktop":"@1","parent":null,"role":"Worker","config":null}})",
       R"({"CreateAgent":{"desktop":"@1","parent":null,"role":"Worker","name":"","config":null}})"},
      {R"({"CreateAgent":["@1",null,"Worker","",null]})",
       R"({"CreateAgent":{"desktop":"@1","parent":null,"role":"Worker","name":"","config":null}})"},
      {R"({"CreateIndependentAgentFromDefaults":["@1"]})",
       R"({"CreateIndependentAgentFromDefaults":{"desktop":"@1","name":""}})"},
      {R"({"CreateTask":{"desktop":"@1","goal":"g"}})",
       R"({"CreateTask":{"desktop":"@1","goal":"g","assigned_agent":null,"workspace":null}})"},
      {R"({"SaveSharedMemory":{"agent":"@1","notes":"n","expected_revision":null}})",
       R"({"SaveSharedMemory":{"agent":"@1","notes":"n","expected_revision":null}})"},
      {R"({"SetAgentAccount":{"agent":"@1","expected_provider":"Claude"}})",
       R"({"SetAgentAccount":{"agent":"@1","expected_provider":"Claude","expected_account":null,"account":null}})"},
      {R"({"SetWorkflowPreset":{"role":"bug-fix"}})",
       R"({"SetWorkflowPreset":{"role":"bug-fix","expected":null,"preset":null}})"},
      {R"({"SetDesktopRole":{"desktop":"@1","person":"@2"}})",
       R"({"SetDesktopRole":{"desktop":"@1","person":"@2","role":null,"create_spaces":false}})"},
      {R"({"SetDesktopRole":["@1","@2","Admin"]})",
       R"({"SetDesktopRole":{"desktop":"@1","person":"@2","role":"Admin","create_spaces":false}})"},
      {R"({"SetAccountHostBinding":{}})", R"({"SetAccountHostBinding":{"binding":null}})"},
      {R"({"SetAccountHostBinding":[null]})", R"({"SetAccountHostBinding":{"binding":null}})"},
      {R"({"CreateSpaceAgent":{"space":"@1","config":null}})",
       R"({"CreateSpaceAgent":{"space":"@1","name":"","config":null}})"},
      {R"({"ShareSpace":{"space":"@1","person":"@2","role":"Viewer"}})",
       R"({"ShareSpace":{"space":"@1","person":"@2","role":"Viewer"}})"},
      {R"({"ShareSpace":["@1","@2","Viewer"]})", R"({"ShareSpace":{"space":"@1","person":"@2","role":"Viewer"}})"},
      {R"({"ShareSpace":{"space":"@1","person":"@2","overrides":{"LocalComputer":true,"ControlAgents":false,"LocalComputer":false},"role":"Editor"}})",
       R"({"ShareSpace":{"space":"@1","person":"@2","role":"Editor","overrides":{"ControlAgents":false,"LocalComputer":false}}})"},
      {R"({"AnswerForm":{"form":"@1","expected_revision":3,"answers":{"b":"1","a":"2","b":"3"}}})",
       R"({"AnswerForm":{"form":"@1","expected_revision":3,"answers":{"a":"2","b":"3"}}})"},
      {R"({"CallConnector":{"agent":"@1","connector":"@2","tool":"t","arguments":null}})",
       R"({"CallConnector":{"agent":"@1","connector":"@2","tool":"t","arguments":null}})"},
      {R"({"StartWorkflowJob":{"parent":"@1","workflow":"w","goal":"g","source":"Fresh","terminal":true}})",
       R"({"StartWorkflowJob":{"parent":"@1","workflow":"w","selection":null,"name":"","goal":"g","source":"Fresh","terminal":true,"snapshot_binding":null}})"},
      {R"({"StartWorkflowJob":["@1","w",null,"","g","Fresh",false,null]})",
       R"({"StartWorkflowJob":{"parent":"@1","workflow":"w","selection":null,"name":"","goal":"g","source":"Fresh","terminal":false,"snapshot_binding":null}})"},
      {R"({"StartWorkflowJob":["@1","w",null,"","g","Fresh",false,null,null]})",
       R"({"StartWorkflowJob":{"parent":"@1","workflow":"w","selection":null,"name":"","goal":"g","source":"Fresh","terminal":false,"snapshot_binding":null}})"},
      {R"({"StartWorkflowJob":{"parent":"@1","workflow":"w","goal":"g","source":"Fresh","terminal":true,"routing":null}})",
       R"({"StartWorkflowJob":{"parent":"@1","workflow":"w","selection":null,"name":"","goal":"g","source":"Fresh","terminal":true,"snapshot_binding":null}})"},
  };
  for (const Case& row : rows) {
    // The text path runs for object and array rows alike, since both forms must give the same
    // written object.
    Action action = read(row.in);
    EXPECT_EQ(json::to_json(action), with_ids(row.want)) << row.in;
    // The value path starts again from the raw row, so the ids have to be filled in a second time.
    auto v = json::parse_value(with_ids(row.in)).value();
    // A row holds one variant, so the first member's value is that variant's body. Array bodies
    // are skipped because the value reader refuses them, as the DeleteAgent row in ValueRefusals
    // shows. This look into v has to come before the move below gives it away.
    if (v.if_object()->members().front().value.is_object()) {
      auto from_value = json::from_value<Action>(std::move(v));
      // Fatal here, unlike in read, because the next line dereferences the result.
      ASSERT_TRUE(from_value) << row.in << ": " << from_value.error().message();
      EXPECT_EQ(json::to_json(*from_value), with_ids(row.want)) << row.in;
    }
  }
}

// The column shows where reading stopped. For SaveSharedMemory with one id, the opening bracket is
// column 21, the quoted id fills 22 to 59, and the closing bracket at 60 reveals that elements are
// missing. CreateSpaceAgent with one id reports length 2 and not 1: the absent name takes its
// default, and config is the first element that cannot be left out. CreateAgent may omit config in
// its object form but not in its array form.
TEST(Action, TextRefusals) {
  // The wording depends on how many names are allowed: one stands alone, two are joined by "or",
  // and three or more follow "one of". A repeated field is refused even if its first value was
  // null, as with role. An extra array element is refused where it starts, so the third id of
  // LinkDevice fails at column 94, its opening quote. When several fields are missing the first in
  // order is named: StartWorkflowJob with just parent asks for workflow.
  const Case cases[] = {
      {R"("CreateDesktop")", "invalid type: unit variant, expected struct variant at line 1 column 15"},
      {R"({"CreateDesktop":{}})", "missing field `name` at line 1 column 19"},
      {R"({"CreateDesktop":{"name":"a","Name":"b"}})", "unknown field `Name`, expected `name` at line 1 column 35"},
      {R"({"CreateDesktop":"a"})", "invalid type: string \"a\", expected struct variant Action::CreateDesktop at line 1 column 20"},
      {R"({"CreateDesktop":{"name":"a"},"DeleteDesktop":{}})", "expected value at line 1 column 30"},
      {"{}", "expected value at line 1 column 2"},
      {"null", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"SaveSharedMemory":["@1"]})",
       "invalid length 1, expected struct variant Action::SaveSharedMemory with 3 elements at line 1 column 60"},
      {R"({"SetAccountHostBinding":[]})",
       "invalid length 0, expected struct variant Action::SetAccountHostBinding with 1 element at line 1 column 27"},
      {R"({"CreateSpaceAgent":["@1"]})",
       "invalid length 2, expected struct variant Action::CreateSpaceAgent with 3 elements at line 1 column 60"},
      {R"({"CreateIndependentAgent":["@1"]})",
       "invalid length 2, expected struct variant Action::CreateIndependentAgent with 3 elements at line 1 column 66"},
      {R"({"CreateDesktopAgent":{"desktop":"@1"}})", "missing field `config` at line 1 column 72"},
      {R"({"CreateAgent":["@1",null,"Worker",""]})",
       "invalid length 4, expected struct variant Action::CreateAgent with 5 elements at line 1 column 72"},
      {R"({"CreateAgent":{"desktop":"@1","role":"Worker","name":null}})",
       "invalid type: null, expected a string at line 1 column 92"},
      {R"({"StartWorkflowJob":["@1","w",null,"","g","Fresh",false]})",
       "invalid length 7, expected struct variant Action::StartWorkflowJob with 9 elements at line 1 column 90"},
      {R"({"StartWorkflowJob":{"parent":"@1","workflow":"w","goal":"g","source":"Fresh"}})",
       "missing field `terminal` at line 1 column 112"},
      {R"({"StartWorkflowJob":{"parent":"@1"}})", "missing field `workflow` at line 1 column 69"},
      {R"({"DelegateWorkflow":{"parent":"@1","selection":null,"goal":"g"}})",
       "invalid type: null, expected struct WorkflowSelection at line 1 column 85"},
      {R"({"SetDesktopWallpaper":["@1"]})",
       "invalid length 1, expected struct variant Action::SetDesktopWallpaper with 2 elements at line 1 column 63"},
      {R"({"SetDesktopRole":{"desktop":"@1","person":"@2","role":null,"role":"Admin"}})",
       "duplicate field `role` at line 1 column 134"},
      {R"({"SetBrowserProfile":{"window":"@1","profile":null}})",
       "invalid type: null, expected a formatted UUID string at line 1 column 84"},
      {R"({"CancelWork":{"task":"@1","reason":"r"}})", "unknown field `reason`, expected `task` at line 1 column 69"},
      {R"({"CancelWork":[]})", "invalid length 0, expected struct variant Action::CancelWork with 1 element at line 1 column 16"},
      {R"({"RenameWindow":{"window":"@1","color":"Rose"}})",
       "unknown field `color`, expected `window` or `title` at line 1 column 72"},
      {R"({"CreateChannel":{"desktop":"@1","owner":"@2"}})",
       "unknown field `owner`, expected one of `desktop`, `name`, `members` at line 1 column 74"},
      {R"({"LinkDevice":["@1","@2","@1"]})", "trailing characters at line 1 column 94"},
      {R"({"CallConnector":{"agent":"@1","connector":"@2","tool":"t"}})",
       "missing field `arguments` at line 1 column 127"},
      {R"({"AnswerForm":{"form":"@1","expected_revision":1,"answers":{"a":1}}})",
       "invalid type: integer `1`, expected a string at line 1 column 99"},
      {R"({"UpdateForm":{"form":"@1","expected_revision":-1,"title":"t","fields":[]}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 83"},
  };
  // The expected columns were counted on the filled text. Each mark grows by 34 characters, so a
  // row parsed raw would fail at another column, or earlier because @1 is no UUID.
  std::vector<Case> filled;
  for (const Case& c : cases) filled.push_back({with_ids(c.in), c.want});
  expect_text_failures<Action>(filled);
}

// Fields are checked in the order the object holds them. CreateTeam with name 5 ahead of extra
// complains about the number, while the same members in reverse order complain about the unknown
// field.
TEST(Action, ValueRefusals) {
  // Null is called a unit value here, where several text messages say null. A float is refused for
  // an integer field even when it is whole, as 3.0 is for a revision. Two variants in one object
  // fail as a map that lacks a single key, whereas the text reader stops at the comma after the
  // first variant.
  const Case cases[] = {
      {R"("DeleteAgent")", "invalid type: unit variant, expected struct variant"},
      {R"({"CloseWindow":null})", "invalid type: unit value, expected struct variant"},
      {R"({"DeleteAgent":["@1"]})", "invalid type: sequence, expected struct variant"},
      {R"({"CreateDesktop":{"name":"a"},"DeleteDesktop":{}})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: unit value, expected string or map"},
      {R"({"RenameAgent":{"agent":"@1","name":"n","title":"t"}})", "unknown field `title`, expected `agent` or `name`"},
      {R"({"CreateTeam":{"name":5,"extra":1}})", "invalid type: integer `5`, expected a string"},
      {R"({"CreateTeam":{"extra":1,"name":5}})", "unknown field `extra`, expected one of `desktop`, `name`, `members`"},
      {R"({"CreateChannel":{"desktop":"@1","members":[]}})", "missing field `name`"},
      {R"({"SaveSharedMemory":{"agent":"@1","notes":"n","expected_revision":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"ApprovePermission":{"form":"@1","expected_revision":3.0,"approve":true}})",
       "invalid type: floating point `3.0`, expected u64"},
      {R"({"CreateAgent":{"desktop":"@1","role":"Worker","name":null}})", "invalid type: unit value, expected a string"},
      {R"({"StartWorkflowJob":{"parent":"@1","workflow":"w","source":"Fresh"}})", "missing field `goal`"},
      {R"({"OpenWindow":{"desktop":"@1","kind":5}})", "invalid type: integer `5`, expected string or map"},
      {R"({"AnswerForm":{"form":"@1","expected_revision":1,"answers":[]}})", "invalid type: sequence, expected a map"},
      {R"({"AcknowledgeWorkflowJob":{"parent":"@1","task":"@2","workflow":"w"}})",
       "unknown field `workflow`, expected one of `parent`, `task`, `result`"},
  };
  // These messages hold no columns, but the marks must still be filled in: RenameAgent reads agent
  // before title, and a raw @1 there would not parse as an id.
  std::vector<Case> filled;
  for (const Case& c : cases) filled.push_back({with_ids(c.in), c.want});
  expect_value_failures<Action>(filled);
}

}  // namespace
}  // namespace zintu::commands_test::action_test
