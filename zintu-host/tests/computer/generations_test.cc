// Who may use the computer, decided on a real store, and the generations
// that tell a waiting operation that access changed under it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "computer/access.h"
#include "computer/driver_state.h"
#include "computer_generations/computer_generations.h"
#include "host_projects/real_host.h"

namespace zintu::computer::generations_test {
namespace {

using commands::Action;
using domain::Permission;
using domain::Principal;
using host::testing::eventually;
using host::testing::outcome_message;

// The process's own driver record, configured once for these tests.
DriverState& configured_process_driver() {
  // The record keeps this path for the life of the process, so the directory is never destroyed.
  // The check below lets any number of tests call this function.
  static host::testing::TempDir* data = new host::testing::TempDir();
  if (!driver_state().configured()) {
    auto ok = prepare_driver_directory(data->path());
    EXPECT_TRUE(ok) << ok.error().report();
  }
  return driver_state();
}

// Decisions are turned into text, so that permission and each reason for refusal compare alike.
// The generations are read as a pair, access first and state second, and compared with an earlier
// reading.
class ComputerOnStore : public host_projects::testing::RealHostTest {
 protected:
  std::string access(const Principal& who) { return outcome_message(check_computer_access(*host_, who)); }
  std::pair<std::uint64_t, std::uint64_t> generations() {
    return {computer_generations::access_generation(), computer_generations::state_generation()};
  }
  // Both counters are expected to move together by n, so (4, 9) and 1 give (5, 10).
  static std::pair<std::uint64_t, std::uint64_t> plus(std::pair<std::uint64_t, std::uint64_t> g, std::uint64_t n) {
    return {g.first + n, g.second + n};
  }
};

TEST_F(ComputerOnStore, AccessFollowsPermissionArchiveAndBrowserHolds) {
  const Uuid full = create_agent("Full", Permission::FullAccess);
  const Uuid workspace = create_agent("Workspace", Permission::Workspace);
  const Uuid read_only = create_agent("Reader", Permission::ReadOnly);

  // The hold stops agents but not the user, and it applies to the whole process. It has to be
  // lifted again or later checks would meet it.
  set_browsers_paused(true);
  EXPECT_EQ(access(Principal::user()), "ok");
  EXPECT_EQ(access(Principal::agent(full)), kBrowserHeld);
  set_browsers_paused(false);
  EXPECT_EQ(access(Principal::agent(full)), "ok");
  EXPECT_EQ(access(Principal::agent(workspace)), kNeedsFullAccess);
  EXPECT_EQ(access(Principal::agent(read_only)), kNeedsFullAccess);
  // An id that is not in the store gets a message of its own and is not treated as an agent
  // without permission.
  EXPECT_EQ(access(Principal::agent(new_id())), "Agent no longer exists");
  EXPECT_EQ(access(Principal::device(new_id())), kDeviceRefused);

  // Both agents are archived so that the order of the checks shows. The full-access agent is
  // refused for being archived, the other one still for its permission.
  commit(Principal::user(), Action{Action::SetAgentArchived{.agent = full, .archived = true}});
  commit(Principal::user(), Action{Action::SetAgentArchived{.agent = workspace, .archived = true}});
  EXPECT_EQ(access(Principal::agent(full)), kAgentArchived);
  EXPECT_EQ(access(Principal::agent(workspace)), kNeedsFullAccess) << "permission is looked at first";
}

TEST_F(ComputerOnStore, DeviceIsRefusedWithoutLoadingTheState) {
  // A host whose state cannot be loaded still refuses a device by its kind.
  host_.reset();
  // The state is empty, so the refusal can rest on nothing but the kind of principal.
  EXPECT_EQ(outcome_message(check_computer_access(domain::AppState{}, Principal::device(new_id()))), kDeviceRefused);
  // The null host works only because a device is refused before the host is used. The snapshot is
  // current, so a changed access cannot be the reason either.
  AccessRecheck recheck{.host = nullptr, .principal = Principal::device(new_id()),
                        .access_snapshot = computer_generations::access_generation()};
  EXPECT_EQ(outcome_message(recheck()), kDeviceRefused);
}

TEST_F(ComputerOnStore, AccessChangingCommitsAdvanceBothGenerationsOnce) {
  const Uuid agent = create_agent("Renamed", Permission::FullAccess);
  auto before = generations();
  const std::uint64_t sequence = computer_generations::observation_sequence();
  // The envelope is built once and executed twice. Sending the same envelope again is what makes
  // the second execution a replay.
  auto envelope = commands::CommandEnvelope::create(Action{Action::SetLocalComputerAccess{.desktop = desktop_, .enabled = true}});
  auto first = host::execute_command(*host_, Principal::user(), envelope);
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_EQ(generations(), plus(before, 1));
  auto replay = host::execute_command(*host_, Principal::user(), envelope);
  ASSERT_TRUE(replay) << replay.error().report();
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(generations(), plus(before, 1)) << "a replay changes nothing";
  EXPECT_EQ(computer_generations::observation_sequence(), sequence)
      << "only the browser holds number observations anew";

  before = generations();
  // Renaming has no bearing on who may use the computer, so operations that are waiting must not
  // be disturbed by it.
  commit(Principal::user(), Action{Action::RenameAgent{.agent = agent, .name = "Other"}});
  EXPECT_EQ(generations(), before);
}

TEST_F(ComputerOnStore, EverySetterCallAdvancesBothGenerationsAndFailsWaitingOperations) {
  configured_process_driver();
  const Uuid agent = create_agent("Waiting", Permission::FullAccess);
  AccessRecheck recheck{.host = host_.get(), .principal = Principal::agent(agent),
                        .access_snapshot = computer_generations::access_generation()};
  // The recheck passes first, which ties the later refusal to the setter calls in between.
  EXPECT_EQ(outcome_message(recheck()), "ok");

  auto before = generations();
  const std::uint64_t sequence = computer_generations::observation_sequence();
  // Two setters with three calls each make six advances. The first call sets false where false
  // already holds and still counts. Each round ends with false, so no hold remains and the refusal
  // that follows comes from the old snapshot alone.
  for (void (*setter)(bool) : {&set_browsers_paused, &set_browser_user_hold}) {
    setter(false);
    setter(true);
    setter(false);
  }
  EXPECT_EQ(generations(), plus(before, 6)) << "whatever value each call set";
  EXPECT_EQ(computer_generations::observation_sequence(), sequence + 6) << "earlier observations are older now";
  // Resumed again, but the operation began before the pause.
  EXPECT_EQ(outcome_message(recheck()), kAccessChanged);

  AccessRecheck fresh = recheck;
  fresh.access_snapshot = computer_generations::access_generation();
  // The value returned is the generation this operation expects. While it stays current and the
  // access snapshot is fresh, verification passes.
  const std::uint64_t expected = computer_generations::advance_state_generation();
  EXPECT_EQ(outcome_message(verify_computer_operation(fresh, expected)), "ok");
  // This moves the state generation only. The access snapshot stays valid, so the outcome must
  // name the state.
  computer_generations::advance_state_generation();
  EXPECT_EQ(outcome_message(verify_computer_operation(fresh, expected)), kStateChanged);
}

TEST(ComputerBrowserHolds, SwitchingOnWaitsForTheRunningOperationSwitchingOffNever) {
  DriverState& state = configured_process_driver();
  // The state is put together by hand, since the check needs only an agent with full access and no
  // store.
  domain::AppState empty;
  domain::Agent agent;
  agent.id = new_id();
  agent.config.permission = Permission::FullAccess;
  empty.agents.push_back(agent);

  for (void (*setter)(bool) : {&set_browsers_paused, &set_browser_user_hold}) {
    // Holding the lock here plays the part of an operation that is still running.
    auto held = state.lock();
    ASSERT_TRUE(held);
    std::atomic<bool> returned{false};
    std::thread on([&] {
      setter(true);
      returned = true;
    });
    // The flag is out before the setter waits for the lock.
    ASSERT_TRUE(eventually([&] { return !check_computer_access(empty, Principal::agent(agent.id)); }));
    // The hold already refuses agents, yet its setter has not returned: it must wait until the
    // running operation gives up the lock.
    EXPECT_FALSE(returned.load());
    // Switching off has to finish while the lock is held. If it waited for the lock, the join
    // below would never return.
    std::thread off([&] { setter(false); });
    off.join();  // with the lock still held
    {
      // The lock moves into a local that dies with the block, which releases it and lets the first
      // setter return.
      auto released = std::move(*held);
    }
    on.join();
    EXPECT_TRUE(returned.load());
  }
}

}  // namespace
}  // namespace zintu::computer::generations_test
