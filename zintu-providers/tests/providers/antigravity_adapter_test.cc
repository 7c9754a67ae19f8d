/*
 * Checks how a launch of the agy tool is prepared: which arguments come from the model, effort,
 * permission and session fields, and what is written into the account's home beforehand. Tests
 * call the adapter with requests held by the fixture, then read settings.json, mcp_config.json and
 * AGENTS.md back from disk. Preparation makes the folders first and then writes those files in
 * that order, so what exists after a failure tells where it stopped. The last test goes through
 * launch_supervised_run with a fake tool and compares the whole event stream.
 */
#include "zintu/providers/antigravity_adapter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "terminal/test_dirs.h"
#include "test_support.h"
#include "zintu/json/reader.h"
#include "zintu/provider_start/helper.h"
#include "zintu/providers/launch.h"

namespace zintu::providers::antigravity_adapter_test {
namespace {

using namespace zintu::providers::testing;
using namespace std::chrono_literals;
using terminal::testing::TempTree;

const std::string kFakes = ZINTU_PROVIDERS_FAKES;

TEST(AntigravityArgsTest, ModelAndModeArguments) {
  struct Case {
    std::optional<std::string> model;
    std::optional<EffortLevel> effort;
    std::vector<std::string> want;
  };
  // An effort suffix is split off the model id whatever its case, so my-model-MAX gives my-model
  // and max; an explicit effort beats the suffix, as when high becomes low. Without either, the
  // gemini- ids and claude-sonnet get high, while Gemini-x and gpt-oss-120b get no effort
  // argument, so the prefix match is case-sensitive. The bare gemini- stays whole because it has
  // no suffix to split.
  const Case cases[] = {
      {"gemini-2.5-pro-high", std::nullopt, {"--model", "gemini-2.5-pro", "--effort", "high"}},
      {"gemini-2.5-pro-high", EffortLevel::Low, {"--model", "gemini-2.5-pro", "--effort", "low"}},
      {"gemini-2.5-pro", std::nullopt, {"--model", "gemini-2.5-pro", "--effort", "high"}},
      {"claude-sonnet", std::nullopt, {"--model", "claude-sonnet", "--effort", "high"}},
      {"Gemini-x", std::nullopt, {"--model", "Gemini-x"}},
      {"gpt-oss-120b", std::nullopt, {"--model", "gpt-oss-120b"}},
      {"my-model-MAX", std::nullopt, {"--model", "my-model", "--effort", "max"}},
      {"gemini-", std::nullopt, {"--model", "gemini-", "--effort", "high"}},
      {"gemini-", EffortLevel::Medium, {"--model", "gemini-", "--effort", "medium"}},
      {std::nullopt, EffortLevel::XHigh, {"--effort", "xhigh"}},
      {std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(antigravity_model_args(c.model, c.effort), c.want) << c.model.value_or("-");
  }
  // Read-only access gives plan mode even with the flag set, and full access skips permissions
  // even without it; the flag matters for workspace access.
  EXPECT_EQ(antigravity_mode_args(Permission::ReadOnly, true), (std::vector<std::string>{"--mode", "plan"}));
  EXPECT_EQ(antigravity_mode_args(Permission::Workspace, false), (std::vector<std::string>{"--mode", "accept-edits"}));
  EXPECT_EQ(antigravity_mode_args(Permission::Workspace, true),
            std::vector<std::string>{"--dangerously-skip-permissions"});
  EXPECT_EQ(antigravity_mode_args(Permission::FullAccess, false),
            std::vector<std::string>{"--dangerously-skip-permissions"});
}

class AntigravityAdapterTest : public ::testing::Test {
 protected:
  // Both requests share one home but use different kinds of account: the terminal request has an
  // identity home and the run an API key. That difference decides whether the settings name a
  // model provider.
  AntigravityAdapterTest() {
    home_ = tree_.dir("h");
    tui_.provider = Provider::Antigravity;
    tui_.cwd = tree_.dir("proj");
    tui_.state_dir = tree_.dir("state");
    tui_.account = LaunchAccount{LaunchAccount::Home{"g", home_}};
    run_.provider = Provider::Antigravity;
    run_.prompt = "Do it";
    run_.cwd = tui_.cwd;
    run_.account = LaunchAccount{LaunchAccount::ApiKey{"k", "GEMINI_API_KEY", "secret", home_, std::nullopt}};
  }
  // Fills the launch by hand, so the request checks are bypassed and a test can pass combinations
  // they would refuse. It holds a pointer to tui_, so fields have to be set before the adapter is
  // called.
  TerminalLaunch terminal(Permission p, bool bash) {
    return TerminalLaunch{tui_.state_dir, &tui_, "/usr/bin/agy", {{"HOME", home_}}, bash, false, p};
  }
  ValidatedRun validated(Permission p, bool bash) {
    return ValidatedRun{"/usr/bin/agy", "/state", &run_, &*run_.account, {{"HOME", home_}}, bash, false, p};
  }
  std::string settings() { return slurp(home_ + "/.gemini/antigravity-cli/settings.json"); }
  std::string gemini(const std::string& rel) { return home_ + "/.gemini/" + rel; }

  TempTree tree_;
  std::string home_;
  TuiRequest tui_;
  RunRequest run_;
};

TEST_F(AntigravityAdapterTest, TerminalArguments) {
  // Both ways of continuing are set on purpose: the exact id wins and --continue is left out. The
  // checks refuse this pair, but terminal() does not go through them.
  tui_.resume_id = "conv-9";
  tui_.continue_latest = true;
  tui_.model = "gemini-2.5-flash";
  tui_.initial_prompt = " \n\t ";
  auto plan = antigravity_terminal_args(terminal(Permission::Workspace, false));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->args, (std::vector<std::string>{"--conversation", "conv-9", "--mode", "accept-edits", "--model",
                                                  "gemini-2.5-flash", "--effort", "high"}));
  EXPECT_EQ(plan->env, (Env{{"HOME", home_}}));
  tui_.resume_id.reset();
  tui_.model.reset();
  // A prompt of nothing but white space was dropped above; one with content is passed on with its
  // outer spaces untouched.
  tui_.initial_prompt = "  fix it  ";
  tui_.instructions = "Be brief.";
  plan = antigravity_terminal_args(terminal(Permission::FullAccess, false));
  EXPECT_EQ(plan->args, (std::vector<std::string>{"--continue", "--dangerously-skip-permissions", "--prompt-interactive",
                                                  "  fix it  "}));
  EXPECT_EQ(slurp(gemini("AGENTS.md")), "Be brief.");
  EXPECT_EQ(settings(), R"({"permissions":{"allow":[]}})");

  tui_.account.reset();
  EXPECT_EQ(antigravity_terminal_args(terminal(Permission::ReadOnly, false)).error().message(),
            "an account must be selected before launching a provider");
}

TEST_F(AntigravityAdapterTest, RunArgumentsAndPrintTimeout) {
  struct Case {
    std::optional<std::chrono::milliseconds> limit;
    std::string want;
  };
  // The limit is cut to whole seconds and raised to at least one: 400 ms would be 0 and becomes
  // 1s, and 90900 ms becomes 90s. No limit gives 600s.
  for (const Case& c : {Case{std::nullopt, "600s"}, Case{400ms, "1s"}, Case{0ms, "1s"}, Case{90900ms, "90s"}}) {
    run_.timeout = c.limit;
    auto plan = antigravity_run_args(validated(Permission::ReadOnly, false));
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->args, (std::vector<std::string>{"--print", "Do it", "--output-format", "stream-json",
                                                    "--print-timeout", c.want, "--mode", "plan"}));
    // The prompt travels as the --print argument, so nothing is sent on standard input. The
    // session id is not known before the tool reports it.
    EXPECT_EQ(plan->stdin_text, std::nullopt);
    EXPECT_EQ(plan->session_id, std::nullopt);
  }
  // The timeout still holds the 90900 ms of the last loop case, which is why 90s is expected
  // below.
  run_.model = "gemini-3-pro-low";
  run_.resume_id = "conv-1";
  auto plan = antigravity_run_args(validated(Permission::Workspace, true));
  EXPECT_EQ(plan->args, (std::vector<std::string>{"--print", "Do it", "--output-format", "stream-json",
                                                  "--print-timeout", "90s", "--dangerously-skip-permissions", "--model",
                                                  "gemini-3-pro", "--effort", "low", "--conversation", "conv-1"}));
  EXPECT_EQ(settings(), R"({"modelProvider":"gemini","permissions":{"allow":[]}})");
  EXPECT_EQ(slurp(gemini("config/mcp_config.json")), R"({"mcpServers":{}})");
  EXPECT_EQ(slurp(gemini("AGENTS.md")), "");
  for (const std::string& dir : {home_, gemini(""), gemini("config"), gemini("antigravity-cli")}) {
    // lstat and the full mode mask make this exact: a real folder open to its owner alone, with no
    // special bits.
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

TEST_F(AntigravityAdapterTest, SettingsKeepWhatIsNotOurs) {
  // An identity home drops the model provider: the last key takes its place.
  tree_.file("h/.gemini/antigravity-cli/settings.json",
             R"j({"modelProvider":"gemini","theme":"dark","permissions":{"deny":["x"],"allow":[42,null,"mcp(other/t)",)j"
             R"j("mcp(zintu/old)"]},"last":{"n":1}})j");
  const LaunchAccount identity{LaunchAccount::Home{"g", home_}};
  McpBridge bridge{"zintu", "/opt/zintu-host", {"mcp", "--agent", "a1"}, {"a", "b"}, {{"K", "v"}}};
  ASSERT_TRUE(prepare_antigravity_home(identity, bridge, std::nullopt));
  const std::string read_rule = "read_file(" + home_ + "/.gemini/antigravity-cli/mcp/zintu)";
  // Removing modelProvider moves the last key into its place, hence last before theme. In the
  // allow list, entries that are not strings and rules of other servers stay where they were. The
  // stale mcp(zintu/old) goes, and one rule for each bridge tool is added at the end, followed by
  // the rule for reading the bridge's schema folder.
  EXPECT_EQ(settings(), R"j({"last":{"n":1},"theme":"dark","permissions":{"deny":["x"],"allow":[42,null,)j"
                        R"j("mcp(other/t)","mcp(zintu/a)","mcp(zintu/b)",")j" +
                            read_rule + R"j("]}})j");
  EXPECT_EQ(slurp(gemini("config/mcp_config.json")),
            R"j({"mcpServers":{"zintu":{"command":"/opt/zintu-host","args":["mcp","--agent","a1"],)j"
            R"j("env":{"K":"v"},"disabled":false}}})j");

  // Again with one tool: the bridge's rules are replaced, the read rule stays.
  bridge.tools = {"a"};
  ASSERT_TRUE(prepare_antigravity_home(identity, bridge, std::nullopt));
  // The rules for a and b are removed and a is appended again, so it now follows the read rule,
  // which is neither repeated nor moved.
  EXPECT_EQ(settings(), R"j({"last":{"n":1},"theme":"dark","permissions":{"deny":["x"],"allow":[42,null,)j"
                        R"j("mcp(other/t)",")j" +
                            read_rule + R"j(","mcp(zintu/a)"]}})j");
  // An API-key home sets the provider at the end; without a bridge the rules
  // of the default name go.
  tree_.file("h/.gemini/antigravity-cli/settings.json", R"j({"permissions":{"allow":["mcp(zintu/x)","y"]},"z":1})j");
  ASSERT_TRUE(prepare_antigravity_home(*run_.account, std::nullopt, std::nullopt));
  // modelProvider was not present, so it is appended. In a file made from nothing it comes first,
  // as RunArgumentsAndPrintTimeout shows.
  EXPECT_EQ(settings(), R"j({"permissions":{"allow":["y"]},"z":1,"modelProvider":"gemini"})j");
}

