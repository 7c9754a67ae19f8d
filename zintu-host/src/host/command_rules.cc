#include "host/command_rules.h"

#include "zintu/apply/apply.h"
#include "zintu/domain/state.h"
#include "zintu/memory/upkeep.h"
#include "zintu/validation/validation.h"

namespace zintu::host {
namespace {

using commands::Action;
using commands::CommandEnvelope;
using commands::Receipt;
using commands::RuntimeEvent;
using domain::AppState;
using domain::Principal;

AppError not_in_this_build(std::string_view what) {
  return AppError::from_text(std::string(what) + " is not available in this build");
}

// TODO(merge): each hook marked below takes the owning module's function once
// it lands (access checks, whole-state rules, runtime-event reducer, spaces
// migration, agent memories and the account operations).
class CommandRules final : public store::Rules {
 public:
  AppState initial_state() const override { return AppState::initial(); }
  std::expected<void, AppError> validate_state(const AppState&) const override { return {}; }  // TODO(merge)

  std::expected<void, AppError> check_fields(const Action& action) const override {
    return validation::precheck_action(action);
  }
  // Until the access checks are part of this build, only the local user may
  // issue commands: no agent or device is trusted unchecked.
  std::expected<void, AppError> authorize(const AppState&, const Principal& principal,
                                          const CommandEnvelope&) const override {
    if (principal.kind == Principal::Kind::User) return {};
    return std::unexpected(not_in_this_build("Access for agents and devices"));
  }
  std::expected<void, AppError> authorize_device_replay(const AppState&, Uuid, const Action&,
                                                        std::optional<Uuid>) const override {
    return std::unexpected(not_in_this_build("Access for devices"));
  }
  std::expected<Receipt, AppError> apply_action(AppState& state, const Principal& principal,
                                                const CommandEnvelope& envelope) const override {
    return apply::apply_action(state, principal, envelope);
  }
  std::expected<void, AppError> resolve_agent_accounts(AppState&, const Principal&, const CommandEnvelope&,
                                                       const Receipt&) const override {
    return {};  // TODO(merge)
  }
  void record_account_usage(AppState&, const Principal&, const Receipt&) const override {}  // TODO(merge)
  // The host refuses deletions until the project folders run, so no commit
  // reaches this hook with journal rows to rewrite.
  std::expected<void, AppError> scrub_deleted_journal(store::Connection&, const AppState&,
                                                      const AppState&) const override {
    return {};
  }
  void sync_agent_memories(AppState& state) const override { memory::sync_agent_memories(state); }
  std::expected<void, AppError> apply_runtime_event(AppState&, const RuntimeEvent& event) const override {
    // The acknowledgement changes only the store's own rows.
    if (std::holds_alternative<RuntimeEvent::EffectsAcknowledged>(event.v)) return {};
    return std::unexpected(not_in_this_build("Recording this runtime event"));  // TODO(merge)
  }
  std::expected<bool, AppError> migrate_to_spaces(AppState&) const override { return false; }  // TODO(merge)
  std::expected<void, AppError> validate_text(std::string_view text, std::size_t max_bytes,
                                              bool required) const override {
    return validation::validate_text(text, max_bytes, required);
  }
  store::DirectoryGrants directory_grants_view(const AppState& state) const override {
    return state.provider_accounts.directory_grants;  // TODO(merge)
  }
  std::expected<void, AppError> reconcile_account_people(AppState&, std::span<const store::AccountDevice>,
                                                         const store::DirectoryGrants&) const override {
    return std::unexpected(not_in_this_build("Account sharing"));
  }
  std::expected<void, AppError> apply_account_space_shares(AppState&,
                                                           std::span<const store::AccountSpaceShare>) const override {
    return std::unexpected(not_in_this_build("Account sharing"));
  }
  std::expected<domain::ProviderAccountOwner, AppError> account_identity_for_device(const AppState&, Uuid,
                                                                                    Uuid) const override {
    return std::unexpected(AppError::from_text("This device has no account identity"));
  }
  bool account_in_use(const AppState&, Uuid) const override { return true; }  // TODO(merge): never assume idle
  std::expected<void, AppError> share_guest_account(AppState&, Uuid, std::string_view) const override {
    return std::unexpected(not_in_this_build("Account sharing"));
  }
};

}  // namespace

std::shared_ptr<const store::Rules> command_rules() { return std::make_shared<CommandRules>(); }

}  // namespace zintu::host
