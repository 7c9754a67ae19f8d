/*
 * Checks the validation that stands between a launch request and a started provider, for
 * supervised runs and for terminal sessions. The fixture builds a request that passes, a test
 * spoils part of it, and the resulting message is compared word for word. Where several things are
 * wrong at once, the message shows which check comes first. Checking is not free of side effects:
 * it creates the state directory, and for a run it also resolves the executable and builds the
 * environment that the launch will use.
 */
#include "zintu/provider_start/request.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "terminal/test_dirs.h"

namespace zintu::providers::request_test {
namespace {

using terminal::testing::TempTree;

// Has to be a real executable file, because the checks look the provider up and an override that
// cannot be run is refused.
const std::string kFakeProvider = std::string(ZINTU_PROVIDERS_FAKES) + "/provider-noop";

class RequestTest : public ::testing::Test {
 protected:
  // A request that passes every check as it stands. The working folder is created here, but the
  // state directory is just a path, so that its creation can be seen as the work of the check. The
  // executable is set for the given provider alone; a test that switches provider afterwards has
  // to set it again.
  RunRequest run(Provider provider = Provider::Codex) {
    RunRequest r;
    r.provider = provider;
    r.prompt = "do the thing";
    r.cwd = tree_.dir("proj");
    r.state_dir = tree_.path("state/run-1");
    r.account = LaunchAccount{LaunchAccount::Home{"a", tree_.path("acct")}};
    r.executables.of(provider) = kFakeProvider;
    return r;
  }
  TuiRequest tui(Provider provider = Provider::Claude) {
    TuiRequest r;
    r.provider = provider;
    r.cwd = tree_.dir("proj");
    r.state_dir = tree_.path("state/tui-1");
    r.account = LaunchAccount{LaunchAccount::Home{"a", tree_.path("acct")}};
    r.executables.of(provider) = kFakeProvider;
    return r;
  }
  // Reduces a result to ok or its message, with one overload for a run and one for a terminal
  // session, so that the case tables can hold plain strings.
  static std::string outcome(const LaunchResult<ValidatedRun>& r) { return r ? "ok" : r.error().message(); }
  static std::string outcome(const LaunchResult<CheckedTui>& r) { return r ? "ok" : r.error().message(); }

