#include "host/execute.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "computer_generations/computer_generations.h"
#include "host/host.h"
#include "host/loop_wake.h"
#include "host/reports.h"
#include "host/state.h"
#include "zintu/commands/action_table.h"
#include "zintu/deletion/deletion_actions.h"
#include "zintu/domain/rules.h"

namespace zintu::host {
namespace {

using commands::Action;
using commands::CommandEnvelope;
using commands::Receipt;
using domain::AppState;
using domain::Principal;

AppError execute_error(std::string_view text) { return AppError::from_text(std::string(text)); }

template <typename T>
const T* action_as(const Action& action) {
  return std::get_if<T>(&action.v);
}

// What the host does around the commit of each kind of action.
enum class Execution : std::uint8_t {
  Plain,                // committed as it is
  Deletion,             // removes stored files through the folder service
  ArchiveAgent,         // archiving reserves the agent: none of its work may run
  ArchiveWorkflowJob,   // the originating agent only; reserves the job's lead
  AgentAccount,         // may change the agent's provider account: reserves the agent
  SpaceDefaultAccount,  // reserves the agents that follow the space's default account
};

struct ExecutionOf {
  template <class A>
  static constexpr Execution of() {
    using Ac = Action;
    if constexpr (deletion::kDeletionAction<A>) {
      return Execution::Deletion;
    } else if constexpr (commands::kActionIn<A, Ac::SetAgentArchived>) {
      return Execution::ArchiveAgent;
    } else if constexpr (commands::kActionIn<A, Ac::ArchiveWorkflowJob>) {
      return Execution::ArchiveWorkflowJob;
    } else if constexpr (commands::kActionIn<A, Ac::SetAgentConfig, Ac::SetAgentAccount>) {
      return Execution::AgentAccount;
    } else if constexpr (commands::kActionIn<A, Ac::SetSpaceDefaultAccount>) {
      return Execution::SpaceDefaultAccount;
    } else if constexpr (commands::kActionIn<A, Ac::CreateDesktop, Ac::SwitchDesktop, Ac::RenameDesktop,
                                    Ac::SetDesktopColor, Ac::SetDesktopAppearance, Ac::SetDesktopIntelligence,
                                    Ac::SetLocalComputerAccess, Ac::SetDesktopLayout, Ac::SetDesktopWallpaper,
                                    Ac::UpdateProvider, Ac::UpgradeProviderMajor, Ac::UpdateSettings,
                                    Ac::SetWorkflowPreset, Ac::SaveMemory, Ac::SaveSharedMemory, Ac::RenameAgent,
                                    Ac::CreateIndependentAgent, Ac::CreateDesktopAgent,
                                    Ac::CreateIndependentAgentFromDefaults, Ac::CreateAgent, Ac::CreateTask,
                                    Ac::Delegate, Ac::DelegateWorkflow, Ac::CancelAgent, Ac::SendMessage,
                                    Ac::MessageAgent, Ac::ReportActivity, Ac::StartWork, Ac::StartWorkflowWork,
                                    Ac::StartWorkflowJob, Ac::AcknowledgeWorkflowJob, Ac::ActivateWorkflowJob,
                                    Ac::ReturnWork, Ac::CancelWork, Ac::CreateChannel, Ac::SetChannelMembers,
                                    Ac::PostChannel, Ac::CreateTeam, Ac::SetTeamMembers, Ac::OpenDocument,
                                    Ac::OpenWindow, Ac::CloseWindow, Ac::RenameWindow, Ac::UpdateNote,
                                    Ac::ArrangeWindow, Ac::SwapWindows, Ac::SetBrowserProfile, Ac::BrowserOperation,
                                    Ac::CreateProfile, Ac::RenameProfile, Ac::DeleteProfile, Ac::RequestForm,
                                    Ac::UpdateForm, Ac::AnswerForm, Ac::RequestPermission, Ac::ApprovePermission,
                                    Ac::UpsertAccount, Ac::RemoveAccount, Ac::UpsertConnector, Ac::CallConnector,
                                    Ac::RemoveConnector, Ac::UpsertSkill, Ac::RemoveSkill, Ac::UpsertDevice,
                                    Ac::SetAccountHostBinding, Ac::RevokeDevice, Ac::RemoveDevice, Ac::CreateSpace,
                                    Ac::UpdateSpace, Ac::SetSpaceLayout, Ac::ShareSpace, Ac::UnshareSpace,
                                    Ac::CreateSpaceAgent, Ac::SetAccountSharing, Ac::AddPerson, Ac::RenamePerson,
                                    Ac::LinkDevice, Ac::SetDesktopRole>) {
      return Execution::Plain;
    } else {
      static_assert(commands::kUnclassified<A>, "say how the host executes this action");
    }
  }
};

constexpr auto kExecution = commands::action_table<ExecutionOf>();

Execution execution_of(const Action& action) { return kExecution[action.v.index()]; }

using Claim = std::optional<LaunchReservation>;
using ReservationSet = std::map<Uuid, LaunchReservation>;

// What the pre-apply check needs from the reservations made before the
// store lock was taken.
struct CheckContext {
  bool archive_requested = false;
  Claim archive_reservation;
  std::optional<Uuid> archive_lead;
  Claim agent_reservation;
  ReservationSet space_reservations;
};

// Whether a space's default account for a provider really changes.
bool default_account_changes(const domain::Space& space, const Action::SetSpaceDefaultAccount& change) {
  auto it = space.default_accounts.find(change.provider);
  const std::optional<Uuid> current =
      it == space.default_accounts.end() ? std::nullopt : std::optional<Uuid>(it->second);
  return current != change.account;
}

// The agents that follow the space's default account for the provider: in
// the space, configured for the provider, with no account of their own.
std::vector<Uuid> agents_following_default(const AppState& state, const Action::SetSpaceDefaultAccount& change) {
  std::vector<Uuid> agents;
  for (const domain::Agent& agent : state.agents) {
    if (state.agent_space_id(agent.id) != change.space) continue;
    if (agent.config.provider != change.provider || agent.config.account) continue;
    agents.push_back(agent.id);
  }
  return agents;
}

[[nodiscard]] std::expected<ReservationSet, AppError> claim_space_account_agents(AgentRunTable& runs, const AppState& state,
                                                                   const Action::SetSpaceDefaultAccount& change) {
  ReservationSet set;
  const domain::Space* space = state.space(change.space);
  if (space == nullptr || !default_account_changes(*space, change)) return set;
  for (const Uuid& agent : agents_following_default(state, change)) {
    auto claim = runs.claim(agent);
    if (!claim) return std::unexpected(std::move(claim.error()));
    if (*claim) set.insert_or_assign(agent, std::move(**claim));
  }
  return set;
}

// The agent whose account an AgentAccount action may change.
const Uuid& account_agent(const Action& action) {
  if (const auto* config = action_as<Action::SetAgentConfig>(action)) return config->agent;
  return std::get<Action::SetAgentAccount>(action.v).agent;
}

bool changes_account(const AppState& state, const Action& action) {
  if (action_as<Action::SetAgentAccount>(action) != nullptr) return true;
  const auto& config = std::get<Action::SetAgentConfig>(action.v);
  const domain::Agent* agent = state.agent(config.agent);
  if (agent == nullptr) return false;  // the action's own rules refuse it
  return agent->config.provider != config.config.provider || agent->config.account != config.config.account;
}

[[nodiscard]] std::expected<void, AppError> check_space_idle_for_account_change(const AppState& state,
                                                                  const Action::SetSpaceDefaultAccount& change,
                                                                  const ReservationSet& reserved) {
  const domain::Space* space = state.space(change.space);
  if (space == nullptr || !default_account_changes(*space, change)) return {};
  for (const Uuid& agent : agents_following_default(state, change)) {
    if (!reserved.contains(agent)) {
      return std::unexpected(execute_error(
          "Close this space's provider terminals and wait for its work to stop before changing the default account"));
    }
  }
  return {};
}

// The host's own check of a new command, inside the commit on the state it
// loaded: nothing it reserved may be running, and an archived job's lead
// must still be the one reserved.
[[nodiscard]] std::expected<void, AppError> check_archive_preconditions(const AppState& state, const Action& action,
                                                          const CheckContext& context) {
  if (context.archive_requested && !context.archive_reservation) {
    return std::unexpected(
        execute_error("Close this agent's provider terminal and wait for its work to stop before removing it"));
  }
  switch (execution_of(action)) {
    case Execution::AgentAccount:
      if (changes_account(state, action) && !context.agent_reservation) {
        return std::unexpected(
            execute_error("Close this agent's provider terminal and wait for its work to stop before changing accounts"));
      }
      return {};
    case Execution::SpaceDefaultAccount:
      return check_space_idle_for_account_change(state, std::get<Action::SetSpaceDefaultAccount>(action.v),
                                                 context.space_reservations);
    case Execution::ArchiveWorkflowJob: {
      const domain::Task* task = state.task(std::get<Action::ArchiveWorkflowJob>(action.v).task);
      if (task == nullptr || !task->assigned_agent || task->assigned_agent != context.archive_lead) {
        return std::unexpected(execute_error("Workflow lead changed before archiving"));
      }
      return {};
    }
    case Execution::Plain:
    case Execution::Deletion:
    case Execution::ArchiveAgent:
      return {};
  }
  return {};
}

[[nodiscard]] std::expected<Claim, AppError> claim(Host& host, const Uuid& agent) { return host.runs->claim(agent); }

// A terminal whose window is closed holds the agent until its tool has
// ended, moments after the close: a message sent right after the close
// waits for it rather than be refused for a terminal the user no longer has.
// The slot kept for `run` once that terminal let go; none when the agent's
// slot is anything else, its terminal is still open, or it did not let go.
[[nodiscard]] std::expected<Claim, AppError> reserve_after_closed_terminal(Host& host, const Uuid& agent,
                                                                           const Uuid& run) {
  const std::optional<RunSlot> held = host.runs->slot(agent);
  if (!held || held->kind != RunSlotKind::ProviderTui) return Claim{};
  {
    auto state = shared_app_state(host);
    if (!state) return std::unexpected(std::move(state.error()));
    if (domain::owns_provider_terminal(**state, agent)) return Claim{};
  }
  if (!host.runs->wait_while_held(agent, *held, kClosedTerminalWait)) return Claim{};
  return host.runs->reserve_for_run(agent, run);
}

// The part of the main sequence that holds the store lock: the commit, and
// once it is durable, what records it (the change counted, the effects
// queued).
class CommandCommit final : public StoreLock::Work {
 public:
  CommandCommit(Host& host, const Principal& principal, CommandEnvelope envelope, const CallerCheck& caller_check,
                const CheckContext& context, std::optional<Uuid> removed_account)
      : host_(host),
        principal_(principal),
        envelope_(std::move(envelope)),
        caller_check_(caller_check),
        context_(context),
        removed_account_(removed_account),
        changes_computer_access_(computer_generations::changes_access(envelope_.action)) {}

