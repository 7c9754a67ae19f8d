#pragma once
// A stand-in for the running host behind the control endpoint: a state the
// test sets, a command log in place of the store, and live event logs. The
// endpoint, the grants and the wire it is used with are the real ones. The
// stand-in is compiled once, in fake_host.cc.

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "control/endpoint.h"
#include "host/control_authority.h"
#include "control/control_host.h"
#include "control/endpoint.h"
#include "intelligence/tool_request.h"
#include "test_support.h"

namespace zintu::control::testing {

class FakeHost : public ControlHost {
 public:
  host::ControlAuthority& authority() override;

  [[nodiscard]] std::expected<std::shared_ptr<const domain::AppState>, AppError> load_state() override;

  [[nodiscard]] std::expected<commands::Receipt, AppError> execute_command(const domain::Principal& principal,
                                                             commands::CommandEnvelope envelope) override;

  //! Runs `check` on a copy of the state unless the command is a repeat.
  [[nodiscard]] std::expected<commands::Receipt, AppError> execute_command_with_check(const domain::Principal& principal,
                                                                        commands::CommandEnvelope envelope,
                                                                        CommandCheck check) override;
  [[nodiscard]] std::expected<std::shared_ptr<const json::Array>, AppError> wait_operation_result(
      const Uuid&, std::chrono::nanoseconds) override;

  [[nodiscard]] std::expected<LiveEventTail, AppError> live_event_log(const Uuid& agent) override;

  [[nodiscard]] std::expected<bool, AppError> provider_terminal_owns(const Uuid& agent, bool) override;

  bool run_table_is_running(const Uuid& agent) override;

  std::optional<std::string> account_login_generation(const Uuid& account) override;

  [[nodiscard]] std::expected<std::vector<AgentFolder>, AppError> agent_folders(const Uuid& agent) override;

  [[nodiscard]] std::expected<json::Value, AppError> intelligence_status(const Uuid& agent) override;

  [[nodiscard]] std::expected<json::Value, AppError> computer_status(const Uuid& agent) override;
  [[nodiscard]] std::expected<json::Value, AppError> computer(const domain::Principal& principal, std::string_view token,
                                                std::string_view tool, json::Object arguments) override;
  [[nodiscard]] std::expected<json::Value, AppError> intelligence(const domain::Principal& principal, std::string_view token,
                                                    const intelligence::IntelligenceRequest& request) override;
  std::shared_ptr<const connectors::WrittenTools> connector_tools(const Uuid& connector) override;
  //! The fake runs no workflow service: "Workflow tools are not served here".
  [[nodiscard]] std::expected<json::Value, AppError> workflow(const domain::Principal&, bool, const WorkflowRequest&,
                                                std::string_view) override;

  // Set by the test before requests run (or under its own care).
  std::vector<AgentFolder> folders;
  //! What connector_tools answers, by connector, written once for each
  //! list set: a list changed in place, or assigned over in place, keeps what
  //! was written of it.
  std::map<Uuid, std::vector<json::Value>> tools;
  std::map<Uuid, std::string> generations;
  domain::AppState state;
  std::optional<std::string> refuse;
  std::optional<json::Array> result;
  std::map<Uuid, LiveEventTail> logs;
  std::set<Uuid> owned;
  std::set<Uuid> running;
  std::vector<std::pair<Uuid, domain::Principal>> committed;
  int loads = 0;
  //! Called by execute_command before it commits, without the stand-in's lock.
  std::function<void()> before_commit;

  std::vector<std::pair<Uuid, domain::Principal>> commits();

 private:
  // What connector_tools wrote of each list: the list's elements and count
  // when it was written.
  std::map<Uuid, std::tuple<const json::Value*, std::size_t, std::shared_ptr<const connectors::WrittenTools>>>
      written_;
  std::mutex mu_;
  host::ControlAuthority authority_;
};

//! A live endpoint on a temporary data directory, serving a FakeHost.
class FakeEndpoint : public ::testing::Test {
 protected:
  void SetUp() override;

  host::testing::TempDir dir_;
  std::shared_ptr<FakeHost> host_;
  std::optional<ControlServer> server_;
};

//! A fixed identifier: `n` in its last byte.
Uuid id(std::uint8_t n);

}  // namespace zintu::control::testing
