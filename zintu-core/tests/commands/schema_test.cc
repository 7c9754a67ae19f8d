// The JSON Schema of the command vocabulary, as agents read it in the input
// schema of their command tool.
#include "zintu/json/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commands/samples.h"
#include "zintu/commands/action.h"
#include "zintu/commands/browser_operation.h"
#include "zintu/commands/envelope.h"
#include "zintu/json/writer.h"
#include "zintu/test_support/schema_check.h"

namespace zintu::commands_test::schema_test {
namespace {

using commands::BrowserOperation;

// Schema of T alone, from a fresh generator so that no definitions carry over between calls. The
// result has no "$schema" or title, which json_schema does add for the command envelope.
template <class T>
std::string own_schema() {
  json::SchemaGenerator g;
  return json::to_text(json::schema_to_json_value(g.full_schema(json::kOps<T>)));
}

// A data variant's branch: the single-key object around the variant's members.
std::string branch(std::string_view name, const std::string& members, std::string_view required) {
  // `members` and `required` are pasted in as JSON, so names in `required` come already quoted, as
  // in "x","y". Tests compare whole texts, so key order counts: the inner object has
  // additionalProperties before required, the outer one the reverse.
  return R"({"type":"object","properties":{")" + std::string(name) + R"(":{"type":"object","properties":{)" + members +
         R"(},"additionalProperties":false,"required":[)" + std::string(required) + R"(]}},"required":[")" +
         std::string(name) + R"("],"additionalProperties":false})";
}

// Operations without data share one string branch with an enum, wherever they are declared; each
// operation with data follows in a branch of its own.
TEST(CommandSchema, BrowserOperationListsUnitOperationsFirst) {
  const std::string text = R"({"type":"string"})";
  const std::string i32 = R"({"type":"integer","format":"int32"})";
  EXPECT_EQ(own_schema<BrowserOperation>(),
            R"({"oneOf":[{"type":"string","enum":["Back","Forward","Reload","Stop","Snapshot"]},)" +
                branch("Navigate", R"("url":)" + text, R"("url")") + "," +
                branch("Click", R"("selector":)" + text, R"("selector")") + "," +
                branch("Type", R"("selector":)" + text + R"(,"text":)" + text, R"("selector","text")") + "," +
                branch("Scroll", R"("x":)" + i32 + R"(,"y":)" + i32, R"("x","y")") + "," +
                branch("Evaluate", R"("script":)" + text, R"("script")") + "]}");
}

// Ties schema and codec together: texts in the form the codec writes must pass a validator that is
// not the codec, and near misses must fail.
TEST(CommandSchema, AnIndependentValidatorAcceptsTheBrowserOperationsTheCodecsWrite) {
  const json::Enum& e = json_description(json::Tag<BrowserOperation>{});
  std::vector<std::string> valid;
  // Seed 0 gives the first member seed 1 and the second seed 2, so Scroll is tried with x at
  // -2147483648 and y at 600.
  for (std::size_t i = 0; i < e.variants.size(); ++i) valid.push_back(variant_sample_text(e, i, 0));
  // The schema is narrower than a reader needs to be: Snapshot passes only as a plain string, not
  // as an object holding null or {}. The others are a data operation without its data, a fraction
  // for an integer, a missing member, two operations at once and an unknown name.
  std::vector<std::string> invalid = {
      R"({"Snapshot":{}})",    R"({"Snapshot":null})",
      R"("Navigate")",         R"({"Scroll":{"x":0,"y":1.5}})",
      R"({"Scroll":{"x":0}})", R"({"Click":{"selector":"a"},"Back":null})",
      R"("Forwards")",
  };
  std::vector<test_support::SchemaCheck> checks = {{json::json_schema<BrowserOperation>(), valid, invalid}};
  EXPECT_EQ(test_support::independent_check(checks), "");
}

// ----- the command tool's document -----

const std::string kUuid = R"({"type":"string","format":"uuid"})";
// Null joins an inline type by widening "type" to a list. A type held by reference cannot be
// widened that way and is wrapped in "anyOf" with a null branch, as the cases below show.
const std::string kNullableUuid = R"({"type":["string","null"],"format":"uuid"})";
const std::string kText = R"({"type":"string"})";

