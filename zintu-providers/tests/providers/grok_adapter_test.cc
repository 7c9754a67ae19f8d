/*
 * Checks how the Grok adapter turns a launch request into an argument list, an environment and
 * files below the Grok home. The fixture keeps one terminal request and one run request over the
 * same temporary tree and account. Tests change fields on them, wrap them with terminal() or
 * validated(), and compare the plan and the files written. Because both wrappers hold pointers to
 * the fixture's requests, fields must be set before the adapter is called, and they carry over to
 * later steps of the same test. The last test goes through the provider-neutral dispatch functions
 * instead of calling the adapter directly.
 */
#include "zintu/providers/grok_adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "terminal/test_dirs.h"
#include "zintu/providers/adapters.h"
#include "test_support.h"

namespace zintu::providers::grok_adapter_test {
namespace {

using namespace zintu::providers::testing;

using terminal::testing::TempTree;


class GrokAdapterTest : public ::testing::Test {
 protected:
  GrokAdapterTest() {
    tui_.provider = Provider::Grok;
    tui_.cwd = tree_.dir("proj");
    tui_.state_dir = tree_.dir("state");
    tui_.account = LaunchAccount{LaunchAccount::Home{"a", tree_.dir("acct")}};
    run_.provider = Provider::Grok;
    run_.prompt = "task";
    run_.cwd = tui_.cwd;
    run_.state_dir = tui_.state_dir;
    run_.account = tui_.account;
  }
  // The launch points at tui_ and does not copy it. The sixth value is derived from the
  // permission: false for ReadOnly, true for Workspace and FullAccess. The bash flag is
  // independent of it, so a test can combine the two freely.
  TerminalLaunch terminal(Env env, bool bash, Permission p) {
    return TerminalLaunch{tree_.path("state"), &tui_, "/usr/bin/grok", std::move(env), bash, p != Permission::ReadOnly, p};
  }
  // Dereferences run_.account, so the account must be set, and the pointer is good only while that
  // optional holds a value. The permission is fixed to ReadOnly, which is why the run plans below
  // expect the mode "plan".
  ValidatedRun validated(Env env) {
    return ValidatedRun{"/usr/bin/grok", run_.state_dir, &run_, &*run_.account, std::move(env), false, false,
                        Permission::ReadOnly};
  }
  TempTree tree_;
  TuiRequest tui_;
  RunRequest run_;
};

TEST_F(GrokAdapterTest, TerminalArguments) {
  tui_.model = "M";
  tui_.effort = EffortLevel::High;
  tui_.initial_prompt = "P";
  // The environment is empty, so the adapter falls back to a home below the state folder, even
  // though the account names "acct". The config file is created there but stays empty, as neither
  // a bridge nor an endpoint is set.
  auto plan = grok_terminal_args(terminal({}, false, Permission::Workspace));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->args, (std::vector<std::string>{"--permission-mode", "acceptEdits", "--model", "M",
                                                  "--reasoning-effort", "high", "P"}));
  EXPECT_EQ(plan->env.at("GROK_HOME"), tree_.path("state/grok-home"));
  EXPECT_EQ(slurp(tree_.path("state/grok-home/config.toml")), "");

