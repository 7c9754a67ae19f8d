/*
 * Admits an intelligence request, runs the operation it names and releases the answer after
 * checking again that its basis still holds. The control and run roads differ in their identity
 * check and share pass_gate(); worker routing has its own sequence, because its answer also
 * depends on roles, workflow presets and skills. Both sequences keep the admitted values in a
 * context, let the first state snapshot go and compare with fresh state at the end. Failed
 * identity, lookup or query checks are errors, while a switched-off operation, a missing
 * credential or a stale request is a successful "unavailable" answer.
 */
#include "intelligence/handlers.h"

#include <functional>
#include <type_traits>

#include "account/service.h"
#include "host/control_authority.h"
#include "host/handle.h"
#include "host/state.h"
#include "intelligence/recall.h"
#include "intelligence/recommendation.h"
#include "intelligence/selection.h"
#include "intelligence/status.h"
#include "workflows/routing_inputs.h"

namespace zintu::intelligence {

namespace {

using IR = IntelligenceRequest;
using Answer = std::expected<json::Value, AppError>;

AppError gate_error(std::string_view text) { return AppError::from_text(std::string(text)); }

// The switch an operation needs, and the text the query rule tests.
struct OperationGate {
  bool enabled = false;
  std::string_view tested;
};

// Pairs each operation with its policy switch. The last branch takes whatever alternative is left
// and reads `goal`, so a new operation needs a branch of its own. `tested` is a view into the
// request, which must outlive the gate.
OperationGate operation_gate(const IR& request, const domain::IntelligencePolicy& policy) {
  return std::visit(
      [&](const auto& op) -> OperationGate {
        using O = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<O, IR::RecommendWorkflow>) {
          return {policy.workflow_suggestions, op.query};
        } else if constexpr (std::is_same_v<O, IR::Recall>) {
          return {policy.semantic_recall, op.query};
        } else if constexpr (std::is_same_v<O, IR::SelectContext>) {
          return {policy.context_selection, op.query};
        } else {
          return {policy.computer_guidance, op.goal};
        }
      },
      request.v);
}

// Needs one candidate list throughout: the questions are built from it and the answers are read
// back by its keys.
[[nodiscard]] Answer recall(const domain::AppState& state, const EvaluationContext& context, std::string_view query) {
  const std::vector<RecallCandidate> candidates = recall_candidates(state, context.agent.id, query);
  // With nothing to search, the answer is known without spending an evaluation.
  if (candidates.empty()) return recall_no_match();
  const auto [evaluation_state, questions] = recall_questions(query, candidates);
  auto answers = guarded_evaluate(context, evaluation_state, questions);
  if (!answers) return unavailable_result(answers.error().kind);
  return recall_answer(candidates, *answers);
}

// Hands the request to its operation. The held snapshot goes to recall and context selection;
// computer guidance and workflow recommendation are called without it.
[[nodiscard]] Answer run_operation(const domain::AppState& state, const EvaluationContext& context, WindowObserver& observer,
                     const domain::Principal& principal, const IR& request) {
  return std::visit(
      [&](const auto& op) -> Answer {
        using O = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<O, IR::Recall>) {
          return recall(state, context, op.query);
        } else if constexpr (std::is_same_v<O, IR::SelectContext>) {
          return select_context(context.host, state, context.agent.id, op.query, op.records, context);
        } else if constexpr (std::is_same_v<O, IR::Computer>) {
          return guide_computer(observer, principal, op.goal, static_cast<std::uint32_t>(op.pid), op.window_id,
                                context);
        } else {
          return recommend_workflow(context.host, context.agent.id, op.query, context);
        }
      },
      request.v);
}

// The procedure both the control and the run road follow; `identity` is the
// road's check at the start and at the end.
[[nodiscard]] Answer pass_gate(host::Host& host, const Components& components, EvaluationRoad road,
                 const std::function<std::expected<void, AppError>()>& identity, WindowObserver& observer,
                 const domain::Principal& principal, const IR& request) {
  // Identity comes first, so an asker who fails it learns nothing about the agent, its desktop or
  // the policy.
  if (auto held = identity(); !held) return std::unexpected(std::move(held.error()));
  if (principal.kind != domain::Principal::Kind::Agent) return std::unexpected(gate_error(kAgentsOnly));
  // `agent` and `desktop` below point into this snapshot and must not be used once it is reset.
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const domain::Agent* agent = (*state)->agent(principal.id);
  if (agent == nullptr) return std::unexpected(gate_error(host::kAgentGone));
  const domain::Desktop* desktop = (*state)->desktop(agent->desktop);
  if (desktop == nullptr) return std::unexpected(gate_error(kDesktopGone));
  const OperationGate gate = operation_gate(request, desktop->intelligence);
  // The switch is tested before the credential and the query text, so a switched-off operation
  // answers "disabled" even for a query that would be rejected.
  if (!gate.enabled) return unavailable_result(kDisabled);
  // Without a credential nothing could reach the service: the asker is told
  // to sign in before anything runs.
  std::optional<std::string> credential;
  if (components.account) credential = account::intelligence_access_token(*components.account);
  if (!credential) return unavailable_result(kSignInRequired);
  // The agent, the policy and the credential are held by value here. The closing comparison needs
  // them as they were at admission, after the snapshot is gone. `road` and `credential` are moved
  // from and must not be read afterwards.
  const EvaluationContext context{host,         std::move(road), *agent, desktop->intelligence, std::move(*credential),
                                  desktop->id,  components};
  // An invalid query is an error, not an "unavailable" answer, and it is caught before the
  // operation starts.
  if (auto valid = check_query_text(gate.tested); !valid) return std::unexpected(std::move(valid.error()));

  Answer answer = run_operation(**state, context, observer, principal, request);
  // The operation borrowed the snapshot by reference, so it can be released no earlier than here.
  // The closing checks do not use it.
  state->reset();
  if (!answer) return answer;
  // A change of the agent, the policy or the credential during the operation replaces the finished
  // answer; for example, a switch turned off meanwhile yields "stale_request".
  if (!request_still_current(host, components.account, context.agent, context.flags, context.credential)) {
    answer = unavailable_result(kStaleRequest);
  }
  // Tested last and able to override everything before it: an asker whose identity lapsed during
  // the operation gets the error, not the answer and not "stale_request".
  if (auto held = identity(); !held) return std::unexpected(std::move(held.error()));
  return answer;
}

}  // namespace

