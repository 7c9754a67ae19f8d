/*
 * Builds the shared test state once, in the constructor, through small helpers that add one record
 * each to `s`. Desktops come first, then people, spaces, agents, devices, windows and a form. The
 * person and space helpers return a record that already exists, while the agent, device and window
 * helpers append on every call.
 */
#include "access/people_world.h"

namespace zintu::access::testing {

PeopleWorld::PeopleWorld() {
  add_desktops(s, {desk_a, desk_b});
  // The indexes follow the order of the list given to add_desktops: 0 is desk_a, 1 is desk_b.
  s.desktops[0].main_agent = main_agent;
  s.desktops[1].main_agent = b_agent;

  person(hana, "Hana").host = true;
  // Hana exists by now, so this call finds her record and ignores the empty name.
  person(hana, "").desktops[desk_a] = {.role = domain::DesktopRole::Admin, .create_spaces = true};
  person(pat, "Pat").desktops[desk_a] = {.role = domain::DesktopRole::Member, .create_spaces = false};
  person(quinn, "Quinn").desktops[desk_a] = {.role = domain::DesktopRole::Member, .create_spaces = true};
  person(rui, "Rui");

  space(main, "Main", main_agent).default_ = true;
  space(main, "").members[hana] = {.role = domain::SpaceRole::Owner};
  space(pat_space, "Pat", pat_agent).personal = pat;
  space(pat_space, "").members[pat] = {.role = domain::SpaceRole::Owner};
  auto& t = space(team, "Team", team_agent).members;
  t[hana] = {.role = domain::SpaceRole::Owner};
  t[pat] = {.role = domain::SpaceRole::Viewer};
  t[quinn] = {.role = domain::SpaceRole::Operator};
  t[rui] = {.role = domain::SpaceRole::Editor};

  agent(main_agent, desk_a, std::nullopt);
  agent(pat_agent, desk_a, pat_space);
  agent(team_agent, desk_a, team);
  agent(team_agent2, desk_a, team);
  // No space is built with this id, so the agent points at nothing.
  agent(ghost, desk_a, id(0x66, 0x5b));
  agent(b_agent, desk_b, std::nullopt);

  domain::DeviceAccess all{
      .all_desktops = true, .control = true, .approve_permissions = true, .settings = domain::SettingsAccess::Manage};
  device(pat_dev, pat).access = all;
  device(quinn_dev, quinn).access = all;
  device(rui_dev, rui).access = all;
  device(rui_b_only, rui).grants = {{.desktop = desk_b, .control = true}};
  device(quinn_no_control, quinn).access = {.all_desktops = true};
  device(pat_revoked, pat).access = all;
  // device() has just appended pat_revoked, so back() is that record; a device added in between
  // would be revoked instead.
  s.devices.back().revoked = true;
  // Built by hand because device() would enter the id in some person's device set.
  domain::Device orphan;
  orphan.id = orphan_dev;
  orphan.access = all;
  s.devices.push_back(orphan);

  window(main_window, main_agent);
  window(team_window, team_agent);
  window(team_window2, team_agent2);
  domain::Form f;
  f.id = team_form;
  f.desktop = desk_a;
  f.requester = team_agent;
  s.forms.push_back(f);
}

domain::Person& PeopleWorld::person(Uuid p, std::string_view name) {
  // The name counts only on creation; a repeated id keeps its first name and gains no second
  // record.
  if (domain::Person* found = s.person(p)) return *found;
  domain::Person n;
  n.id = p;
  n.name = std::string(name);
  s.people.push_back(n);
  return s.people.back();
}

domain::Space& PeopleWorld::space(Uuid sp, std::string_view name, Uuid main_agent_id) {
  if (domain::Space* found = s.space(sp)) return *found;
  domain::Space n;
  n.id = sp;
  n.desktop = desk_a;
  n.name = std::string(name);
  n.main_agent = main_agent_id;
  s.spaces.push_back(n);
  return s.spaces.back();
}

domain::Agent& PeopleWorld::agent(Uuid a, Uuid desktop, std::optional<Uuid> space_id) {
  domain::Agent n;
  n.id = a;
  n.desktop = desktop;
  n.space = space_id;
  n.name = "Agent";
  s.agents.push_back(n);
  return s.agents.edit_back();
}

domain::Device& PeopleWorld::device(Uuid d, Uuid holder) {
  domain::Device n;
  n.id = d;
  n.name = "Device";
  s.devices.push_back(n);
  // An unknown holder would be created here without a name.
  person(holder, "").devices.insert(d);
  return s.devices.back();
}

void PeopleWorld::window(Uuid w, Uuid owner) {
  domain::Window n;
  n.id = w;
  n.desktop = desk_a;
  n.owner = owner;
  s.windows.push_back(n);
}

// The id must name an agent in `s`, because the lookup result is dereferenced unchecked.
domain::Agent& PeopleWorld::agent_ref(Uuid a) { return *s.agent(a); }

}  // namespace zintu::access::testing
