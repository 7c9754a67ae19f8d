/*
 * Pins the JSON forms of agents and tasks, including their nested configuration, activity, work
 * source and work phase. Accepted texts are read and written back to compare with one canonical
 * text; refused ones are matched against the full message, with line and column where the input is
 * text. The canonical texts are built at compile time from shared id and config macros and reused
 * by several tests. A changed field order, default or variant order therefore shows up in more
 * than one place.
 */
#include "zintu/domain/agent.h"

#include <gtest/gtest.h>

#include "domain/json_cases.h"

namespace zintu::domain::agent_test {
namespace {

using testing::Case;

// Macros rather than constants, because adjacent literals are joined at compile time, which the
// constexpr string_view texts below need. Changing the length of an id or of CONFIG shifts the
// column numbers expected in the refusals.
#define ID_A "00000000-0000-4000-8000-00000000000a"
#define ID_D "00000000-0000-4000-8000-00000000000d"
#define ID_T "00000000-0000-4000-8000-0000000000c1"
#define ID_R "00000000-0000-4000-8000-0000000000e1"
#define CONFIG R"({"provider":"Codex","model":null,"effort":"Default","permission":"Workspace","account":null})"

// An agent without workflow, space or activity: 12 keys, absent optionals as null.
constexpr std::string_view kPlainAgent =
    R"({"id":")" ID_A R"(","desktop":")" ID_D R"(","parent":null,"role":"Main","name":"Zintu","config":)" CONFIG
    R"(,"thread":null,"provider_session":null,"provider_session_scope":null,"status":"Idle","task":null,"run":null})";

// All 15 keys filled. Workflow and space stand between config and thread, and activity stands
// before status; the array form counts its elements by these positions.
constexpr std::string_view kFullAgent =
    R"({"id":")" ID_A R"(","desktop":")" ID_D R"(","parent":")" ID_D R"(","role":"Worker","name":"Hermes","config":)" CONFIG
    R"(,"workflow":{"role":"arena-runners","member":")" ID_R R"("},"space":")" ID_T
    R"(","thread":"th","provider_session":"ps","provider_session_scope":"sc","activity":{"summary":"reading",)"
    R"("revision":7},"status":"Running","task":")" ID_T R"(","run":")" ID_R R"("})";

// The lists follow the order in which the refusal messages name the variants. Idle and Cancelling
// belong to agents alone and Pending to tasks alone, which the refusals below use to show that the
// two status types do not mix.
TEST(Agent, UnitEnumsReadBothForms) {
  constexpr std::string_view kRoles[] = {"Main", "Planner", "Builder", "Reviewer", "Researcher", "Worker"};
  constexpr std::string_view kAgentStates[] = {"Idle",   "Running",   "Cancelling", "Completed",
                                               "Failed", "Cancelled", "Interrupted"};
  constexpr std::string_view kTaskStates[] = {"Pending", "Running", "Completed", "Failed", "Cancelled", "Interrupted"};
  testing::expect_unit_enum_forms<AgentRole>(kRoles);
  testing::expect_unit_enum_forms<AgentStatus>(kAgentStates);
  testing::expect_unit_enum_forms<TaskStatus>(kTaskStates);
}

TEST(Agent, WrittenKeysAndRoundTrip) {
  const Agent plain = testing::expect_round_trip<Agent>(kPlainAgent);
  EXPECT_EQ(plain.role, AgentRole::Main);
  const Agent full = testing::expect_round_trip<Agent>(kFullAgent);
  ASSERT_TRUE(full.workflow && full.activity);
  EXPECT_EQ(full.workflow->role, WorkflowRole::ArenaRunners);
  EXPECT_EQ(full.activity->revision, 7u);
  EXPECT_TRUE(is_busy(full.status));

  // Keys come out in declaration order whatever order they were read in.
  auto shuffled = json::from_text<Agent>(R"({"status":"Idle","config":)" CONFIG R"(,"name":"Zintu","role":"Main",)"
                                         R"("desktop":")" ID_D R"(","id":")" ID_A "\"}");
  ASSERT_TRUE(shuffled) << shuffled.error().message();
  EXPECT_EQ(json::to_json(*shuffled), kPlainAgent);
}