  void change(store::Store& store) override { receipt_ = commit(store); }

  //! The slot kept for the run the command starts: left to that run once
  //! the command is committed, before its effects can be executed.
  void keep_for_run(Claim& reservation) { run_reservation_ = &reservation; }

  void committed() override {
    if (!receipt_) return;
    if (!receipt_->replayed && run_reservation_ && *run_reservation_) (*run_reservation_)->disarm();
    if (!receipt_->replayed) {
      host_.change_counter.fetch_add(1);
      // Computer operations waiting for the driver or in a call fail at
      // their next check, and the driver server is restarted.
      if (changes_computer_access_) computer_generations::advance_generations();
      wake_host_loop();
      // A removed account's sign-in in progress can never be installed.
      const auto& removed = host_.command_hooks.account_removed;
      if (removed_account_ && removed) removed(*removed_account_);
    }
    if (receipt_->effects.empty()) return;
    if (auto opened = host_.operation_results.open(receipt_->id, receipt_->effects.size()); !opened) {
      receipt_ = std::unexpected(std::move(opened.error()));
      return;
    }
    if (auto queued = host_.pending_effects.append(receipt_->effects, receipt_->id, principal_); !queued) {
      receipt_ = std::unexpected(std::move(queued.error()));
    }
    wake_host_loop();
  }

