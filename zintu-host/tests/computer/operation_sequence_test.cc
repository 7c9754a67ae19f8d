// The sequence of a computer operation on one shared driver server, with the
// fake driver started by the host itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "computer/operation_sequence.h"
#include "host_projects/real_host.h"
#include "intelligence/guidance.h"
#include "computer_generations/computer_generations.h"
#include "host_projects/real_host.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::computer::operation_sequence_test {
namespace {

namespace fs = std::filesystem;
using domain::Permission;
using domain::Principal;
using host::testing::outcome_message;
using test_support::EnvVar;

const std::string kFake = std::string(ZINTU_HOST_FAKES) + "/cua-driver";

// Here the sequence itself starts, reuses and ends the fake server, on a state that belongs to the
// fixture and not to the process. The tests follow the servers through the lines the fake records
// at each start.
class ComputerOperation : public host_projects::testing::RealHostTest {
 protected:
  void SetUp() override {
    RealHostTest::SetUp();
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(tmp_.path() / "record");
    ASSERT_TRUE(prepare_driver_directory(state_, tmp_.path() / "data"));
  }
  void TearDown() override {
    // The server goes first, while the store and the temporary directory it works in still exist.
    stop_computer_driver(state_);
    RealHostTest::TearDown();
  }
  void script(std::string_view text) { host::testing::write_file(tmp_.path() / "script.json", text); }
  std::expected<json::Value, AppError> run_as(const Principal& who, std::string_view tool, std::string_view arguments) {
    // No access snapshot is named here. The test about waiting operations depends on the one in
    // force being taken before the sequence waits for the lock. The arguments must be a valid JSON
    // object, as the parse result is used unchecked.
    return run_computer_sequence(state_, AccessRecheck{.host = host_.get(), .principal = who}, tool,
                                 json::parse_value(arguments)->as_object());
  }
  pid_t server_pid() {
    // The last line belongs to the newest server, so at least one must have been started before.
    const json::Value last = starts("serve").back();
    return static_cast<pid_t>(last.as_object().find("pid")->as_u64());
  }
  std::vector<json::Value> starts(std::string_view command) {
    std::vector<json::Value> lines;
    const fs::path file = tmp_.path() / "record" / (std::string(command) + ".jsonl");
    // The fake creates the file at its first start, so a missing file means no start and not an
    // error.
    if (!fs::exists(file)) return lines;
    std::string text = host::testing::read_file(file);
    // Each line is taken to end in a line feed. For {"a":1} and its line feed, end is 7 and the
    // next position is 8, the size of the text, so the loop stops.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(*json::parse_value(text.substr(at, end - at)));
      at = end + 1;
    }
    return lines;
  }

  DriverState state_;
  EnvVar driver_{"ZINTU_CUA_DRIVER", kFake.c_str()};
  EnvVar script_{"ZINTU_CUA_DRIVER_SCRIPT", (tmp_.path() / "script.json").c_str()};
  EnvVar record_{"ZINTU_CUA_DRIVER_RECORD", (tmp_.path() / "record").c_str()};
  // DISPLAY is unset so that the test can see the default the host passes to its server.
  EnvVar display_{"DISPLAY", nullptr};
};

TEST_F(ComputerOperation, OneServerServesEverySessionAndRestartsAfterAnAccessChange) {
  const Uuid agent = create_agent("Full", Permission::FullAccess);
  auto first = run_as(Principal::agent(agent), "list_windows", R"({"session":"mine"})");
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_EQ(*first->as_object().find("session"), json::Value("zintu-agent-" + agent.to_string()))
      << "the caller's session is replaced";
  // A different principal with a different session still uses the server that the agent's
  // operation started.
  auto owner = run_as(Principal::user(), "list_apps", "{}");
  ASSERT_TRUE(owner) << owner.error().report();
  EXPECT_EQ(*owner->as_object().find("session"), json::Value("zintu-owner"));

  auto served = starts("serve");
  ASSERT_EQ(served.size(), 1u) << "started once, then reused";
  const json::Object& start = served[0].as_object();
  const std::string dir = (tmp_.path() / "data/computer-driver").native();
  // The socket and the process id file both lie in the private driver directory, and the arguments
  // carry no session, since one server serves them all.
  EXPECT_EQ(json::to_text(*start.find("argv")),
            json::to_text(json::Array{"serve", "--permission-mode", "standard", "--socket", dir + "/driver.sock",
                                      "--pid-file", dir + "/driver.pid", "--no-overlay"}));
  const json::Object& env = start.find("env")->as_object();
  EXPECT_EQ(*env.find("CUA_DRIVER_RS_TELEMETRY_ENABLED"), json::Value("false"));
  // With no DISPLAY of its own, the host gives the server :0.
  EXPECT_EQ(*env.find("DISPLAY"), json::Value(":0"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "record" / "stdin-ended")) << "its input stays open while it is kept";

  commit(Principal::user(),
         commands::Action{commands::Action::SetLocalComputerAccess{.desktop = desktop_, .enabled = true}});
  // A running server keeps the environment it was started with, so the new value can reach only
  // the server started after the access change.
  EnvVar display("DISPLAY", ":7");
  ASSERT_TRUE(run_as(Principal::agent(agent), "list_windows", "{}"));
  served = starts("serve");
  ASSERT_EQ(served.size(), 2u) << "an access change restarts the server, even for the same agent";
  EXPECT_EQ(*served[1].as_object().find("env")->as_object().find("DISPLAY"), json::Value(":7")) << "the host's own";
}

