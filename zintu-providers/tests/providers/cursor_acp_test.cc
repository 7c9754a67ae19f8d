/*
 * Runs the Cursor ACP client against a fake agent executable and checks both sides of the talk:
 * the requests the agent logged and the run events the client reported. The fixture writes a
 * scenario file into the child's TMPDIR, starts the supervised process, drains its events and then
 * reads the request log from the same folder. The scenario therefore has to be in place before the
 * start, and the log is read last. The two tests at the end do without the fixture: one waits on a
 * plain shell child, the other goes through the launch dispatch with a confinement grant.
 */
#include "zintu/providers/cursor_acp.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "terminal/test_dirs.h"
#include "test_support.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/provider_start/helper.h"
#include "zintu/providers/launch.h"

namespace zintu::providers::cursor_acp_test {
namespace {

using namespace zintu::providers::testing;
using namespace std::chrono_literals;
using terminal::testing::TempTree;

const std::string kAgent = std::string(ZINTU_PROVIDERS_FAKES) + "/cursor-agent";

// What one run leaves behind, with events and requests each in the order they happened.
// Notifications such as session/cancel are logged with the requests, so they count here too.
struct Finished {
  std::vector<RunEvent> events;
  //! What the client wrote, one JSON value per line.
  std::vector<json::Value> requests;
  // Relies on each logged line being a JSON object with a string "method" member.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const json::Value& r : requests) out.push_back(r.as_object().find("method")->as_string());
    return out;
  }
  //! The params of the first request of that method.
  std::string params_of(std::string_view method) const {
    // The result is serialized text, so a comparison against it also fixes the member order and
    // the absence of spaces.
    for (const json::Value& r : requests) {
      if (r.as_object().find("method")->as_string() == method) return json::to_text(*r.as_object().find("params"));
    }
    // Not valid JSON, so it cannot equal the params of a real request, and a failed comparison
    // shows that the method was not sent.
    return "<none>";
  }
};

// Tests change inputs_ first and then call run(), or start() and finish() when something must
// happen while the agent is still running.
class CursorAcpTest : public ::testing::Test {
 protected:
  CursorAcpTest() {
    // The folder has to exist before start(), because an ofstream creates the scenario file but
    // not its parent folder.
    tree_.dir("tmp");
    inputs_.prompt = "Fix the bug";
    inputs_.cwd = tree_.dir("proj");
    inputs_.permission = Permission::Workspace;
  }

  // The returned parts own the running process's event stream and control handle. An empty grace
  // keeps the default periods of AgentExitGrace.
  SupervisedProcess::Parts start(std::string_view scenario, AgentExitGrace grace = {}) {
    std::ofstream(tree_.path("tmp/cursor-scenario.json")) << scenario;
    // TMPDIR is how the agent finds its scenario and where it leaves its logs, so it must name the
    // same folder that the scenario was just written to.
    terminal::ProcessCommand command{kAgent, {kAgent, "acp"}, {"PATH=/usr/bin:/bin", "TMPDIR=" + tree_.path("tmp")},
                                     inputs_.cwd};
    // The driver gets inputs_ as it stands now, so a test has to finish its changes to inputs_
    // before this call.
    auto started = start_supervised_process(
        command, RunDriver{RunDriver::Session{std::make_unique<CursorAcpRun>(inputs_, grace)}}, std::nullopt,
        std::nullopt);
    // An ASSERT cannot be used in a function that returns a value, so a failed start is only
    // recorded here.
    EXPECT_TRUE(started) << started.error().message();
    return std::move(*started).into_parts();
  }

  Finished finish(SupervisedProcess::Parts& parts) {
    Finished out;
    // The events are drained before the log is opened. Reading the log first could miss requests
    // the client has yet to send.
    out.events = collect(parts.events);
    std::ifstream log(tree_.path("tmp/cursor-requests.log"));
    for (std::string line; std::getline(log, line);) out.requests.push_back(json::parse_value(line).value());
    return out;
  }

  Finished run(std::string_view scenario) {
    auto parts = start(scenario);
    return finish(parts);
  }

