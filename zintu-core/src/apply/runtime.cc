// Applying the host's runtime reports to the state.

#include "zintu/apply/runtime.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>

#include "zintu/commands/runtime_event.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/state.h"
#include "zintu/validation/validation.h"

namespace zintu::apply {

namespace {

using commands::RunOutcome;
using commands::RuntimeEvent;
using domain::Agent;
using domain::AgentStatus;
using domain::AppState;
using domain::Task;
using domain::TaskStatus;
using domain::WorkPhase;
using Outcome = std::expected<void, AppError>;

// Agent events are accepted only for the agent's current run while it is busy.
[[nodiscard]] std::expected<Agent*, AppError> current_run_agent(AppState& state, const Uuid& agent_id, const Uuid& run) {
  // The pointer leads into the state, so a caller's edits through it take effect at once. A
  // missing agent and a stale run get different errors.
  Agent* agent = state.agent(agent_id);
  if (agent == nullptr) return fail("agent missing");
  // An agent with no run never equals the reported one. If run A was replaced by run B, a late
  // report from A is refused here although the agent is busy.
  if (!domain::is_busy(agent->status) || agent->run != run) return fail("stale or inactive agent run");
  return agent;
}

domain::MessageTarget to_agent(const Uuid& agent) { return {domain::MessageTarget::Agent{agent}}; }
domain::MessageAuthor by_agent(const Uuid& agent) { return {domain::MessageAuthor::Agent{agent}}; }

// Holds copies of the lead's identifier and the returned work, so it stays usable after the caller
// replaces the task's phase.
struct PendingReturn {
  Uuid lead;
  domain::WorkReturn work;
};

[[nodiscard]] std::expected<PendingReturn, AppError> find_pending_return(const AppState& state, const Uuid& task_id,
                                                           const Uuid& run) {
  // Both ways of ending a return, delivery and block, start from these checks. On success the task
  // exists, is managed work and has a lead that is no longer running.
  const Task* task = state.task(task_id);
  if (task == nullptr) return fail("task missing");
  if (!task->work) return fail("task is not managed work");
  const auto* returning = std::get_if<WorkPhase::Returning>(&task->work->phase.v);
  if (returning == nullptr) {
    return fail("work is " + std::string(domain::work_phase_name(task->work->phase)) + " and has no pending return");
  }
  // Ties the report to one return: after a new run has begun another return, a report about the
  // earlier run must not settle it.
  if (returning->work.run != run) return fail("delivery names a different run than the pending return");
  if (!task->assigned_agent) return fail("work has no lead");
  const Agent* lead = state.agent(*task->assigned_agent);
  if (lead == nullptr) return fail("agent missing");
  // The lead's AgentFinished has to be applied first, since that is what takes the lead out of its
  // busy status. A delivery that arrives earlier is refused.
  if (domain::is_busy(lead->status)) return fail("work lead is still running");
  return PendingReturn{lead->id, returning->work};
}

AgentStatus agent_status_after(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Completed: return AgentStatus::Completed;
    case RunOutcome::Failed: return AgentStatus::Failed;
    case RunOutcome::Cancelled: return AgentStatus::Cancelled;
  }
  // Reached only by a value that is none of the enumerators, which then counts as a failure.
  // Without a default case, compilers can warn when a new outcome is not handled.
  return AgentStatus::Failed;
}

TaskStatus task_status_after(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Completed: return TaskStatus::Completed;
    case RunOutcome::Failed: return TaskStatus::Failed;
    case RunOutcome::Cancelled: return TaskStatus::Cancelled;
  }
  return TaskStatus::Failed;
}