TEST_F(ComputerOperation, RefusalsAndServersThatNeverBecomeReady) {
  const Uuid workspace = create_agent("Workspace", Permission::Workspace);
  // The tool does not exist either, so the outcome shows which refusal comes first.
  EXPECT_EQ(outcome_message(run_as(Principal::device(new_id()), "no_such_tool", "{}")), kDeviceRefused)
      << "access before arguments";
  EXPECT_EQ(outcome_message(run_as(Principal::agent(workspace), "list_windows", "{}")), kNeedsFullAccess);
  DriverState unconfigured;
  // This state was never given a directory, so its lock is refused and no server can be started.
  EXPECT_EQ(outcome_message(run_computer_sequence(unconfigured, AccessRecheck{.host = host_.get()}, "list_apps", {})),
            kDriverUnavailable);
  {
    EnvVar unset("ZINTU_CUA_DRIVER", nullptr);
    // The variable is unset and PATH names a directory this test never creates, so the driver can
    // be found in neither place.
    EnvVar path("PATH", (tmp_.path() / "empty-bin").c_str());
    EXPECT_EQ(outcome_message(run_as(Principal::user(), "list_apps", "{}")), kDriverMissing);
  }
  // A server that ends during its start is told apart from one that keeps running without opening
  // its socket, which the next script produces.
  script(R"({"serve":"exit"})");
  EXPECT_EQ(outcome_message(run_as(Principal::user(), "list_apps", "{}")), kServerCouldNotStart);

  // A socket left by an earlier server does not count as ready.
  host::testing::write_file(tmp_.path() / "data/computer-driver/driver.sock", "");
  script(R"({"serve":"no-socket"})");
  EXPECT_EQ(outcome_message(run_as(Principal::user(), "list_apps", "{}")), kServerNotReady);
  // The operation returned no result to ask, so the process id comes from the line the fake
  // recorded when it started.
  const json::Value last = starts("serve").back();
  const auto pid = static_cast<pid_t>(last.as_object().find("pid")->as_u64());
  EXPECT_NE(::kill(pid, 0), 0) << "the server that never became ready is killed";
}

// Whether thread `tid` of this process sleeps (here: on the driver lock).
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The thread's name stands in parentheses and may itself contain spaces or a closing one, so the
  // search runs from the end. In "12 (a b) S 1" the last one is at 7 and the state letter at 9. An
  // unreadable file gives an empty text and thus false.
  const std::size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

TEST_F(ComputerOperation, ChangesWhileAnOperationWaitsOrRuns) {
  // Access changes while an operation waits for the lock another one holds.
  {
    // Holding the lock here makes the operation on the other thread wait after it has begun.
    auto held = state_.lock();
    ASSERT_TRUE(held);
    std::atomic<pid_t> tid{0};
    std::expected<json::Value, AppError> waited = fail("not run");
    std::thread waiting([&] {
      // /proc names threads by the kernel's id, which std::thread does not offer. Zero means the
      // thread has not come this far yet.
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      waited = run_as(Principal::user(), "list_apps", "{}");
    });
    // The change must come after the operation has begun. Made earlier, it would simply be part of
    // the access the operation starts with.
    ASSERT_TRUE(host::testing::eventually([&] { return tid.load() != 0 && sleeping(tid.load()); }));
    commit(Principal::user(),
           commands::Action{commands::Action::SetLocalComputerAccess{.desktop = desktop_, .enabled = true}});
    { auto released = std::move(*held); }
    // waited is written by the other thread, so it may be read only after the join.
    waiting.join();
    EXPECT_EQ(outcome_message(waited), kAccessChanged);
  }

  // The computer's state moves while the call runs: the server goes too.
  script(R"({"call":"hang"})");
  std::thread mover([&] {
    host::testing::eventually([&] { return !starts("call").empty(); });
    // Only the state generation moves here, not the access generation, so the outcome must name
    // the state. The fake's recorded start shows that the call is already running.
    computer_generations::advance_state_generation();
  });
  EXPECT_EQ(outcome_message(run_as(Principal::user(), "list_apps", "{}")), kStateChanged);
  mover.join();
  EXPECT_NE(::kill(server_pid(), 0), 0) << "ended with the call";

  // It moves after the call, before the after-call check: the result is
  // dropped, the server stays.
  script(R"({"call":"echo"})");
  { (*state_.lock())->after_call = [] { computer_generations::advance_state_generation(); }; }
  // The hook installed above runs after the driver has answered, so the answer exists but must not
  // be handed out.
  EXPECT_EQ(outcome_message(run_as(Principal::user(), "list_apps", "{}")), kStateChanged);
  EXPECT_EQ(::kill(server_pid(), 0), 0) << "still running";
  { (*state_.lock())->after_call = nullptr; }
  EXPECT_TRUE(run_as(Principal::user(), "list_apps", "{}")) << "and serving the next operation";
  // The hanging call used the first server and lost it, and the echo calls shared the second. The
  // operation refused after waiting for the lock started none.
  EXPECT_EQ(starts("serve").size(), 2u);
}