  TempTree tree_;
  CursorAcpRun::Inputs inputs_;
};

// An exit with code 0 and no signal. Failed and cancelled runs use it too, because the outcome
// describes the turn while the code describes the agent process.
RunEvent exit_with(RunOutcome outcome) { return RunEvent{RunEvent::Exit{"", 0, std::nullopt, outcome}}; }
RunEvent error(std::string text) { return RunEvent{RunEvent::Error{std::move(text)}}; }

// The full path of a fresh session: each text chunk is reported as it comes, and their
// concatenation follows once as the final text, so "Hel" and "lo" give "Hello".
TEST_F(CursorAcpTest, NewSessionTurn) {
  // The environment is given as B, A and is expected as A, B in session/new, which pins a sorted
  // order. The "send" entry does not show up in the request.
  inputs_.bridge = McpBridge{"zintu", "/opt/zintu-host", {"mcp"}, {"send"}, {{"B", "2"}, {"A", "1"}}};
  const Finished f = run(R"({"reply":["Hel","lo"]})");
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"initialize", "session/new", "session/set_mode", "session/prompt"}));
  EXPECT_EQ(f.params_of("initialize"),
            R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},)"
            R"("terminal":false},"clientInfo":{"name":"zintu","version":"0.1.0"}})");
  EXPECT_EQ(f.params_of("session/new"),
            R"({"cwd":")" + inputs_.cwd +
                R"(","mcpServers":[{"name":"zintu","command":"/opt/zintu-host","args":["mcp"],)"
                R"("env":[{"name":"A","value":"1"},{"name":"B","value":"2"}]}]})");
  EXPECT_EQ(f.params_of("session/set_mode"), R"({"sessionId":"s-new","modeId":"agent"})");
  EXPECT_EQ(f.params_of("session/prompt"),
            R"({"sessionId":"s-new","prompt":[{"type":"text","text":"Fix the bug"}]})");
  EXPECT_EQ(f.events, (std::vector<RunEvent>{RunEvent{RunEvent::SessionId{"s-new"}}, RunEvent{RunEvent::Text{"Hel"}},
                                             RunEvent{RunEvent::Text{"lo"}}, RunEvent{RunEvent::FinalText{"Hello"}},
                                             exit_with(RunOutcome::Completed)}));
}

