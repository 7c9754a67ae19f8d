#pragma once
// The running host as the control endpoint sees it: commands go through the
// host's command execution, state reads through its store, event history
// through its live run logs. serve owns the one binding beside the host and
// drops it once the host loop and the endpoint have stopped; the endpoint's
// threads hold it only weakly.
//
// Any thread may call its members, as ControlHost says.

#include <memory>

#include "host/control_authority.h"
#include "host/control_host.h"
#include "intelligence/guidance.h"

namespace zintu::host {
class Host;
}

namespace zintu::control {

class HostControl : public ControlHost {
 public:
  explicit HostControl(std::shared_ptr<host::Host> host);
  //! With the observer computer guidance observes windows through.
  HostControl(std::shared_ptr<host::Host> host, std::shared_ptr<intelligence::WindowObserver> observer)
      : host_(std::move(host)), observer_(std::move(observer)) {}

  ControlAuthority& authority() override;
  [[nodiscard]] std::expected<std::shared_ptr<const domain::AppState>, AppError> load_state() override;
  [[nodiscard]] std::expected<commands::Receipt, AppError> execute_command(const domain::Principal& principal,
                                                             commands::CommandEnvelope envelope) override;
  [[nodiscard]] std::expected<commands::Receipt, AppError> execute_command_with_check(const domain::Principal& principal,
                                                                        commands::CommandEnvelope envelope,
                                                                        CommandCheck check) override;
  [[nodiscard]] std::expected<json::Array, AppError> wait_operation_result(const Uuid& command,
                                                             std::chrono::nanoseconds timeout) override;
  [[nodiscard]] std::expected<LiveEventTail, AppError> live_event_log(const Uuid& agent) override;
  [[nodiscard]] std::expected<bool, AppError> provider_terminal_owns(const Uuid& agent, bool try_only) override;
  [[nodiscard]] std::expected<void, AppError> check_device_authorization(const domain::Principal& principal,
                                                           const domain::AppState& state) override;
  bool run_table_is_running(const Uuid& agent) override;
  std::optional<std::string> account_login_generation(const Uuid& account) override;
  [[nodiscard]] std::expected<std::vector<AgentFolder>, AppError> agent_folders(const Uuid& agent) override;
  [[nodiscard]] std::expected<json::Value, AppError> intelligence_status(const Uuid& agent) override;
  [[nodiscard]] std::expected<json::Value, AppError> computer_status(const Uuid& agent) override;
  [[nodiscard]] std::expected<json::Value, AppError> computer(const domain::Principal& principal, std::string_view token,
                                                std::string_view tool, json::Object arguments) override;
  [[nodiscard]] std::expected<json::Value, AppError> intelligence(const domain::Principal& principal, std::string_view token,
                                                    const intelligence::IntelligenceRequest& request) override;
  std::vector<json::Value> connector_tools(const Uuid& connector) override;
  [[nodiscard]] std::expected<json::Value, AppError> workflow(const domain::Principal& principal, bool terminal,
                                                const WorkflowRequest& request, std::string_view token) override;

 private:
  const std::shared_ptr<host::Host> host_;
  const std::shared_ptr<intelligence::WindowObserver> observer_;
};

}  // namespace zintu::control