[[nodiscard]] Outcome apply(AppState& state, const RuntimeEvent::ProviderUpdateFinished& e) {
  if (auto checked = validation::validate_text(e.message, 2048, true); !checked) return checked;
  // A version may accompany only a successful update, so a failed report that carries one is
  // refused before anything is written.
  if (!e.succeeded && e.installed_major) return fail("Failed updates cannot verify a version");
  // Provider, request and status must all match. The first report moves the entry out of Updating,
  // so a repeated one finds nothing and fails.
  auto update = std::find_if(state.provider_updates.begin(), state.provider_updates.end(), [&](const auto& u) {
    return u.provider == e.provider && u.request == e.request && u.status == domain::ProviderUpdateStatus::Updating;
  });
  if (update == state.provider_updates.end()) return fail("Provider update is no longer pending");
  update->status = e.succeeded ? domain::ProviderUpdateStatus::Succeeded : domain::ProviderUpdateStatus::Failed;
  update->message = e.message;
  // A failure leaves the previously known version in place, while a success overwrites it even
  // with an empty value.
  if (e.succeeded) update->installed_major = e.installed_major;
  return {};
}

[[nodiscard]] Outcome apply(AppState& state, const RuntimeEvent::AgentFilesDeleted& e) {
  // Erasing an absent key does nothing, so a repeated report succeeds. While the entry exists, the
  // whole-state check keeps its identifiers from being used by live records.
  state.pending_agent_deletions.erase(e.agent);
  return {};
}

[[nodiscard]] Outcome apply(AppState& state, const RuntimeEvent::DesktopFilesDeleted& e) {
  state.pending_desktop_deletions.erase(e.desktop);
  return {};
}

// A provider session may be resumed for at most seven further turns after a
// fresh one, and only while fewer than 64 KiB of prompts were sent in it.
constexpr std::uint16_t kMaxResumableTurns = 7;
// Compared with the bytes sent before the new turn, not with the sum: at 65535 a turn may still
// resume and carry the total past the limit, at 65536 it may not.
constexpr std::uint64_t kMaxResumablePromptBytes = 65536;

[[nodiscard]] Outcome apply(AppState& state, const RuntimeEvent::AgentContextPrepared& e) {
  auto agent = current_run_agent(state, e.agent, e.run);
  if (!agent) return std::unexpected(std::move(agent.error()));
  auto found = state.agent_memories.find(e.agent);
  domain::AgentMemory* memory = found == state.agent_memories.end() ? nullptr : &found->second;
  // One run is prepared once. A second report would otherwise count the same turn and its prompt
  // bytes twice.
  if (memory != nullptr && memory->last_prepared_run == e.run) return fail("run context was already prepared");
  if (e.resumed) {
    // A fresh turn sets the count to 1 and each resumed one adds 1. Resuming is allowed at counts
    // 1 to 7, so the seventh resume leaves 8 and the next turn has to be fresh. An agent without a
    // memory or a saved session cannot resume at all.
    if (memory == nullptr || !(*agent)->provider_session || memory->session_turns < 1 ||
        memory->session_turns > kMaxResumableTurns || memory->session_prompt_bytes >= kMaxResumablePromptBytes) {
      return fail("provider session requires a fresh checkpoint");
    }
    if (memory->session_turns < std::numeric_limits<std::uint16_t>::max()) ++memory->session_turns;
    // Adds at most what still fits, so the total stops at the largest value. A wrapped sum would
    // be small and would pass the byte limit above.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - memory->session_prompt_bytes;
    memory->session_prompt_bytes += std::min(room, e.prompt_bytes);
  } else {
    (*agent)->provider_session.reset();
    // Creates the memory when the agent has none. An existing one keeps its other contents, and
    // only the session counters start again, with this prompt as the first turn.
    memory = &state.agent_memories[e.agent];
    memory->session_turns = 1;
    memory->session_prompt_bytes = e.prompt_bytes;
  }
  // Written on both paths, since the check for an already prepared run relies on it.
  memory->last_prepared_run = e.run;
  return {};
}

[[nodiscard]] Outcome apply(AppState& state, const RuntimeEvent::AgentIdentityBound& e) {
  auto agent = current_run_agent(state, e.agent, e.run);
  if (!agent) return std::unexpected(std::move(agent.error()));
  // The same scope keeps the saved session, so a later turn can still resume it.
  if ((*agent)->provider_session_scope == e.scope) return {};
  // A new sign-in scope invalidates the saved provider session.
  (*agent)->provider_session.reset();
  (*agent)->provider_session_scope = e.scope;
  return {};
}

