#pragma once
// The gate every intelligence request passes. It establishes who asks, that
// the agent and its desktop exist, that the desktop's owner switched the
// operation on and that an intelligence credential is at hand, applies the
// query rule, runs the operation, and before the answer leaves proves that
// nothing it depends on changed ("stale_request") and that the asker still
// holds its identity. Requests come by three roads: the control endpoint
// (identified by the request's control token), an agent run preparing its
// context (identified by the agent's current run), and automatic worker
// routing of a workflow start (the control token of the agent's workflow
// request, checked against the state it holds).
//
// No lock is held across an operation; each request works on snapshots of
// the state. Any thread that holds neither the store lock nor the account
// lock may call these.

#include <expected>
#include <optional>
#include <string_view>

#include "intelligence/guidance.h"
#include "intelligence/tool_request.h"
#include "workflows/routing_inputs.h"
#include "zintu/domain/principal.h"
#include "intelligence/components.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
class GrantHost;
}

namespace zintu::intelligence {

inline constexpr std::string_view kAgentsOnly = "Intelligence tools require an authenticated agent";
inline constexpr std::string_view kDisabled = "disabled";

//! The control road: `token` is the request's control token, authenticated
//! against `control` at the start and again at the end.
[[nodiscard]] std::expected<json::Value, AppError> handle_intelligence_request(host::Host& host, const Components& components,
                                                                 host::GrantHost& control, WindowObserver& observer,
                                                                 const domain::Principal& principal,
                                                                 const IntelligenceRequest& request,
                                                                 std::string_view token);

//! The run road: the agent's run `run` must be its current one at the start
//! and again at the end ("Agent no longer exists", "Context belongs to an
//! older run", "Agent was archived").
[[nodiscard]] std::expected<json::Value, AppError> handle_run_intelligence_request(host::Host& host, const Components& components,
                                                                     WindowObserver& observer,
                                                                     const domain::Principal& principal,
                                                                     const IntelligenceRequest& request,
                                                                     const Uuid& agent, const std::optional<Uuid>& run);

//! The routing model's answer for one goal: the recommendation and, unless
//! the answer is the unavailable one of the road itself, the scope of inputs
//! it was made from, which the start it leads to compares inside its commit.
struct RouteRecommendation {
  std::optional<workflows::RoutingScope> scope;
  json::Value answer = json::Object();
};

//! The routing road for `agent`'s workflow request with control token
//! `token`: the query rule before anything else, the grant checked against
//! the state loaded for the request, the desktop's automatic worker routing
//! switch; the recommendation is dropped as "stale_request" when the routing
//! inputs or anything else it depends on changed meanwhile.
[[nodiscard]] std::expected<RouteRecommendation, AppError> handle_routing_intelligence_request(
    host::Host& host, const Components& components, host::GrantHost& control, const Uuid& agent, std::string_view query,
    std::string_view token);

}  // namespace zintu::intelligence
