/*
 * Checks how launch requests for Codex turn into command lines, stdin text, environment and config
 * edits. The fixture holds one terminal request and one run request over the same temporary
 * folders; a test changes fields, wraps the request with terminal() or validated(), and compares
 * the resulting plan. Argument lists are compared in order, since positions such as the final "-"
 * matter. Requests keep their changes within a test, so a later step builds on the fields an
 * earlier one set or reset.
 */
#include "zintu/providers/codex_adapter.h"

#include <gtest/gtest.h>

#include "terminal/test_dirs.h"
#include "test_support.h"
#include "zintu/providers/codex.h"

namespace zintu::providers::codex_adapter_test {
namespace {

using namespace zintu::providers::testing;
using terminal::testing::TempTree;
using Args = std::vector<std::string>;

// The inner quotes are part of the argument: the value after "=" is written as a quoted string, as
// the other string overrides in these tests are.
const std::string kApprovalNever = "approval_policy=\"never\"";
// Every launch keeps Codex from syncing plugin catalogues and sending analytics or metrics.
const Args kQuiet = {"-c", "features.plugins=false", "-c", "features.remote_plugin=false", "-c",
                     "analytics.enabled=false", "-c", "otel.metrics_exporter=none"};

// Lets an expected list be written as head + kQuiet + tail. The left list is taken by value, so
// appending to it leaves the shared constants as they are.
Args operator+(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class CodexAdapterTest : public ::testing::Test {
 protected:
  // Both requests start with the same provider, folders and home account, so a test states only
  // what it varies. The account must be set here because validated() dereferences it.
  CodexAdapterTest() {
    tui_.provider = run_.provider = Provider::Codex;
    tui_.cwd = run_.cwd = tree_.dir("proj");
    tui_.state_dir = run_.state_dir = tree_.dir("state");
    tui_.account = run_.account = LaunchAccount{LaunchAccount::Home{"a", tree_.dir("acct")}};
    run_.prompt = "task";
  }
  // Passes the address of tui_, not a copy, so the launch sees the fields as they stand at the
  // call and must not outlive the fixture.
  TerminalLaunch terminal(Permission p, Env env = {}) {
    return TerminalLaunch{tree_.path("state"), &tui_, "/usr/bin/codex", std::move(env), false, false, p};
  }
  // Takes the address of the account inside the optional, so run_.account must hold a value when
  // this is called. A test that assigns another account does so before the call.
  ValidatedRun validated(Permission p, Env env = {}) {
    return ValidatedRun{"/usr/bin/codex", run_.state_dir, &run_, &*run_.account, std::move(env), false, false, p};
  }
  TempTree tree_;
  TuiRequest tui_;
  RunRequest run_;
};

TEST_F(CodexAdapterTest, RunArgumentsOfTheExample) {
  run_.model = "gpt-5.5";
  run_.effort = EffortLevel::High;
  // The model and effort come after the sandbox and approval arguments, the quiet settings follow,
  // and "-" stays last, with the prompt travelling in stdin_text. No session id is known at this
  // point; the plan leaves it unset.
  auto plan = codex_run_args(validated(Permission::Workspace, {{"PATH", "/bin"}}));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->args, (Args{"exec", "--json", "--color", "never", "--skip-git-repo-check", "--ignore-user-config",
                              "-s", "workspace-write", "-c", kApprovalNever, "-m", "gpt-5.5", "-c",
                              "model_reasoning_effort=\"high\""} +
                         kQuiet + Args{"-"}));
  EXPECT_EQ(plan->stdin_text, "task\n");
  EXPECT_EQ(plan->session_id, std::nullopt);
  // Codex logs the HTTP answers it gets: the only report of a failed request's status.
  EXPECT_EQ(plan->env, (Env{{"PATH", "/bin"}, {"RUST_LOG", std::string(kCodexRunLog)}}));

  // Exactly one line feed; ReadOnly under the host's sandbox opens Codex's own.
  run_.prompt = "task\n";
  run_.model.reset();
  run_.effort.reset();
  run_.resume_id = "t-1";
  // With a grant in place the sandbox argument becomes danger-full-access although the permission
  // is ReadOnly. The resume words come after the quiet settings and before "-".
  run_.grant = terminal::ConfinementGrant{};
  plan = codex_run_args(validated(Permission::ReadOnly));
  EXPECT_EQ(plan->args, (Args{"exec", "--json", "--color", "never", "--skip-git-repo-check", "--ignore-user-config",
                              "-s", "danger-full-access", "-c", kApprovalNever} +
                         kQuiet + Args{"resume", "t-1", "-"}));
  EXPECT_EQ(plan->stdin_text, "task\n");
  // An empty prompt still gives a line feed, just as "task" gives "task" plus one and a prompt
  // that already ends in one gains no second.
  run_.prompt = "";
  EXPECT_EQ(codex_run_args(validated(Permission::FullAccess))->stdin_text, "\n");
  // Index 6 is the first place after the six fixed arguments, where "-s" stands for the other
  // permissions. The single bypass flag takes its place, even though the grant set above is still
  // there.
  EXPECT_EQ(codex_run_args(validated(Permission::FullAccess))->args[6], "--dangerously-bypass-approvals-and-sandbox");
}

TEST_F(CodexAdapterTest, TerminalArgumentsOfTheExample) {
  // These fields reach the command line in a fixed order: resume first, then permissions, model
  // and instructions. The quotes inside the instructions are escaped for the quoted value, and the
  // prompt goes last with its white space untouched, as an argument rather than through stdin.
  tui_.continue_latest = true;
  tui_.model = "o3";
  tui_.instructions = "be \"brief\"";
  tui_.initial_prompt = " fix it\n";
  auto plan = codex_terminal_args(terminal(Permission::FullAccess));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->args, (Args{"resume", "--last", "--dangerously-bypass-approvals-and-sandbox", "-a", "on-request",
                              "-m", "o3", "-c", "developer_instructions=\"be \\\"brief\\\"\""} +
                         kQuiet + Args{" fix it\n"}));
  EXPECT_EQ(plan->stdin_text, std::nullopt);

