#pragma once
// The checks around every intelligence evaluation. A request is admitted
// with the agent, its desktop's five policy flags and the intelligence
// credential as they were at that moment; the operation then reaches the
// service only through guarded_evaluate(), which checks again who asks and
// that nothing the answer depends on changed, and refuses to send the
// credential or any saved value of the desktop's environment. Before an
// answer leaves, request_still_current() proves the same once more.
//
// No lock is held across an operation: each check loads a fresh snapshot of
// the state and lets it go. Any thread may call these; none may hold the
// store lock or the account lock.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/control_authority.h"
#include "host/grant_host.h"
#include "intelligence/answers.h"
#include "intelligence/components.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
}

namespace zintu::intelligence {

//! Evaluations a desktop may make in a minute.
inline constexpr std::uint16_t kEvaluationsPerMinute = 30;

//! The control road: the request came with this control token.
struct ControlRoad {
  host::GrantHost* control = nullptr;
  std::string token;
};

//! The run road: an agent run prepares its context.
struct RunRoad {
  Uuid agent;
  std::optional<Uuid> run;
};

//! The road a request came by.
using EvaluationRoad = std::variant<ControlRoad, RunRoad>;

//! What an admitted request hands its operation for its evaluation. Owned by
//! the request's handler for the one request; `host` and the components
//! outlive it.
struct EvaluationContext {
  host::Host& host;
  EvaluationRoad road;
  //! The agent as admitted.
  domain::Agent agent;
  //! Its desktop's policy as admitted.
  domain::IntelligencePolicy flags;
  //! The intelligence credential as admitted.
  std::string credential;
  Uuid desktop;
  //! The components the request reaches: the account component the
  //! credential came from, the skills component of the enabled workflows.
  Components components;
};

//! The token's grant, checked against a fresh state: the grant table's,
//! the state load's and the grant check's errors ("App control
//! authentication failed", "Agent control grant has expired", …).
[[nodiscard]] std::expected<void, AppError> authorize_control_token(host::GrantHost& host, std::string_view token);
//! The same against `state`, which the caller holds: the agent runtime's
//! ownership lock is only tried ("Agent launch ownership is busy; retry the
//! request").
[[nodiscard]] std::expected<void, AppError> authorize_control_token_in_state(host::GrantHost& host, std::string_view token,
                                                               const domain::AppState& state);

//! Whether all five flags of `desktop` are the admitted ones.
bool intelligence_policy_unchanged(const domain::IntelligencePolicy& flags, const domain::Desktop& desktop);

//! Whether the agent, its desktop and configuration, the desktop's policy
//! and the credential `account` gives are still as admitted, on a fresh
//! state; false also when the state cannot be loaded, the agent was archived
//! or there is no account component.
bool request_still_current(host::Host& host, account::AccountService* account, const domain::Agent& agent,
                           const domain::IntelligencePolicy& flags, std::string_view credential);

//! Whether a piece of context still belongs to the agent's current run (two
//! absent runs match): "Agent no longer exists", then "Context belongs to an
//! older run", then "Agent was archived".
[[nodiscard]] std::expected<void, AppError> check_agent_run_current(host::Host& host, const Uuid& agent,
                                                      const std::optional<Uuid>& run);

//! Whether a string inside `value` holds `needle`: arrays are searched
//! element by element, objects value by value (keys are not searched);
//! numbers, booleans and null never match, nor does an empty needle. Walks
//! any depth without recursion.
bool json_contains_text(const json::Value& value, std::string_view needle);

//! The one way an operation reaches the service. In order: the road's
//! identity ("stale_grant"), request_still_current() ("stale_request"), the
//! desktop's environment ("service_unavailable" when it cannot be read),
//! the credential or a non-empty environment value inside a string of the
//! state or the questions ("sensitive_input", nothing sent), then
//! evaluate_intelligence() for the desktop at 30 a minute.
[[nodiscard]] std::expected<json::Value, EvaluationError> guarded_evaluate(const EvaluationContext& context,
                                                             const json::Value& state,
                                                             const json::Value& questions);

//! {"status":"unavailable","reason":…,"advisory":true}: the answer of an
//! operation that cannot answer, a successful result.
json::Value unavailable_result(std::string_view reason);

}  // namespace zintu::intelligence
