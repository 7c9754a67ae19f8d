#pragma once
// The running host as the control endpoint sees it: commands go through the
// host's command execution, state reads through its store, event history
// through its live run logs, and the rest through the components start-up
// hands the binding (project folders, connectors, account, skills). serve
// owns the one binding beside the host and drops it once the host loop and
// the endpoint have stopped; the endpoint's threads hold it only weakly.
//
// Any thread may call its members, as ControlHost says.

#include <memory>

#include "host/control_authority.h"
#include "control/control_host.h"
#include "host_projects/long_applies.h"
#include "intelligence/guidance.h"

namespace zintu::host {
class Host;
}
namespace zintu::account {
class AccountService;
}
namespace zintu::connectors {
class Connectors;
}
namespace zintu::host_projects {
class ProjectStore;
}
namespace zintu::host_skills {
class SkillsService;
}  // namespace zintu::host_skills

namespace zintu::control {

class HostControl : public ControlHost {
 public:
  //! What the binding's operations reach beyond the kernel; shared with the
  //! rest of the host. Only a host built by hand in a test lacks one.
  struct Components {
    std::shared_ptr<host_projects::ProjectStore> projects;
    std::shared_ptr<connectors::Connectors> connectors;
    std::shared_ptr<account::AccountService> account;
    std::shared_ptr<host_skills::SkillsService> skills;
  };

  HostControl(std::shared_ptr<host::Host> host, Components components);
  //! With the observer computer guidance observes windows through.
  HostControl(std::shared_ptr<host::Host> host, Components components,
              std::shared_ptr<intelligence::WindowObserver> observer)
      : host_(std::move(host)), components_(std::move(components)), observer_(std::move(observer)) {}

  host::ControlAuthority& authority() override;
  const std::filesystem::path* data_directory() const override;
  [[nodiscard]] std::expected<std::shared_ptr<const domain::AppState>, AppError> load_state() override;
  [[nodiscard]] std::expected<commands::Receipt, AppError> execute_command(const domain::Principal& principal,
                                                             commands::CommandEnvelope envelope) override;
  [[nodiscard]] std::expected<commands::Receipt, AppError> execute_command_with_check(const domain::Principal& principal,
                                                                        commands::CommandEnvelope envelope,
                                                                        CommandCheck check) override;
  [[nodiscard]] std::expected<std::shared_ptr<const json::Array>, AppError> wait_operation_result(
      const Uuid& command, std::chrono::nanoseconds timeout) override;
  std::optional<host::DeletionProgress> deletion_going_on(const Uuid& command) override;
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
  std::shared_ptr<const connectors::WrittenTools> connector_tools(const Uuid& connector) override;
  [[nodiscard]] std::expected<json::Value, AppError> workflow(const domain::Principal& principal, bool terminal,
                                                const WorkflowRequest& request, std::string_view token) override;

 private:
  //! The intelligence requests' view of the components.
  intelligence::Components intelligence_components() const {
    return intelligence::Components{components_.account.get(), components_.skills.get()};
  }

  const std::shared_ptr<host::Host> host_;
  const Components components_;
  const std::shared_ptr<intelligence::WindowObserver> observer_;

 public:
  //! The agents' applies that outlast their calls; they end before the
  //! host and the project store this binding holds.
  host_projects::LongApplies& long_applies() { return long_applies_; }
  //! The agents' reviews that outlast their calls, the same way.
  host_projects::LongReviews& long_reviews() { return long_reviews_; }

 private:
  host_projects::LongApplies long_applies_;
  host_projects::LongReviews long_reviews_;
};

}  // namespace zintu::control
