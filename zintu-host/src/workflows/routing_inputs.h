#pragma once
// The check that the inputs of an automatic routing decision have not changed
// between computing the choices and acting on one of them.
//
// Plain values and a pure check; any thread may call it.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zintu/domain/agent.h"
#include "zintu/domain/desktop.h"
#include "zintu/domain/settings.h"
#include "zintu/domain/skill.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::workflows {

//! What the routing choices were computed from, saved with them.
struct RoutingInputs {
  //! The requesting agent's record as it was.
  domain::Agent agent;
  //! Its desktop's intelligence switches.
  domain::IntelligencePolicy intelligence;
  domain::RoleConfigs roles;
  std::optional<std::map<domain::WorkflowRole, domain::WorkflowPreset>> workflow_presets;
  std::vector<domain::Skill> skills;
};

//! What an automatic routing decision was made from: its inputs and the
//! intelligence credential the routing model was asked with. The command
//! that acts on the decision compares both again inside its commit.
struct RoutingScope {
  RoutingInputs inputs;
  std::string credential;
};

//! Fails with "Automatic routing inputs changed; discover current choices and
//! try again" when the agent was archived, moved, reconfigured or removed, its
//! desktop's switches differ or automatic routing is off, or the role
//! configurations, workflow presets or skills list differ.
[[nodiscard]] std::expected<void, AppError> check_routing_inputs_unchanged(const RoutingInputs& saved,
                                                                          const domain::AppState& state);

}  // namespace zintu::workflows