  TempTree tree_;
};

TEST_F(RequestTest, RunChecksInOrder) {
  struct Case {
    std::string what;
    std::function<void(RunRequest&)> change;
    std::string want;
  };
  const std::string bad_effort = "grok does not accept effort `minimal`";
  // Limits are tested on both sides: 1048576 bytes of prompt pass and 1048577 fail, 256 bytes of
  // model id pass and 257 fail, and a bridge tool name of 128 bytes passes while 129 fails. White
  // space is judged by Unicode, so U+3000 makes a prompt blank and U+00A0 is refused in a model
  // id. The prompt with NUL is built with an explicit length, since a plain literal would end at
  // the NUL.
  const Case cases[] = {
      {"everything wrong, no account",
       [](RunRequest& r) {
         // The prompt, model and working folder are broken as well, so getting the account message
         // proves that the account is checked ahead of them.
         r.account.reset();
         r.prompt = "";
         r.model = "-m";
         r.cwd = "rel";
       },
       "an account must be selected before launching a provider"},
      {"blank prompt", [](RunRequest& r) { r.prompt = " \n\u3000\r\n"; }, "provider protocol error: prompt is empty"},
      {"prompt at the bound", [](RunRequest& r) { r.prompt = std::string(1048576, 'p'); }, "ok"},
      {"prompt over the bound", [](RunRequest& r) { r.prompt = std::string(1048577, 'p'); },
       "provider protocol error: prompt exceeds 1048576 bytes"},
      {"prompt with NUL", [](RunRequest& r) { r.prompt = std::string("a\0b", 3); },
       "provider protocol error: prompt contains NUL"},
      {"model 256", [](RunRequest& r) { r.model = std::string(256, 'm'); }, "ok"},
      {"model 257", [](RunRequest& r) { r.model = std::string(257, 'm'); },
       "invalid model: model id must be 1..=256 bytes"},
      {"empty model", [](RunRequest& r) { r.model = ""; }, "invalid model: model id must be 1..=256 bytes"},
      {"model with hyphen", [](RunRequest& r) { r.model = "-gpt"; }, "invalid model: model id cannot start with `-`"},
      {"model with space", [](RunRequest& r) { r.model = "gpt 5"; },
       "invalid model: model id contains whitespace, quotes, or control characters"},
      {"model with no-break space", [](RunRequest& r) { r.model = "gpt\u00a05"; },
       "invalid model: model id contains whitespace, quotes, or control characters"},
      {"model with ideographic space", [](RunRequest& r) { r.model = "gpt\u30005"; },
       "invalid model: model id contains whitespace, quotes, or control characters"},
      {"model with quote", [](RunRequest& r) { r.model = "gpt'5"; },
       "invalid model: model id contains whitespace, quotes, or control characters"},
      {"model with brackets", [](RunRequest& r) { r.model = "anthropic/claude-opus-4-8[1m]:v1.2"; }, "ok"},
      {"resume hyphen", [](RunRequest& r) { r.resume_id = "-s"; },
       "provider protocol error: resume id contains invalid characters"},
      {"resume tab", [](RunRequest& r) { r.resume_id = "s\t1"; },
       "provider protocol error: resume id contains invalid characters"},
      {"resume 257", [](RunRequest& r) { r.resume_id = std::string(257, 's'); },
       "provider protocol error: resume id must be 1..=256 bytes"},
      {"grok minimal",
       [](RunRequest& r) {
         // The level is refused for this provider and not in general, so the case switches to Grok
         // and supplies its executable too.
         r.provider = Provider::Grok;
         r.executables.of(Provider::Grok) = kFakeProvider;
         r.effort = EffortLevel::Minimal;
       },
       bad_effort},
      {"codex ultra", [](RunRequest& r) { r.effort = EffortLevel::Ultra; }, "ok"},
      {"bridge name", [](RunRequest& r) { r.mcp_bridge = McpBridge{"zin tu", "/bin/true", {}, {}, {}}; },
       "provider protocol error: MCP bridge name must be alphanumeric with `-` or `_`"},
      {"bridge name non-ASCII", [](RunRequest& r) { r.mcp_bridge = McpBridge{"z\u00efntu", "/bin/true", {}, {}, {}}; },
       "provider protocol error: MCP bridge name must be alphanumeric with `-` or `_`"},
      {"bridge program", [](RunRequest& r) { r.mcp_bridge = McpBridge{"zintu_2-x", "bin/zintu", {}, {}, {}}; },
       "invalid path: MCP bridge program must be absolute: bin/zintu"},
      {"bridge env key", [](RunRequest& r) { r.mcp_bridge = McpBridge{"z", "/bin/z", {}, {}, {{"A", "1"}, {"B=C", "2"}}}; },
       "invalid environment variable: MCP bridge env key `B=C` is invalid"},
      {"bridge tool 129", [](RunRequest& r) { r.mcp_bridge = McpBridge{"z", "/bin/z", {}, {std::string(129, 't')}, {}}; },
       "provider protocol error: Invalid approved bridge tool name"},
      {"bridge empty tool", [](RunRequest& r) { r.mcp_bridge = McpBridge{"z", "/bin/z", {}, {"ok", ""}, {}}; },
       "provider protocol error: Invalid approved bridge tool name"},
      {"bridge fine", [](RunRequest& r) { r.mcp_bridge = McpBridge{"z", "/bin/z", {}, {std::string(128, 't'), "a-b_C9"}, {{"K", ""}}}; },
       "ok"},
      {"no network", [](RunRequest& r) { r.grant = terminal::ConfinementGrant{{}, {}, false}; },
       "codex does not support a confined run without network access (the provider cannot reach its model API)"},
      {"relative cwd", [](RunRequest& r) { r.cwd = "proj"; }, "invalid path: cwd must be absolute: proj"},
      {"relative state", [](RunRequest& r) { r.state_dir = "state"; },
       "invalid path: state_dir must be absolute: state"},
  };
  for (const Case& c : cases) {
    // Built afresh for each case, so a change made by one cannot reach the next.
    RunRequest r = run();
    c.change(r);
    EXPECT_EQ(outcome(check_run_request(r)), c.want) << c.what;
  }
}

TEST_F(RequestTest, StateDirOutsideCwd) {
  struct Case {
    std::string state;
    std::string want;
  };
  const std::string cwd = tree_.dir("srv/proj");
  // Paths are compared by component after tidying: a trailing slash and a /./ in the middle do not
  // hide that the state directory is the working folder or below it. srv/project-state begins with
  // the same characters as srv/proj but is a sibling, so a plain prefix comparison would refuse it
  // wrongly.
  const Case cases[] = {
      {cwd + "/.state", "invalid path: state_dir must not be inside cwd"},
      {cwd, "invalid path: state_dir must not be inside cwd"},
      {cwd + "/", "invalid path: state_dir must not be inside cwd"},
      {tree_.path("srv/./proj/x"), "invalid path: state_dir must not be inside cwd"},
      {tree_.path("srv/project-state"), "ok"},
  };
  for (const Case& c : cases) {
    RunRequest r = run();
    r.cwd = cwd;
    r.state_dir = c.state;
    EXPECT_EQ(outcome(check_run_request(r)), c.want) << c.state;
    // The state directory stays created after the refusal.
    EXPECT_TRUE(std::filesystem::is_directory(c.state)) << c.state;
  }
}

TEST_F(RequestTest, ValidatedRun) {
  RunRequest r = run(Provider::Claude);
  r.access = Permission::Workspace;
  auto v = check_run_request(r);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->executable, kFakeProvider);
  EXPECT_EQ(v->state_dir, r.state_dir);
  // The result points into the request instead of copying it, and the account pointer refers to
  // the value inside its optional. The request therefore has to outlive the result and stay
  // unchanged while it is used.
  EXPECT_EQ(v->request, &r);
  EXPECT_EQ(v->account, &*r.account);
  EXPECT_TRUE(v->writable);
  // Claude with workspace access and no grant keeps its approval prompts; ApprovalFlags has the
  // same combination.
  EXPECT_FALSE(v->skip_approvals);
  EXPECT_EQ(v->env.at("CLAUDE_CONFIG_DIR"), tree_.path("acct"));
  // The temporary folder lies under the state directory and is created by the check, so the
  // provider finds it ready.
  EXPECT_EQ(v->env.at("TMPDIR"), r.state_dir + "/tmp");
  EXPECT_TRUE(std::filesystem::is_directory(r.state_dir + "/tmp"));