// Shows which trailing elements an array may leave out. Some optional members have a default in
// this form and others must be present, even if only as null.
TEST(Agent, ArrayForm) {
  // The first six elements, id to config, without the closing bracket.
  const std::string head = R"([")" ID_A R"(",")" ID_D R"(",null,"Main","n",)" CONFIG;
  auto full = json::from_text<Agent>(head + R"(,null,null,null,null,null,null,"Idle",null,null])");
  ASSERT_TRUE(full) << full.error().message();
  struct Row {
    std::string tail;  // the elements after `config`
    std::string want;
  };
  // The reported length is the index of the first missing element without a default. With the bare
  // head, workflow (6) and space (7) default and thread (8) does not, hence 8. With four more
  // elements, the session scope (10) and activity (11) default and status (12) does not, hence 12.
  // In the last row only run (14) is missing.
  const Row rows[] = {
      {"", "invalid length 8"},
      {",null", "invalid length 8"},
      {",null,null,null,null", "invalid length 12"},
      {",null,null,null,null,null", "invalid length 12"},
      {",null,null,null,null,null,null", "invalid length 12"},
      {",null,null,null,null,null,null,\"Idle\",null", "invalid length 14"},
  };
  for (const Row& row : rows) {
    const std::string text = head + row.tail + "]";
    auto r = json::from_text<Agent>(text);
    ASSERT_FALSE(r) << text;
    // The shortage is noticed at the closing bracket, the last character, so the column equals the
    // length of the text.
    EXPECT_EQ(r.error().message(), row.want + ", expected struct Agent with 15 elements at line 1 column " +
                                       std::to_string(text.size()))
        << text;
  }
}

TEST(Agent, Refusals) {
  // Reading stops at the first error, so most inputs can be fragments that lack other required
  // keys. The columns tell where it stopped: a missing field at the closing brace (172), a bad
  // variant at the end of its string (16), and a duplicate key at the end of the second key (49),
  // before its value is read. A null effort is refused at its first letter (40), since that member
  // is not optional.
  const Case text[] = {
      {R"({"id":")" ID_A R"(","role":"Main","name":"n","config":)" CONFIG R"(})",
       "missing field `desktop` at line 1 column 172"},
      {R"({"status":"idle"})",
       "unknown variant `idle`, expected one of `Idle`, `Running`, `Cancelling`, `Completed`, `Failed`, `Cancelled`, "
       "`Interrupted` at line 1 column 16"},
      {R"({"status":"Pending"})",
       "unknown variant `Pending`, expected one of `Idle`, `Running`, `Cancelling`, `Completed`, `Failed`, "
       "`Cancelled`, `Interrupted` at line 1 column 19"},
      {R"({"role":{"Main":true}})", "invalid type: boolean `true`, expected unit at line 1 column 20"},
      {R"({"role":"main"})",
       "unknown variant `main`, expected one of `Main`, `Planner`, `Builder`, `Reviewer`, `Researcher`, `Worker` at "
       "line 1 column 14"},
      {R"({"id":")" ID_A R"(","id":")" ID_A "\"}", "duplicate field `id` at line 1 column 49"},
      {R"({"config":{"Model":null}})",
       "unknown field `Model`, expected one of `provider`, `model`, `effort`, `permission`, `account` at line 1 "
       "column 18"},
      {R"({"config":{"provider":"codex"}})",
       "unknown variant `codex`, expected one of `Codex`, `Claude`, `Grok`, `Antigravity`, `OpenCode`, `Cursor` at "
       "line 1 column 29"},
      {R"({"config":{"provider":"Codex","effort":null}})", "expected value at line 1 column 40"},
      {R"({"workflow":"feature"})",
       "invalid type: string \"feature\", expected struct WorkflowSelection at line 1 column 21"},
  };
  testing::expect_text_failures<Agent>(text);

  // The revision is unsigned: a negative integer is an invalid value, whereas a fraction is
  // already the wrong type.
  const Case activity[] = {
      {R"({"summary":"s","revision":1,"x":1})",
       "unknown field `x`, expected `summary` or `revision` at line 1 column 31"},
      {R"({"summary":"s","revision":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {R"({"summary":"s","revision":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 29"},
  };
  testing::expect_text_failures<AgentActivity>(activity);

  const Agent a = *json::from_text<Agent>(kPlainAgent);
  // Reading from a parsed value has no text position, so the message ends without line and column.
  auto v = json::parse_value(R"({"role":"Main","id":1})");
  ASSERT_TRUE(v);
  auto r = json::from_value<Agent>(std::move(*v));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid type: integer `1`, expected a formatted UUID string");
  EXPECT_EQ(a.name, "Zintu");
}

// The last four keys are optional and are written as null when empty.
constexpr std::string_view kPlainTask =
    R"({"id":")" ID_T R"(","desktop":")" ID_D
    R"(","goal":"g","status":"Pending","assigned_agent":null,"result":null,"workspace":null,"work":null})";

