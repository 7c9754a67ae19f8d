/*
 * Pins the JSON forms of the configuration records and the rules that workflow presets must meet.
 * The enums come first, then the records that hold them, then the preset that wraps either one
 * config or a list of members. A typical test round-trips sample text, checks the returned record,
 * then feeds tables of bad input with the exact message wanted. Text and value tables are kept
 * apart, because messages from text end in a line and column while those from a parsed value have
 * none. The columns are counted by hand, so changing a sample's length means recounting them.
 */
#include "zintu/domain/config.h"

#include <gtest/gtest.h>

#include "domain/json_cases.h"

namespace zintu::domain::config_test {
namespace {

using testing::Case;

constexpr std::string_view kId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr std::string_view kOtherId = "00000000-0000-0000-0000-0000000000ff";

// Accepts well-formed UUID text only: the parse result is dereferenced without a check, so a
// mistyped literal would not show up as a normal test failure.
Uuid id(std::string_view text) { return *Uuid::parse(text); }

// Tail of the message for an unknown role, with the 22 names in the order the reader lists them.
// Adding, renaming or moving a role means updating this text, or the message checks below fail.
constexpr std::string_view kAllRoles =
    "one of `feature`, `refactoring`, `bug-fix`, `perf-issue`, `hillclimb`, `judgment-prose`, `hardest-tasks`, "
    "`how-explorer`, `how-explainer`, `why-synthesizer`, `reflect-tooling`, `reflect-judgment`, `swarm-workers`, "
    "`no-comments-reviewer`, `blast-radius-reviewer`, `review-reviewer`, `how-critics`, `why-investigators`, "
    "`arena-runners`, `arena-cross-judge-pool`, `architect-runners`, `interrogate-reviewers`";

TEST(Config, UnitEnumsReadBothFormsAndWriteTheirNames) {
  constexpr std::string_view kProviders[] = {"Codex", "Claude", "Grok", "Antigravity", "OpenCode", "Cursor"};
  constexpr std::string_view kEfforts[] = {"Default", "None", "Minimal", "Low", "Medium",
                                           "High",    "XHigh", "Max",    "Ultra"};
  constexpr std::string_view kPermissions[] = {"ReadOnly", "Workspace", "FullAccess"};
  constexpr std::string_view kColors[] = {"Mint", "Blue", "Violet", "Rose", "Amber", "Gray"};
  constexpr std::string_view kAppearances[] = {"Light", "Dark", "System"};
  constexpr std::string_view kLayouts[] = {"Tiled", "Focus", "Canvas", "Dwindle", "MasterStack", "Grid", "Columns"};
  testing::expect_unit_enum_forms<Provider>(kProviders);
  testing::expect_unit_enum_forms<Effort>(kEfforts);
  testing::expect_unit_enum_forms<Permission>(kPermissions);
  testing::expect_unit_enum_forms<DesktopColor>(kColors);
  testing::expect_unit_enum_forms<Appearance>(kAppearances);
  testing::expect_unit_enum_forms<Layout>(kLayouts);

  // The names come from `workflow_role_name` instead of literals, so this checks that reader,
  // writer and name function agree with each other. The spellings themselves are pinned by
  // `kAllRoles` in the next test. The loop needs the enum values to run from 0 without gaps.
  std::string_view roles[kWorkflowRoleCount];
  for (int i = 0; i < kWorkflowRoleCount; ++i) roles[i] = workflow_role_name(static_cast<WorkflowRole>(i));
  testing::expect_unit_enum_forms<WorkflowRole>(roles);

  // The enumerators compare by how much they allow, so reordering them would break comparisons
  // between permissions.
  EXPECT_LT(Permission::ReadOnly, Permission::Workspace);
  EXPECT_LT(Permission::Workspace, Permission::FullAccess);
}

TEST(Config, WorkflowRoleNames) {
  EXPECT_EQ(json::from_text<WorkflowRole>(R"("bug-fix")").value(), WorkflowRole::BugFix);
  EXPECT_EQ(json::from_text<WorkflowRole>(R"("interrogate-reviewers")").value(), WorkflowRole::InterrogateReviewers);
  // The last role is number 21 counting from 0, which matches 22 names; a role inserted before it
  // would shift the number.
  EXPECT_EQ(static_cast<int>(WorkflowRole::InterrogateReviewers), 21);
  // A variant without data may also be given as an object with one key whose value is null.
  EXPECT_EQ(json::from_text<WorkflowRole>(R"({"feature":null})").value(), WorkflowRole::Feature);
  EXPECT_EQ(workflow_role_from_name("arena-runners"), WorkflowRole::ArenaRunners);
  // The lookup by name is exact: a hyphen is not interchangeable with an underscore, and an
  // unknown name gives nullopt instead of an error message.
  EXPECT_EQ(workflow_role_from_name("arena_runners"), std::nullopt);
  // These two roles are neighbours in the list of names, so the pair pins where the single roles
  // stop and the panel roles begin.
  EXPECT_FALSE(is_panel_role(WorkflowRole::ReviewReviewer));
  EXPECT_TRUE(is_panel_role(WorkflowRole::HowCritics));

  // Case and separators both count. The column is that of the closing quote: `"Bug-fix"` is nine
  // characters with its quotes, `"BugFix"` eight. The bare number fails earlier, at its first
  // character, because it can start neither a string nor an object.
  const std::string all(kAllRoles);
  const Case text[] = {
      {R"("Bug-fix")", "unknown variant `Bug-fix`, expected " + all + " at line 1 column 9"},
      {R"("bug_fix")", "unknown variant `bug_fix`, expected " + all + " at line 1 column 9"},
      {R"("BugFix")", "unknown variant `BugFix`, expected " + all + " at line 1 column 8"},
      {"3", "expected value at line 1 column 1"},
  };
  testing::expect_text_failures<WorkflowRole>(text);
  // The same bad inputs read differently once parsed: the number is now reported by type and
  // value, and no position is given. An object must hold exactly one key, and the value under a
  // role must be null.
  const Case value[] = {
      {"3", "invalid type: integer `3`, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"feature":1})", "invalid type: integer `1`, expected unit"},
  };
  testing::expect_value_failures<WorkflowRole>(value);
}

TEST(Config, AgentConfigForms) {
  const std::string full = R"({"provider":"Claude","model":"m","effort":"None","permission":"FullAccess","account":")" +
                           std::string(kId) + R"("})";
  AgentConfig c = testing::expect_round_trip<AgentConfig>(full);
  EXPECT_EQ(c.provider, Provider::Claude);
  EXPECT_EQ(c.effort, Effort::None);
  EXPECT_EQ(c.account, id(kId));
  testing::expect_round_trip<AgentConfig>(
      R"({"provider":"Codex","model":null,"effort":"Default","permission":"ReadOnly","account":null})");

  // The array form gives the fields by position: provider, model, effort, permission, account. The
  // nulls stand for the two optional fields.
  auto array = json::from_text<AgentConfig>(R"(["Grok",null,"High","Workspace",null])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, (AgentConfig{Provider::Grok, std::nullopt, Effort::High, Permission::Workspace, std::nullopt}));
  // Keys may come in any order, and the optional `model` and `account` may be left out; they then
  // read as none.
  auto absent = json::from_text<AgentConfig>(R"({"permission":"ReadOnly","effort":"Low","provider":"Cursor"})");
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_EQ(absent->model, std::nullopt);

  // The array form is stricter than the object form: four elements are refused although the
  // missing fifth, `account`, is optional as a key. `effort` has no null form, so the error points
  // at the start of the null, column 30. A missing field is only known at the closing brace,
  // column 35, while an unknown key is reported at its own closing quote, column 62.
  const Case text[] = {
      {R"(["Grok",null,"High","Workspace"])",
       "invalid length 4, expected struct AgentConfig with 5 elements at line 1 column 32"},
      {R"({"provider":"Codex","effort":null,"permission":"ReadOnly"})", "expected value at line 1 column 30"},
      {R"({"provider":"Codex","effort":"Low"})", "missing field `permission` at line 1 column 35"},
      {R"({"provider":"Codex","effort":"Low","permission":"ReadOnly","x":1})",
       "unknown field `x`, expected one of `provider`, `model`, `effort`, `permission`, `account` at line 1 column "
       "62"},
  };
  testing::expect_text_failures<AgentConfig>(text);
}

