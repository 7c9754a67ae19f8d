#pragma once
// The command rules that the event store runs inside its transactions: the
// checks, the reducer and the whole-state invariants. The store owns the
// transaction, the revision and the rows; the rules own what a change means.
//
// One hook per step, named after the step, in the order the store calls them:
//   set-up of a new database: initial_state, validate_state;
//   a command's commit: check_fields (before the transaction), authorize,
//     then for a repeat authorize_device_replay, else apply_action,
//     resolve_agent_accounts, record_account_usage, scrub_deleted_journal (the
//     three deletion actions only), sync_agent_memories, validate_command_result
//     (by default validate_state);
//   a runtime event: apply_runtime_event, settle_runtime_event (by default
//     sync_agent_memories, validate_state_noting);
//   the opening's spaces migration: migrate_to_spaces, validate_state;
//   the account operations: validate_text, directory_grants_view,
//     reconcile_account_people, apply_account_space_shares,
//     account_identity_for_device, account_in_use, share_guest_account.
// A hook's error is returned by the store unchanged unless the store's
// operation names a wrapping text; the transaction is then rolled back, so a
// hook that changed the state in place needs no undo.
//
// A Rules object keeps no state of its own that a call changes; the store calls
// it under the host's store lock, one call at a time.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zintu/apply/state_validation.h"
#include "zintu/commands/envelope.h"
#include "zintu/commands/runtime_event.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/store/accounts.h"
#include "zintu/store/state_members.h"

namespace zintu::store {

class Connection;

//! Per account subject, per desktop, the three directory flags (control,
//! configure agents, use of the owner's accounts).
using DirectoryGrants = decltype(domain::ProviderAccountState::directory_grants);

class Rules {
 public:
  virtual ~Rules() = default;

  // ----- a new database and the whole state -----

  //! The state of a new store: revision 0. Cannot fail.
  virtual domain::AppState initial_state() const = 0;
  //! Every whole-state invariant; the first violation.
  [[nodiscard]] virtual std::expected<void, AppError> validate_state(const domain::AppState& state) const = 0;
  //! validate_state, with the same answer, for a state the store keeps: what
  //! the check notes for the check of a state changed from this one, and,
  //! when `state` was changed from `before` (a state that passed, with its
  //! notes), what it still shares with `before` may be taken as checked. By
  //! default validate_state, noting nothing.
  [[nodiscard]] virtual std::expected<apply::CheckNotes, AppError> validate_state_noting(
      const domain::AppState& state, const apply::CheckedState* before) const {
    (void)before;
    if (auto r = validate_state(state); !r) return std::unexpected(std::move(r.error()));
    return apply::CheckNotes{};
  }

  // ----- a command's commit -----

  //! The field checks of the action, before the database is touched.
  [[nodiscard]] virtual std::expected<void, AppError> check_fields(const commands::Action& action) const = 0;
  //! Authentication and every command-wide access check on the loaded state,
  //! in their order; runs for new commands and repeats alike.
  [[nodiscard]] virtual std::expected<void, AppError> authorize(const domain::AppState& state, const domain::Principal& principal,
                                                  const commands::CommandEnvelope& envelope) const = 0;
  //! A device repeating a command: its rights for the action again. `desktop`
  //! is the stored desktop scope, present for every action outside the
  //! settings-management ones, CreateIndependentAgent, CreateDesktopAgent,
  //! SetAccountSharing and RenamePerson (the store refuses a missing one).
  [[nodiscard]] virtual std::expected<void, AppError> authorize_device_replay(const domain::AppState& state, Uuid device,
                                                                const commands::Action& action,
                                                                std::optional<Uuid> desktop) const = 0;
  //! The reducer: changes the state (whose revision is already the new one)
  //! and answers with the receipt.
  [[nodiscard]] virtual std::expected<commands::Receipt, AppError> apply_action(domain::AppState& state,
                                                                  const domain::Principal& principal,
                                                                  const commands::CommandEnvelope& envelope) const = 0;
  [[nodiscard]] virtual std::expected<void, AppError> resolve_agent_accounts(domain::AppState& state,
                                                               const domain::Principal& principal,
                                                               const commands::CommandEnvelope& envelope,
                                                               const commands::Receipt& receipt) const = 0;
  //! Cannot fail.
  virtual void record_account_usage(domain::AppState& state, const domain::Principal& principal,
                                    const commands::Receipt& receipt) const = 0;
  //! Rewrites the journal rows of what a deletion removed, inside the commit's
  //! transaction on `conn`; `before` is the state as loaded.
  [[nodiscard]] virtual std::expected<void, AppError> scrub_deleted_journal(Connection& conn, const domain::AppState& before,
                                                              const domain::AppState& after) const = 0;
  //! Cannot fail. Returns the position in `messages` of the first message a
  //! memory took in, or their number when none did
  //! (memory::sync_agent_memories).
  virtual std::size_t sync_agent_memories(domain::AppState& state) const = 0;
  //! validate_state of the state a command left, after sync_agent_memories
  //! (whose result is `first_taken`). The state as loaded, which `before`
  //! describes, passed validate_state, so rules may check only what the
  //! command can have broken, for the same answer; `checked`, when given, is
  //! that state with its check's notes (validate_state_noting), and the
  //! notes returned are kept with the new state. By default
  //! validate_state_noting.
  [[nodiscard]] virtual std::expected<apply::CheckNotes, AppError> validate_command_result(
      const domain::AppState& state, const commands::CommandEnvelope& envelope, const commands::Receipt& receipt,
      const apply::StateBeforeCommand& before, std::size_t first_taken, const apply::CheckedState* checked) const {
    (void)envelope;
    (void)receipt;
    (void)before;
    (void)first_taken;
    return validate_state_noting(state, checked);
  }

