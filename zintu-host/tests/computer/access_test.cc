// Who may use the computer now, and the access status an agent reads.
#include "computer/access.h"

#include <gtest/gtest.h>

#include "zintu/json/writer.h"

namespace zintu::computer::access_test {
namespace {

using domain::Principal;

// An empty string stands for "allowed", so one comparison covers both the outcome and the reason.
std::string refusal(const std::expected<void, AppError>& r) { return r ? "" : r.error().message(); }

// The checks build on one state, changed step by step, so their order matters: the agent is
// allowed first, then held, then archived, then stripped of full access.
TEST(ComputerAccess, DecidesByPrincipalPermissionArchiveAndBrowserHolds) {
  domain::AppState state;
  domain::Agent agent;
  agent.id = new_id();
  agent.config.permission = domain::Permission::FullAccess;
  state.agents.push_back(agent);
  const Principal full = Principal::agent(agent.id);

  EXPECT_EQ(refusal(check_computer_access(state, Principal::user())), "");
  EXPECT_EQ(refusal(check_computer_access(state, Principal::device(new_id()))), kDeviceRefused);
  EXPECT_EQ(refusal(check_computer_access(state, Principal::agent(new_id()))), "Agent no longer exists");
  EXPECT_EQ(refusal(check_computer_access(state, full)), "");

  // The user's browser holds stop agents, not the user.
  for (void (*hold)(bool) : {&set_browsers_paused, &set_browser_user_hold}) {
    // The holds are process-wide flags and not part of `state`, so each one is released before the
    // next is tried; one left set would also refuse the archive checks below.
    hold(true);
    EXPECT_EQ(refusal(check_computer_access(state, full)), kBrowserHeld);
    EXPECT_EQ(refusal(check_computer_access(state, Principal::user())), "");
    hold(false);
  }
  state.archived_agent_ids.insert(agent.id);
  EXPECT_EQ(refusal(check_computer_access(state, full)), kAgentArchived);
  // The agent is now both archived and short of permission, which shows which reason wins.
  state.agents.edit(0).config.permission = domain::Permission::Workspace;
  EXPECT_EQ(refusal(check_computer_access(state, full)), kNeedsFullAccess) << "permission before the archive";
}

// A lack of permission is not an error here: the status is returned and says so in `full_access`
// and `authorized_now`. An unknown agent does get an error.
TEST(ComputerAccess, StatusTellsTheAgentWhetherItMayUseTheComputerNow) {
  domain::AppState state;
  domain::Agent agent;
  agent.id = new_id();
  agent.config.permission = domain::Permission::Workspace;
  state.agents.push_back(agent);
  auto workspace = computer_access_status(state, agent.id);
  ASSERT_TRUE(workspace);
  // Compared as text, so the members' names, values and order are all fixed.
  EXPECT_EQ(json::to_text(*workspace),
            R"({"host":"linux_vm","full_access":false,"enabled_for_desktop":true,"authorized_now":false,)"
            R"("requires_driver_and_os_permissions":true,"tool":"zintu_computer"})");
  state.agents.edit(0).config.permission = domain::Permission::FullAccess;
  auto full = computer_access_status(state, agent.id);
  EXPECT_EQ(*full->as_object().find("full_access"), json::Value(true));
  EXPECT_EQ(*full->as_object().find("authorized_now"), json::Value(true));
  auto gone = computer_access_status(state, new_id());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Agent no longer exists");
}

}  // namespace
}  // namespace zintu::computer::access_test
