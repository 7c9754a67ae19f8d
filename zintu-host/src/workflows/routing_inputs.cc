/*
 * Compares the inputs saved with an automatic routing decision against a given state, and answers
 * every difference with the same error.
 */
#include "workflows/routing_inputs.h"

namespace zintu::workflows {

[[nodiscard]] std::expected<void, AppError> check_routing_inputs_unchanged(const RoutingInputs& saved, const domain::AppState& state) {
  const auto changed = [] { return fail("Automatic routing inputs changed; discover current choices and try again"); };
  if (state.archived_agent_ids.contains(saved.agent.id)) return changed();
  const domain::Agent* agent = state.agent(saved.agent.id);
  if (!agent || agent->desktop != saved.agent.desktop || agent->config != saved.agent.config) return changed();
  // The saved desktop id is enough for the lookup, because the check above has shown that the
  // agent is still on that desktop.
  const domain::Desktop* desktop = state.desktop(saved.agent.desktop);
  // Equal policies are not sufficient: if routing was already off when the inputs were saved, they
  // match and are still refused.
  if (!desktop || desktop->intelligence != saved.intelligence || !desktop->intelligence.automatic_worker_routing) {
    return changed();
  }
  if (state.settings.roles != saved.roles || state.settings.workflow_presets != saved.workflow_presets ||
      state.skills != saved.skills) {
    return changed();
  }
  return {};
}

}  // namespace zintu::workflows