  // ----- runtime events -----

  [[nodiscard]] virtual std::expected<void, AppError> apply_runtime_event(domain::AppState& state,
                                                            const commands::RuntimeEvent& event) const = 0;
  //! The memory upkeep and the whole-state check of the state an applied event
  //! left: sync_agent_memories, then validate_state, with their result. The
  //! state before the event (`before`) passed validate_state, so rules may
  //! check only what the event can have broken, for the same answer;
  //! `checked`, when given, is a state the event's state was changed from
  //! with its check's notes (validate_state_noting), and the notes returned
  //! are kept with the new state. By default sync_agent_memories, then
  //! validate_state_noting.
  [[nodiscard]] virtual std::expected<apply::CheckNotes, AppError> settle_runtime_event(
      domain::AppState& state, const commands::RuntimeEvent& event, const apply::StateBeforeEvent& before,
      const apply::CheckedState* checked) const {
    (void)event;
    (void)before;
    sync_agent_memories(state);
    return validate_state_noting(state, checked);
  }

  //! The members of the state that `event`, once applied, and the upkeep
  //! that follows it (settle_runtime_event) can change besides the
  //! revision, when the rules know them: the store then looks for the
  //! records that changed among these members alone. None (the default):
  //! any member.
  virtual std::optional<StateMembers> runtime_event_reach(const commands::RuntimeEvent& event) const {
    (void)event;
    return std::nullopt;
  }

  // ----- the opening -----

  //! Gives a state without people its people and spaces; whether it changed anything.
  [[nodiscard]] virtual std::expected<bool, AppError> migrate_to_spaces(domain::AppState& state) const = 0;

  // ----- account operations -----

  //! The bounded-text rule: at most `max_bytes`, no NUL byte, and when
  //! `required` not blank.
  [[nodiscard]] virtual std::expected<void, AppError> validate_text(std::string_view text, std::size_t max_bytes,
                                                      bool required) const = 0;
  //! The directory flags in force before a publication is applied. Reads only.
  virtual DirectoryGrants directory_grants_view(const domain::AppState& state) const = 0;
  [[nodiscard]] virtual std::expected<void, AppError> reconcile_account_people(
      domain::AppState& state, std::span<const spaces::AccountDevice> devices, const DirectoryGrants& view) const = 0;
  [[nodiscard]] virtual std::expected<void, AppError> apply_account_space_shares(
      domain::AppState& state, std::span<const spaces::AccountSpaceShare> shares) const = 0;
  //! The account identity a device acts as on a desktop.
  [[nodiscard]] virtual std::expected<domain::ProviderAccountOwner, AppError> account_identity_for_device(
      const domain::AppState& state, Uuid device, Uuid desktop) const = 0;
  //! Whether agents are running with the account.
  virtual bool account_in_use(const domain::AppState& state, Uuid account) const = 0;
  [[nodiscard]] virtual std::expected<void, AppError> share_guest_account(domain::AppState& state, Uuid account,
                                                            std::string_view user_id) const = 0;
};

}  // namespace zintu::store
