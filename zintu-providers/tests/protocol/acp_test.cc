/*
 * Checks how session updates become run events, how a tool call is allowed or refused, and how the
 * reply to a permission request is formed, all by direct calls without a connection. AcpTurnState
 * carries what a turn must remember: the answer text, the last session id and the tool calls seen
 * so far. The same update can therefore give different events depending on what came before it.
 * Tables use a fresh state for each case, while the tests that follow a whole turn keep one state
 * throughout. The permission functions get all their input as arguments, but the workspace check
 * also follows links on disk.
 */
#include "zintu/protocol/acp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "terminal/test_dirs.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::providers::acp_test {
namespace {

using domain::Permission;
using terminal::testing::TempTree;

json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

// Returns the events of this one update, while the state goes on to the next call.
std::vector<RunEvent> apply(AcpTurnState& state, std::string_view update) {
  std::vector<RunEvent> events;
  apply_session_update(state, parse(update), events);
  return events;
}

using Usage = RunEvent::Usage;
// An empty count means that the agent did not report it, which is different from a reported 0. The
// fifth field stays empty in these tests.
RunEvent usage(std::optional<std::uint64_t> in, std::optional<std::uint64_t> cached, std::optional<std::uint64_t> creation,
               std::optional<std::uint64_t> out) {
  return RunEvent{Usage{in, cached, creation, out, std::nullopt}};
}

// Usage counts come in two spellings, and the update kind decides which wins: usage_update takes
// inputTokens 1 over input_tokens 2, while turn_completed takes input_tokens 4 over inputTokens 3.
// Negative and fractional counts are treated as absent, and when no count is left there is no
// usage event. A usage_update with "used" gives the context window first and then any token
// counts.
TEST(AcpUpdatesTest, ChunksUsageAndUnknownKinds) {
  struct Case {
    std::string_view update;
    std::vector<RunEvent> want;
  };
  // Kinds are matched exactly, so a capital letter or a trailing space makes an update unknown,
  // and unknown updates are silently passed over. Content that has no text, such as an image, is
  // shown as its JSON; empty or missing content gives no event.
  const Case cases[] = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hel"}})",
       {RunEvent{RunEvent::Text{"Hel"}}}},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}})", {}},
      {R"({"sessionUpdate":"agent_message_chunk"})", {}},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}})",
       {RunEvent{RunEvent::Text{R"({"type":"image","data":"x"})"}}}},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"hmm"}})", {}},
      {R"({"sessionUpdate":"Agent_message_chunk","content":"x"})", {}},
      {R"({"sessionUpdate":"agent_message_chunk ","content":"x"})", {}},
      {R"({"sessionUpdate":"usage_update","used":1200})", {RunEvent{RunEvent::ContextWindow{1200, std::nullopt}}}},
      {R"({"sessionUpdate":"usage_update","used":5,"size":10,"outputTokens":7})",
       {RunEvent{RunEvent::ContextWindow{5, 10}}, usage(std::nullopt, std::nullopt, std::nullopt, 7)}},
      {R"({"sessionUpdate":"usage_update","inputTokens":1,"input_tokens":2,"cache_read_input_tokens":3})",
       {usage(1, std::nullopt, std::nullopt, std::nullopt)}},
      {R"({"sessionUpdate":"turn_completed","usage":{"inputTokens":3,"input_tokens":4}})",
       {usage(4, std::nullopt, std::nullopt, std::nullopt)}},
      {R"({"sessionUpdate":"response_completed","usage":{"cache_read_input_tokens":9,"cacheCreationInputTokens":2,"output_tokens":2.5}})",
       {usage(std::nullopt, 9, 2, std::nullopt)}},
      {R"({"sessionUpdate":"turn_completed","usage":{"input_tokens":-1}})", {}},
      {R"({"sessionUpdate":"turn_completed"})", {}},
      {R"({"sessionUpdate":5})", {}},
  };
  for (const Case& c : cases) {
    AcpTurnState state;
    EXPECT_EQ(apply(state, c.update), c.want) << c.update;
  }
}

