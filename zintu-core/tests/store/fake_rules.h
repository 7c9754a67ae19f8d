#pragma once
// A small stand-in for the command rules, so that the store's transactions,
// rows and failure paths are tested on real database files on their own. It
// understands a handful of actions and runtime events, records which hooks
// ran, and fails a hook on request. It is compiled once, in fake_rules.cc.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <variant>

#include "zintu/store/rules.h"
#include "zintu/store/sql.h"

namespace zintu::store::testing {

using commands::Action;
using commands::RuntimeEvent;

class FakeRules : public Rules {
 public:
  // Ids of the initial state.
  static Uuid desktop_id();
  static Uuid agent_id();
  static Uuid person_id();
  static Uuid device_id();

  domain::AppState initial_state() const override;

  // Every agent sits on an existing desktop; no desktop is named "invalid".
  [[nodiscard]] std::expected<void, AppError> validate_state(const domain::AppState& s) const override;
  // validate_state, noting in `given_notes` whether the state changed from
  // came with the notes of its check; the notes of a passed check are the
  // same non-empty ones every time.
  [[nodiscard]] std::expected<apply::CheckNotes, AppError> validate_state_noting(
      const domain::AppState& s, const apply::CheckedState* before) const override;

  [[nodiscard]] std::expected<void, AppError> check_fields(const Action& action) const override;

  [[nodiscard]] std::expected<void, AppError> authorize(const domain::AppState& s, const domain::Principal& principal,
                                          const commands::CommandEnvelope&) const override;

  [[nodiscard]] std::expected<void, AppError> authorize_device_replay(const domain::AppState&, Uuid, const Action&,
                                                        std::optional<Uuid> desktop) const override;

  // RenameDesktop renames; CreateDesktop adds a desktop; SendMessage starts a
  // run of the agent (one StartAgent effect); DeleteAgent removes the agent.
  [[nodiscard]] std::expected<commands::Receipt, AppError> apply_action(domain::AppState& s, const domain::Principal&,
                                                          const commands::CommandEnvelope& envelope) const override;

  [[nodiscard]] std::expected<void, AppError> resolve_agent_accounts(domain::AppState&, const domain::Principal&,
                                                       const commands::CommandEnvelope&,
                                                       const commands::Receipt&) const override;
  void record_account_usage(domain::AppState&, const domain::Principal&, const commands::Receipt&) const override;
  [[nodiscard]] std::expected<void, AppError> scrub_deleted_journal(Connection&, const domain::AppState& before,
                                                      const domain::AppState& after) const override;
  std::size_t sync_agent_memories(domain::AppState& s) const override;

  // AgentStarted needs the agent's current run; AgentFinished ends it
  // ("stale or inactive agent run" otherwise); the rest change nothing.
  [[nodiscard]] std::expected<void, AppError> apply_runtime_event(domain::AppState& s, const RuntimeEvent& event) const override;

  // A state without people gets the host person.
  [[nodiscard]] std::expected<bool, AppError> migrate_to_spaces(domain::AppState& s) const override;

  // ASCII white space only; the real rule trims Unicode white space.
  [[nodiscard]] std::expected<void, AppError> validate_text(std::string_view text, std::size_t max_bytes,
                                              bool required) const override;
  DirectoryGrants directory_grants_view(const domain::AppState& s) const override;
  [[nodiscard]] std::expected<void, AppError> reconcile_account_people(domain::AppState&,
                                                                       std::span<const spaces::AccountDevice> devices,
                                                                       const DirectoryGrants&) const override;
  [[nodiscard]] std::expected<void, AppError> apply_account_space_shares(
      domain::AppState&, std::span<const spaces::AccountSpaceShare>) const override;
  // A device's owner is the binding's id with the user "user-{device}".
  [[nodiscard]] std::expected<domain::ProviderAccountOwner, AppError> account_identity_for_device(const domain::AppState& s,
                                                                                    Uuid device,
                                                                                    Uuid) const override;
  bool account_in_use(const domain::AppState&, Uuid account) const override;
  [[nodiscard]] std::expected<void, AppError> share_guest_account(domain::AppState&, Uuid, std::string_view) const override;

  // Knobs and what was seen.
  bool with_people = true;
  bool denied = false;
  bool device_replay_denied = false;
  bool reconcile_error = false;
  bool break_state_in_runtime = false;
  std::set<Uuid> busy_accounts;
  mutable std::vector<std::string> calls;
  mutable std::vector<bool> given_notes;
  mutable std::optional<Uuid> replay_desktop;
  mutable std::pair<std::size_t, std::size_t> scrub_sizes{0, 0};
  mutable std::size_t reconciled_devices = 0;

 private:
  void ran(std::string name) const;
};

}  // namespace zintu::store::testing
