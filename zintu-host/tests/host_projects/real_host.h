#pragma once
// A real host with the production command rules for the project folder
// tests: every state is reached by committing commands through the host's
// execution path and by recording the runtime events the agent runtime would
// report, starting from the store's own first state (one desktop "Home" with
// its main agent "Zintu").

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>

#include "executor/startup.h"
#include "host/execute.h"
#include "host/host.h"
#include "host/reports.h"
#include "host/state.h"
#include "host_projects/bindings.h"
#include "host_projects/folders.h"
#include "test_support.h"
#include "zintu/store/command_rules.h"

namespace zintu::host_projects::testing {

//! The agent, task and run of a piece of work a command started.
struct StartedWork {
  Uuid lead;
  Uuid task;
  Uuid run;
};

//! Creates `path` and stores it as a registered folder of `desktop`.
FolderRecord register_test_folder(ProjectStore& store, const Uuid& desktop, const std::filesystem::path& path);

// The helpers are compiled once, in real_host.cc, rather than in every test file
// that includes this header.
class RealHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  //! Stops the host as its shutdown stops the deletions, then drops it and
  //! starts a new one on the same data directory, as a restart does.
  void restart_host();

  //! A user home holding a signed-in Codex login becomes HOME until the
  //! test ends, with the control endpoint's address set: what a run's
  //! launch needs of the machine.
  void use_codex_owner_home();

  //! The agent runtime's hooks of the host under test: none by default.
  //! The agent runtime's hooks, made over the host's components as start-up
  //! makes them; none by default (no runs start).
  virtual host::RuntimeHooks runtime_hooks(const executor::Service& components);

  domain::AppState state();
  [[nodiscard]] std::expected<commands::Receipt, AppError> run(const domain::Principal& who, commands::Action action);
  //! Commits `action` and expects it to pass.
  commands::Receipt commit(const domain::Principal& who, commands::Action action);
  void report(decltype(commands::RuntimeEvent::v) event);

  //! An independent agent of the desktop with the given permission.
  Uuid create_agent(std::string name, domain::Permission permission = domain::Permission::Workspace);
  static StartedWork started(const commands::Receipt& r);
  //! `parent` starts managed work of its own under a new lead.
  StartedWork start_work(const Uuid& parent, domain::WorkSource source, std::string goal = "Fix the parser");
  //! The lead of `work` delegates a helper, which works on a fork of the lead's task.
  StartedWork delegate(const Uuid& lead, std::string name = "Helper");
  //! Enables the built-in workflow "Zintu mode", which takes jobs without a selection.
  void enable_workflows();
  //! `parent` starts a workflow job on `source`.
  StartedWork start_job(const Uuid& parent, domain::WorkSource source,
                        std::optional<std::string> snapshot_binding = std::nullopt);
  //! The lead returns its work and its run ends successfully.
  void finish(const StartedWork& w);
  //! A helper's run ends successfully.
  void finish_run(const StartedWork& w);
  //! The starter acknowledges the delivered result of its job.
  void acknowledge(const Uuid& parent, const Uuid& task);

  //! A real folder registered for the desktop.
  FolderRecord register_folder(const std::filesystem::path& path);
  ProjectStore& projects();
  std::optional<ProjectBinding> current(const Uuid& agent);

  host::testing::TempDir tmp_;
  std::optional<std::string> saved_home_;
  executor::Service service_;
  std::shared_ptr<host::Host> host_;
  Uuid desktop_;
  Uuid main_;
};

}  // namespace zintu::host_projects::testing