TEST(Config, WorkflowMemberAndSelectionForms) {
  auto only_id = json::from_text<WorkflowMember>(R"({"id":")" + std::string(kId) + R"("})");
  ASSERT_TRUE(only_id) << only_id.error().message();
  EXPECT_EQ(only_id->config, std::nullopt);
  const WorkflowMember bare = testing::expect_round_trip<WorkflowMember>(R"({"id":")" + std::string(kId) +
                                                                          R"(","config":null})");
  // A missing `config` and a null one give equal records; the writer puts out the null form.
  EXPECT_EQ(bare, *only_id);
  testing::expect_round_trip<WorkflowMember>(
      R"({"id":")" + std::string(kId) +
      R"(","config":{"provider":"Codex","model":null,"effort":"Max","permission":"Workspace","account":null}})");

  // The quoted id takes 38 characters, so in the one-element array it fills columns 2 to 39 and
  // the bracket is column 40. With three elements the record is complete after the second, and the
  // third is refused as trailing at its first character, column 46. The repeated `id` is refused
  // at the key, column 49, before its wrongly typed value is looked at.
  const Case member[] = {
      {R"({"config":null})", "missing field `id` at line 1 column 15"},
      {R"([")" + std::string(kId) + R"("])",
       "invalid length 1, expected struct WorkflowMember with 2 elements at line 1 column 40"},
      {R"([")" + std::string(kId) + R"(",null,null])", "trailing characters at line 1 column 46"},
      {R"({"id":")" + std::string(kId) + R"(","id":1})", "duplicate field `id` at line 1 column 49"},
  };
  testing::expect_text_failures<WorkflowMember>(member);

  auto role_only = json::from_text<WorkflowSelection>(R"({"role":"arena-runners"})");
  ASSERT_TRUE(role_only) << role_only.error().message();
  EXPECT_EQ(*role_only, (WorkflowSelection{WorkflowRole::ArenaRunners, std::nullopt}));
  testing::expect_round_trip<WorkflowSelection>(R"({"role":"arena-runners","member":null})");
  const WorkflowSelection s =
      testing::expect_round_trip<WorkflowSelection>(R"({"role":"how-critics","member":")" + std::string(kId) + "\"}");
  EXPECT_EQ(s.member, id(kId));

  // `member` may be absent but `role` may not. A bare role name is not shorthand for a selection:
  // the record has to be an object or an array.
  const Case selection[] = {
      {R"({"member":null})", "missing field `role` at line 1 column 15"},
      {R"("feature")", "invalid type: string \"feature\", expected struct WorkflowSelection at line 1 column 9"},
      {R"({"role":"feature","x":1})", "unknown field `x`, expected `role` or `member` at line 1 column 21"},
  };
  testing::expect_text_failures<WorkflowSelection>(selection);
  const Case selection_value[] = {
      {R"("feature")", "invalid type: string \"feature\", expected struct WorkflowSelection"},
      {R"({"role":5})", "invalid type: integer `5`, expected string or map"},
  };
  testing::expect_value_failures<WorkflowSelection>(selection_value);
}

