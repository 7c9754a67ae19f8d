#pragma once
// A real host over a small scene of agents, tasks and jobs for the project
// folder tests. The scene is the store's initial state; later changes go in
// as committed commands (a CreateDesktop named "edit" applies the change the
// test staged), and runtime events are applied by the production rules, so
// that a task records its workspace as it does in the running host.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "host/execute.h"
#include "host/host.h"
#include "host/state.h"
#include "host/test_rules.h"
#include "projects/bindings.h"
#include "projects/folders.h"
#include "projects/real_host.h"
#include "test_support.h"
#include "zintu/store/command_rules.h"

namespace zintu::host_projects::testing {

class SceneRules : public host::testing::TestRules {
 public:
  domain::AppState initial_state() const override { return scene; }
  std::expected<commands::Receipt, AppError> apply_action(domain::AppState& state, const domain::Principal& principal,
                                                          const commands::CommandEnvelope& envelope) const override {
    const auto* create = std::get_if<commands::Action::CreateDesktop>(&envelope.action.v);
    if (create != nullptr && create->name == "edit" && edit) {
      edit(state);
      return commands::Receipt{.id = envelope.id, .revision = state.revision};
    }
    return TestRules::apply_action(state, principal, envelope);
  }
  std::expected<void, AppError> apply_runtime_event(domain::AppState& state,
                                                    const commands::RuntimeEvent& event) const override {
    return store::command_rules().apply_runtime_event(state, event);
  }

  domain::AppState scene;
  mutable std::function<void(domain::AppState&)> edit;
};

//! Agents and tasks of one desktop, confined unless a test says otherwise.
class SceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rules_ = std::make_shared<SceneRules>();
    rules_->scene.desktops.push_back({.id = desktop_, .name = "Home"});
  }
  void start() {
    auto opened = host::open_host(tmp_.path() / "data", rules_);
    ASSERT_TRUE(opened) << opened.error().report();
    host_ = std::move(*opened);
  }
  domain::Agent& add_agent(std::string name, std::optional<Uuid> parent = std::nullopt) {
    domain::Agent a;
    a.id = new_id();
    a.desktop = desktop_;
    a.parent = parent;
    a.name = std::move(name);
    a.config.permission = domain::Permission::Workspace;
    rules_->scene.agents.push_back(a);
    return rules_->scene.agents.back();
  }
  domain::Task& add_task(const Uuid& agent, domain::WorkSource source) {
    domain::Task t;
    t.id = new_id();
    t.desktop = desktop_;
    t.goal = "Fix the parser";
    t.status = domain::TaskStatus::Pending;
    t.assigned_agent = agent;
    t.work = domain::TaskWork{source, domain::WorkPhase{}};
    rules_->scene.tasks.push_back(t);
    for (domain::Agent& a : rules_->scene.agents) {
      if (a.id == agent) a.task = t.id;
    }
    return rules_->scene.tasks.back();
  }
  //! Commits a change of the state through command execution.
  void change(std::function<void(domain::AppState&)> edit) {
    rules_->edit = std::move(edit);
    auto done = host::execute_action(*host_, commands::Action{commands::Action::CreateDesktop{.name = "edit"}});
    ASSERT_TRUE(done) << done.error().report();
  }
  //! Commits `original` (keeping the revision) with `edit` applied on top.
  void change_from(const domain::AppState& original, const std::function<void(domain::AppState&)>& edit) {
    change([&](domain::AppState& s) {
      const std::uint64_t revision = s.revision;
      s = original;
      s.revision = revision;
      edit(s);
    });
  }
  //! Stores `rows` bindings of other agents.
  void fill_history(int rows) {
    auto guard = projects().lock();
    ASSERT_TRUE(guard);
    for (int i = 0; i < rows; ++i) {
      ProjectBinding b;
      b.id = new_id().to_string();
      b.agent = new_id();
      b.source = "/srv";
      b.workspace = (guard->paths().project_work / b.id).native();
      ASSERT_TRUE(insert_current_binding(guard->db(), b));
    }
  }
  domain::AppState state() {
    auto loaded = host::load_app_state(*host_);
    EXPECT_TRUE(loaded) << loaded.error().report();
    return loaded ? std::move(*loaded) : domain::AppState{};
  }
  //! A real folder registered for the desktop.
  FolderRecord register_folder(const std::filesystem::path& path) {
    return register_test_folder(projects(), desktop_, path);
  }
  ProjectStore& projects() { return *host_->projects; }

  host::testing::TempDir tmp_;
  std::shared_ptr<SceneRules> rules_;
  std::shared_ptr<host::Host> host_;
  Uuid desktop_ = new_id();
};

}  // namespace zintu::host_projects::testing
