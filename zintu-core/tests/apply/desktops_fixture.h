#pragma once
// A small host for the tests of desktop, window and profile commands: two
// desktops ("Home" and "Work") as a new host has them, a worker agent beside
// Home's main agent, and three paired devices with different rights. Every
// state it builds is one a real host could hold, so the whole-state checks of
// the commit pass on it.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "apply/pipeline.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/state.h"

namespace zintu::apply::testing {

//! Any one action. (The action itself rather than its variant, whose copies
//! and moves would be compiled again in every test file.)
using AnyAction = commands::Action;

struct Desks {
  domain::AppState state = domain::AppState::initial();
  Uuid home;       // the first desktop
  Uuid home_main;  // its main agent
  Uuid worker;     // a second agent on home, child of its main agent
  Uuid work;       // the second desktop
  Uuid work_main;
  Uuid home_chat;  // the first window of home, owned by its main agent
  Uuid home_profile;
  Uuid controller;  // a device that controls home only
  Uuid manager;     // a device with Settings management on every desktop
  Uuid approver;    // a device that controls home and approves permissions there

  Desks();

  //! A device paired by the host person, as the pairing flow leaves it.
  Uuid add_device(std::string name, domain::DeviceAccess access, std::vector<domain::DeviceGrant> grants);

  //! Gives the agent a task on its desktop carrying managed work in `phase`.
  Uuid give_work(Uuid agent_id, domain::WorkPhase phase, domain::WorkSource source = {domain::WorkSource::Fresh{}});

  domain::Agent& agent(Uuid id);
  const domain::Window* window(Uuid id) const;

  //! Applies the action through the store's commit.
  [[nodiscard]] std::expected<commands::Receipt, AppError> run(const domain::Principal& who, AnyAction action);
};

//! The receipt's effects when the command yields exactly this one.
template <typename E>
std::vector<commands::Effect> only(E effect) {
  return {commands::Effect{std::move(effect)}};
}

//! Runs the action and expects it to be refused with exactly `message`,
//! leaving the state as it was.
void expect_refused(Desks& d, const domain::Principal& who, AnyAction action, const std::string& message,
                    const std::string& row);

}  // namespace zintu::apply::testing