  // Both a resume id and continue_latest are set; the id wins and --continue is left out. The
  // model "M" is still there from the first step, and the prompt must arrive with its outer spaces
  // and newline untouched.
  tui_.trust_cwd = true;
  tui_.resume_id = "s1";
  tui_.continue_latest = true;
  tui_.instructions = "be brief";
  tui_.initial_prompt = "  hi there \n";
  tui_.effort.reset();
  plan = grok_terminal_args(terminal({}, true, Permission::FullAccess));
  EXPECT_EQ(plan->args, (std::vector<std::string>{"--trust", "--resume", "s1", "--permission-mode",
                                                  "bypassPermissions", "--always-approve", "--model", "M", "--rules",
                                                  "be brief", "  hi there \n"}));
  // Without the id, continue_latest takes effect. A prompt of nothing but whitespace is dropped,
  // so the list ends with the instructions instead of a blank argument.
  tui_.resume_id.reset();
  tui_.initial_prompt = " \n ";
  plan = grok_terminal_args(terminal({}, false, Permission::ReadOnly));
  EXPECT_EQ(plan->args, (std::vector<std::string>{"--trust", "--continue", "--permission-mode", "plan", "--model",
                                                  "M", "--rules", "be brief"}));
  tui_.account.reset();
  EXPECT_EQ(grok_terminal_args(terminal({}, false, Permission::ReadOnly)).error().message(),
            "an account must be selected before launching a provider");
}

TEST_F(GrokAdapterTest, RunArgumentsAndSessionIds) {
  run_.max_turns = 12;
  auto first = grok_run_args(validated({{"GROK_HOME", tree_.path("acct")}}));
  ASSERT_TRUE(first) << first.error().message();
  const auto& args = first->args;
  ASSERT_EQ(args.size(), 10u);
  // The tenth argument is a new session id on each call, so the nine fixed ones are compared as a
  // list and the id is checked on its own. The prompt travels in a file, which leaves stdin
  // unused.
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 9),
            (std::vector<std::string>{"--permission-mode", "plan", "--output-format", "streaming-json", "--prompt-file",
                                      run_.state_dir + "/prompt.txt", "--max-turns", "12", "--session-id"}));
  EXPECT_EQ(first->session_id, args[9]);
  EXPECT_EQ(args[9].size(), 36u);
  EXPECT_EQ(first->stdin_text, std::nullopt);
  EXPECT_EQ(slurp(run_.state_dir + "/prompt.txt"), "task");
  auto second = grok_run_args(validated({{"GROK_HOME", tree_.path("acct")}}));
  EXPECT_NE(second->session_id, first->session_id);

  // A resumed run reports no session id in its plan, although the old id is on the command line.
  // The caller has to wait for the output to name it.
  run_.resume_id = "s-old";
  auto resumed = grok_run_args(validated({{"GROK_HOME", tree_.path("acct")}}));
  EXPECT_EQ(resumed->session_id, std::nullopt);
  EXPECT_EQ(std::vector<std::string>(resumed->args.end() - 2, resumed->args.end()),
            (std::vector<std::string>{"--resume", "s-old"}));

  EXPECT_EQ(grok_run_args(validated({{"GROK_HOME", "rel/home"}})).error().message(),
            "invalid path: grok account home must be absolute: rel/home");
}

TEST_F(GrokAdapterTest, ConfigToml) {
  // An empty argument list is still written as "args = []", while an empty environment produces no
  // env line. The "send" entry does not reach the file.
  run_.mcp_bridge = McpBridge{"zintu", "/opt/zintu host", {}, {"send"}, {}};
  Env env{{"GROK_HOME", tree_.path("acct")}};
  ASSERT_TRUE(grok_run_args(validated(env)));
  EXPECT_EQ(slurp(tree_.path("acct/config.toml")),
            "[mcp_servers.zintu]\ncommand = \"/opt/zintu host\"\nargs = []\n");

  // The dot in "z.b" forces quotes in the table header, since TOML would otherwise read it as two
  // nested keys. The spaces around the model are trimmed, the variables come out sorted as A then
  // B, and the key "k" itself is not written, just the name of the variable that holds it.
  run_.mcp_bridge = McpBridge{"z.b", "/bin/z", {"mcp", "--x"}, {}, {{"B", "2"}, {"A", "1"}}};
  run_.model = " grok-4 ";
  run_.account = LaunchAccount{LaunchAccount::ApiKey{"Work", "XAI_API_KEY", "k", tree_.path("acct"),
                                                     ApiEndpoint{"https://api.example/v1", {}, {}, std::nullopt}}};
  ASSERT_TRUE(grok_run_args(validated(env)));
  EXPECT_EQ(slurp(tree_.path("acct/config.toml")),
            "[models]\ndefault = \"grok-4\"\n\n[model.grok-4]\nmodel = \"grok-4\"\nname = \"Work\"\n"
            "base_url = \"https://api.example/v1\"\napi_backend = \"chat_completions\"\nenv_key = \"XAI_API_KEY\"\n\n"
            "[mcp_servers.\"z.b\"]\ncommand = \"/bin/z\"\nargs = [\"mcp\", \"--x\"]\nenv = {A = \"1\", B = \"2\"}\n");

  // A refused endpoint touches nothing.
  run_.account = LaunchAccount{LaunchAccount::ApiKey{"Work", "XAI_API_KEY", "k", tree_.path("acct2"),
                                                     ApiEndpoint{"https://api.example/v1/", {}, {}, std::nullopt}}};
  // With no GROK_HOME the config would go to state/grok-home. That folder must not exist
  // afterwards, which proves that the endpoint is checked before anything is created. The trailing
  // slash is what makes this URL differ from the accepted one above.
  Env own;
  EXPECT_EQ(grok_run_args(validated(own)).error().message(),
            "invalid endpoint: base URL is not normalized; build the endpoint with ApiEndpoint::new");
  EXPECT_FALSE(std::filesystem::exists(tree_.path("state/grok-home")));
}

