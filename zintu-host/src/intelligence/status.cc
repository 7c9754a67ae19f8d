/*
 * Reports which intelligence operations an agent can use at the moment. intelligence_status loads
 * the host's state and finds out whether a credential can be had, then hands both to
 * intelligence_status_object, which builds the JSON from its arguments alone and so can be used
 * with any state. The policy is reported as set, apart from what is available, so a caller can
 * tell a switched-off feature from a missing service.
 */
#include "intelligence/status.h"

#include "account/service.h"
#include "host/control_authority.h"
#include "host/handle.h"
#include "host/state.h"

namespace zintu::intelligence {

// The desktop is found through the agent, so a missing agent is reported first.
[[nodiscard]] std::expected<json::Value, AppError> intelligence_status_object(const domain::AppState& state, const Uuid& agent,
                                                                bool service_available) {
  const domain::Agent* found = state.agent(agent);
  if (found == nullptr) return std::unexpected(AppError::from_text(std::string(host::kAgentGone)));
  const domain::Desktop* desktop = state.desktop(found->desktop);
  if (desktop == nullptr) return std::unexpected(AppError::from_text(std::string(kDesktopGone)));
  const domain::IntelligencePolicy& p = desktop->intelligence;
  const bool s = service_available;

  json::Object policy;
  policy.push_back("workflow_suggestions", p.workflow_suggestions);
  policy.push_back("automatic_worker_routing", p.automatic_worker_routing);
  policy.push_back("semantic_recall", p.semantic_recall);
  policy.push_back("context_selection", p.context_selection);
  policy.push_back("computer_guidance", p.computer_guidance);
  // An operation is available only if its policy flag is on and the service can be reached with a
  // credential: semantic_recall on without a credential still gives `recall` false.
  json::Object available;
  available.push_back("recommend_workflow", p.workflow_suggestions && s);
  available.push_back("automatic_worker_routing", p.automatic_worker_routing && s);
  available.push_back("recall", p.semantic_recall && s);
  available.push_back("select_context", p.context_selection && s);
  // Computer guidance also needs the agent's own permission to be FullAccess; the desktop's policy
  // is not enough.
  available.push_back("computer",
                      s && p.computer_guidance && found->config.permission == domain::Permission::FullAccess);

  json::Object status;
  status.push_back("policy", std::move(policy));
  status.push_back("managed", true);
  status.push_back("service_available", s);
  status.push_back("model", std::string(kEvaluationModel));
  status.push_back("requests_per_minute", kRequestsPerMinute);
  status.push_back("advisory", true);
  status.push_back("available", std::move(available));
  return json::Value(std::move(status));
}

// A failure to load the state is returned before the account is asked for anything. A null
// `account` is allowed and reads as service unavailable.
[[nodiscard]] std::expected<json::Value, AppError> intelligence_status(host::Host& host, account::AccountService* account,
                                                         const Uuid& agent) {
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  // Only whether a credential exists is reported; the credential itself is
  // dropped at once.
  const bool service_available = account != nullptr && account::intelligence_access_token(*account).has_value();
  return intelligence_status_object(**state, agent, service_available);
}

}  // namespace zintu::intelligence