[[nodiscard]] Outcome apply(AppState& state, const RuntimeEvent::AgentStarted& e) {
  auto agent = current_run_agent(state, e.agent, e.run);
  if (!agent) return std::unexpected(std::move(agent.error()));
  // A field the report leaves out keeps its stored value, so an empty thread or session here does
  // not clear an earlier one.
  if (e.thread) (*agent)->thread = e.thread;
  if (e.provider_session) (*agent)->provider_session = e.provider_session;
  return {};
}

[[nodiscard]] Outcome apply(AppState& state, const RuntimeEvent::AgentMessage& e) {
  auto agent = current_run_agent(state, e.agent, e.run);
  if (!agent) return std::unexpected(std::move(agent.error()));
  // The agent is both target and author, which places the message in its own conversation.
  record_message(state, (*agent)->desktop, to_agent(e.agent), by_agent(e.agent), e.body);
  return {};
}

[[nodiscard]] Outcome apply(AppState& state, const RuntimeEvent::AgentFinished& e) {
  auto found = current_run_agent(state, e.agent, e.run);
  if (!found) return std::unexpected(std::move(found.error()));
  Agent& agent = **found;
  const Uuid desktop = agent.desktop;
  const std::optional<Uuid> parent = agent.parent;
  const std::optional<Uuid> task_id = agent.task;
  agent.status = agent_status_after(e.outcome);
  // Cleared together with the busy status, because the whole-state check wants a run exactly when
  // the agent is busy. It also makes a second finish report for this run stale.
  agent.run.reset();
  // Without a saved session AgentContextPrepared refuses to resume, so the turn after a failure
  // starts fresh. Completed and cancelled runs keep theirs.
  if (e.outcome == RunOutcome::Failed) agent.provider_session.reset();

  bool managed = false;
  if (task_id) {
    Task* task = state.task(*task_id);
    if (task == nullptr) return fail("task missing");
    task->status = task_status_after(e.outcome);
    task->result = e.result;
    if (task->work) {
      managed = true;
      // A failed or cancelled run withdraws the return it had begun.
      const auto* returning = std::get_if<WorkPhase::Returning>(&task->work->phase.v);
      // After a completed run the phase stays Returning, which WorkDelivered and
      // WorkDeliveryBlocked need. A return begun by a different run is left alone.
      if (e.outcome != RunOutcome::Completed && returning != nullptr && returning->work.run == e.run) {
        task->work->phase = WorkPhase{WorkPhase::Open{}};
      }
    }
  }
  // Without a result no message is recorded, though the statuses above have still changed.
  if (e.result) {
    record_message(state, desktop, to_agent(e.agent), by_agent(e.agent), *e.result);
    // A lead of managed work reports to its parent through the delivery instead.
    if (parent && !managed) record_message(state, desktop, to_agent(*parent), by_agent(e.agent), *e.result);
  }
  return {};
}

[[nodiscard]] Outcome apply(AppState& state, const RuntimeEvent::TaskWorkspaceAllocated& e) {
  // Paths are compared as exact text here. The whole-state check compares them in normal form,
  // where "/a/./b" and "/a/b" are the same workspace.
  for (const Task& other : state.tasks) {
    if (other.id != e.task && other.workspace == e.workspace) return fail("workspace is owned by another task");
  }
  Task* task = state.task(e.task);
  if (task == nullptr) return fail("task missing");
  // Reporting the same path again for the same task succeeds and changes nothing.
  if (task->workspace && *task->workspace != e.workspace) return fail("task workspace is already allocated");
  task->workspace = e.workspace;
  return {};
}