TEST(Config, WorkflowPresetForms) {
  // This text is 87 characters long, and the column 98 further down depends on that.
  const std::string config = R"({"provider":"Codex","model":null,"effort":"Low","permission":"ReadOnly","account":null})";
  const WorkflowPreset single = testing::expect_round_trip<WorkflowPreset>(R"({"Single":)" + config + "}");
  ASSERT_TRUE(std::holds_alternative<WorkflowPreset::Single>(single.v));
  const WorkflowPreset panel = testing::expect_round_trip<WorkflowPreset>(
      R"({"Panel":[{"id":")" + std::string(kId) + R"(","config":null},{"id":")" + std::string(kOtherId) +
      R"(","config":)" + config + "}]}");
  ASSERT_EQ(std::get<WorkflowPreset::Panel>(panel.v).members.size(), 2u);
  // An empty panel is valid JSON for a preset. The limit on its size belongs to
  // `validate_workflow_preset`, not to the reader.
  const WorkflowPreset empty = testing::expect_round_trip<WorkflowPreset>(R"({"Panel":[]})");
  EXPECT_TRUE(std::get<WorkflowPreset::Panel>(empty.v).members.empty());

  // Both variants carry data, so a bare name is not enough. In the second row `{"Single":` takes
  // 10 characters and the config 87, so the comma where the closing brace should be is column 98.
  // Variant names are case-sensitive, as the last row shows.
  const Case text[] = {
      {R"("Single")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {R"({"Single":)" + config + R"(,"Panel":[]})", "expected value at line 1 column 98"},
      {R"({"Triple":[]})", "unknown variant `Triple`, expected `Single` or `Panel` at line 1 column 9"},
      {R"({"single":[]})", "unknown variant `single`, expected `Single` or `Panel` at line 1 column 9"},
  };
  testing::expect_text_failures<WorkflowPreset>(text);
  // The two-key object is refused for its number of keys, not for the null under `Single`: the
  // count is checked before the content.
  const Case value[] = {
      {"[]", "invalid type: sequence, expected string or map"},
      {R"({"Single":null,"Panel":[]})", "invalid value: map, expected map with a single key"},
  };
  testing::expect_value_failures<WorkflowPreset>(value);

  // A presets map is written in role order whatever order it was read in.
  auto map = json::from_text<std::map<WorkflowRole, WorkflowPreset>>(R"({"review-reviewer":{"Single":)" + config +
                                                                     R"(},"feature":{"Single":)" + config + "}}");
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(json::to_json(*map),
            R"({"feature":{"Single":)" + config + R"(},"review-reviewer":{"Single":)" + config + "}}");
}

