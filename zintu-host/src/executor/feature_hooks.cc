/*
 * Builds the callbacks through which the command path reaches agents, connectors, sign-ins and
 * project folders. One callback runs after a commit and passes its notices on, logging failures
 * instead of returning them; others carry out workspace deletion and job archiving themselves and
 * return the receipt. The callbacks share ownership of the services they use, except the
 * deletions, which they hold weakly and must lock on each call.
 */
#include "executor/feature_hooks.h"

#include <algorithm>
#include <utility>

#include "agents/follow_ups.h"
#include "connectors/connectors.h"
#include "host/execute.h"
#include "host/host.h"
#include "host/state.h"
#include "host_projects/store.h"
#include "process/logging.h"
#include "projects_deletion/workspaces.h"
#include "sign_ins/sign_ins.h"

namespace zintu::executor {

using host::CallerCheck;
using host::CommandHooks;
using host::CommittedNotices;
using host::execute_command_with_check;
using host::Host;
using host::kWorkflowLeadUnavailable;
using host::shared_app_state;
using process::log_channel_wake_failure;
using process::log_chat_notice_failure;
using process::log_parent_wake_failure;
using process::log_target;

namespace {

using commands::Action;
using commands::CommandEnvelope;
using commands::Receipt;
using domain::Principal;

// Leaves the notices a committed command means for agents. A failure never
// changes the command's result; it is logged.
void wake_agents(Host& host, connectors::Connectors* manager, const Principal& principal, const Receipt& receipt,
                 const CommittedNotices& notices) {
  // `host.agents` is dereferenced before any notice is looked at, so it must be set even for a
  // command that leaves none. The notices are independent: a failed one is logged and the next is
  // still tried.
  host::AgentRuntime& runtime = *host.agents;
  const auto log = log_target("zintu_host::runtime");
  if (const auto& cancelled_work = notices.cancelled_work) {
    if (auto woken = agents::wake_work_parent(runtime, host, *cancelled_work, principal, receipt.id); !woken) {
      log_parent_wake_failure(*cancelled_work, woken.error().message());
    }
  }
  if (const auto& posted_channel = notices.posted_channel) {
    if (auto woken = agents::wake_channel_members(runtime, host, *posted_channel); !woken) {
      log_channel_wake_failure(*posted_channel, woken.error().message());
    }
  }
  // Without a manager the change is skipped silently, as there is no connection to update.
  if (const auto& connector = notices.changed_connector; connector && manager != nullptr) {
    // The manager reconnects from the committed record; a removed one is
    // no longer in the state.
    if (auto state = shared_app_state(host); state) {
      const auto& all = (*state)->connectors;
      auto found = std::ranges::find_if(all, [&](const domain::Connector& c) { return c.id == *connector; });
      // `std::nullopt` tells the manager that the connector is gone; otherwise it gets its own
      // copy of the record, not a reference into the shared state.
      manager->connector_changed(*connector,
                                 found == all.end() ? std::nullopt : std::optional<domain::Connector>(*found));
    } else {
      log->warn("Committed connector change could not reach its connection connector={} error={}",
                connector->to_string(), state.error().message());
    }
  }
  if (const auto& peer_recipient = notices.peer_recipient) {
    // Takes the first message among the created entities: for a task, message A and message B, A
    // is delivered.
    auto message = std::ranges::find_if(
        receipt.created, [](const domain::EntityId& e) { return e.kind() == domain::EntityId::Kind::Message; });
    // This return ends the whole function, which is harmless only while peer delivery is the last
    // step; a notice handled below it would be skipped.
    if (message == receipt.created.end()) return;
    if (auto delivered =
            agents::deliver_peer_message(runtime, host, principal.id, *peer_recipient, message->id(), receipt.id);
        !delivered) {
      log_chat_notice_failure(*peer_recipient, message->id(), delivered.error().message());
    }
  }
}

// The envelope must hold an `ArchiveWorkflowJob` action, since `std::get` in the check throws on
// any other.
[[nodiscard]] std::expected<Receipt, AppError> archive_with_folders_locked(host_projects::ProjectStore& projects, Host& host,
                                                             const Principal& principal, CommandEnvelope envelope) {
  // The job's lead keeps its files while they are archived: it must still
  // be there, and no terminal of it may be changing them.
  auto locked = host_projects::lock_project_store(projects);
  // `locked` lives until the function returns, so the store stays locked across both the terminal
  // check and the command's execution. If the lock cannot be taken, the command is not executed at
  // all.
  if (!locked) return std::unexpected(std::move(locked.error()));
  // Looks the lead up in the state handed to the check rather than one loaded beforehand, so the
  // answer matches what the command is judged against.
  const CallerCheck no_terminals = [&](const domain::AppState& state,
                                       const CommandEnvelope& committed) -> std::expected<void, AppError> {
    const auto& job = std::get<Action::ArchiveWorkflowJob>(committed.action.v);
    const domain::Task* task = state.task(job.task);
    // A task that no longer exists and one without an assigned agent get the same refusal.
    if (task == nullptr || !task->assigned_agent) return fail(kWorkflowLeadUnavailable);
    return host_projects::check_no_agent_terminals(projects, *task->assigned_agent);
  };
  return execute_command_with_check(host, principal, std::move(envelope), no_terminals);
}

}  // namespace

CommandHooks feature_command_hooks(std::shared_ptr<host_projects::ProjectStore> projects,
                                   std::shared_ptr<connectors::Connectors> connectors,
                                   std::shared_ptr<sign_ins::SignIns> sign_ins,
                                   std::weak_ptr<projects_deletion::Deletions> deletions) {
  // A hook whose service is absent stays empty: no sign-ins leaves `account_removed` unset, and no
  // project store leaves the deletion and archive hooks unset.
  CommandHooks hooks;
  // Captures the connectors by copy because the deletion hook needs them too; the pointer may be
  // null, which `wake_agents` allows for.
  hooks.after_commit = [connectors](Host& host, const Principal& principal, const Receipt& receipt,
                                    const CommittedNotices& notices) {
    wake_agents(host, connectors.get(), principal, receipt, notices);
  };
  // A removed account's sign-in in progress is cancelled as it commits.
  if (sign_ins) {
    hooks.account_removed = [sign_ins = std::move(sign_ins)](const Uuid& account) { sign_ins->cancel(account); };
  }
  if (projects) {
    // `projects` is dereferenced without a check here and in the archive hook, which holds because
    // both are made only inside this branch and share ownership of the store.
    hooks.delete_workspaces = [projects, connectors, deletions](Host& host, const Principal& principal,
                                                                CommandEnvelope envelope) -> std::expected<Receipt, AppError> {
      // The locked pointer keeps the deletions alive until `delete_workspaces` returns, even if
      // their owner lets go meanwhile. Once they are gone, a new deletion is refused before
      // anything is started.
      const std::shared_ptr<projects_deletion::Deletions> removals = deletions.lock();
      if (!removals) return fail(host_projects::kLongRunClosing);
      return projects_deletion::delete_workspaces(*projects, connectors.get(), host, principal, std::move(envelope),
                                                  removals.get());
    };
    hooks.deletion_going_on = [deletions](const Uuid& command) -> std::optional<host::DeletionProgress> {
      // With the deletions gone there is no progress to give, so the answer is empty rather than
      // an error.
      const std::shared_ptr<projects_deletion::Deletions> removals = deletions.lock();
      if (!removals) return std::nullopt;
      return removals->take_going_on(command);
    };
    hooks.archive_workflow_job = [projects](Host& host, const Principal& principal, CommandEnvelope envelope) {
      return archive_with_folders_locked(*projects, host, principal, std::move(envelope));
    };
  }
  return hooks;
}

}  // namespace zintu::executor