TEST(Task, FormsAndWork) {
  const Task plain = testing::expect_round_trip<Task>(kPlainTask);
  EXPECT_TRUE(is_active(plain.status));
  // Left open inside the work object; the loop adds a source, a phase and the two closing braces.
  const std::string work_prefix = R"({"id":")" ID_T R"(","desktop":")" ID_D
                                  R"(","goal":"g","status":"Running","assigned_agent":")" ID_A
                                  R"(","result":"r","workspace":"/w","work":{"source":)";
  // Listed in variant order, since the loop compares each position with the variant's index. The
  // same holds for the sources.
  const std::string phases[] = {
      R"("Open")",
      R"({"Returning":{"run":")" ID_R R"(","summary":"s"}})",
      R"({"Delivered":{"run":")" ID_R R"(","summary":"s"}})",
      R"({"Blocked":{"request":{"run":")" ID_R R"(","summary":"s"},"reason":"needs a key"}})",
      R"("Cancelled")",
  };
  const std::string sources[] = {R"("Fresh")", R"({"Folder":")" ID_R R"("})", R"({"Fork":")" ID_R R"("})",
                                 R"({"Snapshot":")" ID_R R"("})"};
  // There are five phases and four sources, so i % 4 wraps round: the fifth phase, Cancelled, is
  // paired with Fresh again.
  for (std::size_t i = 0; i < std::size(phases); ++i) {
    const Task t = testing::expect_round_trip<Task>(work_prefix + sources[i % 4] + R"(,"phase":)" + phases[i] + "}}");
    ASSERT_TRUE(t.work);
    EXPECT_EQ(t.work->phase.v.index(), i);
    EXPECT_EQ(t.work->source.v.index(), i % 4);
  }
  // A variant without data may be a bare string or a one-key object holding null, with any
  // spacing, but it is written as the bare string.
  for (std::string_view fresh : {R"("Fresh")", R"({"Fresh":null})", R"( { "Fresh" : null } )"}) {
    auto f = json::from_text<WorkSource>(fresh);
    ASSERT_TRUE(f) << fresh;
    EXPECT_EQ(json::to_json(*f), R"("Fresh")");
  }
  for (std::string_view open : {R"("Open")", R"({"Open":null})"}) {
    auto o = json::from_text<WorkPhase>(open);
    ASSERT_TRUE(o) << open;
    EXPECT_TRUE(o->is_open());
  }
  // A default phase is open, so a WorkPhase built without arguments counts as unsettled work that
  // can go on.
  EXPECT_TRUE(WorkPhase{}.is_open());
  EXPECT_TRUE((WorkPhase{WorkPhase::Cancelled{}}.is_settled()));

  // Without the four optional keys, and as an array of 7.
  auto lean = json::from_text<Task>(R"({"status":"Failed","goal":"g","desktop":")" ID_D R"(","id":")" ID_T "\"}");
  ASSERT_TRUE(lean) << lean.error().message();
  EXPECT_EQ(lean->work, std::nullopt);
  // Seven elements suffice because work, the last, has a default. With six, workspace is missing
  // too and the array is refused, as the first case of the next test shows.
  auto seven = json::from_text<Task>(R"([")" ID_T R"(",")" ID_D R"(","g","Pending",null,null,null])");
  ASSERT_TRUE(seven) << seven.error().message();
  EXPECT_EQ(json::to_json(*seven), kPlainTask);

  // The members of a blocked phase skip keys they do not list, even repeated ones.
  auto blocked = json::from_text<WorkPhase>(R"({"Blocked":{"x":[{"y":1}],"reason":"r","x":2,"request":{"run":")" ID_R
                                            R"(","summary":"s"}}})");
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_EQ(json::to_json(*blocked),
            R"({"Blocked":{"request":{"run":")" ID_R R"(","summary":"s"},"reason":"r"}})");
}

