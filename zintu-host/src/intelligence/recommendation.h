#pragma once
// Workflow recommendation: which one of an agent's enabled workflows fits a
// request, and whether one of the approved worker routes (a saved role and
// member with its model) should take the work. Both are asked of the service
// as two independent choice questions in one evaluation; the answer is then
// held against the current state (the chosen workflow still enabled, the
// presets and role configurations unchanged, the route still offered) before
// an advisory answer is given. Nothing is started or changed.
//
// The same operation serves an agent's control request and its run's context
// preparation (through guarded_evaluate) and automatic worker routing of the
// workflow tool (through the routing gate, which checks the routing inputs
// it was admitted with).
//
// Holds no lock across the evaluation; any thread holding neither the store
// lock nor the account lock may call these.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "intelligence/guard.h"
#include "intelligence/tool_request.h"
#include "workflows/enabled.h"
#include "workflows/routing_inputs.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
}

namespace zintu::intelligence {

inline constexpr std::size_t kCatalogWorkflowLimit = 32;
inline constexpr std::size_t kCatalogDescriptionLimit = 768;
inline constexpr std::size_t kRouteDescriptionLimit = 384;
inline constexpr std::size_t kRouteLimit = 64;

inline constexpr std::string_view kStaleCatalog = "stale_catalog";
inline constexpr std::string_view kKeyUnavailable = "key_unavailable";
inline constexpr std::string_view kContextContainsSecret = "context_contains_secret";

//! Route names to routes, in byte order of the names.
using RouteTable = std::map<std::string, AdviceRoute>;

//! "route_", the role's name with "-" as "_", "_", and the member as 32
//! lower-case hexadecimal digits or "inherited".
std::string route_name(const domain::WorkflowSelection& selection);

//! One route per role and member, in the order the choices first name them,
//! at most 64: a route's selection and description come from its first
//! choice, every choice adds its workflow.
RouteTable build_worker_routes(std::span<const workflows::WorkerChoice> choices);

//! The route `route_answer` suggests when its confidence is at least 0.8,
//! its choice names a route of `routes`, and that route serves `workflow`.
std::optional<AdviceRoute> pick_suggested_route(const json::Value& route_answer, const RouteTable& routes,
                                                std::string_view workflow);

//! Whether one of `choices` still offers `route` for `workflow`: the same
//! role and member, and the same description once cut.
bool route_offered(std::span<const workflows::WorkerChoice> choices, std::string_view workflow,
                   const AdviceRoute& route);

//! The route answer's "confidence" exactly as the service sent it; null
//! when absent.
json::Value route_confidence_value(const json::Value& answers);

//! The recommendation for the agent's control request or its run's context
//! preparation, evaluated through guarded_evaluate() with `context`. Fails
//! only where the state, the enabled workflows or the worker choices cannot
//! be read ("Agent is unavailable", …); everything else is an advisory answer.
[[nodiscard]] std::expected<json::Value, AppError> recommend_workflow(host::Host& host, const Uuid& agent, std::string_view query,
                                                        const EvaluationContext& context);

//! What automatic worker routing is admitted with: the control token of the
//! agent's workflow request and the routing inputs with the credential, as
//! taken just before the recommendation is asked for.
struct RoutingContext {
  host::GrantHost& control;
  std::string token;
  workflows::RoutingScope scope;
};

//! The recommendation automatic worker routing acts on. Instead of
//! guarded_evaluate() it passes the routing gate: a readable state
//! ("unavailable"), the grant against it ("stale_grant"), unchanged routing
//! inputs and a current request ("stale_request"), a readable desktop
//! environment ("key_unavailable"), and neither the credential nor an
//! environment value in the inputs ("context_contains_secret").
[[nodiscard]] std::expected<json::Value, AppError> recommend_workflow_for_routing(host::Host& host, const Components& components,
                                                                    const Uuid& agent,
                                                                    std::string_view query,
                                                                    const RoutingContext& context);

}  // namespace zintu::intelligence