// Each row gives the agent's answers and the run's inputs, and expects the exact list of methods
// sent, so a request too many fails as well as one too few.
TEST_F(CursorAcpTest, RequestSequences) {
  struct Case {
    std::string_view name;
    std::string_view scenario;
    std::optional<std::string> resume;
    Permission permission;
    std::optional<std::string> model;
    std::vector<std::string> methods;
    //! The RunError of a failed run; empty for Completed.
    std::string error;
  };
  // ReadOnly asks for mode "ask", while Workspace and FullAccess ask for "agent". With
  // currentModeId "ask", a ReadOnly run sends no session/set_mode. If the offered ids are "ask"
  // and "plan", a FullAccess run stops before set_mode, and the entry without an id is passed
  // over. A scenario without modes still gets the set_mode request. For the model,
  // session/set_config_option goes first and session/set_model is the fallback; the run fails only
  // when both are refused. For loadSession, the string "true" counts as not advertised.
  const Case cases[] = {
      {"resume without loadSession", "{}", "s-old", Permission::Workspace, std::nullopt, {"initialize"},
       "cursor does not support session/load, which this agent build does not advertise"},
      {"loadSession false", R"({"loadSession":false})", "s-old", Permission::Workspace, std::nullopt, {"initialize"},
       "cursor does not support session/load, which this agent build does not advertise"},
      {"loadSession a string", R"({"loadSession":"true"})", "s-old", Permission::Workspace, std::nullopt,
       {"initialize"}, "cursor does not support session/load, which this agent build does not advertise"},
      {"mode already right", R"({"modes":{"currentModeId":"ask","availableModes":[{"id":"ask"}]}})", std::nullopt,
       Permission::ReadOnly, std::nullopt, {"initialize", "session/new", "session/prompt"}, ""},
      {"mode not offered",
       R"({"modes":{"currentModeId":"ask","availableModes":[{"id":"ask"},{"name":"x"},{"id":"plan"}]}})",
       std::nullopt, Permission::FullAccess, std::nullopt, {"initialize", "session/new"},
       "cursor does not support session mode `agent`"},
      {"mode offered", R"({"modes":{"currentModeId":"agent","availableModes":[{"id":"agent"},{"id":"ask"}]}})",
       std::nullopt, Permission::ReadOnly, std::nullopt,
       {"initialize", "session/new", "session/set_mode", "session/prompt"}, ""},
      {"config option taken", "{}", std::nullopt, Permission::Workspace, "m2[effort=high]",
       {"initialize", "session/new", "session/set_mode", "session/set_config_option", "session/prompt"}, ""},
      {"config option refused", R"({"configError":true})", std::nullopt, Permission::Workspace, "m2",
       {"initialize", "session/new", "session/set_mode", "session/set_config_option", "session/set_model",
        "session/prompt"},
       ""},
      {"both model requests refused", R"({"configError":true,"modelError":true})", std::nullopt,
       Permission::Workspace, "m2",
       {"initialize", "session/new", "session/set_mode", "session/set_config_option", "session/set_model"},
       "provider protocol error: could not select model `m2`: provider protocol error: session/set_model failed: no "
       "such model"},
      {"no session id", R"({"noSessionId":true})", std::nullopt, Permission::Workspace, std::nullopt,
       {"initialize", "session/new"}, "provider protocol error: session/new returned no sessionId"},
      {"stop reason canceled", R"({"stopReason":"canceled"})", std::nullopt, Permission::Workspace, std::nullopt,
       {"initialize", "session/new", "session/set_mode", "session/prompt"}, "cursor stopped: canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one temporary tree, so a log left from the previous row could add its
    // requests to this one.
    std::filesystem::remove(tree_.path("tmp/cursor-requests.log"));
    inputs_.resume_session = c.resume;
    inputs_.permission = c.permission;
    inputs_.model = c.model;
    const Finished f = run(c.scenario);
    EXPECT_EQ(f.methods(), c.methods);
    // back() on an empty vector is undefined, so this has to stop the test and not just record a
    // failure.
    ASSERT_FALSE(f.events.empty());
    if (c.error.empty()) {
      EXPECT_EQ(f.events.back(), exit_with(RunOutcome::Completed));
      continue;
    }
    EXPECT_EQ(f.events.back(), exit_with(RunOutcome::Failed));
    ASSERT_GE(f.events.size(), 2u);
    // The error comes directly before the exit event, which is the last one.
    EXPECT_EQ(f.events[f.events.size() - 2], error(c.error));
    // A session is announced once it is open, never before.
    const bool opened = c.methods.size() > 1 && c.error.find("sessionId") == std::string::npos;
    // One method means that only initialize was sent, so no session exists. "No session id" sends
    // two methods but its error names sessionId, so it is not open either. "Mode not offered" also
    // sends two, yet its session was opened, so SessionId comes first even though the run fails.
    EXPECT_EQ(std::holds_alternative<RunEvent::SessionId>(f.events.front().v), opened);
  }
  // The model requests as sent.
  inputs_.resume_session.reset();
  // The bracket suffix has to reach both model requests unchanged, as part of the id.
  inputs_.model = "m2[effort=high]";
  std::filesystem::remove(tree_.path("tmp/cursor-requests.log"));
  // Refusing the config option makes the client send the fallback as well, so one run shows the
  // params of both requests.
  const Finished f = run(R"({"configError":true})");
  EXPECT_EQ(f.params_of("session/set_config_option"),
            R"({"sessionId":"s-new","configId":"model","value":"m2[effort=high]"})");
  EXPECT_EQ(f.params_of("session/set_model"), R"({"sessionId":"s-new","modelId":"m2[effort=high]"})");
}

// Text the agent replays while loading must not reach the events: "old answer" is absent from both
// the text and the final text. The run also shows that a null stopReason counts as completed and
// that later requests carry the resumed id "s-old".
TEST_F(CursorAcpTest, LoadedSessionDropsTheReplay) {
  inputs_.resume_session = "s-old";
  inputs_.permission = Permission::ReadOnly;
  const Finished f = run(R"({"loadSession":true,"replay":["old answer"],"reply":["new"],"stopReason":null})");
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"initialize", "session/load", "session/set_mode", "session/prompt"}));
  EXPECT_EQ(f.params_of("session/load"), R"({"sessionId":"s-old","cwd":")" + inputs_.cwd + R"(","mcpServers":[]})");
  EXPECT_EQ(f.params_of("session/set_mode"), R"({"sessionId":"s-old","modeId":"ask"})");
  EXPECT_EQ(f.events, (std::vector<RunEvent>{RunEvent{RunEvent::SessionId{"s-old"}}, RunEvent{RunEvent::Text{"new"}},
                                             RunEvent{RunEvent::FinalText{"new"}}, exit_with(RunOutcome::Completed)}));
}

// Without any chunk there is no Text event, but the FinalText still comes, with an empty string.
TEST_F(CursorAcpTest, EmptyReplyStillEndsWithOneFinalText) {
  const Finished f = run("{}");
  EXPECT_EQ(f.events, (std::vector<RunEvent>{RunEvent{RunEvent::SessionId{"s-new"}}, RunEvent{RunEvent::FinalText{""}},
                                             exit_with(RunOutcome::Completed)}));
}

TEST_F(CursorAcpTest, CancelFromAnotherThreadCancelsTheStoredSession) {
  auto parts = start(R"({"awaitCancel":true,"reply":["partial"]})");
  // The prompt is out, so the session is known.
  while (slurp(tree_.path("tmp/cursor-requests.log")).find("session/prompt") == std::string::npos) {
    // The agent is a separate process, so its log file is what tells the test that the prompt has
    // arrived.
    std::this_thread::sleep_for(10ms);
  }
  // The interrupt comes from another thread than the one that started the run. The lambda borrows
  // parts, which stays valid because the thread is joined before parts is used again.
  std::jthread canceller([&] { interrupt_process(*parts.control); });
  canceller.join();
  const Finished f = finish(parts);
  // The message has no "id", which makes it a JSON-RPC notification: no response is due. It is the
  // last thing the client wrote.
  EXPECT_EQ(json::to_text(f.requests.back()),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-new"}})");
  // Text received before the cancel is kept and still closed with a final text; only the outcome
  // changes.
  EXPECT_EQ(f.events, (std::vector<RunEvent>{RunEvent{RunEvent::SessionId{"s-new"}}, RunEvent{RunEvent::Text{"partial"}},
                                             RunEvent{RunEvent::FinalText{"partial"}},
                                             exit_with(RunOutcome::Cancelled)}));
}

