/*
 * Runs the OpenCode adapter against a fake launcher that is steered by OPENCODE_FAKE_ variables
 * and logs its calls. The adapter asks the launcher for its version first, and the answer decides
 * the form of the plan; tests that set no version get the protocol 2 form. Under protocol 2, a
 * terminal with a chosen model or a saved session also needs calls to the launcher's session API
 * before it opens. The log shows those calls in order, so tests that compare it clear it between
 * steps. Saved sessions come from a small database that the fixture writes where XDG_DATA_HOME
 * points.
 */
#include "zintu/providers/opencode_adapter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "terminal/test_dirs.h"
#include "test_support.h"
#include "zintu/json/writer.h"
#include "zintu/providers/adapters.h"

namespace zintu::providers::opencode_adapter_test {
namespace {

using namespace zintu::providers::testing;
using namespace std::chrono_literals;
using terminal::testing::TempTree;
using Args = std::vector<std::string>;

const std::string kFakes = ZINTU_PROVIDERS_FAKES;
const std::string kOpenCode = kFakes + "/opencode";
// One message covers the failures of session preparation, whether the answer was malformed or came
// too late, so the user learns that no prompt was sent.
const std::string kPreparation =
    "invalid path: OpenCode 2 could not prepare the selected terminal model. No prompt was submitted; check the "
    "selected account and retry.";

class OpenCodeAdapterTest : public ::testing::Test {
 protected:
  OpenCodeAdapterTest() : home_(tree_.dir("home")), state_(tree_.dir("state")) {
    tui_.provider = run_.provider = Provider::OpenCode;
    tui_.cwd = run_.cwd = tree_.dir("proj");
    tui_.state_dir = run_.state_dir = state_;
    tui_.account = run_.account = LaunchAccount{LaunchAccount::Home{"id", home_}};
    // Starts with a dash on purpose: the run plans must put "--" before it, or the launcher would
    // read the prompt as an option.
    run_.prompt = "-x";
    env_ = {{"XDG_DATA_HOME", home_ + "/data"}, {"OPENCODE_FAKE_LOG", state_ + "/calls.log"}};
  }
  // Both flags follow from the permission. FullAccess gives true and true, Workspace gives false
  // and true, ReadOnly gives false and false.
  TerminalLaunch terminal(Permission p) {
    return TerminalLaunch{state_, &tui_, kOpenCode, env_, p == Permission::FullAccess, p != Permission::ReadOnly, p};
  }
  ValidatedRun validated(Permission p) {
    return ValidatedRun{kOpenCode, state_, &run_, &*run_.account, env_, p == Permission::FullAccess,
                        p != Permission::ReadOnly, p};
  }
  std::string calls() const { return slurp(state_ + "/calls.log"); }
  // The log grows with each call, so it has to be emptied before another exact comparison.
  // Removing a file that does not exist is no error here.
  void clear_calls() {
    std::filesystem::remove(state_ + "/calls.log");
    std::filesystem::remove(state_ + "/calls.log.env");
  }
  // Adds rows to the session table, making the folder and the table if needed, so it can be called
  // more than once. Values go in column order: id, directory, parent, workspace, archived time,
  // updated time. An ASSERT that fails in here leaves this helper but not the calling test.
  void session_table(std::string_view rows) {
    std::filesystem::create_directories(home_ + "/data/opencode");
    auto db = store::Connection::open(home_ + "/data/opencode/opencode.db");
    ASSERT_TRUE(store::run_script(*db, "CREATE TABLE IF NOT EXISTS session_v2(id TEXT PRIMARY KEY, directory TEXT, "
                                       "parent_id TEXT, workspace_id TEXT, time_archived INTEGER, time_updated INTEGER);"));
    if (!rows.empty()) { ASSERT_TRUE(store::run_script(*db, rows)); }
  }
  // Must stay ahead of home_ and state_, whose initializers create folders in it: members are
  // built in the order they are declared.
  TempTree tree_;
  std::string home_;
  std::string state_;
  Env env_;
  TuiRequest tui_;
  RunRequest run_;
};

TEST_F(OpenCodeAdapterTest, ProtocolProbe) {
  struct Case {
    std::string output;
    std::string want;  // "1", "2" or the error
  };
  // A leading "v" or program name is accepted, and the first full version in the output counts, so
  // "1.2.3 2.0.0" means 1. "2.1" has just two parts and is not taken as a version; like empty
  // output, it falls back to 1. A major version of 3 is an error and not a fallback.
  const Case cases[] = {{"v2.0.1", "2"},         {"opencode 2.0.1", "2"}, {"2.0.0-beta.4", "2"}, {"1.14.3", "1"},
                        {"0.9.0", "1"},          {"2.1", "1"},            {"", "1"},             {"1.2.3 2.0.0", "1"},
                        {"3.0.0", "opencode does not support OpenCode 3 protocol; supported versions are 1 and 2"}};
  for (const Case& c : cases) {
    Env env{{"OPENCODE_FAKE_VERSION", c.output}};
    auto protocol = probe_opencode_protocol(kOpenCode, state_, env);
    EXPECT_EQ(protocol ? std::to_string(static_cast<int>(*protocol)) : protocol.error().message(), c.want) << c.output;
  }
}

TEST_F(OpenCodeAdapterTest, ProtocolRememberedPerNativeLauncher) {
  // A native launcher is asked again only once it is another file; a script
  // and a failed probe are asked every time.
  namespace fs = std::filesystem;
  const std::string native = tree_.dir("bin") + "/opencode";
  // Any real executable will do, as the probe below is a lambda and the file is not run. What
  // matters is that it is a native program and not a script.
  fs::copy_file("/bin/true", native);
  const std::string link = tree_.path("bin/opencode-link");
  fs::create_symlink(native, link);
  int asked = 0;
  OpenCodeProtocol answer = OpenCodeProtocol::V2;
  // Counts its calls and reads answer at the time of the call. Changing answer between steps
  // therefore shows whether a result is fresh or remembered.
  const auto probe = [&]() -> LaunchResult<OpenCodeProtocol> {
    ++asked;
    return answer;
  };
  EXPECT_EQ(remembered_opencode_protocol(native, probe), OpenCodeProtocol::V2);
  answer = OpenCodeProtocol::V1;
  EXPECT_EQ(remembered_opencode_protocol(native, probe), OpenCodeProtocol::V2);
  // The link leads to the same file, so it shares the remembered answer. Three lookups have needed
  // one probe.
  EXPECT_EQ(remembered_opencode_protocol(link, probe), OpenCodeProtocol::V2);
  EXPECT_EQ(asked, 1);

  // Replaced by another file at the same path, then written to in place.
  fs::copy_file("/bin/true", native + ".new");
  // The rename puts a different file under the same path, so the path alone cannot be the key. The
  // new answer V1 shows that the launcher was asked again.
  fs::rename(native + ".new", native);
  EXPECT_EQ(remembered_opencode_protocol(native, probe), OpenCodeProtocol::V1);
  EXPECT_EQ(asked, 2);
  answer = OpenCodeProtocol::V2;
  {
    // The path stays the same, but the file's size and contents change. The stream is closed at
    // the end of this statement, so the bytes are on file before the next lookup.
    std::ofstream(native, std::ios::app) << "trailing bytes";
  }
  EXPECT_EQ(remembered_opencode_protocol(native, probe), OpenCodeProtocol::V2);
  EXPECT_EQ(asked, 3);

  // The fake launcher is a script, so both lookups probe and the count goes from 3 to 5. A script
  // may start another program, which its own file would not reveal.
  EXPECT_EQ(remembered_opencode_protocol(kOpenCode, probe), OpenCodeProtocol::V2);
  EXPECT_EQ(remembered_opencode_protocol(kOpenCode, probe), OpenCodeProtocol::V2);
  EXPECT_EQ(asked, 5);

  const std::string other = tree_.path("bin/opencode-other");
  fs::copy_file("/bin/true", other);
  const auto failing = [&]() -> LaunchResult<OpenCodeProtocol> {
    ++asked;
    return std::unexpected(LaunchError::unsupported(Provider::OpenCode, "OpenCode 3 protocol"));
  };
  // An error is passed on but not remembered: the next lookup of the same file probes again, which
  // brings the count from 5 to 7.
  EXPECT_FALSE(remembered_opencode_protocol(other, failing));
  EXPECT_EQ(remembered_opencode_protocol(other, probe), OpenCodeProtocol::V2);
  EXPECT_EQ(asked, 7);
}

TEST_F(OpenCodeAdapterTest, ProtocolOnePlans) {
  env_["OPENCODE_FAKE_VERSION"] = "1.14.3";
  // The part before the slash names the provider. It reappears as the key "a" in the timeout
  // settings checked below, which is why a run without a model has no such settings.
  run_.model = "a/b";
  run_.effort = EffortLevel::High;
  run_.resume_id = "s1";
  auto plan = opencode_run_args(validated(Permission::ReadOnly));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->args, (Args{"run", "--format", "json", "--pure", "--agent", "plan", "--model", "a/b", "--variant",
                              "high", "--session", "s1", "--", "-x"}));
  EXPECT_EQ(plan->env.at("OPENCODE_CONFIG"), state_ + "/opencode.json");
  // The waits for a silent model are bounded on the provider of the run's
  // model; a run without a model leaves OpenCode's own.
  EXPECT_EQ(plan->env.at("OPENCODE_CONFIG_CONTENT"),
            R"({"provider":{"a":{"options":{"headerTimeout":10000,"chunkTimeout":20000}}}})");
  EXPECT_EQ(plan->stdin_text, std::nullopt);
  // A run downloads no language server and shares nothing.
  for (const char* name : {"OPENCODE_DISABLE_LSP_DOWNLOAD", "OPENCODE_DISABLE_SHARE"}) {
    EXPECT_EQ(plan->env.at(name), "1") << name;
  }
  run_.model.reset();
  EXPECT_FALSE(opencode_run_args(validated(Permission::ReadOnly))->env.contains("OPENCODE_CONFIG_CONTENT"));

