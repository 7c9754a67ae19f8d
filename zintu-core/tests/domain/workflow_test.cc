/*
 * Checks the JSON form of workflow jobs and their routing, and the built-in table of workflows.
 * The JSON tests read complete texts, compare them with what is written back, and then drop or
 * spoil single members to see which refusal results. The table test goes through the rows once to
 * check rules that hold across them, then looks at a few by name. Its totals are exact, so a
 * change to the table has to be followed here.
 */
#include "zintu/domain/workflow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "domain/json_cases.h"

namespace zintu::domain::workflow_test {
namespace {

using testing::Case;

// Macros and not constants, because the compiler joins neighbouring string literals: `R"(" ... ")"
// ID_C R"(...)"` becomes one literal, which a string variable could not do.
#define ID_C "00000000-0000-4000-8000-0000000000c0"
#define ID_A "00000000-0000-4000-8000-00000000000a"
#define ID_T "00000000-0000-4000-8000-0000000000c1"
#define ID_V "00000000-0000-4000-8000-0000000000f0"

constexpr std::string_view kRouting =
    R"({"request_fingerprint":"fp","model":"router","workflow_confidence":0.875,"selection_confidence":1e-7,)"
    R"("selection":{"role":"bug-fix","member":null}})";

// Holds the first six keys and ends in a comma, so a test can add the remaining members directly
// and must close the object itself.
const std::string kJobHead = R"({"command":")" ID_C R"(","parent":")" ID_A R"(","task":")" ID_T
                             R"(","workflow":"review","install_name":"zintu-review","terminal":true,)";

// A missing routing is left out when written, while the other two optional members are written as
// null. The plain job therefore has ten keys and the routed one eleven.
TEST(WorkflowJob, WrittenKeysAndRoundTrip) {
  const std::string plain =
      kJobHead + R"("acknowledged":null,"activation":")" ID_V R"(","snapshot_pending":false,"snapshot_binding":null})";
  const WorkflowJob job = testing::expect_round_trip<WorkflowJob>(plain);
  EXPECT_EQ(json::parse_value(plain)->if_object()->size(), 10u);
  const std::string routed = kJobHead + R"("acknowledged":")" ID_V R"(","activation":")" ID_V
                                        R"(","snapshot_pending":true,"snapshot_binding":"b","routing":)" +
                             std::string(kRouting) + "}";
  const WorkflowJob with_routing = testing::expect_round_trip<WorkflowJob>(routed);
  ASSERT_TRUE(with_routing.routing);
  EXPECT_EQ(with_routing.routing->selection.role, WorkflowRole::BugFix);
  // Exact equality is right here: both sides are the double nearest to the same decimal number,
  // and the round trip above needs it written back as `1e-7`.
  EXPECT_EQ(with_routing.routing->selection_confidence, 1e-7);

  // Only the eight required keys; as an array of 10; routing null.
  auto lean = json::from_text<WorkflowJob>(kJobHead + R"("activation":")" ID_V R"(","snapshot_pending":false})");
  ASSERT_TRUE(lean) << lean.error().message();
  EXPECT_EQ(*lean, job);
  auto array = json::from_text<WorkflowJob>(R"([")" ID_C R"(",")" ID_A R"(",")" ID_T
                                            R"(","review","zintu-review",true,null,")" ID_V R"(",false,null])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, job);
  auto null_routing = json::from_text<WorkflowJob>(kJobHead + R"("activation":")" ID_V
                                                   R"(","snapshot_pending":false,"routing":null})");
  ASSERT_TRUE(null_routing) << null_routing.error().message();
  EXPECT_EQ(null_routing->routing, std::nullopt);
}

TEST(WorkflowJob, Refusals) {
  // These expected texts include the column at which reading stopped. A missing key is reported at
  // the closing brace: with two ids of 38 characters including quotes, `{"command":` ends at 11,
  // its id at 49, `,"parent":` at 59, the second id at 97, and the brace is column 98. A null of
  // the wrong type is reported at its last letter, an unknown key at its closing quote.
  const Case job[] = {
      {R"({"command":")" ID_C R"(","parent":")" ID_A R"("})", "missing field `task` at line 1 column 98"},
      {kJobHead.substr(0, kJobHead.size() - 1) + R"(,"activation":")" ID_V R"("})",
       "missing field `snapshot_pending` at line 1 column 262"},
      {R"({"terminal":null})", "invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"id":1})",
       "unknown field `id`, expected one of `command`, `parent`, `task`, `workflow`, `install_name`, `terminal`, "
       "`acknowledged`, `activation`, `snapshot_pending`, `snapshot_binding`, `routing` at line 1 column 5"},
      {R"([")" ID_C R"(",")" ID_A R"(",")" ID_T R"(","review","zintu-review",true,null,")" ID_V R"(",false])",
       "invalid length 9, expected struct WorkflowJob with 11 elements at line 1 column 197"},
  };
  testing::expect_text_failures<WorkflowJob>(job);

  // Whole numbers are accepted for the confidences although they are read as doubles, while a
  // number in quotes is refused below. The selection may leave out `member`, which is then written
  // as null.
  auto ints = json::from_text<WorkflowRouting>(
      R"({"request_fingerprint":"f","model":"m","workflow_confidence":0,"selection_confidence":1,)"
      R"("selection":{"role":"feature"}})");
  ASSERT_TRUE(ints) << ints.error().message();
  EXPECT_EQ(ints->workflow_confidence, 0.0);
  EXPECT_EQ(ints->selection_confidence, 1.0);
  const Case routing[] = {
      {R"({"request_fingerprint":"f","model":"m","workflow_confidence":0,"selection_confidence":1})",
       "missing field `selection` at line 1 column 88"},
      {R"(["f","m",0,1])", "invalid length 4, expected struct WorkflowRouting with 5 elements at line 1 column 13"},
      {R"({"workflow_confidence":"0.5"})", "invalid type: string \"0.5\", expected f64 at line 1 column 28"},
      {R"({"model":"a","model":"b"})", "duplicate field `model` at line 1 column 20"},
  };
  testing::expect_text_failures<WorkflowRouting>(routing);

  // Non-finite confidences are written as null, which no reader accepts back.
  WorkflowRouting r = *ints;
  r.workflow_confidence = std::numeric_limits<double>::infinity();
  r.selection_confidence = std::nan("");
  const std::string written = json::to_json(r);
  EXPECT_EQ(written, R"({"request_fingerprint":"f","model":"m","workflow_confidence":null,)"
                     R"("selection_confidence":null,"selection":{"role":"feature","member":null}})");
  EXPECT_FALSE(json::from_text<WorkflowRouting>(written));
}