  // An exact id wins over --last; a prompt of white space is not passed.
  tui_.resume_id = "t-9";
  tui_.initial_prompt = " \n\t";
  tui_.instructions.reset();
  tui_.model.reset();
  plan = codex_terminal_args(terminal(Permission::ReadOnly));
  EXPECT_EQ(plan->args, (Args{"resume", "t-9", "-s", "read-only", "-a", "on-request"} + kQuiet));

  // The launch holds only a pointer to the request, so the missing account is found by
  // codex_terminal_args and comes back as an error instead of a plan.
  tui_.account.reset();
  EXPECT_EQ(codex_terminal_args(terminal(Permission::ReadOnly)).error().message(),
            "an account must be selected before launching a provider");
}

TEST_F(CodexAdapterTest, BridgeOverrides) {
  // A bridge with no arguments, tools or environment still writes an empty args list, but no tool
  // approvals and no env_vars entry.
  McpBridge bridge{"tools-1", "/opt/zintu/zintu-host", {}, {}, {}};
  EXPECT_EQ(codex_bridge_overrides(bridge).value(),
            (Args{"-c", "mcp_servers.tools-1.required=true", "-c", "mcp_servers.tools-1.command=\"/opt/zintu/zintu-host\"",
                  "-c", "mcp_servers.tools-1.args=[]"}));

  // Each tool gets its own approval override, placed ahead of the server's settings. The
  // environment goes two ways: the command line lists only the variable names, and the values,
  // token included, appear only in the plan's environment.
  run_.mcp_bridge = McpBridge{"tools-1", "/opt/z", {"mcp", "--agent"}, {"send", "read_state"},
                              {{"ZINTU_CONTROL_TOKEN", "tok"}, {"ZINTU_AGENT", "a1"}}};
  auto plan = codex_run_args(validated(Permission::ReadOnly, {{"ZINTU_AGENT", "old"}, {"PATH", "/bin"}}));
  ASSERT_TRUE(plan);
  // Skips the ten arguments of a plain run: six fixed ones, two for the sandbox and two for the
  // approval policy.
  EXPECT_EQ(Args(plan->args.begin() + 10, plan->args.end()),
            (Args{"-c", "mcp_servers.tools-1.tools.send.approval_mode=\"approve\"", "-c",
                  "mcp_servers.tools-1.tools.read_state.approval_mode=\"approve\"", "-c",
                  "mcp_servers.tools-1.required=true", "-c", "mcp_servers.tools-1.command=\"/opt/z\"", "-c",
                  "mcp_servers.tools-1.args=[\"mcp\", \"--agent\"]", "-c",
                  "mcp_servers.tools-1.env_vars=[\"ZINTU_AGENT\", \"ZINTU_CONTROL_TOKEN\"]"} +
             kQuiet + Args{"-"}));
  // The bridge's value replaces the inherited one, "old" becoming "a1", while PATH is carried
  // over.
  EXPECT_EQ(plan->env, (Env{{"PATH", "/bin"}, {"RUST_LOG", std::string(kCodexRunLog)}, {"ZINTU_AGENT", "a1"},
                            {"ZINTU_CONTROL_TOKEN", "tok"}}));

  // The byte 0xff cannot occur in UTF-8, so the launch is refused; the message shows the
  // replacement character in its place.
  tui_.mcp_bridge = McpBridge{"z.b", "/opt/\xff", {}, {}, {}};
  EXPECT_EQ(codex_terminal_args(terminal(Permission::ReadOnly)).error().message(),
            "invalid path: /opt/\uFFFD is not UTF-8");
}

TEST_F(CodexAdapterTest, EndpointOverridesFollowTheModel) {
  run_.account = LaunchAccount{LaunchAccount::ApiKey{"Work", "OPENAI_API_KEY", "k", tree_.path("acct"),
                                                     ApiEndpoint{"https://llm.example/v1", {}, {}, std::nullopt}}};
  run_.model = "m";
  auto plan = codex_run_args(validated(Permission::ReadOnly));
  ASSERT_TRUE(plan) << plan.error().message();
  // Positions 10 to 13 follow the ten common arguments: the model pair first, then the provider
  // override. The "-" must still close the list after the endpoint's own settings.
  EXPECT_EQ(Args(plan->args.begin() + 10, plan->args.begin() + 14), (Args{"-m", "m", "-c", "model_provider=\"zintu_endpoint\""}));
  EXPECT_EQ(plan->args.back(), "-");
}

TEST_F(CodexAdapterTest, TrustEditsTheAccountHome) {
  tui_.trust_cwd = true;
  tui_.grant = terminal::ConfinementGrant{};
  // CODEX_HOME in the launch environment names the folder whose config.toml is edited. The grant
  // shows in the file too: ReadOnly is written as danger-full-access, with approval on request.
  ASSERT_TRUE(codex_terminal_args(terminal(Permission::ReadOnly, {{"CODEX_HOME", tree_.path("acct")}})));
  EXPECT_EQ(slurp(tree_.path("acct/config.toml")),
            "sandbox_mode = \"danger-full-access\"\napproval_policy = \"on-request\"\ncheck_for_update_on_startup = false\n\n"
            "[otel]\nmetrics_exporter = \"none\"\n\n[projects.\"" + tui_.cwd +
                "\"]\ntrust_level = \"trusted\"\n");
  tui_.grant.reset();
  // The second launch edits the file the first one wrote. The approval policy changes to "never"
  // in place and the project's table appears once, so repeated launches do not pile up entries.
  ASSERT_TRUE(codex_terminal_args(terminal(Permission::FullAccess, {{"CODEX_HOME", tree_.path("acct")}})));
  EXPECT_EQ(slurp(tree_.path("acct/config.toml")),
            "sandbox_mode = \"danger-full-access\"\napproval_policy = \"never\"\ncheck_for_update_on_startup = false\n\n"
            "[otel]\nmetrics_exporter = \"none\"\n\n[projects.\"" + tui_.cwd +
                "\"]\ntrust_level = \"trusted\"\n");
  // Without CODEX_HOME in the environment there is no private home to edit, and the launch fails
  // rather than going ahead without the trust entry.
  EXPECT_EQ(codex_terminal_args(terminal(Permission::Workspace)).error().message(),
            "provider protocol error: Workspace trust requires a private account home");
}

TEST_F(CodexAdapterTest, SignIn) {
  // The environment already names another CODEX_HOME. The plan must point it at account_home, or
  // the credentials would land in the old folder; the unrelated variable A passes through.
  SignInLaunch launch{LoginMethod::DeviceCode, "/usr/bin/codex", "/homes/c1", {{"CODEX_HOME", "/old"}, {"A", "1"}}};
  auto plan = codex_sign_in(launch);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->args, (Args{"login", "--device-auth"}));
  EXPECT_EQ(plan->guidance,
            "Codex prints a device code; enter it at the URL shown. Credentials are written only to the labeled "
            "account home.");
  EXPECT_EQ(plan->env, (Env{{"A", "1"}, {"CODEX_HOME", "/homes/c1"}}));
  EXPECT_FALSE(plan->in_tool);
  // Browser sign-in differs from the device code in its missing flag and its guidance.
  launch.method = LoginMethod::Browser;
  plan = codex_sign_in(launch);
  EXPECT_EQ(plan->args, (Args{"login"}));
  EXPECT_EQ(plan->guidance,
            "Codex opens a browser sign-in. Complete it; credentials are written only to the labeled account home.");
  launch.account_home = "/homes/\xfe";
  EXPECT_EQ(codex_sign_in(launch).error().message(), "invalid path: /homes/\uFFFD is not UTF-8");
}

}  // namespace
}  // namespace zintu::providers::codex_adapter_test
