/*
 * Builds launches for the claude tool and checks the resulting plan: arguments, environment,
 * standard input and the files written on the way. A fixture holds one terminal request and one
 * headless run over the same temporary tree; a test changes those requests and then wraps them
 * with terminal() or validated(), which keep pointers to them. Expected argument lists include the
 * order of the options. Tests on saved sessions change a config directory step by step, so their
 * checks depend on the steps before.
 */
#include "zintu/providers/claude_adapter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "terminal/test_dirs.h"
#include "test_support.h"

namespace zintu::providers::claude_adapter_test {
namespace {

using namespace zintu::providers::testing;
using terminal::testing::TempTree;
using Args = std::vector<std::string>;

const Args kRunStart{"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                     "--setting-sources", "project", "--strict-mcp-config"};
const Args kTerminalStart{"--setting-sources", "project", "--strict-mcp-config"};

// Takes the first list by value, so the shared constants are left unchanged.
Args cat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives each test a terminal request and a headless run with the same provider, folders and
// account, so that both kinds of launch can be compared on equal terms.
class ClaudeAdapterTest : public ::testing::Test {
 protected:
  ClaudeAdapterTest() {
    tui_.provider = run_.provider = Provider::Claude;
    tui_.cwd = run_.cwd = tree_.dir("proj");
    tui_.state_dir = run_.state_dir = tree_.dir("state");
    tui_.account = run_.account = LaunchAccount{LaunchAccount::Home{"a", tree_.dir("acct")}};
    run_.prompt = "task";
  }
  // The launch points at tui_, so changes to the request have to be made before the plan is built.
  // The default empty environment names no CLAUDE_CONFIG_DIR, which several checks treat
  // differently from a private home.
  TerminalLaunch terminal(Permission p, bool bash = false, Env env = {}) {
    return TerminalLaunch{tree_.path("state"), &tui_, "/usr/bin/claude", std::move(env), bash, false, p};
  }
  // Points at run_ and at the account inside its optional, so the account must be set and the
  // fixture must outlive the result. The variable A=1 is there to show that the caller's
  // environment is carried into the plan.
  ValidatedRun validated(Permission p, bool bash = false) {
    return ValidatedRun{"/usr/bin/claude", run_.state_dir, &run_, &*run_.account, {{"A", "1"}}, bash, false, p};
  }
  // Replaces the account of both requests with one that hands its key over in the given
  // environment variable.
  void use_key(const std::string& variable) {
    tui_.account = run_.account = LaunchAccount{LaunchAccount::ApiKey{"k", variable, "secret", tree_.path("acct")}};
  }
  TempTree tree_;
  TuiRequest tui_;
  RunRequest run_;
};

TEST_F(ClaudeAdapterTest, PermissionTable) {
  struct Case {
    Permission permission;
    bool bash;
    Args terminal;
    Args headless;
  };
  // Read-only ignores the bash flag: the first row sets it and still gets no Bash. In Workspace
  // the flag shows up twice for a headless run, in the --tools list and under --allowedTools, but
  // for a terminal only under --allowedTools. Full Access gets no tool list, and both kinds of
  // launch receive the same arguments.
  const Case cases[] = {
      {Permission::ReadOnly, true, {"--permission-mode", "plan"},
       {"--permission-mode", "dontAsk", "--permission-prompts", "none", "--tools",
        "Read,Glob,Grep,WebFetch,WebSearch,TodoWrite"}},
      {Permission::Workspace, false, {"--permission-mode", "acceptEdits"},
       {"--permission-mode", "acceptEdits", "--permission-prompts", "none", "--tools",
        "Read,Glob,Grep,Edit,Write,NotebookEdit,WebFetch,WebSearch,TodoWrite"}},
      {Permission::Workspace, true, {"--permission-mode", "acceptEdits", "--allowedTools", "Bash"},
       {"--permission-mode", "acceptEdits", "--permission-prompts", "none", "--tools",
        "Bash,Read,Glob,Grep,Edit,Write,NotebookEdit,WebFetch,WebSearch,TodoWrite", "--allowedTools", "Bash"}},
      {Permission::FullAccess, false,
       {"--permission-mode", "bypassPermissions", "--allow-dangerously-skip-permissions"},
       {"--permission-mode", "bypassPermissions", "--allow-dangerously-skip-permissions"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claude_permission_args(c.bash, c.permission, true), c.terminal) << c.bash;
    EXPECT_EQ(claude_permission_args(c.bash, c.permission, false), c.headless) << c.bash;
    // The terminal is handed the acceptance of Full Access, which it would ask for.
    const Args accepted = c.permission == Permission::FullAccess
                              ? Args{"--settings", R"({"skipDangerousModePermissionPrompt":true})"}
                              : Args{};
    // The accepted settings stand between the fixed start and the permission arguments. The
    // headless run below gets none, even for Full Access.
    EXPECT_EQ(claude_terminal_args(terminal(c.permission, c.bash))->args,
              cat(cat(kTerminalStart, accepted), c.terminal));
    EXPECT_EQ(claude_run_args(validated(c.permission, c.bash))->args, cat(kRunStart, c.headless));
  }
}

TEST_F(ClaudeAdapterTest, TerminalArguments) {
  tui_.model = "opus";
  tui_.effort = EffortLevel::XHigh;
  tui_.resume_id = "s-1";
  // Set together with resume_id to show that a named session wins: the expected arguments hold
  // --resume and no --continue.
  tui_.continue_latest = true;
  tui_.instructions = "be brief";
  tui_.initial_prompt = "  hi  ";
  auto plan = claude_terminal_args(terminal(Permission::ReadOnly, false, {{"CLAUDE_CONFIG_DIR", "/x"}}));
  ASSERT_TRUE(plan) << plan.error().message();
  // The prompt comes last, after "--", so that text starting with a dash would not be read as an
  // option; its outer spaces are kept. The instructions bring the snapshot option along.
  EXPECT_EQ(plan->args, cat(kTerminalStart, {"--permission-mode", "plan", "--model", "opus", "--effort", "xhigh",
                                             "--resume", "s-1", "--append-system-prompt", "be brief",
                                             "--system-prompt-snapshot", "off", "--", "  hi  "}));
  // Without telemetry Claude Code keeps the bridge's tools whose schema has a root oneOf.
  EXPECT_EQ(plan->env, (Env{{"CLAUDE_CONFIG_DIR", "/x"}, {"DISABLE_TELEMETRY", "1"}}));
  // A terminal gets its prompt as an argument, so nothing is left for standard input; a headless
  // run does the reverse.
  EXPECT_EQ(plan->stdin_text, std::nullopt);
  EXPECT_EQ(plan->session_id, std::nullopt);

  // --continue only when a session may exist; a prompt of white space is left out.
  tui_.resume_id.reset();
  tui_.instructions.reset();
  tui_.model.reset();
  tui_.effort.reset();
  tui_.initial_prompt = " \t\n";
  // With no config directory in the environment there is no home to look into, so a session is
  // assumed to be possible.
  EXPECT_EQ(claude_terminal_args(terminal(Permission::ReadOnly))->args,
            cat(kTerminalStart, {"--permission-mode", "plan", "--continue"}));
  // This home is known and has no projects folder, so --continue is dropped.
  EXPECT_EQ(claude_terminal_args(terminal(Permission::ReadOnly, false, {{"CLAUDE_CONFIG_DIR", tree_.path("acct")}}))
                ->args,
            cat(kTerminalStart, {"--permission-mode", "plan"}));
}

// Not the tool's minimal mode for a run on a key: it would offer only the
// shell, Read and Edit whatever the permission.
TEST_F(ClaudeAdapterTest, ApiKeyAccountsKeepNoHooks) {
  // The third name only begins with the first one, which shows that the variable is matched as a
  // whole and not by prefix.
  for (const std::string variable : {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_API_KEY2"}) {
    use_key(variable);
    const bool own = variable == "ANTHROPIC_API_KEY";
    // Both settings have to share one JSON object behind a single --settings; the hooks key is
    // added only for ANTHROPIC_API_KEY.
    EXPECT_EQ(claude_terminal_args(terminal(Permission::FullAccess))->args,
              cat(cat(kTerminalStart,
                      Args{"--settings", own ? R"({"disableAllHooks":true,"skipDangerousModePermissionPrompt":true})"
                                             : R"({"skipDangerousModePermissionPrompt":true})"}),
                  {"--permission-mode", "bypassPermissions", "--allow-dangerously-skip-permissions"}))
        << variable;
    // A headless run has no acceptance to pass on, so for the other variables --settings is absent
    // altogether.
    EXPECT_EQ(claude_run_args(validated(Permission::FullAccess))->args,
              cat(cat(kRunStart, own ? Args{"--settings", R"({"disableAllHooks":true})"} : Args{}),
                  {"--permission-mode", "bypassPermissions", "--allow-dangerously-skip-permissions"}))
        << variable;
  }
}

TEST_F(ClaudeAdapterTest, McpFile) {
  // The quote in "a\"1" tests JSON escaping, and the two variables are given out of order because
  // the file is expected to list them sorted.
  run_.mcp_bridge = McpBridge{"zintu", "/opt/zintu-host", {"mcp", "--agent", "a\"1"}, {"send", "read_state"},
                              {{"ZINTU_TOKEN", "t"}, {"A_VAR", "v"}}};
  run_.resume_id = "s-2";
  auto plan = claude_run_args(validated(Permission::ReadOnly));
  ASSERT_TRUE(plan) << plan.error().message();
  const std::string path = tree_.path("state/claude-mcp.json");
  // The tail has eight entries: two for --resume, two for --mcp-config and two for each of the two
  // tools. A tool is allowed under the name mcp__, server, __, tool.
  EXPECT_EQ(Args(plan->args.end() - 8, plan->args.end()),
            (Args{"--resume", "s-2", "--mcp-config", path, "--allowedTools", "mcp__zintu__send", "--allowedTools",
                  "mcp__zintu__read_state"}));
  EXPECT_EQ(slurp(path),
            "{\n  \"mcpServers\": {\n    \"zintu\": {\n      \"type\": \"stdio\",\n      \"command\": "
            "\"/opt/zintu-host\",\n      \"args\": [\n        \"mcp\",\n        \"--agent\",\n        \"a\\\"1\"\n      "
            "],\n      \"env\": {\n        \"A_VAR\": \"v\",\n        \"ZINTU_TOKEN\": \"t\"\n      }\n    }\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds the bridge's environment, token included, so only the owner may read or write
  // it. The mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // It waits for the bridge before its first turn, and gives up on a failing model service within seconds.
  EXPECT_EQ(plan->env, (Env{{"A", "1"},
                            {"API_TIMEOUT_MS", "15000"},
                            {"CLAUDE_CODE_MAX_RETRIES", "2"},
                            {"DISABLE_TELEMETRY", "1"},
                            {"MCP_CONNECTION_NONBLOCKING", "0"}}));

  McpBridge bare{"b", "/bin/b", {}, {}, {}};
  // A bridge without tools adds no --allowedTools. The path is the same as before, so this write
  // replaces the earlier content, and the empty lists appear as [] and {}.
  EXPECT_EQ(write_claude_mcp_config(bare, tree_.path("state")).value(), (Args{"--mcp-config", path}));
  EXPECT_EQ(slurp(path), "{\n  \"mcpServers\": {\n    \"b\": {\n      \"type\": \"stdio\",\n      \"command\": "
                         "\"/bin/b\",\n      \"args\": [],\n      \"env\": {}\n    }\n  }\n}");
  // The byte 0xff cannot occur in UTF-8, so the path has no exact form in JSON and is refused; the
  // message shows U+FFFD in its place.
  bare.program = "/bin/\xff";
  EXPECT_EQ(write_claude_mcp_config(bare, tree_.path("state")).error().message(),
            "invalid path: /bin/\uFFFD is not UTF-8");
}

TEST_F(ClaudeAdapterTest, BudgetAndPrompt) {
  struct Case {
    double usd;
    std::string want;  // empty: refused
  };
  // Amounts are written as plain decimals without an exponent, so 1e21 becomes a 1 with 21 zeros.
  // Both zeros are refused along with negative, infinite and NaN values.
  const Case cases[] = {{2.5, "2.5"},
                        {5, "5"},
                        {0.25, "0.25"},
                        {0.1, "0.1"},
                        {1e21, "1000000000000000000000"},
                        {1e-7, "0.0000001"},
                        {0, ""},
                        {-0.0, ""},
                        {-1, ""},
                        {std::numeric_limits<double>::infinity(), ""},
                        {std::nan(""), ""}};
  for (const Case& c : cases) {
    run_.max_budget_usd = c.usd;
    auto plan = claude_run_args(validated(Permission::ReadOnly));
    if (c.want.empty()) {
      ASSERT_FALSE(plan) << c.usd;
      EXPECT_EQ(plan.error().message(), "provider protocol error: max_budget_usd must be a positive finite number");
    } else {
      ASSERT_TRUE(plan) << c.usd;
      EXPECT_EQ(Args(plan->args.end() - 2, plan->args.end()), (Args{"--max-budget-usd", c.want}));
    }
  }
  // The smallest double is written 5e-324 in shortest form. As a plain decimal that is "0.", 323
  // zeros and a 5, so 2 + 323 + 1 = 326 characters.
  EXPECT_EQ(budget_text(std::numeric_limits<double>::denorm_min()).size(), 326u);
  // The last case left NaN in the request, which would make the next plans fail.
  run_.max_budget_usd.reset();
  // A newline is added only where the prompt does not already end in one, as the second prompt
  // shows.
  EXPECT_EQ(claude_run_args(validated(Permission::ReadOnly))->stdin_text, "task\n");
  run_.prompt = "line\n";
  EXPECT_EQ(claude_run_args(validated(Permission::ReadOnly))->stdin_text, "line\n");
}

TEST_F(ClaudeAdapterTest, SignIn) {
  SignInLaunch launch{LoginMethod::DeviceCode, "/usr/bin/claude", "/homes/c", {{"CLAUDE_CONFIG_DIR", "/o"}}};
  // Device code is refused before any plan exists; the same launch succeeds once the method is
  // Browser.
  EXPECT_EQ(claude_sign_in(launch).error().message(), "claude does not support device-code login");
  launch.method = LoginMethod::Browser;
  auto plan = claude_sign_in(launch);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->args, (Args{"auth", "login"}));
  // The account's own home replaces the inherited "/o", so the sign-in lands in the directory of
  // the account it is meant for.
  EXPECT_EQ(plan->env, (Env{{"CLAUDE_CONFIG_DIR", "/homes/c"}}));
  EXPECT_EQ(plan->guidance,
            "Claude Code opens a browser sign-in for this labeled account. On macOS the resulting token is stored in "
            "the login Keychain under this account's config directory.");
  EXPECT_FALSE(plan->in_tool);
}

// A run whose session the tool never saved (cancelled before it wrote its
// conversation) starts anew instead of failing on "No conversation found".
TEST_F(ClaudeAdapterTest, ResumesOnlyASessionThatMayExist) {
  const std::string config = tree_.dir("cfg");
  run_.resume_id = "s-3";
  // Plans the run anew on each call, so the answer reflects the files as they are at that moment.
  auto resumes = [&] {
    ValidatedRun run = validated(Permission::ReadOnly);
    run.env = {{"CLAUDE_CONFIG_DIR", config}};
    const Args args = claude_run_args(run)->args;
    return std::find(args.begin(), args.end(), "--resume") != args.end();
  };
  EXPECT_FALSE(resumes());  // no projects folder
  tree_.dir("cfg/projects/p1");
  tree_.file("cfg/projects/p1/s-4.jsonl");
  EXPECT_FALSE(resumes());  // another session only
  // Created as the run started, cancelled before the conversation began.
  tree_.file("cfg/projects/p1/s-3.jsonl", R"({"type":"atis-latch","atis":"","sessionId":"s-3"})" "\n");
  EXPECT_FALSE(resumes());
  // The latch line alone was not enough above; the user entry after it is what makes the session
  // resumable.
  tree_.file("cfg/projects/p1/s-3.jsonl", R"({"type":"atis-latch"})" "\n" R"({"type":"user","sessionId":"s-3"})" "\n");
  EXPECT_TRUE(resumes());
  // The session file has to go first, or it would explain the result by itself. What remains is a
  // plain file where a project folder is expected.
  std::filesystem::remove(tree_.path("cfg/projects/p1/s-3.jsonl"));
  tree_.file("cfg/projects/stray");
  EXPECT_TRUE(resumes());  // what cannot be judged is left to the tool
  const Args own = claude_run_args(validated(Permission::ReadOnly))->args;
  EXPECT_NE(std::find(own.begin(), own.end(), "--resume"), own.end());  // the tool's own home
  // None of these ids can name a single file in a project folder, so the answer is the cautious
  // true, although the folder holds no such session.
  for (const char* odd : {"", ".", "..", "a/b"}) EXPECT_TRUE(claude_session_may_exist({{"CLAUDE_CONFIG_DIR", config}}, odd)) << odd;
}

TEST_F(ClaudeAdapterTest, TrustComesFirst) {
  tui_.trust_cwd = true;
  // The launch has no CLAUDE_CONFIG_DIR here, so there is no private home to record the trust in,
  // and the whole launch is refused.
  EXPECT_EQ(claude_terminal_args(terminal(Permission::ReadOnly)).error().message(),
            "provider protocol error: Workspace trust requires a private account home");
  ASSERT_TRUE(claude_terminal_args(terminal(Permission::ReadOnly, false, {{"CLAUDE_CONFIG_DIR", tree_.path("acct")}})));
  EXPECT_NE(slurp(tree_.path("acct/.claude.json")).find("\"hasTrustDialogAccepted\": true"), std::string::npos);

  // The launch's own key is approved beside the folder; another key variable
  // is never asked about by the tool, so nothing is recorded for it.
  use_key("ANTHROPIC_API_KEY");
  ASSERT_TRUE(claude_terminal_args(terminal(Permission::ReadOnly, false,
                                            {{"CLAUDE_CONFIG_DIR", tree_.path("acct")},
                                             {"ANTHROPIC_API_KEY", "sk-0123456789abcdefghijKLMNOPQRST"}})));
  // Only the last 20 characters of the key are recorded, from "abcdefghij" to "KLMNOPQRST", and
  // not the key itself.
  EXPECT_NE(slurp(tree_.path("acct/.claude.json")).find("\"approved\": [\n      \"abcdefghijKLMNOPQRST\""),
            std::string::npos);
  // Removed so that the approval just recorded cannot be found by the next check.
  std::filesystem::remove(tree_.path("acct/.claude.json"));
  // The environment below still carries ANTHROPIC_API_KEY, so it is the variable named by the
  // account that decides, not the presence of a key.
  use_key("CLAUDE_CODE_OAUTH_TOKEN");
  ASSERT_TRUE(claude_terminal_args(terminal(Permission::ReadOnly, false,
                                            {{"CLAUDE_CONFIG_DIR", tree_.path("acct")},
                                             {"ANTHROPIC_API_KEY", "sk-0123456789abcdefghijKLMNOPQRST"}})));
  EXPECT_EQ(slurp(tree_.path("acct/.claude.json")).find("customApiKeyResponses"), std::string::npos);

  // Full Access is recorded as accepted in the home's user settings, as the
  // tool records the acceptance of its warning, beside what they hold; no
  // other permission is.
  EXPECT_FALSE(std::filesystem::exists(tree_.path("acct/settings.json")));
  tree_.file("acct/settings.json", R"({"model":"opus"})");
  ASSERT_TRUE(claude_terminal_args(terminal(Permission::FullAccess, false, {{"CLAUDE_CONFIG_DIR", tree_.path("acct")}})));
  // The existing model entry survives, so the settings are merged and not overwritten.
  EXPECT_EQ(slurp(tree_.path("acct/settings.json")),
            "{\n  \"model\": \"opus\",\n  \"skipDangerousModePermissionPrompt\": true\n}");
}

// The answer is false only when the projects folder is absent or was examined in full and held
// nothing but folders; whatever cannot be settled counts as true. The steps build on each other,
// and entries are removed again so that each true has one cause.
TEST(ClaudeSessionsTest, MayContinue) {
  TempTree tree;
  const std::string config = tree.dir("cfg");
  const Env env{{"CLAUDE_CONFIG_DIR", config}};
  EXPECT_TRUE(claude_may_continue({}));
  EXPECT_FALSE(claude_may_continue(env));  // no projects folder
  tree.dir("cfg/projects/p1/sub");
  tree.dir("cfg/projects/p2");
  EXPECT_FALSE(claude_may_continue(env));  // only empty folders
  tree.file("cfg/projects/p1/sub/x");
  EXPECT_TRUE(claude_may_continue(env));  // something two levels down
  std::filesystem::remove(tree.path("cfg/projects/p1/sub/x"));
  tree.file("cfg/projects/p2/session.jsonl");
  EXPECT_TRUE(claude_may_continue(env));  // a session file in a project
  std::filesystem::remove(tree.path("cfg/projects/p2/session.jsonl"));
  ASSERT_EQ(::symlink("/tmp", tree.path("cfg/projects/p2/link").c_str()), 0);
  EXPECT_TRUE(claude_may_continue(env));  // a link
  std::filesystem::remove(tree.path("cfg/projects/p2/link"));
  EXPECT_FALSE(claude_may_continue(env));

  // Leaves p2 as the only project, so the count starts from one entry.
  std::filesystem::remove_all(tree.path("cfg/projects/p1"));
  for (int i = 0; i < 255; ++i) tree.dir("cfg/projects/p2/d" + std::to_string(i));
  EXPECT_FALSE(claude_may_continue(env));  // 1 + 255 entries examined: within the bound
  // One more folder makes 1 + 256 = 257 entries. All of them are empty, so the true comes from the
  // bound and not from a find.
  tree.dir("cfg/projects/p2/d255");
  EXPECT_TRUE(claude_may_continue(env));  // the 257th entry
  tree.dir("cfg/projects/p2/d256");
  EXPECT_TRUE(claude_may_continue(env));  // a level of 257 entries

  std::filesystem::remove_all(tree.path("cfg/projects"));
  tree.file("cfg/projects");
  EXPECT_TRUE(claude_may_continue(env));
  std::filesystem::remove(tree.path("cfg/projects"));
  // The target is an empty folder, so following the link would give false; the link itself is
  // enough for true.
  ASSERT_EQ(::symlink(tree.dir("elsewhere").c_str(), tree.path("cfg/projects").c_str()), 0);
  EXPECT_TRUE(claude_may_continue(env));
}

}  // namespace
}  // namespace zintu::providers::claude_adapter_test