TEST(Task, Refusals) {
  // The pair of the agent's status check: Idle is no task status, just as Pending is no agent
  // status.
  const Case task[] = {
      {R"([")" ID_T R"(",")" ID_D R"(","g","Pending",null,null])",
       "invalid length 6, expected struct Task with 8 elements at line 1 column 103"},
      {R"({"status":"Idle"})",
       "unknown variant `Idle`, expected one of `Pending`, `Running`, `Completed`, `Failed`, `Cancelled`, "
       "`Interrupted` at line 1 column 16"},
      {R"({"goal":"a","goal":"b"})", "duplicate field `goal` at line 1 column 18"},
      {R"({"reason":1})",
       "unknown field `reason`, expected one of `id`, `desktop`, `goal`, `status`, `assigned_agent`, `result`, "
       "`workspace`, `work` at line 1 column 9"},
  };
  testing::expect_text_failures<Task>(task);

  // A bad id gives two positions: 0 counts within the id string, and column 16 is where that
  // string ends in the text. With two variants in one object, the text reader stops at the comma
  // (14), where it needs the closing brace.
  const Case source[] = {
      {R"("Folder")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {R"({"Folder":"nope"})", "UUID parsing failed: invalid character: found `n` at 0 at line 1 column 16"},
      {R"({"Fresh":null,"Fork":null})", "expected value at line 1 column 14"},
      {R"({"Fresh":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
  };
  testing::expect_text_failures<WorkSource>(source);
  // The same mistakes without positions. A parsed value shows all its keys at once, so two
  // variants are reported as a map that should have a single key.
  const Case source_value[] = {
      {R"("Folder")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Folder":"nope"})", "UUID parsing failed: invalid character: found `n` at 0"},
      {R"({"Folder":5})", "invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"Fresh":null,"Fork":null})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: unit value, expected string or map"},
  };
  testing::expect_value_failures<WorkSource>(source_value);

  // A map given to Open is refused before its brace is consumed, so the column is that of the
  // colon (8); a plain number, as in the Fresh case above, is read first and reported at its own
  // column. Blocked has named members and so asks for a struct variant, where Delivered asks for a
  // newtype variant, and its array form needs both elements.
  const Case phase[] = {
      {R"("Blocked")", "invalid type: unit variant, expected struct variant at line 1 column 9"},
      {R"("Delivered")", "invalid type: unit variant, expected newtype variant at line 1 column 11"},
      {R"({"Open":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {R"({"Blocked":{"request":{"run":")" ID_R R"(","summary":"s"}}})",
       "missing field `reason` at line 1 column 83"},
      {R"({"Blocked":[{"run":")" ID_R R"(","summary":"s"}]})",
       "invalid length 1, expected struct variant WorkPhase::Blocked with 2 elements at line 1 column 73"},
      {R"({"Blocked":{"reason":"a","reason":"b"}})", "duplicate field `reason` at line 1 column 33"},
      {R"({"Returning":{"run":")" ID_R R"(","summary":"s","x":1}})",
       "unknown field `x`, expected `run` or `summary` at line 1 column 76"},
  };
  testing::expect_text_failures<WorkPhase>(phase);
}

}  // namespace
}  // namespace zintu::domain::agent_test