TEST_F(CursorAcpTest, StubbornAgentIsKilled) {
  // The grace periods are shortened; by default they are 3 s before SIGTERM
  // and 2 s more before SIGKILL.
  EXPECT_EQ(AgentExitGrace{}.before_term, 3000ms);
  EXPECT_EQ(AgentExitGrace{}.before_kill, 2000ms);
  // 200 ms for each step brings the agent to SIGKILL in about 0.4 s, where the defaults would take
  // 5 s.
  auto parts = start(R"({"stubborn":true})", AgentExitGrace{200ms, 200ms});
  const Finished f = finish(parts);
  ASSERT_FALSE(f.events.empty());
  // A killed process has a signal and no exit code. The outcome is still Completed, since it
  // follows the turn and not the way the process ended.
  EXPECT_EQ(f.events.back(), (RunEvent{RunEvent::Exit{"", std::nullopt, SIGKILL, RunOutcome::Completed}}));
  EXPECT_EQ(slurp(tree_.path("tmp/cursor-args.log")), "[\"acp\"]\n");
}

// The driver only observes that the child has ended. If it also collected the status, the code 7
// could not appear in the Exit event.
TEST(CursorWaitTest, WaitForExitLeavesTheChildToTheWaiter) {
  terminal::ProcessCommand command{"/bin/sh", {"/bin/sh", "-c", "exit 7"}, {"PATH=/usr/bin:/bin"}, "/"};
  // Ignores the child's streams and just waits. If the 30 s pass first, ended stays false and the
  // outcome becomes Failed, which the final comparison catches.
  struct Waits : SessionDriver {
    bool ended = false;
    RunOutcome run(UniqueFd, UniqueFd, const std::shared_ptr<ProcessControl>& control, const RunEventSender&) override {
      ended = wait_for_exit(*control, 30s);
      return ended ? RunOutcome::Completed : RunOutcome::Failed;
    }
  };
  auto started = start_supervised_process(command, RunDriver{RunDriver::Session{std::make_unique<Waits>()}},
                                          std::nullopt, std::nullopt);
  ASSERT_TRUE(started);
  auto parts = std::move(*started).into_parts();
  // The status found by wait_for_exit is still the waiter's to collect.
  EXPECT_EQ(collect(parts.events).back(), (RunEvent{RunEvent::Exit{"", 7, std::nullopt, RunOutcome::Completed}}));
}

// Covers the same agent through the public launch path, where the request is turned into a command
// and its environment is prepared by the launcher and not by the test.
TEST(CursorRunTest, ConfinedRunThroughTheDispatch) {
  TempTree tree;
  RunRequest r;
  r.provider = Provider::Cursor;
  r.prompt = "Say hello";
  r.cwd = tree.dir("proj");
  r.state_dir = tree.path("state/run");
  r.account = LaunchAccount{LaunchAccount::Home{"work", tree.dir("acct")}};
  r.access = Permission::Workspace;
  r.model = "m1";
  r.effort = EffortLevel::High;
  r.grant = terminal::ConfinementGrant{{}, {}, true};
  r.executables.of(Provider::Cursor) = kAgent;
  // The scenario goes under the run's state directory, since that is where the agent's temporary
  // folder lies on this path; the logs are read back from there too. It has to be written before
  // the launch.
  tree.file("state/run/tmp/cursor-scenario.json", R"({"reply":["Hello"]})");
  auto started = launch_supervised_run(r, prepare_provider_command);
  ASSERT_TRUE(started) << started.error().message();
  auto parts = std::move(*started).into_parts();
  EXPECT_EQ(collect(parts.events), (std::vector<RunEvent>{RunEvent{RunEvent::SessionId{"s-new"}}, RunEvent{RunEvent::Text{"Hello"}},
                                           RunEvent{RunEvent::FinalText{"Hello"}}, exit_with(RunOutcome::Completed)}));
  EXPECT_EQ(slurp(r.state_dir + "/tmp/cursor-args.log"), "[\"acp\"]\n");
  // The model and the effort are separate fields of the request and are sent joined, so "m1" with
  // High becomes "m1[effort=high]".
  EXPECT_NE(slurp(r.state_dir + "/tmp/cursor-requests.log").find(R"("value":"m1[effort=high]")"), std::string::npos);
}

}  // namespace
}  // namespace zintu::providers::cursor_acp_test
