// Computer operations through the control endpoint's dispatch, on the
// process's driver, with agents' control tokens.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "computer/operation_sequence.h"
#include "control/dispatch.h"
#include "control/host_binding.h"
#include "executor/wiring.h"
#include "host/control_authority.h"
#include "host_projects/real_host.h"
#include "zintu/json/writer.h"

#include <thread>

namespace zintu::computer::control_test {
namespace {

namespace fs = std::filesystem;
using test_support::EnvVar;

// Requests enter as JSON text through handle_control_request, so token lookup, parsing and the
// driver call are tested together. The environment members are set when the fixture is
// constructed, before SetUp and before any server can start.
class ComputerThroughControl : public host_projects::testing::RealHostTest {
 protected:
  void SetUp() override {
    RealHostTest::SetUp();
    ::signal(SIGPIPE, SIG_IGN);
    // The process's driver record takes a directory only once and keeps it, so this directory is
    // deliberately never destroyed. A later test finds the record configured and goes on using the
    // same path.
    static host::testing::TempDir* data = new host::testing::TempDir();
    if (!driver_state().configured()) { ASSERT_TRUE(prepare_driver_directory(data->path())); }
    control_ = std::make_shared<control::HostControl>(host_, executor::control_components(service_));
  }
  void TearDown() override {
    // A server left running would be reused by the next test and would keep the environment it was
    // started with. The count of server starts below needs a fresh one.
    stop_computer_driver();
    RealHostTest::TearDown();
  }
  std::string ask(const std::string& token, std::string_view computer) {
    // Doubled braces are literal braces to fmt. Token T and computer {"tool":"x"} give
    // {"token":"T","operation":{"Computer":{"tool":"x"}}}, so computer must itself be valid JSON.
    auto reply = control::handle_control_request(
        fmt::format(R"({{"token":"{}","operation":{{"Computer":{}}}}})", token, computer), control_);
    // Errors become text with a fixed prefix, so a test can compare a refusal and an answer in the
    // same way.
    if (!reply) return "error: " + reply.error().message();
    return json::to_text(std::get<json::Value>(*reply));
  }

  std::shared_ptr<control::HostControl> control_;
  EnvVar driver_{"ZINTU_CUA_DRIVER", (std::string(ZINTU_HOST_FAKES) + "/cua-driver").c_str()};
  EnvVar script_{"ZINTU_CUA_DRIVER_SCRIPT", nullptr};
  EnvVar record_{"ZINTU_CUA_DRIVER_RECORD", nullptr};
};

TEST_F(ComputerThroughControl, TheGrantsPrincipalActsInItsOwnSession) {
  // A token issued without an agent and a run stands for the user, whose driver session is
  // zintu-owner.
  auto user = host_->authority.issue(std::nullopt, std::nullopt);
  ASSERT_TRUE(user);
  EXPECT_EQ(ask(*user, R"({"tool":"list_windows","arguments":{"session":"other"}})"),
            R"({"tool":"list_windows","arguments":{"session":"zintu-owner"},"session":"zintu-owner"})")
      << "the caller's session is replaced";
  // Tool names are matched with their case, so one capital letter is enough for a refusal.
  EXPECT_EQ(ask(*user, R"({"tool":"List_windows"})"), fmt::format("error: {}", kUnsupportedTool));
  EXPECT_NE(ask(std::string(64, '0'), R"({"tool":"list_windows"})").find("error: "), std::string::npos)
      << "an unknown token reaches nothing";
}

TEST_F(ComputerThroughControl, TwoAgentsAtOnceShareOneServerOneAfterTheOther) {
  const fs::path record = tmp_.path() / "record";
  fs::create_directories(record);
  // The server takes its environment when it is started, so this must be set before the first
  // request.
  EnvVar recording("ZINTU_CUA_DRIVER_RECORD", record.c_str());
  struct Acting {
    Uuid agent;
    std::string token;
    std::string answer;
  };
  std::vector<Acting> agents;
  for (const char* name : {"First", "Second"}) {
    const Uuid agent = create_agent(name, domain::Permission::FullAccess);
    // The id of the committed message serves as the run's id. The run is then reported as started
    // before a token is asked for that agent and run.
    const Uuid run = commit(domain::Principal::user(), commands::Action{commands::Action::SendMessage{
                                                           .agent = agent, .body = "Look at the screen"}})
                         .id;
    report(commands::RuntimeEvent::AgentStarted{.agent = agent, .run = run});
    auto token = host_->authority.issue(agent, run);
    ASSERT_TRUE(token) << token.error().report();
    agents.push_back({agent, *token, ""});
  }
  std::vector<std::thread> threads;
  for (Acting& a : agents) {
    // The captured reference leads to the element in agents, and each thread writes only its own
    // answer. The vector must not grow once the threads run, or those references would dangle.
    threads.emplace_back([&] { a.answer = ask(a.token, R"({"tool":"list_windows","arguments":{"session":"mine"}})"); });
  }
  // Joining comes before the answers are read, which would otherwise race with the threads writing
  // them.
  for (std::thread& t : threads) t.join();
  for (const Acting& a : agents) {
    const std::string session = "zintu-agent-" + a.agent.to_string();
    EXPECT_EQ(a.answer, fmt::format(R"({{"tool":"list_windows","arguments":{{"session":"{}"}},"session":"{}"}})",
                                    session, session));
  }
  // The fake writes one line for each server start, so counting line feeds counts servers.
  const std::string starts = host::testing::read_file(record / "serve.jsonl");
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << "one server for both";

  // A token is issued to an agent without full access as well. The refusal comes only when the
  // operation is attempted.
  const Uuid workspace = create_agent("Workspace", domain::Permission::Workspace);
  const Uuid run = commit(domain::Principal::user(),
                          commands::Action{commands::Action::SendMessage{.agent = workspace, .body = "Look"}})
                       .id;
  report(commands::RuntimeEvent::AgentStarted{.agent = workspace, .run = run});
  auto token = host_->authority.issue(workspace, run);
  ASSERT_TRUE(token);
  EXPECT_EQ(ask(*token, R"({"tool":"list_windows"})"), fmt::format("error: {}", kNeedsFullAccess));
}

}  // namespace
}  // namespace zintu::computer::control_test
