#pragma once
// A small state for the access tests: two desktops, a family of agents and
// devices with every combination of rights the checks tell apart. Identifiers
// are fixed (last byte = a number), so that a failing row can be read. The
// helpers are compiled once, in world.cc.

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

void expect_rows(std::initializer_list<Row> rows);

void add_desktops(domain::AppState& state, std::initializer_list<Uuid> desktops);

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

  World();

  domain::Agent& add_agent(Uuid agent, Uuid desktop, std::optional<Uuid> parent);

  domain::Device& device(Uuid device);
};

inline domain::Principal user() { return domain::Principal::user(); }
inline domain::Principal agent(Uuid a) { return domain::Principal::agent(a); }
inline domain::Principal device(Uuid d) { return domain::Principal::device(d); }

}  // namespace zintu::access::testing
