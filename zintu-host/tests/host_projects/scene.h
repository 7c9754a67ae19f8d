#pragma once
// A real host over a small scene of agents, tasks and jobs for the project
// folder tests. The scene is the store's initial state; later changes go in
// as committed commands (a CreateDesktop named "edit" applies the change the
// test staged), and runtime events are applied by the production rules, so
// that a task records its workspace as it does in the running host. The
// fixture is compiled once, in scene.cc.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "executor/startup.h"
#include "host/execute.h"
#include "host/host.h"
#include "host/state.h"
#include "host/test_rules.h"
#include "host_projects/bindings.h"
#include "host_projects/folders.h"
#include "host_projects/real_host.h"
#include "test_support.h"
#include "zintu/store/command_rules.h"

namespace zintu::host_projects::testing {

class SceneRules : public host::testing::TestRules {
 public:
  domain::AppState initial_state() const override;
  [[nodiscard]] std::expected<commands::Receipt, AppError> apply_action(domain::AppState& state, const domain::Principal& principal,
                                                          const commands::CommandEnvelope& envelope) const override;
  [[nodiscard]] std::expected<void, AppError> apply_runtime_event(domain::AppState& state,
                                                    const commands::RuntimeEvent& event) const override;

  domain::AppState scene;
  mutable std::function<void(domain::AppState&)> edit;
};

//! Agents and tasks of one desktop, confined unless a test says otherwise.
class SceneTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void start();
  domain::Agent& add_agent(std::string name, std::optional<Uuid> parent = std::nullopt);
  domain::Task& add_task(const Uuid& agent, domain::WorkSource source);
  //! Commits a change of the state through command execution.
  void change(std::function<void(domain::AppState&)> edit);
  //! Commits `original` (keeping the revision) with `edit` applied on top.
  void change_from(const domain::AppState& original, const std::function<void(domain::AppState&)>& edit);
  //! Stores `rows` bindings of other agents.
  void fill_history(int rows);
  domain::AppState state();
  //! A real folder registered for the desktop.
  FolderRecord register_folder(const std::filesystem::path& path);
  ProjectStore& projects();

  host::testing::TempDir tmp_;
  std::shared_ptr<SceneRules> rules_;
  executor::Service service_;
  std::shared_ptr<host::Host> host_;
  Uuid desktop_ = new_id();
};

}  // namespace zintu::host_projects::testing
