// What an agent reads of the intelligence features it may use now.
#include "intelligence/status.h"

#include <gtest/gtest.h>

#include "zintu/json/writer.h"

namespace zintu::intelligence::status_test {
namespace {

TEST(IntelligenceStatus, AvailabilityFollowsPolicyCredentialAndPermission) {
  domain::AppState state;
  domain::Desktop desktop;
  desktop.id = new_id();
  desktop.intelligence = {true, true, true, true, true};
  state.desktops.push_back(desktop);
  domain::Agent agent;
  agent.id = new_id();
  agent.desktop = desktop.id;
  agent.config.permission = domain::Permission::Workspace;
  state.agents.push_back(agent);

  auto reachable = intelligence_status_object(state, agent.id, true);
  ASSERT_TRUE(reachable) << reachable.error().message();
  EXPECT_EQ(json::to_text(*reachable),
            R"({"policy":{"workflow_suggestions":true,"automatic_worker_routing":true,"semantic_recall":true,)"
            R"("context_selection":true,"computer_guidance":true},"managed":true,"service_available":true,)"
            R"("model":"kiv-1.13.0","requests_per_minute":30,"advisory":true,"available":{"recommend_workflow":true,)"
            R"("automatic_worker_routing":true,"recall":true,"select_context":true,"computer":false}})");

  // Without a credential nothing is available, while the owner's policy still shows.
  auto unreachable = intelligence_status_object(state, agent.id, false);
  EXPECT_EQ(json::to_text(*unreachable->as_object().find("available")),
            R"({"recommend_workflow":false,"automatic_worker_routing":false,"recall":false,"select_context":false,)"
            R"("computer":false})");
  EXPECT_EQ(*unreachable->as_object().find("policy"), *reachable->as_object().find("policy"));

  state.agents.edit(0).config.permission = domain::Permission::FullAccess;
  state.desktops[0].intelligence.semantic_recall = false;
  auto full = intelligence_status_object(state, agent.id, true);
  const json::Value& available = *full->as_object().find("available");
  EXPECT_EQ(*available.as_object().find("computer"), json::Value(true));
  EXPECT_EQ(*available.as_object().find("recall"), json::Value(false));

  EXPECT_EQ(intelligence_status_object(state, new_id(), true).error().message(), "Agent no longer exists");
  state.desktops.clear();
  EXPECT_EQ(intelligence_status_object(state, agent.id, true).error().message(), "Desktop no longer exists");
}

}  // namespace
}  // namespace zintu::intelligence::status_test