TEST(AcpUpdatesTest, AnswerSessionAndFinalText) {
  AcpTurnState state;
  // The three chunks use a bare string, an object and an array of blocks; "Hel", "" and "lo" join
  // to "Hello".
  apply(state, R"({"sessionUpdate":"agent_message_chunk","content":"Hel"})");
  apply(state, R"({"sessionUpdate":"agent_message_chunk","content":{"text":""}})");
  apply(state, R"({"sessionUpdate":"agent_message_chunk","content":[{"text":"lo"}]})");
  std::vector<RunEvent> events;
  note_session_id(state, "s1", events);
  // A repeated id is silent, and only a change is reported, so s1, s1, s2 give two events.
  note_session_id(state, "s1", events);
  note_session_id(state, "s2", events);
  emit_final_text(state, events);
  // The second call adds nothing: the final text is given once per turn.
  emit_final_text(state, events);
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent{RunEvent::SessionId{"s1"}}, RunEvent{RunEvent::SessionId{"s2"}},
                                           RunEvent{RunEvent::FinalText{"Hello"}}}));
  // A turn without any text still gets its final event, with an empty string.
  AcpTurnState empty;
  std::vector<RunEvent> none;
  emit_final_text(empty, none);
  EXPECT_EQ(none, std::vector<RunEvent>{RunEvent{RunEvent::FinalText{""}}});
}

// Follows one id through the state. Without rawInput the input is put together from title and
// kind; in the last step rawInput is present but null, so null is passed on. That step also gives
// the id as "id" and has neither title nor kind, so the name becomes "tool", and its failed status
// ends the call in the same update that opened it.
TEST(AcpToolCallsTest, Lifecycle) {
  AcpTurnState state;
  EXPECT_EQ(apply(state, R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read file","kind":"read","status":"pending"})"),
            (std::vector<RunEvent>{RunEvent{RunEvent::ToolCall{"t1", "Read file", parse(R"({"title":"Read file","kind":"read"})")}}}));
  // The name stays "Read file" from the announcement, although this update says "other". The
  // output joins the text block and a line for the diff with a line feed; the terminal block adds
  // nothing.
  const std::string_view done =
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","title":"other","content":[
          {"type":"content","content":{"type":"text","text":"ok"}},{"type":"diff","path":"/w/a.txt"},{"type":"terminal"}]})";
  EXPECT_EQ(apply(state, done), (std::vector<RunEvent>{RunEvent{RunEvent::ToolFinished{
                                    "t1", "Read file", "ok\ndiff /w/a.txt", RunOutcome::Completed}}}));
  // The call is already finished, so the same update again gives no second end.
  EXPECT_EQ(apply(state, done), std::vector<RunEvent>{});
  // A new announcement reopens the call.
  EXPECT_EQ(apply(state, R"({"sessionUpdate":"tool_call","id":"t1","rawInput":null,"status":"failed","rawOutput":{"code":1}})"),
            (std::vector<RunEvent>{RunEvent{RunEvent::ToolCall{"t1", "tool", json::Value()}},
                                   RunEvent{RunEvent::ToolFinished{"t1", "tool", R"({"code":1})", RunOutcome::Failed}}}));
}