TEST_F(GrokAdapterTest, PlantedConfigLinkIsRefused) {
  const std::string victim = tree_.file("victim.txt", "precious");
  // The config path is now a link to a file outside the Grok home. Writing through it would empty
  // that file, so the adapter has to fail with an Io error and leave the target's text as it was.
  ASSERT_EQ(::symlink(victim.c_str(), tree_.path("acct/config.toml").c_str()), 0);
  auto plan = grok_run_args(validated({{"GROK_HOME", tree_.path("acct")}}));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), LaunchError::Kind::Io);
  EXPECT_EQ(slurp(victim), "precious");
}

TEST_F(GrokAdapterTest, SignIn) {
  // The inherited environment has a stale home and an auth path. The plan must replace the first,
  // drop the second and pass PATH through.
  SignInLaunch launch{LoginMethod::Browser, "/usr/bin/grok", "/homes/g1",
                      {{"GROK_AUTH_PATH", "/x"}, {"GROK_HOME", "/old"}, {"PATH", "/bin"}}};
  auto plan = grok_sign_in(launch);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->args, (std::vector<std::string>{"login", "--oauth"}));
  EXPECT_EQ(plan->env, (Env{{"GROK_HOME", "/homes/g1"}, {"PATH", "/bin"}}));
  EXPECT_EQ(plan->guidance, "Grok opens a browser sign-in. The auth file is written only to the labeled account home.");
  EXPECT_FALSE(plan->in_tool);
  // The byte 0xFF cannot occur in UTF-8, so the path is refused; the message shows U+FFFD in its
  // place and stays printable.
  launch.account_home = "/homes/\xff";
  EXPECT_EQ(grok_sign_in(launch).error().message(), "invalid path: /homes/\uFFFD is not UTF-8");
}

TEST_F(GrokAdapterTest, DispatchTable) {
  Env env{{"GROK_HOME", tree_.path("acct")}};
  for (Provider p : kAllProviders) {
    // OpenCode asks its launcher for its version first: its dispatch runs
    // against the fake launcher in opencode_adapter_test.
    if (p == Provider::OpenCode) continue;
    auto terminal_result = terminal_plan(p, terminal(env, false, Permission::ReadOnly));
    auto run_result = run_plan(p, validated(env));
    auto sign_in_result = sign_in_plan(p, SignInLaunch{LoginMethod::Browser, "/usr/bin/x", tree_.path("homes/x"), {}});
    if (p == Provider::Cursor) {
      EXPECT_TRUE(terminal_result);
      EXPECT_TRUE(run_result);
      EXPECT_TRUE(sign_in_result);
      RunDriver driver = run_parser(p, validated(env), *run_result);
      // Cursor is driven as a session, while the providers in the other branch are read line by
      // line.
      EXPECT_NE(std::get_if<RunDriver::Session>(&driver.v), nullptr);
    } else {
      EXPECT_TRUE(terminal_result);
      EXPECT_TRUE(run_result);
      EXPECT_TRUE(sign_in_result);
      RunDriver driver = run_parser(p, validated(env), *run_result);
      auto* lines = std::get_if<RunDriver::Lines>(&driver.v);
      // Stops the test before the null pointer is used below. The pointer leads into driver, so it
      // must not outlive it.
      ASSERT_NE(lines, nullptr);
      // The driver has to take both values from the plan: a parser started with another id than
      // the one on the command line would report the wrong session.
      EXPECT_EQ(lines->stdin_payload, run_result->stdin_text);
      EXPECT_EQ(lines->parser->session_id(), run_result->session_id);
    }
  }
}

}  // namespace
}  // namespace zintu::providers::grok_adapter_test