TEST(Config, PresetEqualityFollowsVariantAndMemberOrder) {
  // The two members differ in both id and config: `a` has no config, while `b` has one with
  // default values.
  const WorkflowMember a{id(kId), std::nullopt};
  const WorkflowMember b{id(kOtherId), AgentConfig{}};
  EXPECT_TRUE(workflow_members_eq({a, b}, {a, b}));
  EXPECT_FALSE(workflow_members_eq({a, b}, {b, a}));
  EXPECT_FALSE(workflow_members_eq({a}, {a, b}));
  // Having no config is not the same as having a default one, even under the same id.
  EXPECT_FALSE(workflow_members_eq({WorkflowMember{id(kId), AgentConfig{}}}, {a}));
  // Neither side has been filled in, so it is the variant alone that makes them unequal. The last
  // check is the reverse: the same variant with different content.
  EXPECT_NE((WorkflowPreset{WorkflowPreset::Panel{}}), (WorkflowPreset{WorkflowPreset::Single{}}));
  AgentConfig with_model;
  with_model.model = "m";
  EXPECT_NE((WorkflowPreset{WorkflowPreset::Single{with_model}}), (WorkflowPreset{WorkflowPreset::Single{}}));
}

TEST(Config, ValidateWorkflowPreset) {
  // Builds a panel with one member per id, in the given order and without configs. An empty list
  // gives an empty panel, which the size rows need.
  auto panel = [](std::initializer_list<std::string_view> ids) {
    WorkflowPreset::Panel p;
    for (std::string_view i : ids) p.members.push_back({id(i), std::nullopt});
    return WorkflowPreset{p};
  };
  constexpr std::string_view kNil = "00000000-0000-0000-0000-000000000000";
  constexpr std::string_view k1 = "00000000-0000-0000-0000-000000000001";
  constexpr std::string_view k2 = "00000000-0000-0000-0000-000000000002";
  constexpr std::string_view k3 = "00000000-0000-0000-0000-000000000003";
  constexpr std::string_view k4 = "00000000-0000-0000-0000-000000000004";
  constexpr std::string_view k5 = "00000000-0000-0000-0000-000000000005";
  const std::string_view kShape = "workflow preset has the wrong single/panel shape";
  const std::string_view kSize = "workflow panel requires 1..=4 members";
  struct Row {
    WorkflowRole role;
    WorkflowPreset preset;
    std::string_view want;  // empty: passes
  };
  // The rows also fix the order of the checks. Shape comes before size: a single role given zero
  // or five members reports the shape. The nil check comes before the duplicate check, since two
  // nil ids are reported as nil and not as duplicates. A nil id is also found behind a good one.
  // Panels of one and of four members pass, being the two ends of the allowed range, and five is
  // the first size above it.
  const Row rows[] = {
      {WorkflowRole::Feature, WorkflowPreset{WorkflowPreset::Single{}}, ""},
      {WorkflowRole::ReviewReviewer, WorkflowPreset{WorkflowPreset::Single{}}, ""},
      {WorkflowRole::Feature, panel({}), kShape},
      {WorkflowRole::Feature, panel({k1, k2, k3, k4, k5}), kShape},
      {WorkflowRole::ArenaRunners, WorkflowPreset{WorkflowPreset::Single{}}, kShape},
      {WorkflowRole::ArenaRunners, panel({}), kSize},
      {WorkflowRole::ArenaRunners, panel({k1, k2, k3, k4, k5}), kSize},
      {WorkflowRole::ArenaRunners, panel({kNil, kNil}), "workflow member ID must not be nil"},
      {WorkflowRole::ArenaRunners, panel({k1, k1}), "duplicate workflow member ID"},
      {WorkflowRole::ArenaRunners, panel({k1, kNil}), "workflow member ID must not be nil"},
      {WorkflowRole::ArenaRunners, panel({k1}), ""},
      {WorkflowRole::InterrogateReviewers, panel({k1, k2, k3, k4}), ""},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    auto r = validate_workflow_preset(rows[i].role, rows[i].preset);
    if (rows[i].want.empty()) {
      // GoogleTest evaluates the streamed part only when the check fails, so `error()` is not
      // called on a result that succeeded.
      EXPECT_TRUE(r) << "row " << i << ": " << r.error().message();
    } else {
      // Must be an ASSERT: the next line reads the error, which exists only if validation failed.
      ASSERT_FALSE(r) << "row " << i;
      EXPECT_EQ(r.error().message(), rows[i].want) << "row " << i;
    }
  }
}

