#pragma once
// A small state for the access tests: two desktops, a family of agents and
// devices with every combination of rights the checks tell apart. Identifiers
// are fixed (last byte = a number), so that a failing row can be read.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::access::testing {

inline Uuid id(std::uint8_t n, std::uint8_t group = 0) {
  Uuid u;
  u.bytes[14] = group;
  u.bytes[15] = n;
  return u;
}

// A row of a check table: the call and its expected message (empty: success).
struct Row {
  std::string_view name;
  std::function<std::expected<void, AppError>()> call;
  std::string_view want;
};

inline void expect_rows(std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    auto r = row.call();
    if (row.want.empty()) {
      EXPECT_TRUE(r.has_value()) << row.name << ": " << (r ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error().text(), row.want) << row.name;
    }
  }
}

inline void add_desktops(domain::AppState& state, std::initializer_list<Uuid> desktops) {
  for (Uuid d : desktops) {
    domain::Desktop desk;
    desk.id = d;
    desk.name = "Desk";
    state.desktops.push_back(desk);
  }
}

struct World {
  domain::AppState s;

  Uuid desk_a = id(0xa1), desk_b = id(0xb1);
  // On desktop A: root, its child, its grandchild, and another top-level agent.
  Uuid root = id(1), child = id(2), grandchild = id(3), sibling = id(4);
  // On desktop B.
  Uuid far = id(5);

  // Devices.
  Uuid all_control = id(1, 0xde);        // all desktops, control
  Uuid all_no_control = id(2, 0xde);     // all desktops, no control
  Uuid grant_a = id(3, 0xde);            // grant on A: control
  Uuid grant_a_config = id(4, 0xde);     // grants on A: control, configure (two entries)
  Uuid grant_a_approve = id(5, 0xde);    // grants on A: control, approve (two entries)
  Uuid settings_manage = id(6, 0xde);    // all desktops, control, settings manage
  Uuid settings_view = id(7, 0xde);      // all desktops, control, settings view
  Uuid revoked = id(8, 0xde);            // revoked, otherwise all rights
  Uuid all_approve = id(9, 0xde);        // all desktops, control, approve
  Uuid grant_a_no_control = id(10, 0xde);  // grant on A: configure and approve, no control
  Uuid unknown_device = id(0x77, 0xde);

  World() {
    add_desktops(s, {desk_a, desk_b});
    add_agent(root, desk_a, std::nullopt);
    add_agent(child, desk_a, root);
    add_agent(grandchild, desk_a, child);
    add_agent(sibling, desk_a, std::nullopt);
    add_agent(far, desk_b, std::nullopt);
    s.desktops[0].main_agent = root;
    s.desktops[1].main_agent = far;

    device(all_control).access = {.all_desktops = true, .control = true};
    device(all_no_control).access = {.all_desktops = true};
    device(grant_a).grants = {{.desktop = desk_a, .control = true}};
    device(grant_a_config).grants = {{.desktop = desk_a, .control = true},
                                     {.desktop = desk_a, .configure_agents = true}};
    device(grant_a_approve).grants = {{.desktop = desk_a, .control = true},
                                      {.desktop = desk_a, .approve_permissions = true}};
    device(settings_manage).access = {
        .all_desktops = true, .control = true, .settings = domain::SettingsAccess::Manage};
    device(settings_view).access = {.all_desktops = true, .control = true, .settings = domain::SettingsAccess::View};
    domain::Device& r = device(revoked);
    r.revoked = true;
    r.access = {.all_desktops = true,
                .control = true,
                .approve_permissions = true,
                .settings = domain::SettingsAccess::Manage};
    device(all_approve).access = {.all_desktops = true, .control = true, .approve_permissions = true};
    device(grant_a_no_control).grants = {{.desktop = desk_a, .configure_agents = true, .approve_permissions = true}};
  }

  domain::Agent& add_agent(Uuid agent, Uuid desktop, std::optional<Uuid> parent) {
    domain::Agent a;
    a.id = agent;
    a.desktop = desktop;
    a.parent = parent;
    a.name = "Agent";
    s.agents.push_back(a);
    return s.agents.back();
  }

  domain::Device& device(Uuid device) {
    for (domain::Device& d : s.devices) {
      if (d.id == device) return d;
    }
    domain::Device d;
    d.id = device;
    d.name = "Device";
    s.devices.push_back(d);
    return s.devices.back();
  }
};

inline domain::Principal user() { return domain::Principal::user(); }
inline domain::Principal agent(Uuid a) { return domain::Principal::agent(a); }
inline domain::Principal device(Uuid d) { return domain::Principal::device(d); }

}  // namespace zintu::access::testing