  // The terminal asks to continue and has a blank prompt, so --continue appears and --prompt does
  // not. FullAccess adds --auto.
  tui_.continue_latest = true;
  tui_.effort = EffortLevel::Low;
  tui_.initial_prompt = "   ";
  EXPECT_EQ(opencode_terminal_args(terminal(Permission::FullAccess))->args,
            (Args{"--continue", "--variant", "low", "--agent", "build", "--auto"}));
  // continue_latest is still true, but the explicit session takes its place. A prompt with real
  // text keeps its outer spaces.
  tui_.resume_id = "s2";
  tui_.model = "m/x";
  tui_.effort.reset();
  tui_.initial_prompt = " hi ";
  EXPECT_EQ(opencode_terminal_args(terminal(Permission::Workspace))->args,
            (Args{"--session", "s2", "--model", "m/x", "--agent", "build", "--prompt", " hi "}));
  // Without a slash there is no provider to address, so the id is refused instead of being passed
  // on.
  tui_.model = "gpt-5";
  EXPECT_EQ(opencode_terminal_args(terminal(Permission::Workspace)).error().message(),
            "invalid model: OpenCode model ids use the provider/model form, got `gpt-5`");
}

TEST_F(OpenCodeAdapterTest, ProtocolTwoRuns) {
  run_.model = "a/b";
  run_.effort = EffortLevel::High;
  auto plan = opencode_run_args(validated(Permission::ReadOnly));
  ASSERT_TRUE(plan) << plan.error().message();
  // Protocol 2 has no separate --variant here: the effort is joined to the model as "a/b#high".
  // The agent is "build" even for a read-only run, where protocol 1 uses "plan".
  EXPECT_EQ(plan->args,
            (Args{"run", "--format", "json", "--standalone", "--agent", "build", "--model", "a/b#high", "--", "-x"}));
  EXPECT_EQ(plan->env.at("OPENCODE_CONFIG_PROJECT_DISABLE"), "1");
  // Indexes 0 to 5 hold "run" up to "build", so index 6 is the first place after the agent.
  EXPECT_EQ(opencode_run_args(validated(Permission::FullAccess))->args[6], "--auto");

  run_.resume_id = "ses_9";
  // No session table exists yet, so the id cannot be found and the run is refused before it
  // starts. Once the row is added below, the same request passes.
  EXPECT_EQ(opencode_run_args(validated(Permission::ReadOnly)).error().message(),
            "invalid path: This saved session is not available in OpenCode 2. Start a new conversation or import the "
            "old session in OpenCode before resuming.");
  session_table("INSERT INTO session_v2 VALUES('ses_9','/w',NULL,NULL,NULL,1)");
  plan = opencode_run_args(validated(Permission::ReadOnly));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(Args(plan->args.end() - 4, plan->args.end()), (Args{"--session", "ses_9", "--", "-x"}));
}

TEST_F(OpenCodeAdapterTest, ProtocolTwoTerminal) {
  tui_.account.reset();
  EXPECT_EQ(opencode_terminal_args(terminal(Permission::Workspace)).error().message(),
            "an account must be selected before launching a provider");
  // The config file is written before the missing account is noticed, so a refused launch still
  // leaves it behind.
  EXPECT_TRUE(std::filesystem::exists(state_ + "/opencode.json"));
  // The refused launch may have logged calls too, and the comparison below is of the whole log.
  clear_calls();

  tui_.account = LaunchAccount{LaunchAccount::Home{"id", home_}};
  tui_.model = "openai/gpt-5";
  tui_.initial_prompt = "go";
  auto plan = opencode_terminal_args(terminal(Permission::FullAccess));
  ASSERT_TRUE(plan) << plan.error().message();
  // The model is missing from the arguments because it was already set when session "ses_1" was
  // created through the API. The terminal just opens that session.
  EXPECT_EQ(plan->args, (Args{"--standalone", "--session", "ses_1", "--auto", "--prompt", "go"}));
  EXPECT_EQ(plan->env.at("OPENCODE_CLI_CONFIG_CONTENT"), "{}");
  // The order counts: the version decides whether a session has to be made at all. The request
  // names the agent, the model split at its slash, and the working folder.
  EXPECT_EQ(calls(), "--version\napi POST /api/session --standalone --data "
                     R"({"agent":"build","model":{"providerID":"openai","id":"gpt-5"},"location":{"directory":")" +
                         tui_.cwd + "\"}}\n");
}