// Like branch, but for actions: it can put a description in front, and it leaves out the inner
// "required" when no member is required.
std::string action_branch(std::string_view name, const std::string& members, std::string_view required,
                          std::string_view description = {}) {
  std::string out = "{";
  // Going through the JSON writer quotes the description and escapes its line breaks, so callers
  // pass plain text with real newlines.
  if (!description.empty()) out += R"("description":)" + json::to_text(json::Value(description)) + ",";
  out += R"("type":"object","properties":{")" + std::string(name) + R"(":{"type":"object","properties":{)" + members +
         R"(},"additionalProperties":false)";
  // An empty list is dropped rather than written as []; SetAccountHostBinding, whose only member
  // may be null, depends on this.
  if (!required.empty()) out += R"(,"required":[)" + std::string(required) + "]";
  return out + R"(}},"required":[")" + std::string(name) + R"("],"additionalProperties":false})";
}

// The order of definitions is fixed along with their names, so a new type or a reordered member
// that changes which type is met first shows up here.
TEST(CommandSchema, TheCommandToolsDocumentHoldsTheEnvelopeThenEveryDefinitionInFirstReferenceOrder) {
  json::Value doc = json::json_schema<commands::CommandEnvelope>();
  json::Object& root = doc.as_object();
  // The next two steps take the last member off, so "$defs" must be last. An assertion is needed
  // here, since going on with another member would compare the wrong parts.
  ASSERT_EQ(root.members().back().key, "$defs");
  // The definitions are moved out before pop_back destroys the member that holds them. What stays
  // in doc is the envelope alone, short enough to compare as one text.
  json::Value defs = std::move(root.members().back().value);
  root.members().pop_back();
  EXPECT_EQ(json::to_text(doc),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"CommandEnvelope","type":"object",)"
            R"("properties":{"id":{"type":"string","format":"uuid"},"action":{"$ref":"#/$defs/Action"}},)"
            R"("additionalProperties":false,"required":["id","action"]})");
  std::string names;
  // The comma goes in front of each name but the first, which gives "Action,DesktopColor,..." with
  // none at the end.
  for (const json::Member& m : defs.as_object()) names += (names.empty() ? "" : ",") + m.key;
  EXPECT_EQ(names,
            "Action,DesktopColor,Appearance,IntelligencePolicy,Layout,Provider,Settings,AgentConfig,Effort,Permission,"
            "RoleConfigs,WorkflowPreset,WorkflowMember,VoicePreferences,WorkflowRole,AgentRole,WorkflowSelection,"
            "WorkSource,WorkflowRouting,DocumentReference,WindowKind,Placement,BrowserOperation,FormField,"
            "FormFieldKind,FormBounds,Account,AccountAccess,Connector,ConnectorTransport,OAuthMetadata,Skill,"
            "SkillSource,Device,DeviceGrant,DeviceAccess,SettingsAccess,AccountHostBinding,SpaceRole,AccountScope,"
            "DesktopRole");
}

