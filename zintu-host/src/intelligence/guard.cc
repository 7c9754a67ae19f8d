/*
 * Repeats the checks on identity, state and content right before an evaluation is sent, and
 * refuses it if one fails. guarded_evaluate runs them in order: the road the request came by, then
 * the agent, policy and credential it was built from, then a search for secrets in what would be
 * sent. Only after that does it call evaluate_intelligence. The state is loaded anew for these
 * checks, because the context was filled in earlier and may have been overtaken.
 */
#include "intelligence/guard.h"

#include <vector>

#include "account/service.h"
#include "environment/desktop_environments.h"
#include "host/evaluation_rates.h"
#include "host/handle.h"
#include "host/state.h"
#include "intelligence/evaluation.h"

namespace zintu::intelligence {

[[nodiscard]] std::expected<void, AppError> authorize_control_token(host::GrantHost& host, std::string_view token) {
  // The token is checked before the state is loaded, so an unknown one fails without that work.
  auto grant = host.authority().authenticate(token);
  if (!grant) return std::unexpected(std::move(grant.error()));
  auto state = host.load_state();
  if (!state) return std::unexpected(std::move(state.error()));
  return host::validate_control_grant(host, **state, *grant, false);
}

// Judges the grant against the caller's state instead of loading one, so the verdict and the
// caller's next step rest on the same snapshot.
[[nodiscard]] std::expected<void, AppError> authorize_control_token_in_state(host::GrantHost& host, std::string_view token,
                                                               const domain::AppState& state) {
  auto grant = host.authority().authenticate(token);
  if (!grant) return std::unexpected(std::move(grant.error()));
  return host::validate_control_grant(host, state, *grant, true);
}

bool intelligence_policy_unchanged(const domain::IntelligencePolicy& flags, const domain::Desktop& desktop) {
  return desktop.intelligence == flags;
}

bool request_still_current(host::Host& host, account::AccountService* account, const domain::Agent& agent,
                           const domain::IntelligencePolicy& flags, std::string_view credential) {
  auto state = host::shared_app_state(host);
  if (!state) return false;
  if ((*state)->archived_agent_ids.contains(agent.id)) return false;
  const domain::Agent* now = (*state)->agent(agent.id);
  // `agent` is the copy the request was built from. A move to another desktop or a changed
  // configuration makes the request stale; the run is not compared here but by the run road's
  // check.
  if (now == nullptr || now->desktop != agent.desktop || now->config != agent.config) return false;
  const domain::Desktop* desktop = (*state)->desktop(agent.desktop);
  if (desktop == nullptr || !intelligence_policy_unchanged(flags, *desktop)) return false;
  // Without an account no request is current. guarded_evaluate relies on this when it dereferences
  // the account later.
  if (account == nullptr) return false;
  const std::optional<std::string> current = account::intelligence_access_token(*account);
  // The credential must be the very same text, so a replaced token makes the request stale even if
  // the new one works too.
  return current && *current == credential;
}

[[nodiscard]] std::expected<void, AppError> check_agent_run_current(host::Host& host, const Uuid& agent,
                                                      const std::optional<Uuid>& run) {
  return host::ensure_agent_run_current(host, agent, run);
}

bool json_contains_text(const json::Value& value, std::string_view needle) {
  // std::string::find reports an empty needle at position 0 of any string, so without this line an
  // empty environment value would block every document that holds a string.
  if (needle.empty()) return false;
  // A list of pending values replaces recursion, so deep nesting does not use up the call stack.
  // It holds pointers into `value`, which must not change during the search.
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* next = pending.back();
    pending.pop_back();
    if (const auto* text = next->if_string()) {
      if (text->find(needle) != std::string::npos) return true;
    } else if (const json::Array* array = next->if_array()) {
      // Pushed back to front because the last one is taken first: [a, b] is pushed as b, a and
      // visited as a, b.
      for (auto it = array->rbegin(); it != array->rend(); ++it) pending.push_back(&*it);
    } else if (const json::Object* object = next->if_object()) {
      for (auto it = object->members().rbegin(); it != object->members().rend(); ++it) pending.push_back(&it->value);
    }
  }
  return false;
}

namespace {

constexpr EvaluationError kStaleGrantError{kStaleGrant};

// The road's identity, checked again.
bool road_still_valid(const EvaluationContext& context) {
  if (const auto* control = std::get_if<ControlRoad>(&context.road)) {
    // The null test must stay on the left, so that a road without a host is refused before it is
    // dereferenced.
    return control->control != nullptr && authorize_control_token(*control->control, control->token).has_value();
  }
  // std::get throws if the road holds another alternative, so a new kind of road needs its own
  // branch above.
  const auto& run = std::get<RunRoad>(context.road);
  return check_agent_run_current(context.host, run.agent, run.run).has_value();
}

}  // namespace

[[nodiscard]] std::expected<json::Value, EvaluationError> guarded_evaluate(const EvaluationContext& context,
                                                             const json::Value& state,
                                                             const json::Value& questions) {
  // The road comes first, so a request that is stale in both ways is reported as a stale grant.
  if (!road_still_valid(context)) return std::unexpected(kStaleGrantError);
  if (!request_still_current(context.host, context.components.account, context.agent, context.flags,
                             context.credential)) {
    return std::unexpected(EvaluationError{kStaleRequest});
  }
  auto environment = environment::desktop_environment(host::data_dir_of(context.host), context.desktop);
  // If the environment cannot be read, its values cannot be looked for, so nothing is sent.
  if (!environment) return std::unexpected(EvaluationError{kServiceUnavailable});
  std::vector<std::string> secrets{context.credential};
  for (std::string& value : environment::environment_values(*environment)) secrets.push_back(std::move(value));
  for (const std::string& secret : secrets) {
    // Both parts are searched because both go into the posted document.
    if (json_contains_text(state, secret) || json_contains_text(questions, secret)) {
      return std::unexpected(EvaluationError{kSensitiveInput});
    }
  }
  // The budget is keyed by desktop, so the agents of one desktop draw on it together.
  return evaluate_intelligence(host::evaluation_rates_of(context.host),
                               account::intelligence_evaluate_url(*context.components.account), context.desktop,
                               kEvaluationsPerMinute, context.credential, state, questions);
}

// Puts an error kind into the form of an ordinary answer, so the caller gets a JSON object with a
// status to read in place of an error.
json::Value unavailable_result(std::string_view reason) {
  json::Object answer;
  answer.push_back("status", "unavailable");
  answer.push_back("reason", reason);
  answer.push_back("advisory", true);
  return json::Value(std::move(answer));
}

}  // namespace zintu::intelligence
