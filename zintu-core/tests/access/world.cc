/*
 * Runs tables of access checks and builds the state they read. The table runner calls the rows in
 * order, and an empty wanted message means success. The constructor adds the desktops first, then
 * the agents, then one device for each mix of rights, all through helpers that tests can also use
 * to extend the state.
 */
#include "access/world.h"

namespace zintu::access::testing {

void expect_rows(std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    auto r = row.call();
    if (row.want.empty()) {
      EXPECT_TRUE(r.has_value()) << row.name << ": " << (r ? "" : r.error().text());
    } else {
      // A row that succeeds unexpectedly ends the whole table, because error() may not be read on
      // a value; a wrong message lets the later rows run.
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error().text(), row.want) << row.name;
    }
  }
}

void add_desktops(domain::AppState& state, std::initializer_list<Uuid> desktops) {
  for (Uuid d : desktops) {
    domain::Desktop desk;
    desk.id = d;
    desk.name = "Desk";
    state.desktops.push_back(desk);
  }
}

World::World() {
  add_desktops(s, {desk_a, desk_b});
  add_agent(root, desk_a, std::nullopt);
  add_agent(child, desk_a, root);
  add_agent(grandchild, desk_a, child);
  add_agent(sibling, desk_a, std::nullopt);
  add_agent(far, desk_b, std::nullopt);
  // Positions follow the list given to add_desktops: 0 is desk_a, 1 is desk_b.
  s.desktops[0].main_agent = root;
  s.desktops[1].main_agent = far;

  device(all_control).access = {.all_desktops = true, .control = true};
  device(all_no_control).access = {.all_desktops = true};
  device(grant_a).grants = {{.desktop = desk_a, .control = true}};
  device(grant_a_config).grants = {{.desktop = desk_a, .control = true}, {.desktop = desk_a, .configure_agents = true}};
  device(grant_a_approve).grants = {{.desktop = desk_a, .control = true},
                                    {.desktop = desk_a, .approve_permissions = true}};
  device(settings_manage).access = {.all_desktops = true, .control = true, .settings = domain::SettingsAccess::Manage};
  device(settings_view).access = {.all_desktops = true, .control = true, .settings = domain::SettingsAccess::View};
  domain::Device& r = device(revoked);
  // With full rights otherwise, a refusal of this device can come only from the revocation.
  r.revoked = true;
  r.access = {
      .all_desktops = true, .control = true, .approve_permissions = true, .settings = domain::SettingsAccess::Manage};
  device(all_approve).access = {.all_desktops = true, .control = true, .approve_permissions = true};
  device(grant_a_no_control).grants = {{.desktop = desk_a, .configure_agents = true, .approve_permissions = true}};
}

domain::Agent& World::add_agent(Uuid agent, Uuid desktop, std::optional<Uuid> parent) {
  domain::Agent a;
  a.id = agent;
  a.desktop = desktop;
  a.parent = parent;
  a.name = "Agent";
  s.agents.push_back(a);
  return s.agents.edit_back();
}

// Finds or creates: the first call for an id appends a device with default rights, later calls
// return that same record for editing.
domain::Device& World::device(Uuid device) {
  for (domain::Device& d : s.devices) {
    if (d.id == device) return d;
  }
  domain::Device d;
  d.id = device;
  d.name = "Device";
  s.devices.push_back(d);
  return s.devices.back();
}

}  // namespace zintu::access::testing