// A terminal and a run alike find the plug-in kit recorded in both of the
// folders OpenCode would install it into.
TEST_F(OpenCodeAdapterTest, EveryLaunchRecordsThePluginKit) {
  env_["XDG_CONFIG_HOME"] = home_ + "/config";
  tui_.model = run_.model = "openai/gpt-5";
  for (bool terminal_launch : {true, false}) {
    // Both folders are emptied before each round; otherwise the run could pass on files left by
    // the terminal.
    std::filesystem::remove_all(home_ + "/config");
    std::filesystem::remove_all(state_ + "/opencode-config");
    auto plan = terminal_launch ? opencode_terminal_args(terminal(Permission::Workspace))
                                : opencode_run_args(validated(Permission::Workspace));
    ASSERT_TRUE(plan) << plan.error().message();
    for (const std::string& folder : {home_ + "/config/opencode", plan->env.at("OPENCODE_CONFIG_DIR")}) {
      EXPECT_NE(slurp(folder + "/package-lock.json").find("@opencode-ai/plugin"), std::string::npos)
          << folder << (terminal_launch ? " (terminal)" : " (run)");
      EXPECT_TRUE(std::filesystem::is_directory(folder + "/node_modules")) << folder;
    }
  }
}

TEST_F(OpenCodeAdapterTest, SessionPreparation) {
  Env env = env_;
  env["OPENCODE_CONFIG"] = state_ + "/opencode.json";
  // Contains keys that session preparation must drop (mcp and instructions) beside two it must
  // keep. The log check below shows a and b still present and a plugins entry added.
  env["OPENCODE_CONFIG_CONTENT"] = R"({"mcp":{},"a":1,"instructions":[],"b":2})";
  // No session and no model: nothing runs.
  EXPECT_EQ(prepare_opencode_terminal_session(terminal(Permission::Workspace), env).value(), std::nullopt);
  EXPECT_EQ(calls(), "");

  // There is no saved session to continue yet, so a new one is created. The model is split at its
  // first slash, giving provider "openrouter" and id "anthropic/claude", and the text after "#"
  // becomes the variant.
  tui_.continue_latest = true;
  tui_.model = "openrouter/anthropic/claude#high";
  EXPECT_EQ(prepare_opencode_terminal_session(terminal(Permission::Workspace), env).value(), "ses_1");
  EXPECT_EQ(calls(), "api POST /api/session --standalone --data "
                     R"({"agent":"build","model":{"providerID":"openrouter","id":"anthropic/claude","variant":"high"},)"
                     R"("location":{"directory":")" +
                         tui_.cwd + "\"}}\n");
  EXPECT_EQ(slurp(state_ + "/calls.log.env"), R"(unset {"b":2,"a":1,"plugins":["-*"]})"
                                              "\n");

  // The latest session of the folder, resumed without a model: only its agent is set.
  clear_calls();
  tui_.model.reset();
  // The directory must equal the terminal's working folder for the session to be found as its
  // latest. The "~" in the id is there to test escaping: it becomes %7E in the request path, while
  // the returned id stays as stored.
  session_table("INSERT INTO session_v2 VALUES('ses.old~','" + tui_.cwd + "',NULL,NULL,NULL,1)");
  EXPECT_EQ(prepare_opencode_terminal_session(terminal(Permission::Workspace), env).value(), "ses.old~");
  EXPECT_EQ(calls(), "api POST /api/session/ses.old%7E/agent --standalone --data {\"agent\":\"build\"}\n");
  clear_calls();
  tui_.continue_latest = false;
  // Resuming with a model takes two calls, first the agent and then the model. The effort is sent
  // as the model's variant.
  tui_.resume_id = "ses.old~";
  tui_.model = "a/b";
  tui_.effort = EffortLevel::Low;
  EXPECT_EQ(prepare_opencode_terminal_session(terminal(Permission::Workspace), env).value(), "ses.old~");
  EXPECT_EQ(calls(), "api POST /api/session/ses.old%7E/agent --standalone --data {\"agent\":\"build\"}\n"
                     "api POST /api/session/ses.old%7E/model --standalone --data "
                     R"({"model":{"providerID":"a","id":"b","variant":"low"}})"
                     "\n");

  // An explicit effort replaces the variant in the id, so "#high" gives way to low.
  EXPECT_EQ(json::to_text(opencode_model_object("openrouter/anthropic/claude#high", EffortLevel::Low)),
            R"({"providerID":"openrouter","id":"anthropic/claude","variant":"low"})");
  // A bare "#" still yields a variant, which is empty and not left out.
  EXPECT_EQ(json::to_text(opencode_model_object("p/m#", std::nullopt)), R"({"providerID":"p","id":"m","variant":""})");
}

