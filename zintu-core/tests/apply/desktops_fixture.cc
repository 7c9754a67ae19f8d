/*
 * Builds an in-memory host state and sends single commands through the commit against it. The
 * constructor reads the first identifiers by position from the initial state, adds a desktop, then
 * the worker, and last the devices, because later steps use identifiers set by earlier ones. Tests
 * change that state directly or through the commit, and the refusal helper compares it with an
 * earlier copy to show that a refused command changed nothing.
 */
#include "apply/desktops_fixture.h"

#include "zintu/spaces/spaces.h"

namespace zintu::apply::testing {

Desks::Desks() {
  home = state.desktops.at(0).id;
  home_main = state.desktops.at(0).main_agent;
  home_chat = state.windows.at(0).id;
  home_profile = state.profiles.at(0).id;
  // The new desktop has to land at position 1, as its identifier and main agent are read from
  // there right after.
  spaces::add_desktop(state, "Work");
  work = state.desktops.at(1).id;
  work_main = state.desktops.at(1).main_agent;

  domain::Agent agent;
  agent.id = worker = new_id();
  agent.desktop = home;
  agent.parent = home_main;
  agent.role = domain::AgentRole::Worker;
  agent.name = "Hermes";
  agent.config.provider = domain::Provider::Codex;
  agent.config.permission = domain::Permission::Workspace;
  state.agents.push_back(agent);

  controller = add_device("Tablet", {}, {{.desktop = home, .control = true}});
  manager =
      add_device("Laptop", {.all_desktops = true, .control = true, .settings = domain::SettingsAccess::Manage}, {});
  approver = add_device("Phone", {}, {{.desktop = home, .control = true, .approve_permissions = true}});
}

Uuid Desks::add_device(std::string name, domain::DeviceAccess access, std::vector<domain::DeviceGrant> grants) {
  domain::Device device{.id = new_id(), .name = std::move(name), .grants = std::move(grants), .access = access};
  state.devices.push_back(device);
  // A new device acts as the host person, as pairing leaves it.
  state.people.at(0).devices.insert(device.id);
  return device.id;
}

Uuid Desks::give_work(Uuid agent_id, domain::WorkPhase phase, domain::WorkSource source) {
  domain::Task task{.id = new_id(), .desktop = agent(agent_id).desktop, .goal = "Ship it"};
  // The task is completed with a result even when the phase is Open, so a test can see a later
  // message set it running and clear the result.
  task.status = domain::TaskStatus::Completed;
  task.assigned_agent = agent_id;
  task.result = "done";
  task.work = domain::TaskWork{std::move(source), std::move(phase)};
  state.tasks.push_back(task);
  agent(agent_id).task = task.id;
  return task.id;
}

domain::Agent& Desks::agent(Uuid id) { return *state.agent(id); }

const domain::Window* Desks::window(Uuid id) const {
  for (const auto& w : state.windows) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

std::expected<commands::Receipt, AppError> Desks::run(const domain::Principal& who, AnyAction action) {
  return commit(state, who, commands::Action{std::move(action)});
}

void expect_refused(Desks& d, const domain::Principal& who, AnyAction action, const std::string& message,
                    const std::string& row) {
  // Copied before the command runs, so a partial change left behind by a refused command shows up
  // as a difference.
  domain::AppState before = d.state;
  auto result = d.run(who, std::move(action));
  ASSERT_FALSE(result) << row;
  EXPECT_EQ(result.error().text(), message) << row;
  EXPECT_TRUE(d.state == before) << row;
}

}  // namespace zintu::apply::testing