  void lost(const AppError& error) override {
    if (receipt_) receipt_ = std::unexpected(error);
  }
  bool goes_first() const override { return true; }

  std::expected<Receipt, AppError>& receipt() { return receipt_; }
  const std::optional<Uuid>& cancelled_work() const { return cancelled_work_; }

 private:
  std::expected<Receipt, AppError> commit(store::Store& store) {
    if (const auto* cancel = action_as<Action::CancelWork>(envelope_.action)) {
      auto before = store::shared_state(store);
      if (!before) return std::unexpected(std::move(before.error()));
      const domain::Task* task = (*before)->task(cancel->task);
      if (task != nullptr && task->work && !std::holds_alternative<domain::WorkPhase::Cancelled>(task->work->phase.v)) {
        cancelled_work_ = cancel->task;
      }
    }
    if (principal_.kind == Principal::Kind::Device && host_.account_guards.check_device) {
      auto state = store::shared_state(store);
      if (!state) return std::unexpected(std::move(state.error()));
      if (auto authorized = host_.account_guards.check_device(principal_, **state); !authorized) {
        return std::unexpected(std::move(authorized.error()));
      }
    }
    if (auto admitted = host_.pending_effects.admit(); !admitted) return std::unexpected(std::move(admitted.error()));

    const store::PreApplyCheck check = [this](const AppState& state,
                                              const CommandEnvelope& committed) -> std::expected<void, AppError> {
      if (caller_check_) {
        if (auto ok = caller_check_(state, committed); !ok) return ok;
      }
      return check_archive_preconditions(state, committed.action, context_);
    };
    return store::commit_command(store, principal_, std::move(envelope_), check);
  }

