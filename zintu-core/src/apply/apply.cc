/*
 * Runs one command against the state: `apply_action` picks the `apply_case` overload for the
 * action, lets it change the state and fill a receipt, then applies the checks common to all
 * commands. The provider check reads the effects the case put in the receipt, so it can run only
 * after the case. Helpers that the cases share, for authorship and for work start rules, are
 * defined here too.
 */
#include "zintu/apply/apply.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "apply/cases.h"
#include "zintu/domain/rules.h"

namespace zintu::apply {

using domain::AgentStatus;
using domain::AppState;

[[nodiscard]] Outcome not_built(std::string_view action) {
  return std::unexpected(AppError::from_text(std::string(action) + " is not available in this build"));
}

domain::MessageAuthor author_of(const domain::Principal& principal) {
  using Kind = domain::Principal::Kind;
  switch (principal.kind) {
    case Kind::User: return {domain::MessageAuthor::User{}};
    case Kind::Agent: return {domain::MessageAuthor::Agent{principal.id}};
    case Kind::Device: return {domain::MessageAuthor::Remote{principal.id}};
  }
  return {domain::MessageAuthor::User{}};
}

// The rule answers with a refusal text or nothing, and nothing means success. Context such as
// "delegation" is added only when it is not empty.
[[nodiscard]] Outcome check_starts(const AppState& state, Uuid agent, bool allow_delivered, std::string_view context) {
  std::optional<std::string> refusal = domain::check_work_accepts_starts(state, agent, allow_delivered);
  if (!refusal) return {};
  AppError error = AppError::from_text(std::move(*refusal));
  if (context.empty()) return std::unexpected(std::move(error));
  return std::unexpected(std::move(error).with_context(std::string(context)));
}

namespace {

// The agent whose provider must not be updating while the effect runs: the
// agent an effect starts or prompts, and the agent of a provider terminal.
std::optional<Uuid> agent_needing_provider(const AppState& state, const commands::Effect& effect) {
  using E = commands::Effect;
  if (const auto* start = std::get_if<E::StartAgent>(&effect.v)) return start->agent;
  if (const auto* prompt = std::get_if<E::SendPrompt>(&effect.v)) return prompt->agent;
  if (const auto* terminal = std::get_if<E::OpenTerminal>(&effect.v)) {
    // The effect names a window, and its kind decides: only a provider terminal needs the
    // provider. Another kind of window, or one not found, yields no agent.
    for (const auto& window : state.windows) {
      if (window.id == terminal->window) {
        if (window.kind == domain::WindowKind::ProviderTerminal) return terminal->agent;
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Compares providers only, so an update blocks agents on any account of that provider. Effects
// that need no provider, or whose agent is not in the state, are skipped.
[[nodiscard]] Outcome check_provider_updates(const AppState& state, const commands::Receipt& receipt) {
  for (const auto& effect : receipt.effects) {
    std::optional<Uuid> agent_id = agent_needing_provider(state, effect);
    if (!agent_id) continue;
    const domain::Agent* agent = state.agent(*agent_id);
    if (agent == nullptr) continue;
    for (const auto& update : state.provider_updates) {
      if (update.provider == agent->config.provider && update.status == domain::ProviderUpdateStatus::Updating) {
        return std::unexpected(
            AppError::from_text("This provider is updating; wait for it to finish before starting work"));
      }
    }
  }
  return {};
}

// An archived agent that is at work again is no longer archived. Identifiers of
// agents that no longer exist stay: deletion owns them.
void release_busy_archived_agents(AppState& state) {
  std::erase_if(state.archived_agent_ids, [&](const Uuid& id) {
    const domain::Agent* agent = state.agent(id);
    return agent != nullptr && domain::is_busy(agent->status);
  });
}

// The case changes `state` directly and nothing here puts it back, so after an error the state may
// already hold changes.
[[nodiscard]] std::expected<commands::Receipt, AppError> apply_action(AppState& state, const domain::Principal& principal,
                                                        const commands::CommandEnvelope& envelope) {
  commands::Receipt receipt;
  receipt.id = envelope.id;
  // The receipt carries the revision the state had before the case ran.
  receipt.revision = state.revision;
  Case c{state, principal, envelope, receipt};
  Outcome outcome = std::visit([&](const auto& action) { return apply_case(c, action); }, envelope.action.v);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (Outcome guard = check_provider_updates(state, receipt); !guard) return std::unexpected(std::move(guard.error()));
  // Comes last, so it sees the statuses the case has just set.
  release_busy_archived_agents(state);
  return receipt;
}

}  // namespace zintu::apply