TEST_F(OpenCodeAdapterTest, SessionPreparationFailures) {
  Env env = env_;
  env["OPENCODE_CONFIG_CONTENT"] = "{}";
  tui_.model = "a/b";
  // The answers lack an id, hold one that starts with a dash, hold a number, or are not JSON at
  // all. An id with a dash would be read as an option once placed on the command line.
  for (std::string answer : {R"({"data":{}})", R"({"data":{"id":"-x"}})", R"({"data":{"id":7}})", "not json"}) {
    env["OPENCODE_FAKE_SESSION_ANSWER"] = answer;
    EXPECT_EQ(prepare_opencode_terminal_session(terminal(Permission::Workspace), env).error().message(), kPreparation)
        << answer;
  }
  env.erase("OPENCODE_FAKE_SESSION_ANSWER");
  // The fake now answers properly but far later than the 500 ms limit passed below, so the wait
  // has to end by itself and give the same message.
  env["OPENCODE_FAKE_SLEEP"] = "20";
  EXPECT_EQ(prepare_opencode_terminal_session(terminal(Permission::Workspace), env, 500ms).error().message(),
            kPreparation);
  // A config that does not parse is reported as a Json error, not with the general preparation
  // message, so the two causes can be told apart.
  env["OPENCODE_CONFIG_CONTENT"] = "{";
  EXPECT_EQ(prepare_opencode_terminal_session(terminal(Permission::Workspace), env).error().kind(),
            LaunchError::Kind::Json);
  env["OPENCODE_CONFIG_CONTENT"] = "{}";
  tui_.account.reset();
  EXPECT_EQ(prepare_opencode_terminal_session(terminal(Permission::Workspace), env).error().message(),
            "an account must be selected before launching a provider");
}