TEST(AcpToolCallsTest, UpdatesAndStatuses) {
  struct Case {
    std::string_view update;
    std::vector<RunEvent> want;
  };
  // Longer than the output limit: 16384 of the 20000 bytes are kept, and the suffix names the 3616
  // that were cut.
  const std::string big(20000, 'o');
  // Kept in a variable because the table holds only string views; a temporary would be gone before
  // the loop reads it.
  const std::string big_update =
      R"({"sessionUpdate":"tool_call_update","toolCallId":"b","status":"success","rawOutput":")" + big + "\"}";
  // An end needs a known status in lower case: "canceled", "success" and "error" finish the call,
  // while "Completed" only announces it. A missing id becomes "unknown", and the name falls back
  // from title to kind to "tool". A string rawOutput is used without quotes, and null output with
  // empty content gives no output at all.
  const Case cases[] = {
      // Never announced: the call and its end at once.
      {R"({"sessionUpdate":"tool_call_update","tool_call_id":"u","status":"canceled","rawOutput":null,"content":[]})",
       {RunEvent{RunEvent::ToolCall{"u", "tool", json::Object()}},
        RunEvent{RunEvent::ToolFinished{"u", "tool", std::nullopt, RunOutcome::Cancelled}}}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"Completed","kind":"edit"})",
       {RunEvent{RunEvent::ToolCall{"c", "edit", parse(R"({"kind":"edit"})")}}}},
      {R"({"sessionUpdate":"tool_call","status":"error","rawOutput":"boom","locations":[]})",
       {RunEvent{RunEvent::ToolCall{"unknown", "tool", parse(R"({"locations":[]})")}},
        RunEvent{RunEvent::ToolFinished{"unknown", "tool", "boom", RunOutcome::Failed}}}},
      {big_update,
       {RunEvent{RunEvent::ToolCall{"b", "tool", json::Object()}},
        RunEvent{RunEvent::ToolFinished{"b", "tool", std::string(16384, 'o') + "… [truncated 3616 bytes]",
                                        RunOutcome::Completed}}}},
  };
  for (const Case& c : cases) {
    AcpTurnState state;
    // A failure prints just the first 80 bytes, since one update is over 20000 bytes long.
    EXPECT_EQ(apply(state, c.update), c.want) << c.update.substr(0, 80);
  }
}