  // A missing executable is the lookup's error.
  r.executables.of(Provider::Claude) = tree_.path("nowhere");
  EXPECT_EQ(outcome(check_run_request(r)),
            "claude is not installed: override " + tree_.path("nowhere") + " is not an executable file");
  // A refused API-key variable comes from the launch environment.
  r = run(Provider::Claude);
  // The key is well formed but its variable belongs to another provider. The error comes from
  // building the environment, the step that ties the account to the provider.
  r.account = LaunchAccount{LaunchAccount::ApiKey{"k", "OPENAI_API_KEY", "sk", tree_.path("acct"), std::nullopt}};
  EXPECT_EQ(outcome(check_run_request(r)),
            "invalid environment variable: OPENAI_API_KEY is not an accepted API key variable for claude");
}

TEST_F(RequestTest, ApprovalFlags) {
  struct Case {
    Provider provider;
    Permission access;
    bool confined;
    bool skip;
  };
  // Read-only access keeps approvals even in a confined codex run, and full access drops them for
  // an unconfined grok. Workspace access depends on the provider: codex skips approvals without
  // confinement, while claude skips them only when confined.
  const Case cases[] = {
      {Provider::Codex, Permission::ReadOnly, true, false},    {Provider::Codex, Permission::Workspace, false, true},
      {Provider::Claude, Permission::Workspace, false, false}, {Provider::Claude, Permission::Workspace, true, true},
      {Provider::Grok, Permission::FullAccess, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skips_approvals(c.provider, c.access, c.confined), c.skip)
        << provider_id(c.provider) << " " << static_cast<int>(c.access) << " " << c.confined;
  }
}

TEST_F(RequestTest, TuiChecks) {
  struct Case {
    std::string what;
    std::function<void(TuiRequest&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"no account", [](TuiRequest& r) { r.account.reset(); r.instructions = ""; },
       "an account must be selected before launching a provider"},
      {"instructions at the bound", [](TuiRequest& r) { r.instructions = std::string(32768, 'i'); }, "ok"},
      {"instructions over the bound, before the resume rule",
       [](TuiRequest& r) {
         // One byte over the limit of 32768, together with a resume id and continue_latest, which
         // exclude each other. The instructions message wins, so that check runs first.
         r.instructions = std::string(32769, 'i');
         r.resume_id = "s1";
         r.continue_latest = true;
       },
       "provider protocol error: TUI instructions must contain 1..=32768 bytes without NUL"},
      {"blank instructions", [](TuiRequest& r) { r.instructions = " \n"; },
       "provider protocol error: TUI instructions must contain 1..=32768 bytes without NUL"},
      {"resume and latest",
       [](TuiRequest& r) {
         // This id would be refused for its leading hyphen. The message is about the two options
         // instead, so their conflict is checked before the form of the id.
         r.resume_id = "-bad";
         r.continue_latest = true;
       },
       "provider protocol error: an exact resume id and latest-session continuation are mutually exclusive"},
      {"model", [](TuiRequest& r) { r.model = "a b"; },
       "invalid model: model id contains whitespace, quotes, or control characters"},
      {"effort", [](TuiRequest& r) { r.effort = EffortLevel::Ultra; }, "claude does not accept effort `ultra`"},
      // A terminal launch is not refused for a grant without network, nor for
      // a state folder inside its working folder.
      {"grant without network", [](TuiRequest& r) { r.grant = terminal::ConfinementGrant{{}, {}, false}; }, "ok"},
      {"state inside cwd", [](TuiRequest& r) { r.state_dir = r.cwd + "/.state"; }, "ok"},
      {"relative cwd", [](TuiRequest& r) { r.cwd = "x"; }, "invalid path: cwd must be absolute: x"},
  };
  for (const Case& c : cases) {
    TuiRequest r = tui();
    c.change(r);
    EXPECT_EQ(outcome(check_tui_request(r)), c.want) << c.what;
  }
  TuiRequest r = tui();
  auto checked = check_tui_request(r);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->cwd, r.cwd);
  EXPECT_EQ(checked->executable, kFakeProvider);
  // tui() only names this folder, so its existence shows that the check created it.
  EXPECT_TRUE(std::filesystem::is_directory(r.state_dir));
}

}  // namespace
}  // namespace zintu::providers::request_test