  Host& host_;
  const Principal& principal_;
  CommandEnvelope envelope_;
  const CallerCheck& caller_check_;
  const CheckContext& context_;
  std::optional<Uuid> removed_account_;
  bool changes_computer_access_;
  std::optional<Uuid> cancelled_work_;
  Claim* run_reservation_ = nullptr;
  std::expected<Receipt, AppError> receipt_ = std::unexpected(AppError::from_text("not committed"));
};

// The main sequence, shared by both entries.
[[nodiscard]] std::expected<Receipt, AppError> run_main_sequence(Host& host, const Principal& principal, CommandEnvelope envelope,
                                                   const CallerCheck& caller_check) {
  const Action& action = envelope.action;
  CheckContext context;
  std::optional<Uuid> removed_account;
  if (const auto* removed = action_as<Action::RemoveAccount>(action)) removed_account = removed->account;

  // What each kind of action reserves before the store is locked.
  switch (execution_of(action)) {
    case Execution::ArchiveAgent: {
      const auto& archived = std::get<Action::SetAgentArchived>(action.v);
      if (!archived.archived) break;
      if (principal.kind == Principal::Kind::Agent) return std::unexpected(execute_error("requires user or authorized device"));
      auto reserved = claim(host, archived.agent);
      if (!reserved) return std::unexpected(std::move(reserved.error()));
      context.archive_requested = true;
      context.archive_reservation = std::move(*reserved);
      break;
    }
    case Execution::ArchiveWorkflowJob: {
      const auto* job = &std::get<Action::ArchiveWorkflowJob>(action.v);
      if (principal.kind != Principal::Kind::Agent || principal.id != job->parent) {
        return std::unexpected(execute_error("Only the originating agent can archive its workflow job"));
      }
      auto shared = shared_app_state(host);
      if (!shared) return std::unexpected(std::move(shared.error()));
      const AppState* state = shared->get();
      const bool owned = std::ranges::any_of(state->workflow_jobs, [&](const domain::WorkflowJob& j) {
        return j.parent == job->parent && j.task == job->task;
      });
      if (!owned) return std::unexpected(execute_error("Workflow job belongs to another agent"));
      const domain::Task* task = state->task(job->task);
      if (task == nullptr || !task->assigned_agent) return std::unexpected(execute_error(kWorkflowLeadUnavailable));
      auto reserved = claim(host, *task->assigned_agent);
      if (!reserved) return std::unexpected(std::move(reserved.error()));
      context.archive_requested = true;
      context.archive_lead = task->assigned_agent;
      context.archive_reservation = std::move(*reserved);
      if (const auto& captured = host.command_hooks.archive_lead_captured) captured(job->task, *context.archive_lead);
      break;
    }
    case Execution::AgentAccount: {
      auto reserved = claim(host, account_agent(action));
      if (!reserved) return std::unexpected(std::move(reserved.error()));
      context.agent_reservation = std::move(*reserved);
      break;
    }
    case Execution::SpaceDefaultAccount: {
      auto state = shared_app_state(host);
      if (!state) return std::unexpected(std::move(state.error()));
      auto set = claim_space_account_agents(*host.runs, **state, std::get<Action::SetSpaceDefaultAccount>(action.v));
      if (!set) return std::unexpected(std::move(set.error()));
      context.space_reservations = std::move(*set);
      break;
    }
    case Execution::Plain:
    case Execution::Deletion:
      break;
  }

  // A message starts a run, which an agent working in its open provider
  // terminal cannot take: refused before anything is stored, so that the
  // agent keeps its status, its task and its saved session. An agent's
  // message to itself is its follow-up, whose sender holds the run table
  // and has found the agent free. Otherwise the agent's slot is claimed
  // through the commit and then kept for the run the message starts, so
  // that a terminal opened at the same moment finds the agent taken instead
  // of taking the slot from the run (or the run from the terminal).
  Claim message_claim;
  // The agent's last run ended, but the store had no room for its end: the
  // agent still shows running. Its end is stored now, or the message gets
  // the store's reason (a full disk and what to do), as a cancel would.
  if (const auto* message = action_as<Action::SendMessage>(action)) {
    if (auto stored = store_kept_end_of(host, message->agent); !stored) return std::unexpected(std::move(stored.error()));
  }
  if (const auto* message = action_as<Action::SendMessage>(action);
      message && !(principal.kind == Principal::Kind::Agent && principal.id == message->agent)) {
    auto claimed = host.runs->reserve_for_run(message->agent, envelope.id);
    if (claimed && !*claimed) claimed = reserve_after_closed_terminal(host, message->agent, envelope.id);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (!*claimed && host.runs->has_provider_tui(message->agent)) {
      return std::unexpected(execute_error(kAgentAlreadyActive));
    }
    message_claim = std::move(*claimed);
  }

  // What the wake-ups after the commit need.
  std::optional<Uuid> posted_channel;
  if (const auto* post = action_as<Action::PostChannel>(action); post && principal.kind != Principal::Kind::Agent) {
    posted_channel = post->channel;
  }
  std::optional<Uuid> peer_recipient;
  if (const auto* message = action_as<Action::MessageAgent>(action); message && principal.kind == Principal::Kind::Agent) {
    peer_recipient = message->agent;
  }

  std::optional<Uuid> changed_connector;
  if (const auto* upsert = action_as<Action::UpsertConnector>(action)) changed_connector = upsert->connector.id;
  if (const auto* removal = action_as<Action::RemoveConnector>(action)) changed_connector = removal->connector;

  // Only the commit waits for the store lock: the wake-ups after it load the
  // state themselves.
  CommandCommit commit(host, principal, std::move(envelope), caller_check, context, removed_account);
  commit.keep_for_run(message_claim);
  if (auto ran = host.store.run(commit); !ran) return std::unexpected(std::move(ran.error()));
  std::expected<Receipt, AppError>& receipt = commit.receipt();
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  if (!receipt->replayed && host.command_hooks.after_commit) {
    host.command_hooks.after_commit(host, principal, *receipt,
                                    CommittedNotices{commit.cancelled_work(), posted_channel, peer_recipient, changed_connector});
  }
  // The reservations (declared earlier) are dropped only now: the reserved
  // agents may start again once the command and its effects are in place.
  return std::move(*receipt);
}

}  // namespace

[[nodiscard]] std::expected<Receipt, AppError> execute_command(Host& host, const Principal& principal, CommandEnvelope envelope) {
  // Deletions remove stored files through the project folders' deletion
  // routine, and archiving a workflow job holds the folder service's lock;
  // neither may go on without the folder service.
  const Execution how = execution_of(envelope.action);
  const bool archive = how == Execution::ArchiveWorkflowJob;
  if (how != Execution::Deletion && !archive) return run_main_sequence(host, principal, std::move(envelope), {});
  if (const auto* job = action_as<Action::ArchiveWorkflowJob>(envelope.action);
      job != nullptr && (principal.kind != Principal::Kind::Agent || principal.id != job->parent)) {
    return std::unexpected(execute_error("Only the originating agent can archive its workflow job"));
  }
  // The folder service's work runs through the hooks start-up installs.
  const CommandRun& run = archive ? host.command_hooks.archive_workflow_job : host.command_hooks.delete_workspaces;
  if (!run) return std::unexpected(execute_error("Folder service is unavailable"));
  return run(host, principal, std::move(envelope));
}

std::optional<DeletionProgress> deletion_going_on(Host& host, const Uuid& command) {
  if (!host.command_hooks.deletion_going_on) return std::nullopt;
  return host.command_hooks.deletion_going_on(command);
}

[[nodiscard]] std::expected<Receipt, AppError> execute_command_with_check(Host& host, const Principal& principal,
                                                            CommandEnvelope envelope, CallerCheck check) {
  return run_main_sequence(host, principal, std::move(envelope), check);
}

[[nodiscard]] std::expected<Receipt, AppError> execute_action(Host& host, Action action) {
  return execute_command(host, current_principal(), CommandEnvelope::create(std::move(action)));
}

namespace {
thread_local Principal t_current_principal = Principal::user();
}  // namespace

Principal current_principal() { return t_current_principal; }

ScopedPrincipal::ScopedPrincipal(Principal principal) : previous_(t_current_principal) {
  t_current_principal = principal;
}
ScopedPrincipal::~ScopedPrincipal() { t_current_principal = previous_; }

}  // namespace zintu::host
