/*
 * Binds the store to the validation, access, apply, memory, deletion and spaces code through one
 * implementation of the Rules interface. The store's operations call a Rules reference and need
 * not include those modules. Nearly every method forwards its arguments to one function; the
 * exceptions are settle_runtime_event, which runs the memory upkeep before its check, and
 * runtime_event_reach, which decides something itself. The methods take the state as an argument
 * and the class holds no data, so a single shared instance serves all callers.
 */
#include "zintu/store/command_rules.h"

#include "zintu/access/access.h"
#include "zintu/access/provider_access.h"
#include "zintu/access/space_access.h"
#include "zintu/apply/apply.h"
#include "zintu/apply/runtime.h"
#include "zintu/apply/state_validation.h"
#include "zintu/deletion/deletion.h"
#include "zintu/domain/rules.h"
#include "zintu/memory/upkeep.h"
#include "zintu/spaces/directory.h"
#include "zintu/spaces/migration.h"
#include "zintu/store/journal_scrub.h"
#include "zintu/validation/validation.h"

namespace zintu::store {

using spaces::AccountDevice;
using spaces::AccountSpaceShare;

namespace {

using commands::Action;
using commands::CommandEnvelope;
using commands::Receipt;
using commands::RuntimeEvent;
using domain::AppState;
using domain::Principal;
using Checked = std::expected<void, AppError>;

// Methods with a non-const AppState edit it in place and may fail after a partial edit, so a
// caller has to discard the state on an error rather than store it.
class CommandRules final : public Rules {
 public:
  AppState initial_state() const override { return AppState::initial(); }
  Checked validate_state(const AppState& state) const override { return apply::validate_state(state); }
  std::expected<apply::CheckNotes, AppError> validate_state_noting(const AppState& state,
                                                                   const apply::CheckedState* before) const override {
    return apply::validate_state_noting(state, before);
  }

  Checked check_fields(const Action& action) const override { return validation::precheck_action(action); }
  Checked authorize(const AppState& state, const Principal& principal, const CommandEnvelope& envelope) const override {
    return access::authorize_command(state, principal, envelope);
  }
  Checked authorize_device_replay(const AppState& state, Uuid device, const Action& action,
                                  std::optional<Uuid> desktop) const override {
    // Wraps the bare device id as a device principal and passes the action without its envelope,
    // unlike authorize(), which gets the principal and the whole envelope.
    return access::authorize_replay(state, Principal::device(device), action, desktop);
  }
  std::expected<Receipt, AppError> apply_action(AppState& state, const Principal& principal,
                                                const CommandEnvelope& envelope) const override {
    // Has to come before the two methods that follow: the receipt it returns supplies the created
    // items to resolve_agent_accounts and the effects to record_account_usage.
    return apply::apply_action(state, principal, envelope);
  }
  Checked resolve_agent_accounts(AppState& state, const Principal& principal, const CommandEnvelope& envelope,
                                 const Receipt& receipt) const override {
    return access::resolve_agent_accounts(state, principal, envelope, receipt.created);
  }
  void record_account_usage(AppState& state, const Principal& principal, const Receipt& receipt) const override {
    access::record_account_usage(state, principal, receipt.effects);
  }
  Checked scrub_deleted_journal(Connection& conn, const AppState& before, const AppState& after) const override {
    // The store:: qualifier matters: without it the name would find this member first and the call
    // would recurse without end.
    return store::scrub_deleted_journal(conn, before, after);
  }
  // The returned number is what the result checks take as first_taken. For a command the caller
  // passes it on to validate_command_result; for a runtime event settle_runtime_event does both
  // steps.
  std::size_t sync_agent_memories(AppState& state) const override { return memory::sync_agent_memories(state); }
  std::expected<apply::CheckNotes, AppError> validate_command_result(const AppState& state,
                                                                     const CommandEnvelope& envelope,
                                                                     const Receipt& receipt,
                                                                     const apply::StateBeforeCommand& before,
                                                                     std::size_t first_taken,
                                                                     const apply::CheckedState* checked) const override {
    return apply::validate_command_result(state, envelope, receipt, before, first_taken, checked);
  }

