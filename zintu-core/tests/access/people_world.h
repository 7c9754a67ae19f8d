#pragma once
// A host with people and spaces for the space and account tests.
//
// Desktop A has the default space "Main" (Hana, the host person, owner), the
// personal space "Pat" of Pat, and "Team" (Hana owner, Pat viewer, Quinn
// operator, Rui editor). Hana is an admin of A, Pat and Quinn are members (only
// Quinn may create spaces), Rui has no membership. Desktop B has no space.
// Each person other than Hana acts through a device; some extra devices have
// narrower rights. The world is built by people_world.cc, compiled once.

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

  PeopleWorld();

  domain::Person& person(Uuid p, std::string_view name);

  domain::Space& space(Uuid sp, std::string_view name, Uuid main_agent_id = {});

  domain::Agent& agent(Uuid a, Uuid desktop, std::optional<Uuid> space_id);

  domain::Device& device(Uuid d, Uuid holder);

  void window(Uuid w, Uuid owner);

  domain::Agent& agent_ref(Uuid a);
};

}  // namespace zintu::access::testing