[[nodiscard]] std::expected<json::Value, AppError> handle_intelligence_request(host::Host& host, const Components& components,
                                                                 host::GrantHost& control, WindowObserver& observer,
                                                                 const domain::Principal& principal,
                                                                 const IntelligenceRequest& request,
                                                                 std::string_view token) {
  // Captures by reference, which holds because pass_gate() calls it before returning. The road
  // gets its own copy of the token for the evaluation.
  auto identity = [&]() { return authorize_control_token(control, token); };
  return pass_gate(host, components, ControlRoad{&control, std::string(token)}, identity, observer, principal,
                   request);
}

[[nodiscard]] std::expected<json::Value, AppError> handle_run_intelligence_request(host::Host& host, const Components& components,
                                                                     WindowObserver& observer,
                                                                     const domain::Principal& principal,
                                                                     const IntelligenceRequest& request,
                                                                     const Uuid& agent, const std::optional<Uuid>& run) {
  // The same check runs at the start and the end, so a run replaced by a newer one in between
  // loses its answer.
  auto identity = [&]() { return check_agent_run_current(host, agent, run); };
  return pass_gate(host, components, RunRoad{agent, run}, identity, observer, principal, request);
}

[[nodiscard]] std::expected<RouteRecommendation, AppError> handle_routing_intelligence_request(
    host::Host& host, const Components& components, host::GrantHost& control, const Uuid& agent_id,
    std::string_view query, std::string_view token) {
  // An answer made here carries no scope, since no recommendation was made that a start could
  // compare against.
  const auto unavailable = [](std::string_view reason) { return RouteRecommendation{std::nullopt, unavailable_result(reason)}; };
  // Unlike in pass_gate(), the query rule precedes the switch, so a bad query is an error even
  // where routing is switched off.
  if (auto valid = check_query_text(query); !valid) return std::unexpected(std::move(valid.error()));
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  // The grant is checked against the same snapshot the agent and desktop are read from, so all
  // three describe one moment.
  if (auto held = authorize_control_token_in_state(control, token, **state); !held) {
    return std::unexpected(std::move(held.error()));
  }
  const domain::Agent* agent = (*state)->agent(agent_id);
  if (agent == nullptr) return std::unexpected(gate_error(host::kAgentGone));
  const domain::Desktop* desktop = (*state)->desktop(agent->desktop);
  if (desktop == nullptr) return std::unexpected(gate_error(kDesktopGone));
  if (!desktop->intelligence.automatic_worker_routing) return unavailable(kDisabled);
  std::optional<std::string> credential;
  if (components.account) credential = account::intelligence_access_token(*components.account);
  if (!credential) return unavailable(kSignInRequired);
  // Gathers everything the recommendation rests on while the snapshot is still held; the closing
  // comparison reads these inputs back.
  const RoutingContext context{control, std::string(token),
                               workflows::RoutingScope{{*agent, desktop->intelligence, (*state)->settings.roles,
                                                        (*state)->settings.workflow_presets, (*state)->skills},
                                                       std::move(*credential)}};
  // `agent` and `desktop` pointed into the snapshot and are not usable from here on; the call
  // below goes by `agent_id`.
  state->reset();

  auto answer = recommend_workflow_for_routing(host, components, agent_id, query, context);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // One new snapshot serves both the grant and the input comparison. The grant comes first, so a
  // lapsed token is an error even when the inputs changed too.
  auto now = host::shared_app_state(host);
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto held = authorize_control_token_in_state(control, token, **now); !held) {
    return std::unexpected(std::move(held.error()));
  }
  const workflows::RoutingInputs& inputs = context.scope.inputs;
  if (!workflows::check_routing_inputs_unchanged(inputs, **now)) return unavailable(kStaleRequest);
  now->reset();
  // Adds what the input comparison is not given, namely the credential, and loads a state of its
  // own, which is why `now` is let go first.
  if (!request_still_current(host, components.account, inputs.agent, inputs.intelligence, context.scope.credential)) {
    return unavailable(kStaleRequest);
  }
  // The scope leaves together with the answer, so whoever acts on the recommendation can compare
  // the inputs once more.
  return RouteRecommendation{context.scope, std::move(*answer)};
}

}  // namespace zintu::intelligence