TEST_F(OpenCodeAdapterTest, Dispatch) {
  auto plan = run_plan(Provider::OpenCode, validated(Permission::Workspace));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->args, (Args{"run", "--format", "json", "--standalone", "--agent", "build", "--", "-x"}));
  // Handles the provider that the dispatch loop in the Grok adapter test skips. A new OpenCode run
  // has no session id in advance, so the parser starts without one.
  RunDriver driver = run_parser(Provider::OpenCode, validated(Permission::Workspace), *plan);
  auto* lines = std::get_if<RunDriver::Lines>(&driver.v);
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(lines->stdin_payload, std::nullopt);
  EXPECT_EQ(lines->parser->session_id(), std::nullopt);
  // With neither a model nor a session to open, no session is prepared and a single argument
  // remains.
  EXPECT_EQ(terminal_plan(Provider::OpenCode, terminal(Permission::ReadOnly))->args, (Args{"--standalone"}));
  EXPECT_EQ(sign_in_plan(Provider::OpenCode, SignInLaunch{LoginMethod::DeviceCode, kOpenCode, home_, env_})
                .error()
                .message(),
            "opencode does not support device-code login");
}

TEST_F(OpenCodeAdapterTest, SignIn) {
  // The unsupported method is refused first: the account folder is not created and the launcher is
  // not even asked for its version.
  SignInLaunch launch{LoginMethod::DeviceCode, kOpenCode, home_ + "/acct", env_};
  EXPECT_EQ(opencode_sign_in(launch).error().message(), "opencode does not support device-code login");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/acct"));
  EXPECT_EQ(calls(), "");
  launch.method = LoginMethod::Browser;
  auto plan = opencode_sign_in(launch);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->args, (Args{"auth", "login", "--standalone"}));
  // The plan must hand back the environment exactly as given, without additions from the version
  // probe.
  EXPECT_EQ(plan->env, env_);
  EXPECT_EQ(plan->guidance,
            "OpenCode asks which provider to log in to and stores the credential under this labeled account's data "
            "directory.");
  EXPECT_FALSE(plan->in_tool);
  // The sign-in creates these folders below the account home, so they are there before the login
  // program starts.
  for (std::string sub : {"data", "config", "cache", "state"}) {
    EXPECT_TRUE(std::filesystem::is_directory(home_ + "/acct/" + sub)) << sub;
  }
  // Protocol 1 gets the same login command without --standalone.
  launch.env["OPENCODE_FAKE_VERSION"] = "1.0.0";
  EXPECT_EQ(opencode_sign_in(launch)->args, (Args{"auth", "login"}));
}

}  // namespace
}  // namespace zintu::providers::opencode_adapter_test
