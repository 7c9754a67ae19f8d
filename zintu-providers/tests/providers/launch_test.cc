/*
 * Checks the layer that turns a request into a confined launch. The GrokRunTest cases start the
 * fake Grok from the fakes folder through the supervising helper, collect its events, and then
 * read the log it wrote about its arguments, environment and file access. The other tests look at
 * prepared results: which folders become read or write roots, how these merge with a requested
 * grant, and what a terminal or sign-in launch contains.
 */
#include "zintu/provider_start/helper.h"
#include "zintu/providers/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "terminal/test_dirs.h"
#include "test_support.h"

namespace zintu::providers::launch_test {
namespace {

using namespace zintu::providers::testing;

using namespace std::chrono_literals;
using terminal::testing::TempTree;

const std::string kFakes = ZINTU_PROVIDERS_FAKES;


class GrokRunTest : public ::testing::Test {
 protected:
  RunRequest request(Permission access) {
    RunRequest r;
    r.provider = Provider::Grok;
    r.prompt = "Say hello";
    r.cwd = tree_.dir("proj");
    // A path that is not created here, so the launch has to make the state folder itself. The
    // account and project folders do exist beforehand.
    r.state_dir = tree_.path("state/run");
    r.account = LaunchAccount{LaunchAccount::Home{"work", tree_.dir("acct")}};
    r.access = access;
    // An empty grant that allows the network. It asks for confinement without naming a folder, so
    // whatever the child can reach comes from the roots the launch computes.
    r.grant = terminal::ConfinementGrant{{}, {}, true};
    r.executables.of(Provider::Grok) = kFakes + "/grok";
    // A neighbour of the project that no root covers. The confined child must not see it when it
    // lists the folder beside its own.
    tree_.dir("other");
    return r;
  }
  TempTree tree_;
};

TEST_F(GrokRunTest, ConfinedWorkspaceRun) {
  RunRequest r = request(Permission::Workspace);
  auto started = launch_supervised_run(r, prepare_provider_command);
  ASSERT_TRUE(started) << started.error().message();
  auto parts = std::move(*started).into_parts();
  const std::vector<RunEvent> events = collect(parts.events);
  // Read after the events are collected, the last of which is the child's exit, so the log is
  // complete. It lies in the run's own temporary folder, and is printed with most failures because
  // it shows what the child saw.
  const std::string log = slurp(r.state_dir + "/tmp/grok.log");
  ASSERT_EQ(events.size(), 5u) << log;
  // The run chose this id itself, so it is announced before any text. It is used again below to
  // prove that the same id went onto the command line.
  const auto* session = std::get_if<RunEvent::SessionId>(&events[0].v);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(events[1], (RunEvent{RunEvent::Text{"Hello "}}));
  EXPECT_EQ(events[2], (RunEvent{RunEvent::Text{"world"}}));
  EXPECT_EQ(events[3], (RunEvent{RunEvent::FinalText{"Hello world"}}));
  EXPECT_EQ(events[4], (RunEvent{RunEvent::Exit{"", 0, std::nullopt, RunOutcome::Completed}}));

  const std::string acct = tree_.path("acct");
  // Under confinement, Workspace turns into bypassPermissions with --always-approve; the adapter
  // test, with its bash flag off, gets acceptEdits for the same permission. The folders logged as
  // writable below are the account home and the working folder.
  EXPECT_NE(log.find("args:\n  --permission-mode\n  bypassPermissions\n  --always-approve\n  --output-format\n"
                     "  streaming-json\n  --prompt-file\n  " +
                     r.state_dir + "/prompt.txt\n  --session-id\n  " + session->id + "\nenv:\n"),
            std::string::npos)
      << log;
  for (const std::string& line : {"  GROK_HOME=" + acct + "\n", "  GROK_AUTH_PATH=" + acct + "/auth.json\n",
                                  "  TMPDIR=" + r.state_dir + "/tmp\n", "writable " + acct + "\n",
                                  "writable " + r.cwd + "\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  // Nothing beside the working folder is visible but what the grant opens.
  EXPECT_NE(log.find("beside cwd:\n  acct\n  proj\n  state\n"), std::string::npos) << log;
  EXPECT_EQ(slurp(r.state_dir + "/prompt.txt"), "Say hello");
  EXPECT_EQ(slurp(acct + "/config.toml"), "");
}

TEST_F(GrokRunTest, ReadOnlyRunCannotWriteItsFolder) {
  RunRequest r = request(Permission::ReadOnly);
  r.resume_id = "s-old";
  auto started = launch_supervised_run(r, prepare_provider_command);
  ASSERT_TRUE(started) << started.error().message();
  auto parts = std::move(*started).into_parts();
  const std::vector<RunEvent> events = collect(parts.events);
  const std::string log = slurp(r.state_dir + "/tmp/grok.log");
  // The resumed session is known once Grok names it.
  ASSERT_EQ(events.size(), 5u) << log;
  // Third and not first: the two text pieces come before Grok's closing record, which names the
  // session. The final text and the exit follow, making five events.
  EXPECT_EQ(events[2], (RunEvent{RunEvent::SessionId{"s-old"}}));
  EXPECT_EQ(events.back(), (RunEvent{RunEvent::Exit{"", 0, std::nullopt, RunOutcome::Completed}}));
  EXPECT_NE(log.find("  --permission-mode\n  plan\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  --resume\n  s-old\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("--session-id"), std::string::npos) << log;
  EXPECT_NE(log.find("read-only " + r.cwd + "\n"), std::string::npos) << log;
  // Read-only access applies to the project. The account home stays writable even then.
  EXPECT_NE(log.find("writable " + tree_.path("acct") + "\n"), std::string::npos) << log;
}

TEST(LaunchRootsTest, RunRoots) {
  TempTree tree;
  RunRequest r;
  r.provider = Provider::Claude;
  r.cwd = tree.dir("proj");
  r.state_dir = tree.path("state");
  r.account = LaunchAccount{LaunchAccount::Home{"a", tree.path("acct")}};
  r.executables.of(Provider::Claude) = kFakes + "/provider-noop";
  auto read_only = run_grant_roots(r).value();
  // No access was set on the request, and the result is that of a read-only run: the project is a
  // read root next to the folder holding the executable. With Workspace, below, it moves to the
  // write roots.
  EXPECT_EQ(read_only.write_roots, (std::vector<std::string>{tree.path("acct"), r.state_dir}));
  EXPECT_EQ(read_only.read_roots, (std::vector<std::string>{r.cwd, kFakes}));
  r.access = Permission::Workspace;
  EXPECT_EQ(run_grant_roots(r)->write_roots, (std::vector<std::string>{tree.path("acct"), r.state_dir, r.cwd}));
  r.account.reset();
  EXPECT_EQ(run_grant_roots(r).error().message(), "an account must be selected before launching a provider");

  // No requested grant stays no grant; a requested one keeps its network flag
  // and lists a path once, a computed write root winning over a read root.
  RootSets roots{{"/opt/tool"}, {"/srv/state", "/srv/proj"}};
  EXPECT_EQ(merge_grant_roots(std::nullopt, roots), std::nullopt);
  // The paths are compared by meaning, not by spelling. "/srv/./state" and "/srv/state" are one
  // folder, so the granted spelling stays and the computed one is dropped. "/srv/proj/" was
  // granted for reading but is computed as a write root, so it leaves the read list. "/opt/tool"
  // is in both read lists and appears once.
  auto merged = merge_grant_roots(terminal::ConfinementGrant{{"/srv/proj/", "/opt/tool"}, {"/srv/./state"}, true}, roots);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->allow_network);
  EXPECT_EQ(merged->write_roots, (std::vector<std::string>{"/srv/./state", "/srv/proj"}));
  EXPECT_EQ(merged->read_roots, (std::vector<std::string>{"/opt/tool"}));
}

TEST(LaunchRootsTest, BridgeProgramDir) {
  TempTree tree;
  const std::string target = tree.file("opt/tools/bin/bridge", "#!/bin/sh\n", 0755);
  tree.dir("bin");
  ASSERT_EQ(::symlink(target.c_str(), tree.path("bin/bridge").c_str()), 0);
  // The link is followed, so the folder opened for reading is the one that really holds the
  // program, not the one with the link.
  EXPECT_EQ(bridge_program_dir(tree.path("bin/bridge")), tree.path("opt/tools/bin"));
  // A path that cannot be resolved falls back to its parent folder as written.
  EXPECT_EQ(bridge_program_dir("/nowhere/bridge"), "/nowhere");
}

TEST(LaunchRootsTest, TerminalLaunch) {
  TempTree tree;
  const std::string target = tree.file("opt/tools/bin/bridge", "#!/bin/sh\n", 0755);
  tree.dir("bin");
  ASSERT_EQ(::symlink(target.c_str(), tree.path("bin/bridge").c_str()), 0);
  TuiRequest r;
  r.provider = Provider::Grok;
  r.cwd = tree.dir("proj");
  r.state_dir = tree.path("state");
  r.account = LaunchAccount{LaunchAccount::Home{"a", tree.dir("acct")}};
  r.access = Permission::Workspace;
  r.model = "grok-4";
  r.effort = EffortLevel::High;
  r.initial_prompt = "P";
  r.mcp_bridge = McpBridge{"zintu", tree.path("bin/bridge"), {}, {"send"}, {}};
  // The account home is granted for reading, yet the launch needs it for writing, so it must end
  // up among the write roots alone. The state folder is granted as well and therefore keeps its
  // place at the front.
  r.grant = terminal::ConfinementGrant{{tree.path("acct")}, {tree.path("state")}, true};
  r.executables.of(Provider::Grok) = kFakes + "/grok";
  auto spec = prepare_tui_launch(r);
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->program, kFakes + "/grok");
  EXPECT_EQ(spec->args, (std::vector<std::string>{"--permission-mode", "bypassPermissions", "--always-approve",
                                                  "--model", "grok-4", "--reasoning-effort", "high", "P"}));
  EXPECT_EQ(spec->cwd, r.cwd);
  ASSERT_TRUE(spec->grant);
  EXPECT_EQ(spec->grant->write_roots, (std::vector<std::string>{tree.path("state"), tree.path("acct"), r.cwd}));
  // The first folder comes from the Grok executable. The second is the real folder of the bridge,
  // reached through the link made above.
  EXPECT_EQ(spec->grant->read_roots, (std::vector<std::string>{kFakes, tree.path("opt/tools/bin")}));
  EXPECT_EQ(spec->env.at("GROK_HOME"), tree.path("acct"));
  EXPECT_EQ(spec->env.at("TMPDIR"), tree.path("state/tmp"));
}

TEST(SignInTest, PrepareSignInLaunch) {
  TempTree tree;
  const std::string home = tree.dir("homes/grok-1");
  // Starts with a mode that others can read, so that the check below proves the launch narrows the
  // account home to its owner (0700).
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  SignInRequest r;
  r.provider = Provider::Grok;
  r.cwd = tree.dir("work");
  r.account = LaunchAccount{LaunchAccount::Home{"grok-1", home}};
  r.device_code = true;
  r.executables.of(Provider::Grok) = kFakes + "/grok";
  // The home appears as a read root here and has to become a write root, as in the terminal test.
  // "/opt/x" is kept and comes before the computed folder.
  r.grant = terminal::ConfinementGrant{{home, "/opt/x"}, {}, false};
  auto prepared = prepare_sign_in_launch(r);
  ASSERT_TRUE(prepared) << prepared.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(prepared->program, kFakes + "/grok");
  EXPECT_EQ(prepared->args, (std::vector<std::string>{"login", "--device-auth"}));
  EXPECT_EQ(prepared->env.at("GROK_HOME"), home);
  // Runs do set this variable, as the confined run above shows; a sign-in works from GROK_HOME
  // alone.
  EXPECT_FALSE(prepared->env.contains("GROK_AUTH_PATH"));
  EXPECT_EQ(prepared->notice,
            "Grok prints a device code; enter it at the URL shown. The auth file is written only to the labeled account "
            "home.");
  ASSERT_TRUE(prepared->grant);
  EXPECT_EQ(prepared->grant->write_roots, (std::vector<std::string>{home, r.cwd}));
  EXPECT_EQ(prepared->grant->read_roots, (std::vector<std::string>{"/opt/x", kFakes}));

  r.grant.reset();
  EXPECT_EQ(prepare_sign_in_launch(r)->grant, std::nullopt);

  SignInRequest bad = r;
  // Two things matter here: the working folder is relative and the account home does not exist
  // yet. The request must fail on the first before the home is created.
  bad.cwd = "relative";
  bad.account = LaunchAccount{LaunchAccount::Home{"n", tree.path("never-made")}};
  EXPECT_EQ(prepare_sign_in_launch(bad).error().message(), "invalid path: cwd must be absolute: relative");
  EXPECT_FALSE(std::filesystem::exists(tree.path("never-made")));
  bad.cwd = r.cwd;
  // The default account belongs to the user, so a sign-in into it is refused even with a good
  // working folder.
  bad.account = LaunchAccount{LaunchAccount::Default{}};
  EXPECT_EQ(prepare_sign_in_launch(bad).error().message(),
            "login requires a labeled Zintu-owned account home, never the user's default account");
  bad.account = LaunchAccount{LaunchAccount::Home{"n", "rel/home"}};
  EXPECT_EQ(prepare_sign_in_launch(bad).error().message(), "invalid path: account home must be absolute: rel/home");
}

}  // namespace
}  // namespace zintu::providers::launch_test
