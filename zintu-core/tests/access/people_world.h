#pragma once
// A host with people and spaces for the space and account tests.
//
// Desktop A has the default space "Main" (Hana, the host person, owner), the
// personal space "Pat" of Pat, and "Team" (Hana owner, Pat viewer, Quinn
// operator, Rui editor). Hana is an admin of A, Pat and Quinn are members (only
// Quinn may create spaces), Rui has no membership. Desktop B has no space.
// Each person other than Hana acts through a device; some extra devices have
// narrower rights.

#include "access/world.h"
#include "zintu/domain/state.h"

namespace zintu::access::testing {

struct PeopleWorld {
  domain::AppState s;

  Uuid desk_a = id(0xa1), desk_b = id(0xb1);
  Uuid hana = id(1, 0x9e), pat = id(2, 0x9e), quinn = id(3, 0x9e), rui = id(4, 0x9e);
  Uuid main = id(1, 0x5b), pat_space = id(2, 0x5b), team = id(3, 0x5b);
  // Agents: the desktop's main agent (no space of its own: Main), one in Pat's
  // space, two in Team, one naming a space that is gone, B's main agent.
  Uuid main_agent = id(1), pat_agent = id(2), team_agent = id(3), team_agent2 = id(4), ghost = id(5), b_agent = id(6);
  // Devices: Pat's, Quinn's and Rui's have every right on all desktops.
  Uuid pat_dev = id(1, 0xde), quinn_dev = id(2, 0xde), rui_dev = id(3, 0xde);
  Uuid rui_b_only = id(4, 0xde);      // Rui's, with a grant on B only
  Uuid quinn_no_control = id(5, 0xde);  // Quinn's, all desktops without control
  Uuid pat_revoked = id(6, 0xde);     // Pat's, revoked
  Uuid orphan_dev = id(7, 0xde);      // held by nobody
  // Windows: main agent's, two of Team's agents.
  Uuid main_window = id(1, 0x3d), team_window = id(2, 0x3d), team_window2 = id(3, 0x3d);
  Uuid team_form = id(1, 0xf0);

  PeopleWorld() {
    add_desktops(s, {desk_a, desk_b});
    s.desktops[0].main_agent = main_agent;
    s.desktops[1].main_agent = b_agent;

    person(hana, "Hana").host = true;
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
    agent(ghost, desk_a, id(0x66, 0x5b));
    agent(b_agent, desk_b, std::nullopt);

    domain::DeviceAccess all{.all_desktops = true, .control = true, .approve_permissions = true,
                             .settings = domain::SettingsAccess::Manage};
    device(pat_dev, pat).access = all;
    device(quinn_dev, quinn).access = all;
    device(rui_dev, rui).access = all;
    device(rui_b_only, rui).grants = {{.desktop = desk_b, .control = true}};
    device(quinn_no_control, quinn).access = {.all_desktops = true};
    device(pat_revoked, pat).access = all;
    s.devices.back().revoked = true;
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

  domain::Person& person(Uuid p, std::string_view name) {
    if (domain::Person* found = s.person(p)) return *found;
    domain::Person n;
    n.id = p;
    n.name = std::string(name);
    s.people.push_back(n);
    return s.people.back();
  }

  domain::Space& space(Uuid sp, std::string_view name, Uuid main_agent_id = {}) {
    if (domain::Space* found = s.space(sp)) return *found;
    domain::Space n;
    n.id = sp;
    n.desktop = desk_a;
    n.name = std::string(name);
    n.main_agent = main_agent_id;
    s.spaces.push_back(n);
    return s.spaces.back();
  }

  domain::Agent& agent(Uuid a, Uuid desktop, std::optional<Uuid> space_id) {
    domain::Agent n;
    n.id = a;
    n.desktop = desktop;
    n.space = space_id;
    n.name = "Agent";
    s.agents.push_back(n);
    return s.agents.back();
  }

  domain::Device& device(Uuid d, Uuid holder) {
    domain::Device n;
    n.id = d;
    n.name = "Device";
    s.devices.push_back(n);
    person(holder, "").devices.insert(d);
    return s.devices.back();
  }

  void window(Uuid w, Uuid owner) {
    domain::Window n;
    n.id = w;
    n.desktop = desk_a;
    n.owner = owner;
    s.windows.push_back(n);
  }

  domain::Agent& agent_ref(Uuid a) { return *s.agent(a); }
};

}  // namespace zintu::access::testing