TEST_F(AntigravityAdapterTest, DefaultAccount) {
  const LaunchAccount user{LaunchAccount::Default{}};
  // The default account has no private home, so plain preparation succeeds and writes nothing
  // here. A bridge or instructions would need files, so asking for either is an error.
  ASSERT_TRUE(prepare_antigravity_home(user, std::nullopt, std::nullopt));
  EXPECT_TRUE(std::filesystem::is_empty(home_));
  EXPECT_EQ(prepare_antigravity_home(user, McpBridge{"zintu", "/p", {}, {}, {}}, std::nullopt).error().message(),
            "provider protocol error: Antigravity tools require a private Zintu account home");
  EXPECT_EQ(prepare_antigravity_home(user, std::nullopt, "x").error().message(),
            "provider protocol error: Antigravity tools require a private Zintu account home");
  EXPECT_TRUE(std::filesystem::is_empty(home_));
}

TEST_F(AntigravityAdapterTest, FailuresStopWhereTheyHappen) {
  struct Case {
    const char* name;
    std::function<void(const std::string& home)> setup;
    std::string want;
    //! Which of settings.json, mcp_config.json and AGENTS.md exist afterwards.
    std::string written;
  };
  const std::string settings_rel = "/.gemini/antigravity-cli/settings.json";
  const auto file = [](const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
  };
  const std::string other = tree_.dir("other");
  // Giving a file or folder to another owner takes root rights on Linux, so the chown cases need a
  // privileged test run. The size cases sit on the two sides of the limit: the braces count 2
  // bytes, so padding of limit - 1 makes a file one byte too long and limit - 2 fits exactly. An
  // empty message means that preparation succeeds, and then all three files are present.
  const Case cases[] = {
      {"home of another owner", [](const std::string& h) { ASSERT_EQ(::chown(h.c_str(), 65534, 65534), 0); },
       "invalid path: The private Antigravity directory was replaced", ""},
      {".gemini a link", [&](const std::string& h) { ASSERT_EQ(::symlink(other.c_str(), (h + "/.gemini").c_str()), 0); },
       "invalid path: The private Antigravity directory was replaced", ""},
      {"config of another owner",
       [](const std::string& h) {
         std::filesystem::create_directories(h + "/.gemini/config");
         ASSERT_EQ(::chown((h + "/.gemini/config").c_str(), 65534, 65534), 0);
       },
       "invalid path: The private Antigravity directory was replaced", ""},
      {"settings a link",
       [&](const std::string& h) {
         std::filesystem::create_directories(h + "/.gemini/antigravity-cli");
         // The link dangles, since s.json does not exist in the other folder. Following it would
         // create a file outside the home; opening without following gives the ELOOP error
         // expected here.
         ASSERT_EQ(::symlink((other + "/s.json").c_str(), (h + settings_rel).c_str()), 0);
       },
       "io error: Too many levels of symbolic links (os error 40)", "s"},
      {"settings twice linked",
       [&](const std::string& h) {
         // The content is valid, so the second hard link alone causes the refusal: writing in
         // place would also change the file under its other name.
         file(h + settings_rel, "{}");
         ASSERT_EQ(::link((h + settings_rel).c_str(), (other + "/second").c_str()), 0);
       },
       "invalid path: The private Antigravity settings file was replaced or exceeds its limit", "s"},
      {"settings of another owner",
       [&](const std::string& h) {
         file(h + settings_rel, "{}");
         ASSERT_EQ(::chown((h + settings_rel).c_str(), 65534, 65534), 0);
       },
       "invalid path: The private Antigravity settings file was replaced or exceeds its limit", "s"},
      {"settings over 1 MiB",
       [&](const std::string& h) { file(h + settings_rel, "{}" + std::string(kMaxAntigravitySettings - 1, ' ')); },
       "invalid path: The private Antigravity settings file was replaced or exceeds its limit", "s"},
      {"settings of exactly 1 MiB",
       [&](const std::string& h) { file(h + settings_rel, "{}" + std::string(kMaxAntigravitySettings - 2, ' ')); }, "",
       "sma"},
      {"empty settings", [&](const std::string& h) { file(h + settings_rel, ""); },
       "provider protocol error: Antigravity settings contain invalid JSON", "s"},
      {"settings too deep",
       [&](const std::string& h) { file(h + settings_rel, std::string(129, '[') + std::string(129, ']')); },
       "provider protocol error: Antigravity settings contain invalid JSON", "s"},
      {"settings an array", [&](const std::string& h) { file(h + settings_rel, "[]"); },
       "provider protocol error: Antigravity settings must be an object", "s"},
      {"permissions a string", [&](const std::string& h) { file(h + settings_rel, R"({"permissions":"all"})"); },
       "provider protocol error: Antigravity permissions must be an object", "s"},
      {"allow an object", [&](const std::string& h) { file(h + settings_rel, R"({"permissions":{"allow":{}}})"); },
       "provider protocol error: Antigravity allow rules must be an array", "s"},
      {"mcp_config twice linked",
       [&](const std::string& h) {
         // The settings are fine here and are written first, so both s and m are expected. The
         // missing a shows that AGENTS.md is not reached after the failure.
         file(h + "/.gemini/config/mcp_config.json", "{}");
         ASSERT_EQ(::link((h + "/.gemini/config/mcp_config.json").c_str(), (other + "/third").c_str()), 0);
       },
       "invalid path: The private Antigravity file was replaced", "sm"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string home = tree_.dir("homes/" + std::to_string(n++));
    c.setup(home);
    const std::string before = slurp(home + settings_rel);
    auto prepared = prepare_antigravity_home(LaunchAccount{LaunchAccount::Home{"g", home}},
                                             McpBridge{"zintu", "/p", {}, {"t"}, {}}, std::nullopt);
    EXPECT_EQ(prepared ? std::string() : prepared.error().message(), c.want) << c.name;
    std::string written;
    // symlink_status looks at the link itself. A plain exists would follow the dangling link of
    // the linked-settings case and report nothing there.
    if (std::filesystem::exists(std::filesystem::symlink_status(home + settings_rel))) written += 's';
    if (std::filesystem::exists(home + "/.gemini/config/mcp_config.json")) written += 'm';
    if (std::filesystem::exists(home + "/.gemini/AGENTS.md")) written += 'a';
    EXPECT_EQ(written, c.written) << c.name;
    // Refused settings must keep their old content. The mcp_config case is left out because its
    // settings were already rewritten before the failure.
    if (!c.want.empty() && c.written == "s") {
      EXPECT_EQ(slurp(home + settings_rel), before) << c.name;
    }
  }

  // A home whose schema path could widen the rule fails after the folders,
  // before any file.
  const std::string paren = tree_.dir("homes/a(b");
  auto refused = prepare_antigravity_home(LaunchAccount{LaunchAccount::Home{"g", paren}},
                                          McpBridge{"zintu", "/p", {}, {}, {}}, std::nullopt);
  EXPECT_EQ(refused.error().message(),
            "invalid path: Antigravity's private schema path cannot contain permission wildcards or parentheses");
  EXPECT_TRUE(std::filesystem::is_directory(paren + "/.gemini/antigravity-cli"));
  EXPECT_FALSE(std::filesystem::exists(paren + settings_rel));
  EXPECT_FALSE(std::filesystem::exists(paren + "/.gemini/config/mcp_config.json"));
  // Without a bridge there is no schema rule to refuse.
  EXPECT_TRUE(prepare_antigravity_home(LaunchAccount{LaunchAccount::Home{"g", paren}}, std::nullopt, std::nullopt));
  // A lone 0xff byte is allowed in a Linux file name but is not UTF-8, so the path cannot go into
  // the JSON settings. The message shows U+FFFD in its place.
  const std::string bad = tree_.dir("homes/\xff");
  EXPECT_EQ(prepare_antigravity_home(LaunchAccount{LaunchAccount::Home{"g", bad}}, McpBridge{"z", "/p", {}, {}, {}},
                                     std::nullopt)
                .error()
                .message(),
            "invalid path: " + tree_.path("homes/\uFFFD") + "/.gemini/antigravity-cli/mcp/z is not UTF-8");
}

TEST_F(AntigravityAdapterTest, SignIn) {
  // Signing in treats the home as an identity account, so the modelProvider left from API-key use
  // has to disappear while the unrelated key a stays.
  tree_.file("h/.gemini/antigravity-cli/settings.json", R"({"modelProvider":"gemini","a":1})");
  SignInLaunch launch{LoginMethod::DeviceCode, "/usr/bin/agy", home_, {{"HOME", "/old"}, {"PATH", "/bin"}}};
  auto plan = antigravity_sign_in(launch);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->args, std::vector<std::string>{});
  EXPECT_TRUE(plan->in_tool);
  // The inherited HOME is replaced by the account home, PATH passes through, and the other two
  // variables are added by the adapter.
  EXPECT_EQ(plan->env, (Env{{"AGY_CLI_DISABLE_AUTO_UPDATE", "1"},
                            {"HOME", home_},
                            {"PATH", "/bin"},
                            {"SSH_CONNECTION", "zintu-private-account"}}));
  EXPECT_EQ(plan->guidance,
            "Sign in with Google using the URL shown in the Antigravity terminal, paste the authorization code if "
            "requested, then exit the CLI. This account is saved separately inside Zintu.");
  EXPECT_TRUE(std::filesystem::is_directory(home_ + "/Library/Application Support"));
  EXPECT_EQ(settings(), R"({"a":1,"permissions":{"allow":[]}})");
  launch.account_home = "relative/home";
  EXPECT_EQ(antigravity_sign_in(launch).error().message(), "invalid path: account home must be absolute: relative/home");
  // The refusal has to come before any folder is made, or one would appear under the test's
  // working folder.
  EXPECT_FALSE(std::filesystem::exists("relative"));
}