// The first loop checks what holds for each row, so a new row is covered at once; only the totals
// below it need changing.
TEST(BuiltInWorkflows, Table) {
  const auto rows = compiled_workflows();
  ASSERT_EQ(rows.size(), 28u);
  std::set<std::string_view> names;
  std::set<WorkflowRole> used;
  int both_empty = 0;
  for (const CompiledWorkflow& row : rows) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // Compares addresses: the lookup by name has to return the table's own row, not an equal copy.
    // Together with the unique names this means each row can be reached.
    EXPECT_EQ(workflow_role_mapping(row.name), &row);
    // Collects only `roles`, not `shared`, so a role that occurs just in a shared list does not
    // count towards the 21.
    used.insert(row.roles.begin(), row.roles.end());
    if (row.roles.empty() && row.shared.empty()) ++both_empty;
    // The two are empty together: a row without shared roles allows no lead without a selection,
    // and a row with shared roles allows one.
    EXPECT_EQ(row.shared.empty(), unselected_lead_roles(row).empty()) << row.name;
  }
  EXPECT_EQ(both_empty, 9);
  EXPECT_EQ(used.size(), 21u);
  EXPECT_FALSE(used.contains(WorkflowRole::HowCritics));

  const CompiledWorkflow* zintu = workflow_role_mapping("zintu-mode");
  ASSERT_NE(zintu, nullptr);
  EXPECT_EQ(zintu->title, "Zintu mode");
  ASSERT_EQ(zintu->roles.size(), 6u);
  EXPECT_EQ(zintu->roles[1], WorkflowRole::BugFix);
  ASSERT_EQ(zintu->shared.size(), 1u);
  EXPECT_EQ(zintu->shared[0], WorkflowRole::JudgmentProse);
  const CompiledWorkflow* perf = workflow_role_mapping("performance");
  ASSERT_NE(perf, nullptr);
  EXPECT_EQ(&rows.back(), perf);
  // Going through JSON compares the roles by their written names and in order, so it would also
  // notice a role whose spelling changed.
  EXPECT_EQ(json::to_json(std::vector<WorkflowRole>(perf->roles.begin(), perf->roles.end())),
            R"(["perf-issue","hillclimb"])");
  const CompiledWorkflow* teach = workflow_role_mapping("teach");
  ASSERT_NE(teach, nullptr);
  EXPECT_EQ(json::to_json(std::vector<WorkflowRole>(teach->roles.begin(), teach->roles.end())),
            R"(["how-explorer","how-explainer","why-investigators","why-synthesizer"])");
  const CompiledWorkflow* bro = workflow_role_mapping("bro");
  ASSERT_NE(bro, nullptr);
  EXPECT_TRUE(bro->roles.empty() && bro->shared.empty());
  // The lookup matches the exact name: another case, a trailing space, a prefix, a similar word
  // and the empty string all find nothing.
  for (std::string_view missing : {"Bro", "refactoring", "", "zintu-builtin:review", "review "}) {
    EXPECT_EQ(workflow_role_mapping(missing), nullptr) << missing;
  }

  // A job without a selection runs with a Worker lead: the rows that allow such
  // jobs allow exactly that agent role.
  const CompiledWorkflow* managed = workflow_role_mapping("managed-work");
  ASSERT_NE(managed, nullptr);
  ASSERT_EQ(unselected_lead_roles(*managed).size(), 1u);
  EXPECT_EQ(unselected_lead_roles(*managed)[0], AgentRole::Worker);
  const CompiledWorkflow* review = workflow_role_mapping("review");
  ASSERT_NE(review, nullptr);
  EXPECT_TRUE(unselected_lead_roles(*review).empty());
  EXPECT_EQ(std::ranges::find(review->roles, WorkflowRole::Feature), review->roles.end());
}

}  // namespace
}  // namespace zintu::domain::workflow_test