// Checks totals over all action branches, then the full text of a chosen few that between them
// show the different member forms.
TEST(CommandSchema, ActionBranchesWithTheirMembersAndDescriptions) {
  json::Value doc = json::json_schema<commands::CommandEnvelope>();
  const json::Object& action = doc.as_object().find("$defs")->as_object().find("Action")->as_object();
  // The definition holds "oneOf" and nothing else, so descriptions sit on the branches and not on
  // Action itself.
  ASSERT_EQ(action.size(), 1u);
  const json::Array& branches = action.find("oneOf")->as_array();
  ASSERT_EQ(branches.size(), 86u);
  std::map<std::string, std::string, std::less<>> by_name;
  int described = 0;
  for (const json::Value& b : branches) {
    // A branch's outer "properties" has a single key, the action's name, so its first key
    // identifies the branch. This relies on every action carrying data: a plain string branch
    // would have no "properties" to look in.
    by_name[b.as_object().find("properties")->as_object().begin()->key] = json::to_text(b);
    if (b.as_object().find("description")) ++described;
  }
  // Adding or removing a description on an action changes this count, just as adding an action
  // changes the 86 above.
  EXPECT_EQ(described, 24);

  // Two forms of the same member: the default "" is what lets `name` be left out, and the
  // description belongs to CreateAgent's member only.
  const std::string create_agent_name =
      R"("name":{"description":"Blank or omitted selects `AppState::suggested_agent_name`.","type":"string","default":""})";
  const std::string blank_name = R"("name":{"type":"string","default":""})";
  // Hides the Case that samples.h brings in, which pairs an input text with an error message.
  struct Case {
    std::string_view name;
    std::string want;
  };
  // Members that may be null or have a default are missing from "required": StartWorkflowJob lists
  // five of its nine. ShareSpace's overrides are neither, yet may be left out as well.
  // CallConnector's arguments have the schema true, which accepts any JSON value.
  // expected_revision appears both ways, nullable in SaveSharedMemory and required in AnswerForm.
  const Case kCases[] = {
      {"DeleteDesktop",
       R"({"description":"Local user permanently removes an idle desktop and its saved private data.","type":"object",)"
       R"("properties":{"DeleteDesktop":{"type":"object","properties":{"desktop":{"type":"string","format":"uuid"}},)"
       R"("additionalProperties":false,"required":["desktop"]}},"required":["DeleteDesktop"],"additionalProperties":false})"},
      {"CreateAgent", action_branch("CreateAgent",
                                    R"("desktop":)" + kUuid + R"(,"parent":)" + kNullableUuid +
                                        R"(,"role":{"$ref":"#/$defs/AgentRole"},)" + create_agent_name +
                                        R"(,"config":{"anyOf":[{"$ref":"#/$defs/AgentConfig"},{"type":"null"}]})",
                                    R"("desktop","role")")},
      {"CreateIndependentAgentFromDefaults",
       action_branch("CreateIndependentAgentFromDefaults", R"("desktop":)" + kUuid + "," + blank_name, R"("desktop")",
                     "Create an independent agent using the host's local New agent defaults:\n"
                     "the saved worker override, falling back to the main configuration.\n"
                     "Remote callers need control and permission approval for FullAccess defaults.")},
      {"SetDesktopRole", action_branch("SetDesktopRole",
                                       R"("desktop":)" + kUuid + R"(,"person":)" + kUuid +
                                           R"(,"role":{"anyOf":[{"$ref":"#/$defs/DesktopRole"},{"type":"null"}]},)"
                                           R"("create_spaces":{"type":"boolean","default":false})",
                                       R"("desktop","person")",
                                       "Set or remove a person's desktop role. Removing them also removes their\n"
                                       "space memberships on that desktop.")},
      {"SetAccountHostBinding",
       action_branch("SetAccountHostBinding",
                     R"("binding":{"anyOf":[{"$ref":"#/$defs/AccountHostBinding"},{"type":"null"}]})", "")},
      {"StartWorkflowJob",
       action_branch("StartWorkflowJob",
                     R"("parent":)" + kUuid + R"(,"workflow":)" + kText +
                         R"(,"selection":{"anyOf":[{"$ref":"#/$defs/WorkflowSelection"},{"type":"null"}]},)" +
                         blank_name + R"(,"goal":)" + kText +
                         R"(,"source":{"$ref":"#/$defs/WorkSource"},"terminal":{"type":"boolean"},)"
                         R"("snapshot_binding":{"type":["string","null"]},)"
                         R"("routing":{"anyOf":[{"$ref":"#/$defs/WorkflowRouting"},{"type":"null"}]})",
                     R"("parent","workflow","goal","source","terminal")")},
      {"ShareSpace",
       action_branch("ShareSpace",
                     R"("space":)" + kUuid + R"(,"person":)" + kUuid +
                         R"(,"role":{"$ref":"#/$defs/SpaceRole"},"overrides":{"type":"object","properties":{)"
                         R"("ApprovePermissions":{"type":"boolean"},"ConfigureAgents":{"type":"boolean"},)"
                         R"("ControlAgents":{"type":"boolean"},"LocalComputer":{"type":"boolean"},)"
                         R"("ManageSharing":{"type":"boolean"},"UseSubscriptions":{"type":"boolean"}},)"
                         R"("additionalProperties":false})",
                     R"("space","person","role")",
                     "Add a person to a space or change their role and capability overrides.\n"
                     "Members can share onward only capabilities they hold themselves.")},
      {"CallConnector", action_branch("CallConnector",
                                      R"("agent":)" + kUuid + R"(,"connector":)" + kUuid + R"(,"tool":)" + kText +
                                          R"(,"arguments":true)",
                                      R"("agent","connector","tool","arguments")")},
      {"SaveSharedMemory",
       action_branch("SaveSharedMemory",
                     R"("agent":)" + kUuid + R"(,"notes":)" + kText +
                         R"(,"expected_revision":{"type":["integer","null"],"format":"uint64","minimum":0})",
                     R"("agent","notes")")},
      {"AnswerForm", action_branch("AnswerForm",
                                   R"("form":)" + kUuid +
                                       R"(,"expected_revision":{"type":"integer","format":"uint64","minimum":0},)"
                                       R"("answers":{"type":"object","additionalProperties":{"type":"string"}})",
                                   R"("form","expected_revision","answers")")},
  };
  // Indexing the map with an absent name yields an empty text, so a renamed action fails the
  // comparison under its name instead of ending the test.
  for (const Case& c : kCases) EXPECT_EQ(by_name[std::string(c.name)], c.want) << c.name;
}

// Same check as for browser operations, but on the whole envelope, so references into "$defs" have
// to resolve for a sample to pass.
TEST(CommandSchema, AnIndependentValidatorAcceptsEveryActionTheCodecsWriteAndRefusesBrokenOnes) {
  // The quotes are part of the string, so it can be spliced into JSON as it is.
  const std::string id = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";
  auto envelope = [&](const std::string& action) { return R"({"id":)" + id + R"(,"action":)" + action + "}"; };
  const json::Enum& e = json_description(json::Tag<commands::Action>{});
  std::vector<std::string> valid;
  for (std::size_t i = 0; i < e.variants.size(); ++i) {
    // Two seeds flip odd and even for every seeded member: a first member that is an integer is
    // tried once at its limit and once small.
    for (unsigned seed = 0; seed < 2; ++seed) valid.push_back(envelope(variant_sample_text(e, i, seed)));
  }
  const std::string cancel = R"({"CancelAgent":{"agent":)" + id + "}}";
  // The cases break one rule at a time: no envelope id, missing members, two actions in one
  // object, an unknown action, an extra member (refused even when null), a missing payload, a
  // malformed identifier, the object forms of a unit operation nested inside an action, and an
  // override that is not a known capability. The malformed identifier is a string like any other,
  // so it fails only if the validator enforces "format".
  std::vector<std::string> invalid = {
      R"({"action":)" + cancel + "}",
      envelope(R"({"CreateDesktop":{}})"),
      envelope(R"({"CancelAgent":{"agent":)" + id + R"(},"SwitchDesktop":{"desktop":)" + id + "}}"),
      envelope(R"({"CancelAgents":{"agent":)" + id + "}}"),
      envelope(R"({"CancelAgent":{"agent":)" + id + R"(,"run":null}})"),
      envelope(R"("CancelAgent")"),
      envelope(R"({"CancelAgent":{"agent":"not an id"}})"),
      envelope(R"({"BrowserOperation":{"window":)" + id + R"(,"operation":{"Snapshot":{}}}})"),
      envelope(R"({"BrowserOperation":{"window":)" + id + R"(,"operation":{"Snapshot":null}}})"),
      envelope(R"({"ShareSpace":{"space":)" + id + R"(,"person":)" + id +
               R"(,"role":"Viewer","overrides":{"Everything":true}}})"),
  };
  std::vector<test_support::SchemaCheck> checks = {{json::json_schema<commands::CommandEnvelope>(), valid, invalid}};
  EXPECT_EQ(test_support::independent_check(checks), "");
}

}  // namespace
}  // namespace zintu::commands_test::schema_test
