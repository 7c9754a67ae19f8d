/*
 * Decides what text an agent's checkpoint is selected for, hashes what the checkpoint depends on,
 * and produces the checkpoint itself. terminal_context_checkpoint ties these together: it takes a
 * fingerprint, asks for an evaluated checkpoint, falls back to local ranking, and keeps the result
 * only if a second fingerprint on newly loaded state equals the first. The functions share no
 * variables; they agree because they derive the query and the candidates in the same way from the
 * state they are given.
 */
#include "intelligence/checkpoints.h"

#include <algorithm>
#include <memory>

#include "account/service.h"
#include "environment/desktop_environments.h"
#include "host/handle.h"
#include "host/state.h"
#include "intelligence/guard.h"
#include "intelligence/guidance.h"
#include "intelligence/handlers.h"
#include "intelligence/selection.h"
#include "intelligence/status.h"
#include "zintu/json/codec.h"
#include "zintu/json/writer.h"
#include "zintu/memory/upkeep.h"
#include "zintu/os/digest.h"

namespace zintu::intelligence {

namespace {

// Part of the hashed document, so raising it changes the fingerprints and makes stored ones no
// longer match.
constexpr std::uint64_t kFingerprintVersion = 2;
constexpr std::size_t kCheckpointQueryLimit = 4096;

// Counts only messages addressed to this agent on its own desktop. Instructions are left out, so
// an agent that has received nothing else has no conversation to restore.
bool has_conversation(const domain::AppState& state, const domain::Agent& agent) {
  return std::ranges::any_of(state.messages, [&](const domain::Message& m) {
    const auto* target = std::get_if<domain::MessageTarget::Agent>(&m.target.v);
    return m.desktop == agent.desktop && target != nullptr && target->id == agent.id &&
           m.purpose != domain::MessagePurpose::Instruction;
  });
}

std::optional<std::string> credential_of(account::AccountService* account) {
  if (account == nullptr) return std::nullopt;
  return account::intelligence_access_token(*account);
}

}  // namespace

std::optional<std::string> checkpoint_query_text(const domain::AppState& state, const Uuid& agent_id) {
  const domain::Agent* agent = state.agent(agent_id);
  if (agent == nullptr) return std::nullopt;
  // Applied to the texts taken from state; the two fixed queries further down are returned whole.
  const auto clip = [](std::string_view text) { return memory::memory_excerpt(text, kCheckpointQueryLimit); };
  const domain::AgentMemory* memory = state.agent_memory(agent_id);
  if (memory && memory->latest_request) return clip(memory->latest_request->text);
  if (agent->task) {
    // A task id that no longer resolves is no error: control falls through to the notes.
    if (const domain::Task* task = state.task(*agent->task)) return clip(task->goal);
  }
  if (memory && !memory->notes.empty()) return clip(memory->notes);
  if (has_conversation(state, *agent)) return std::string(kRestoreContextQuery);
  // The last resort looks at the whole desktop, so an agent with no history of its own still gets
  // a query once a shared memory exists there.
  const bool published = std::ranges::any_of(
      state.shared_memories, [&](const auto& entry) { return entry.second.desktop == agent->desktop; });
  if (published) return std::string(kPublishedNotesQuery);
  return std::nullopt;
}

std::optional<std::string> context_fingerprint(host::Host& host, account::AccountService* account,
                                               const domain::AppState& state, const Uuid& agent_id) {
  const domain::Agent* agent = state.agent(agent_id);
  if (agent == nullptr || state.archived_agent_ids.contains(agent_id)) return std::nullopt;
  const domain::Desktop* desktop = state.desktop(agent->desktop);
  if (desktop == nullptr) return std::nullopt;
  const std::optional<std::string> credential = credential_of(account);
  // The query comes first because the candidates are built for it; with nothing to restore there
  // is nothing to fingerprint.
  const std::optional<std::string> query = checkpoint_query_text(state, agent_id);
  if (!query) return std::nullopt;
  auto input = build_context_candidates(state, agent_id, *query, {});
  if (!input) return std::nullopt;
  auto environment = environment::desktop_environment(host::data_dir_of(host), agent->desktop);
  if (!environment) return std::nullopt;
  const std::vector<std::string> values = environment::environment_values(*environment);
  // No fingerprint is made of context that must not leave the host.
  const json::Value evaluation_state = build_evaluation_state(*query, *input).first;
  // The search runs over the same kind of state document an evaluation sends, and a match anywhere
  // inside a string is enough. Without a credential only the environment values are looked for.
  if (credential && json_contains_text(evaluation_state, *credential)) return std::nullopt;
  for (const std::string& value : values) {
    if (json_contains_text(evaluation_state, value)) return std::nullopt;
  }

  // The hash is taken over the JSON text, so member names, their order and the form of the values
  // all count. Reordering these lines changes the fingerprints just as a real change of context
  // does.
  json::Object hashed;
  hashed.push_back("version", kFingerprintVersion);
  hashed.push_back("model", kEvaluationModel);
  hashed.push_back("agent", agent_id.to_string());
  hashed.push_back("desktop", agent->desktop.to_string());
  // A configuration that cannot be turned into JSON is hashed as null instead of ending the
  // fingerprint; status and policy are treated alike.
  hashed.push_back("config", json::to_value(agent->config).value_or(json::Value()));
  hashed.push_back("run", agent->run ? json::Value(agent->run->to_string()) : json::Value());
  hashed.push_back("status", json::to_value(agent->status).value_or(json::Value()));
  hashed.push_back("policy", json::to_value(desktop->intelligence).value_or(json::Value()));
  hashed.push_back("query", *query);
  hashed.push_back("input", context_input_value(*input));
  // Hashing the credential means that gaining, losing or replacing it gives a new fingerprint even
  // when the agent's context stays the same.
  hashed.push_back("key", credential ? json::Value(*credential) : json::Value());
  json::Array environment_values;
  // Values are hashed in the order environment_values returned them, so the same values in another
  // order give another fingerprint.
  for (const std::string& value : values) environment_values.emplace_back(value);
  hashed.push_back("environment", std::move(environment_values));
  return os::sha256_hex(json::to_text(json::Value(std::move(hashed))));
}

std::optional<std::string> context_fingerprint_for_agent(host::Host& host, account::AccountService* account,
                                                         const Uuid& agent) {
  auto state = host::shared_app_state(host);
  if (!state) return std::nullopt;
  return context_fingerprint(host, account, **state, agent);
}

std::optional<std::string> evaluated_checkpoint(host::Host& host, const Components& components, const Uuid& agent,
                                                std::string_view text, const std::optional<Uuid>& run) {
  // Callers may pass text of any length, so it is cut here too; a query from checkpoint_query_text
  // has already been through the same cut.
  const IntelligenceRequest request{
      IntelligenceRequest::SelectContext{memory::memory_excerpt(text, kCheckpointQueryLimit), {}}};
  // A context selection observes no window; the host's observer is never asked.
  const std::shared_ptr<WindowObserver> observer = host_window_observer(host);
  auto answer = handle_run_intelligence_request(host, components, *observer, domain::Principal::agent(agent), request,
                                                agent, run);
  if (!answer || !answer->is_object()) return std::nullopt;
  const json::Object& o = answer->as_object();
  const json::Value* status = o.find("status");
  const json::Value* checkpoint = o.find("checkpoint");
  // Only a status of "selected" with a string checkpoint counts. An answer such as {"status":
  // "unavailable"} becomes none, which lets the caller fall back or start without one.
  if (status == nullptr || !(*status == json::Value("selected")) || checkpoint == nullptr || !checkpoint->is_string()) {
    return std::nullopt;
  }
  return checkpoint->as_string();
}

std::optional<std::string> terminal_context_checkpoint(host::Host& host, const Components& components,
                                                       const Uuid& agent_id) {
  auto state = host::shared_app_state(host);
  if (!state) return std::nullopt;
  // Taken before the service is asked, as the mark against which the state is compared once the
  // answer is there.
  const std::optional<std::string> before = context_fingerprint(host, components.account, **state, agent_id);
  if (!before) return std::nullopt;
  const domain::Agent* agent = (*state)->agent(agent_id);
  const std::optional<std::string> query = checkpoint_query_text(**state, agent_id);
  if (agent == nullptr || !query) return std::nullopt;
  const std::optional<Uuid> run = agent->run;

  // The query and run come from the snapshot just fingerprinted, so the request describes the same
  // moment as `before`.
  std::optional<std::string> checkpoint = evaluated_checkpoint(host, components, agent_id, *query, run);
  if (!checkpoint) {
    // Without the service the newest candidates are kept: every score is 0.
    auto input = build_context_candidates(**state, agent_id, *query, {});
    if (!input) return std::nullopt;
    const std::vector<ContextRecordCandidate> chosen = rank_and_pack_candidates(*input, json::Value(json::Object()));
    checkpoint = context_checkpoint_text(*input, chosen);
    // The locally packed text is refused when it is over the limit, not cut, so no half record is
    // handed on.
    if (checkpoint->size() > kCheckpointLimit) return std::nullopt;
  }
  // Lets go of the old snapshot before a new one is loaded. `agent` points into it and must not be
  // used from here on; `before` and `checkpoint` are values of their own.
  state->reset();
  // The exchange may take seconds. If the agent got a new request meanwhile, the query and so the
  // hash differ; if it was archived, the new fingerprint is none, which also differs from
  // `before`. Either way the outdated checkpoint is dropped.
  if (context_fingerprint_for_agent(host, components.account, agent_id) != before) return std::nullopt;
  return checkpoint;
}

}  // namespace zintu::intelligence
