#pragma once
// A stand-in for the running host behind the control endpoint: a state the
// test sets, a command log in place of the store, and live event logs. The
// endpoint, the grants and the wire it is used with are the real ones.

#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "control/authority.h"
#include "control/control_host.h"
#include "control/server.h"
#include "test_support.h"

namespace zintu::control::testing {

class FakeHost : public ControlHost {
 public:
  ControlAuthority& authority() override { return authority_; }

  std::expected<std::shared_ptr<const domain::AppState>, AppError> load_state() override {
    std::lock_guard lock(mu_);
    ++loads;
    return std::make_shared<const domain::AppState>(state);
  }

  std::expected<commands::Receipt, AppError> execute_command(const domain::Principal& principal,
                                                             commands::CommandEnvelope envelope) override {
    std::lock_guard lock(mu_);
    if (refuse) return std::unexpected(AppError::from_text(*refuse));
    for (const auto& [id, who] : committed) {
      if (id == envelope.id) return commands::Receipt{envelope.id, state.revision, {}, {}, true};
    }
    committed.emplace_back(envelope.id, principal);
    ++state.revision;
    return commands::Receipt{envelope.id, state.revision, {}, {}, false};
  }

  std::expected<json::Array, AppError> wait_operation_result(const Uuid&, std::chrono::nanoseconds) override {
    std::lock_guard lock(mu_);
    if (result) return *result;
    return std::unexpected(AppError::from_text("Timed out waiting for the operation result"));
  }

  std::expected<LiveEventTail, AppError> live_event_log(const Uuid& agent) override {
    std::lock_guard lock(mu_);
    auto it = logs.find(agent);
    if (it == logs.end()) return std::unexpected(AppError::from_text("No live event history for this agent"));
    return it->second;
  }

  std::expected<bool, AppError> provider_terminal_owns(const Uuid& agent, bool) override {
    std::lock_guard lock(mu_);
    return owned.contains(agent);
  }

  bool run_table_is_running(const Uuid& agent) override {
    std::lock_guard lock(mu_);
    return running.contains(agent);
  }

  std::optional<std::string> account_login_generation(const Uuid& account) override {
    std::lock_guard lock(mu_);
    auto it = generations.find(account);
    return it == generations.end() ? std::nullopt : std::optional(it->second);
  }

  std::expected<std::vector<AgentFolder>, AppError> agent_folders(const Uuid& agent) override {
    std::lock_guard lock(mu_);
    if (state.agent(agent) == nullptr) return std::unexpected(AppError::from_text("Agent no longer exists"));
    return folders;
  }

  std::expected<json::Value, AppError> intelligence_status(const Uuid& agent) override {
    std::lock_guard lock(mu_);
    json::Object status;
    status.push_back("agent", agent.to_string());
    return json::Value(std::move(status));
  }

  std::expected<json::Value, AppError> computer_status(const Uuid& agent) override {
    std::lock_guard lock(mu_);
    json::Object status;
    status.push_back("agent", agent.to_string());
    return json::Value(std::move(status));
  }

  // Set by the test before requests run (or under its own care).
  std::vector<AgentFolder> folders;
  std::map<Uuid, std::string> generations;
  domain::AppState state;
  std::optional<std::string> refuse;
  std::optional<json::Array> result;
  std::map<Uuid, LiveEventTail> logs;
  std::set<Uuid> owned;
  std::set<Uuid> running;
  std::vector<std::pair<Uuid, domain::Principal>> committed;
  int loads = 0;

  std::vector<std::pair<Uuid, domain::Principal>> commits() {
    std::lock_guard lock(mu_);
    return committed;
  }

 private:
  std::mutex mu_;
  ControlAuthority authority_;
};

//! A live endpoint on a temporary data directory, serving a FakeHost.
class FakeEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<FakeHost>();
    auto server = start_control_server(host_, dir_.path());
    ASSERT_TRUE(server) << server.error().message();
    server_.emplace(std::move(*server));
  }

  host::testing::TempDir dir_;
  std::shared_ptr<FakeHost> host_;
  std::optional<ControlServer> server_;
};

//! A fixed identifier: `n` in its last byte.
inline Uuid id(std::uint8_t n) {
  Uuid u;
  u.bytes[15] = n;
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  return u;
}

}  // namespace zintu::control::testing