TEST(AcpPermissionTest, Policy) {
  struct Case {
    Permission permission;
    bool allow_execute;
    std::string_view tool_call;
    bool allowed;
  };
  // In Workspace, edit, move and delete need at least one path, and every path given must be
  // absolute and inside the root. Whole path components are compared, so /w/px is not inside /w/p.
  // Any dot-dot step is refused, even in /w/p/x/../y, which would end up inside. A location
  // without a path is skipped if another one has it. The execute flag counts in Workspace but does
  // not widen ReadOnly, and unknown or missing kinds are refused in both. FullAccess does not even
  // need an object.
  const Case cases[] = {
      {Permission::Workspace, false, R"({"kind":"edit","locations":[{"path":"/w/p/src/a.txt"}]})", true},
      {Permission::Workspace, false, R"({"kind":"edit","locations":[{"path":"/w/p"}]})", true},
      {Permission::Workspace, false, R"({"kind":"edit","locations":[{"path":"/w/./p//b"}]})", true},
      {Permission::Workspace, false, R"({"kind":"edit","locations":[{"path":"/w/p/../q/a"}]})", false},
      {Permission::Workspace, false, R"({"kind":"edit","locations":[{"path":"/w/p/x/../y"}]})", false},
      {Permission::Workspace, false, R"({"kind":"edit","locations":[{"path":"/w/px/a"}]})", false},
      {Permission::Workspace, false, R"({"kind":"edit","locations":[]})", false},
      {Permission::Workspace, false, R"({"kind":"edit"})", false},
      {Permission::Workspace, false, R"({"kind":"move","locations":[{"path":"src/a.txt"}]})", false},
      {Permission::Workspace, false, R"({"kind":"delete","locations":[{"path":"/w/p/a"},{"path":"/tmp/b"}]})", false},
      {Permission::Workspace, false, R"({"kind":"delete","locations":[{"line":3},{"path":"/w/p/a"}]})", true},
      {Permission::Workspace, false, R"({"kind":"execute"})", false},
      {Permission::Workspace, true, R"({"kind":"execute"})", true},
      {Permission::Workspace, true, R"({"kind":"other"})", false},
      {Permission::ReadOnly, true, R"({"kind":"execute"})", false},
      {Permission::ReadOnly, false, R"({"kind":"fetch"})", true},
      {Permission::ReadOnly, false, R"({"kind":"Read"})", false},
      {Permission::ReadOnly, false, R"({})", false},
      {Permission::FullAccess, false, R"({})", true},
      {Permission::FullAccess, false, "null", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permission_allowed(c.allow_execute, c.permission, "/w/p", parse(c.tool_call)), c.allowed)
        << static_cast<int>(c.permission) << " " << c.tool_call;
  }
}

// Comparing path text is not enough, because a link inside the workspace can lead out of it; these
// cases need real links on disk.
TEST(AcpPermissionTest, LinksOutOfTheWorkspaceAreRefused) {
  TempTree tree;
  const std::string root = tree.dir("work/project");
  tree.dir("outside");
  ASSERT_EQ(::symlink(tree.path("outside").c_str(), tree.path("work/project/escape").c_str()), 0);
  // The target does not exist, but an edit through this link could create it outside the project,
  // so a link that cannot be followed must not count as a new file.
  ASSERT_EQ(::symlink(tree.path("missing/file").c_str(), tree.path("work/project/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(root.c_str(), tree.path("root-link").c_str()), 0);
  // The path goes into the JSON unescaped, so it must not contain quotes or backslashes.
  const auto edit = [](const std::string& path) {
    return parse(R"({"kind":"edit","locations":[{"path":")" + path + R"("}]})");
  };
  // Neither the directory nor the file exists yet; creating new files below the root must remain
  // possible.
  EXPECT_TRUE(permission_allowed(false, Permission::Workspace, root, edit(root + "/new/file.txt")));
  EXPECT_FALSE(permission_allowed(false, Permission::Workspace, root, edit(root + "/escape/a.txt")));
  EXPECT_FALSE(permission_allowed(false, Permission::Workspace, root, edit(root + "/dangling")));
  // A workspace root given through a link is resolved as well.
  EXPECT_TRUE(permission_allowed(false, Permission::Workspace, tree.path("root-link"), edit(root + "/a.txt")));
  // The path is spelled outside the root but resolves into it, so the resolved place decides.
  EXPECT_TRUE(permission_allowed(false, Permission::Workspace, root, edit(tree.path("root-link") + "/a.txt")));
}

TEST(AcpPermissionTest, OptionsAndResponse) {
  struct Case {
    std::string_view options;
    bool allowed;
    std::optional<std::string> want;
  };
  // An allowed call takes allow_once before allow_always, whatever their order in the list. A
  // refused call takes only a reject option and gets nothing when there is none, so it can never
  // select an allow option by accident. Only the first option of a kind is looked at: in the
  // fourth case its id is a number, so the choice moves on to "a" and not to "once2". An empty or
  // null list gives no choice.
  const Case cases[] = {
      {R"([{"optionId":"always","kind":"allow_always"},{"optionId":"once","kind":"allow_once"}])", true, "once"},
      {R"([{"optionId":"no","kind":"reject_once"},{"optionId":"yes","kind":"allow_once"}])", false, "no"},
      {R"([{"optionId":"yes","kind":"allow_once"},{"optionId":"always","kind":"allow_always"}])", false, std::nullopt},
      {R"([{"optionId":1,"kind":"allow_once"},{"optionId":"once2","kind":"allow_once"},{"optionId":"a","kind":"allow_always"}])",
       true, "a"},
      {R"([{"optionId":"x","kind":"reject_always"}])", false, "x"},
      {"[]", true, std::nullopt},
      {"null", true, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_permission_option(parse(c.options), c.allowed), c.want) << c.options;
  EXPECT_EQ(json::to_text(permission_response("once")), R"({"outcome":{"outcome":"selected","optionId":"once"}})");
  // No chosen option is sent as "cancelled", which is how a refusal without a reject option
  // reaches the agent.
  EXPECT_EQ(json::to_text(permission_response(std::nullopt)), R"({"outcome":{"outcome":"cancelled"}})");
  // Entries whose path is not a string are skipped, and the rest keep their order and spelling.
  // Relative paths are returned too; refusing them is left to permission_allowed.
  EXPECT_EQ(location_paths(parse(R"({"locations":[{"path":"/a"},{"path":3},{"path":"b"}]})")),
            (std::vector<std::string>{"/a", "b"}));
  EXPECT_EQ(location_paths(parse(R"({"locations":{"path":"/a"}})")), std::vector<std::string>{});
}

}  // namespace
}  // namespace zintu::providers::acp_test