TEST(Config, MessageAuthorForms) {
  EXPECT_TRUE(std::holds_alternative<MessageAuthor::User>(testing::expect_round_trip<MessageAuthor>(R"("User")").v));
  const MessageAuthor agent = testing::expect_round_trip<MessageAuthor>(R"({"Agent":")" + std::string(kId) + "\"}");
  EXPECT_EQ(std::get<MessageAuthor::Agent>(agent.v).id, id(kId));
  // `Agent` and `Remote` carry the same kind of payload, so the key in the JSON is what tells them
  // apart.
  const MessageAuthor remote = testing::expect_round_trip<MessageAuthor>(R"({"Remote":")" + std::string(kId) + "\"}");
  EXPECT_EQ(std::get<MessageAuthor::Remote>(remote.v).device, id(kId));
  // The object form of `User` is read too, though the writer uses the plain string, which is why
  // this is not a round trip.
  EXPECT_TRUE(std::holds_alternative<MessageAuthor::User>(json::from_text<MessageAuthor>(R"({"User":null})")->v));
  const Case text[] = {
      {R"("Agent")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {R"("Device")", "unknown variant `Device`, expected one of `User`, `Agent`, `Remote` at line 1 column 8"},
  };
  testing::expect_text_failures<MessageAuthor>(text);
}

}  // namespace
}  // namespace zintu::domain::config_test
