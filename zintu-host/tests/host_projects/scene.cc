/*
 * Builds a starting state in memory, opens a real host on it and from then on changes that state
 * only through executed commands. The fixture and the host share one rules object: agents and
 * tasks added to its scene belong before start(), because the scene serves as the initial state.
 * After that, change() stages a function in the same object and sends the command that makes
 * apply_action run it inside the host.
 */
#include "host_projects/scene.h"

#include "executor/startup.h"

namespace zintu::host_projects::testing {

domain::AppState SceneRules::initial_state() const { return scene; }

std::expected<commands::Receipt, AppError> SceneRules::apply_action(domain::AppState& state,
                                                                    const domain::Principal& principal,
                                                                    const commands::CommandEnvelope& envelope) const {
  const auto* create = std::get_if<commands::Action::CreateDesktop>(&envelope.action.v);
  // Without a staged function the command falls through to TestRules like any other action, since
  // calling an empty std::function would throw.
  if (create != nullptr && create->name == "edit" && edit) {
    edit(state);
    return commands::Receipt{.id = envelope.id, .revision = state.revision};
  }
  return TestRules::apply_action(state, principal, envelope);
}

std::expected<void, AppError> SceneRules::apply_runtime_event(domain::AppState& state,
                                                              const commands::RuntimeEvent& event) const {
  return store::command_rules().apply_runtime_event(state, event);
}

void SceneTest::SetUp() {
  rules_ = std::make_shared<SceneRules>();
  rules_->scene.desktops.push_back({.id = desktop_, .name = "Home"});
}

void SceneTest::start() {
  auto opened = executor::open_host(tmp_.path() / "data", rules_);
  ASSERT_TRUE(opened) << opened.error().report();
  service_ = std::move(*opened);
  host_ = service_.host;
}

domain::Agent& SceneTest::add_agent(std::string name, std::optional<Uuid> parent) {
  domain::Agent a;
  a.id = new_id();
  a.desktop = desktop_;
  a.parent = parent;
  a.name = std::move(name);
  a.config.permission = domain::Permission::Workspace;
  rules_->scene.agents.push_back(a);
  return rules_->scene.agents.back();
}

domain::Task& SceneTest::add_task(const Uuid& agent, domain::WorkSource source) {
  domain::Task t;
  t.id = new_id();
  t.desktop = desktop_;
  t.goal = "Fix the parser";
  t.status = domain::TaskStatus::Pending;
  t.assigned_agent = agent;
  t.work = domain::TaskWork{source, domain::WorkPhase{}};
  rules_->scene.tasks.push_back(t);
  // Sets the link from the agent back to its task. A second task for the same agent takes over the
  // link, and an id that matches no agent changes nothing here.
  for (domain::Agent& a : rules_->scene.agents) {
    if (a.id == agent) a.task = t.id;
  }
  return rules_->scene.tasks.edit_back();
}

void SceneTest::change(std::function<void(domain::AppState&)> edit) {
  rules_->edit = std::move(edit);
  auto done = host::execute_action(*host_, commands::Action{commands::Action::CreateDesktop{.name = "edit"}});
  ASSERT_TRUE(done) << done.error().report();
}

void SceneTest::change_from(const domain::AppState& original, const std::function<void(domain::AppState&)>& edit) {
  change([&](domain::AppState& s) {
    // The store has moved on since the original was taken, so copying it whole would set the
    // revision back; the current one is kept.
    const std::uint64_t revision = s.revision;
    s = original;
    s.revision = revision;
    edit(s);
  });
}

void SceneTest::fill_history(int rows) {
  auto guard = projects().lock();
  ASSERT_TRUE(guard);
  for (int i = 0; i < rows; ++i) {
    ProjectBinding b;
    b.id = new_id().to_string();
    // A new agent for each row keeps the rows apart, as an agent can have only one current
    // binding. Only rows are written; the workspace directories are not created.
    b.agent = new_id();
    b.source = "/srv";
    b.workspace = (guard->paths().project_work / b.id).native();
    ASSERT_TRUE(insert_current_binding(guard->db(), b));
  }
}

domain::AppState SceneTest::state() {
  auto loaded = host::load_app_state(*host_);
  // EXPECT, because ASSERT cannot be used in a function that returns a value. A failed load is
  // recorded and the test goes on with an empty state.
  EXPECT_TRUE(loaded) << loaded.error().report();
  return loaded ? std::move(*loaded) : domain::AppState{};
}

FolderRecord SceneTest::register_folder(const std::filesystem::path& path) {
  return register_test_folder(projects(), desktop_, path);
}

ProjectStore& SceneTest::projects() { return *service_.projects; }

}  // namespace zintu::host_projects::testing