TEST_F(AntigravityAdapterTest, ConfinedRunThroughTheDispatch) {
  RunRequest r;
  r.provider = Provider::Antigravity;
  r.prompt = "Read a";
  r.cwd = tui_.cwd;
  r.state_dir = tree_.path("state/run");
  r.account = LaunchAccount{LaunchAccount::Home{"g", home_}};
  r.access = Permission::ReadOnly;
  // The last member grants network access; RequestTest shows that a run whose grant lacks it is
  // refused before launch.
  r.grant = terminal::ConfinementGrant{{}, {}, true};
  r.executables.of(Provider::Antigravity) = kFakes + "/agy";
  auto started = launch_supervised_run(r, prepare_provider_command);
  ASSERT_TRUE(started) << started.error().message();
  auto parts = std::move(*started).into_parts();
  const std::vector<RunEvent> events = collect(parts.events);
  // Read after the events have been collected, when the tool has finished writing. The text is
  // also printed if a comparison below fails.
  const std::string log = slurp(r.state_dir + "/tmp/agy.log");
  RunEvent::Usage usage;
  usage.input_tokens = 10;
  usage.output_tokens = 5;
  // The whole list is compared, so order counts as well as content. FinalText joins the two Text
  // pieces, and usage is reported ahead of it.
  EXPECT_EQ(events,
            (std::vector<RunEvent>{
                RunEvent{RunEvent::SessionId{"conv-1"}}, RunEvent{RunEvent::Text{"Reading "}},
                RunEvent{RunEvent::ToolCall{"c1", "read_file", json::parse_value(R"({"path":"a"})").value()}},
                RunEvent{RunEvent::ToolFinished{"c1", "read_file", "ok", RunOutcome::Completed}},
                RunEvent{RunEvent::Text{"done."}}, RunEvent{usage}, RunEvent{RunEvent::FinalText{"Reading done."}},
                RunEvent{RunEvent::Exit{"", 0, std::nullopt, RunOutcome::Completed}}}))
      << log;
  // What the fake tool itself saw: the default 600s limit, plan mode from read-only access, the
  // account's home, and settings and server files already in place when it started.
  EXPECT_NE(log.find("args:\n  --print\n  Read a\n  --output-format\n  stream-json\n  --print-timeout\n  600s\n"
                     "  --mode\n  plan\nHOME=" +
                     home_ + "\nsettings: {\"permissions\":{\"allow\":[]}}\nmcp: {\"mcpServers\":{}}\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace zintu::providers::antigravity_adapter_test