[[nodiscard]] Outcome apply(AppState& state, const RuntimeEvent::WorkDelivered& e) {
  auto pending = find_pending_return(state, e.task, e.run);
  if (!pending) return std::unexpected(std::move(pending.error()));
  Task* task = state.task(e.task);
  // The lookup above has already proved that the task exists and has work, so neither is tested
  // again. The status comes from AgentFinished.
  if (task->status != TaskStatus::Completed) return fail("the returning run did not finish successfully");
  // Forms, children and child work can change while a return is pending, so they are judged as
  // they stand at delivery.
  if (auto ready = check_return_preconditions(state, pending->lead); !ready) return ready;
  const Agent* lead = state.agent(pending->lead);
  if (lead == nullptr) return fail("agent missing");
  const Uuid desktop = lead->desktop;
  const std::optional<Uuid> parent = lead->parent;
  task->work->phase = WorkPhase{WorkPhase::Delivered{pending->work}};
  // Takes the place of the direct message to the parent that AgentFinished leaves out for managed
  // work. A lead without a parent delivers silently.
  if (parent) record_message(state, desktop, to_agent(*parent), by_agent(pending->lead), pending->work.summary);
  return {};
}

[[nodiscard]] Outcome apply(AppState& state, const RuntimeEvent::WorkDeliveryBlocked& e) {
  if (auto checked = validation::validate_text(e.reason, 65536, true); !checked) {
    return std::unexpected(std::move(checked.error()).with_context("block reason"));
  }
  // A block needs the same pending return as a delivery, but neither a completed task nor settled
  // children. The work is kept in the Blocked phase beside the reason.
  auto pending = find_pending_return(state, e.task, e.run);
  if (!pending) return std::unexpected(std::move(pending.error()));
  Task* task = state.task(e.task);
  if (task == nullptr) return fail("task missing");
  task->work->phase = WorkPhase{WorkPhase::Blocked{pending->work, e.reason}};
  return {};
}

[[nodiscard]] Outcome apply(AppState& state, const RuntimeEvent::BrowserNavigated& e) {
  auto window = std::find_if(state.windows.begin(), state.windows.end(), [&](const auto& w) { return w.id == e.window; });
  if (window == state.windows.end()) return fail("window missing");
  if (window->kind != domain::WindowKind::Browser) return fail("window is not a browser");
  state.windows.edit(window).url = e.url;
  return {};
}

// The store records the acknowledgement; the state does not change.
[[nodiscard]] Outcome apply(AppState&, const RuntimeEvent::EffectsAcknowledged&) { return {}; }

}  // namespace

Uuid record_message(AppState& state, const Uuid& desktop, const domain::MessageTarget& target,
                    const domain::MessageAuthor& author, std::string body) {
  // The message is stamped with the state's current revision, as the whole-state check refuses one
  // from a later revision.
  domain::Message message{
      .id = new_id(),
      .desktop = desktop,
      .target = target,
      .author = author,
      .purpose = domain::MessagePurpose::Conversation,
      .body = std::move(body),
      .revision = state.revision,
  };
  state.messages.push_back(std::move(message));
  return state.messages.back().id;
}

[[nodiscard]] std::expected<void, AppError> check_return_preconditions(const AppState& state, const Uuid& lead) {
  for (const auto& form : state.forms) {
    if (form.requester == lead && form.status == domain::FormStatus::Pending) {
      return fail("pending forms must be answered before the work returns");
    }
  }
  for (const Agent& child : state.agents) {
    if (child.parent == lead && domain::is_busy(child.status)) {
      return fail("running children must finish before the work returns");
    }
  }
  for (const Task& task : state.tasks) {
    // Only managed work with an assigned agent can hold back a return. Other child tasks do so
    // only through the busy check on agents above.
    if (!task.work || !task.assigned_agent) continue;
    const Agent* child = state.agent(*task.assigned_agent);
    // Child work is found through its lead's parent, so this covers direct children and not their
    // descendants.
    if (child == nullptr || child->parent != lead) continue;
    if (!task.work->phase.is_settled()) {
      return fail("child work must be delivered or cancelled before the work returns");
    }
  }
  return {};
}

[[nodiscard]] std::expected<void, AppError> apply_runtime_event(AppState& state, const RuntimeEvent& event) {
  // The alternative held by the event picks the overload, so an event type without a matching
  // apply does not compile.
  return std::visit([&](const auto& e) { return apply(state, e); }, event.v);
}

}  // namespace zintu::apply