  Checked apply_runtime_event(AppState& state, const RuntimeEvent& event) const override {
    return apply::apply_runtime_event(state, event);
  }
  std::expected<apply::CheckNotes, AppError> settle_runtime_event(AppState& state, const RuntimeEvent& event,
                                                                  const apply::StateBeforeEvent& before,
                                                                  const apply::CheckedState* checked) const override {
    // The upkeep runs before the check, so the check covers the memories it changes as well. If
    // the check then fails, the state already holds those changes.
    const std::size_t first_taken = memory::sync_agent_memories(state);
    return apply::validate_event_result(state, event, before, first_taken, checked);
  }

  // What apply_runtime_event() changes for each of these events (see the
  // reducer in apply/runtime.cc): the agent's thread, provider session and
  // its scope, and for a prepared context its memory; EffectsAcknowledged
  // changes nothing. The upkeep (memory::sync_agent_memories) changes the
  // memories alone. A launch commits these at once on a state that may be
  // megabytes long; every other event is walked whole.
  std::optional<StateMembers> runtime_event_reach(const RuntimeEvent& event) const override {
    // The list has to stay in step with the reducer: if one of these events starts to change
    // another member of the state, that member must be added below, or the answer leaves out a
    // real change.
    if (std::holds_alternative<RuntimeEvent::AgentIdentityBound>(event.v) ||
        std::holds_alternative<RuntimeEvent::AgentContextPrepared>(event.v) ||
        std::holds_alternative<RuntimeEvent::AgentStarted>(event.v) ||
        std::holds_alternative<RuntimeEvent::EffectsAcknowledged>(event.v)) {
      // One answer serves all four events, so it may name more than an event touches; for
      // EffectsAcknowledged the agents are listed though they do not change. Too wide is harmless,
      // too narrow is not.
      return StateMembers().add(&AppState::agents).add(&AppState::agent_memories);
    }
    // No value means the reach is not known. An event type added later lands here by default and
    // gets the full walk.
    return std::nullopt;
  }

  std::expected<bool, AppError> migrate_to_spaces(AppState& state) const override {
    return spaces::migrate_to_spaces(state);
  }

  Checked validate_text(std::string_view text, std::size_t max_bytes, bool required) const override {
    return validation::validate_text(text, max_bytes, required);
  }
  DirectoryGrants directory_grants_view(const AppState& state) const override {
    return spaces::merged_directory_grants(state);
  }
  Checked reconcile_account_people(AppState& state, std::span<const AccountDevice> devices,
                                   const DirectoryGrants& view) const override {
    // The view must describe the grants from before the devices were rewritten, so the caller
    // builds it with directory_grants_view ahead of its edits.
    return spaces::sync_directory_people(state, devices, view);
  }
  Checked apply_account_space_shares(AppState& state, std::span<const AccountSpaceShare> shares) const override {
    return spaces::apply_account_space_shares(state, shares);
  }
  std::expected<domain::ProviderAccountOwner, AppError> account_identity_for_device(const AppState& state, Uuid device,
                                                                                    Uuid desktop) const override {
    // Guest account operations compare this result with the recorded owner of an account, so it
    // decides whose accounts a device may replace or disconnect.
    return access::account_identity_for_device(state, device, desktop);
  }
  bool account_in_use(const AppState& state, Uuid account) const override {
    return domain::account_in_use(state, account);
  }
  Checked share_guest_account(AppState& state, Uuid account, std::string_view user_id) const override {
    return access::ensure_guest_account_sharing(state, account, user_id);
  }
};

}  // namespace

const Rules& command_rules() {
  // Built on the first call, which C++ makes safe between threads, and kept until the program
  // ends, so stores may hold the reference for as long as they live.
  static const CommandRules rules;
  return rules;
}

}  // namespace zintu::store