TEST_F(ComputerOperation, GuidanceObservesOneExactWindow) {
  const AccessRecheck owner{.host = host_.get(), .principal = Principal::user()};
  // Zero names no process and no window, so both requests are turned down before a server would be
  // started.
  EXPECT_EQ(outcome_message(observe_window_on(state_, owner, 0, 7)), kSelectExactWindow);
  EXPECT_EQ(outcome_message(observe_window_on(state_, owner, 42, 0)), kSelectExactWindow);
  EXPECT_TRUE(starts("serve").empty()) << "the driver is not touched";

  script(R"({"call":"reply","reply":{"structuredContent":{"pid":42,"window_id":7,"app_name":"Files",
      "elements":[{"element_token":"s1:2","role":"AXButton","label":"Open"},
                  {"element_token":"s2","role":"AXPasswordField","label":"Password"}]}}})");
  auto seen = observe_window_on(state_, owner, 42, 7);
  ASSERT_TRUE(seen) << seen.error().report();
  EXPECT_EQ(seen->sequence, computer_generations::state_generation()) << "numbered with the expected generation";
  // The password field is missing from the elements, so masking applies on the way through a real
  // driver call as well.
  EXPECT_EQ(json::to_text(json::Value(seen->elements)), R"({"element_s1_2":{"role":"axbutton","label":"Open"}})");
  // The file holds a single line, so the two refused requests sent nothing. The request asks for
  // at most 128 elements, as many as an observation looks at, and the session is added behind the
  // caller's arguments.
  EXPECT_EQ(host::testing::read_file(tmp_.path() / "record" / "input.jsonl"),
            R"({"pid":42,"window_id":7,"include_screenshot":false,"include_accessibility_tree":true,)"
            R"("max_elements":128,"max_depth":12,"session":"zintu-owner"})"
            "\n");

  // The call itself succeeds here, but an answer about another window must not pass for the
  // requested one.
  script(R"({"call":"reply","reply":{"pid":42,"window_id":8}})");
  EXPECT_EQ(outcome_message(observe_window_on(state_, owner, 42, 7)), kObservationMismatch);
}

TEST_F(ComputerOperation, GuidanceOnTheProcessDriverByEitherRoad) {
  // The process's record outlives every test of this program.
  static host::testing::TempDir* process = new host::testing::TempDir();
  if (!driver_state().configured()) { ASSERT_TRUE(prepare_driver_directory(process->path())); }
  const Uuid agent = create_agent("Guide", Permission::FullAccess);
  // The new id belongs to no run of this agent, and that is reported before the driver is used.
  EXPECT_EQ(outcome_message(observe_guidance_window_in_run(*host_, Principal::agent(agent), 42, 7, new_id())),
            "Context belongs to an older run");
  // Without a run there is no run to compare, so the request gets as far as the check of the
  // window.
  EXPECT_EQ(outcome_message(observe_guidance_window_in_run(*host_, Principal::agent(agent), 0, 7, std::nullopt)),
            kSelectExactWindow);
  // The caller can supply a check of its own, and its error comes back unchanged.
  EXPECT_EQ(outcome_message(observe_guidance_window(*host_, Principal::agent(agent), 42, 7,
                                                    [] { return fail("App control authentication failed"); })),
            "App control authentication failed");

  // The intelligence tools' own observer takes the observation as it is made here.
  script(R"({"call":"reply","reply":{"pid":42,"window_id":7,"window_title":"Inbox","elements_complete":true,
      "elements":[{"element_token":"s4:f","role":"AXLink","label":"Next"}]}})");
  // The road names the agent but no run. The fixture's environment points this process-wide driver
  // at the same fake and script.
  auto seen = intelligence::host_window_observer(*host_)->observe(Principal::agent(agent), 42, 7,
                                                                  intelligence::RunRoad{.agent = agent});
  ASSERT_TRUE(seen) << seen.error().report();
  EXPECT_EQ(json::to_text(json::Value(seen->window)), R"({"pid":42,"window_id":7,"app":"","title":"Inbox"})");
  EXPECT_EQ(json::to_text(json::Value(seen->candidates)), R"({"element_s4_f":{"role":"axlink","label":"Next"}})");
  // The agent sees only the name with underscores, and this map leads back to the token the driver
  // knows.
  EXPECT_EQ(seen->element_tokens.at("element_s4_f"), "s4:f");
  EXPECT_EQ(seen->generation, computer_generations::state_generation());
  EXPECT_TRUE(seen->elements_complete);
  EXPECT_FALSE(seen->degraded);
  // TearDown stops only the fixture's own state_, so the server on the process's record has to be
  // stopped here.
  stop_computer_driver(driver_state());
}

}  // namespace
}  // namespace zintu::computer::operation_sequence_test
