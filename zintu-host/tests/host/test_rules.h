#pragma once
// Command rules small enough to read at a glance, so that the host's
// execution path is tested on a real store in a real data directory: a state
// of one desktop with one agent and its window in one space and one device;
// CreateDesktop, SetAgentConfig, SetSpaceDefaultAccount, CloseWindow (yields CloseWindow) and
// UpdateProvider (yields UpdateProvider); every runtime event is accepted. The
// rules are compiled once, in test_rules.cc.

#include <memory>

#include "zintu/store/rules.h"

namespace zintu::host::testing {

struct TestIds {
  static Uuid desktop();
  static Uuid agent();
  static Uuid space();
  static Uuid device();
  static Uuid person();
  static Uuid window();
};

class TestRules : public store::Rules {
 public:
  domain::AppState initial_state() const override;
  [[nodiscard]] std::expected<void, AppError> validate_state(const domain::AppState&) const override;
  [[nodiscard]] std::expected<void, AppError> check_fields(const commands::Action&) const override;
  [[nodiscard]] std::expected<void, AppError> authorize(const domain::AppState&, const domain::Principal&,
                                          const commands::CommandEnvelope&) const override;
  [[nodiscard]] std::expected<void, AppError> authorize_device_replay(const domain::AppState&, Uuid, const commands::Action&,
                                                        std::optional<Uuid>) const override;
  [[nodiscard]] std::expected<commands::Receipt, AppError> apply_action(domain::AppState& state, const domain::Principal&,
                                                          const commands::CommandEnvelope& envelope) const override;
  [[nodiscard]] std::expected<void, AppError> resolve_agent_accounts(domain::AppState&, const domain::Principal&,
                                                       const commands::CommandEnvelope&,
                                                       const commands::Receipt&) const override;
  void record_account_usage(domain::AppState&, const domain::Principal&, const commands::Receipt&) const override;
  [[nodiscard]] std::expected<void, AppError> scrub_deleted_journal(store::Connection&, const domain::AppState&,
                                                      const domain::AppState&) const override;
  std::size_t sync_agent_memories(domain::AppState& state) const override;
  [[nodiscard]] std::expected<void, AppError> apply_runtime_event(domain::AppState&, const commands::RuntimeEvent&) const override;
  [[nodiscard]] std::expected<bool, AppError> migrate_to_spaces(domain::AppState&) const override;
  [[nodiscard]] std::expected<void, AppError> validate_text(std::string_view, std::size_t, bool) const override;
  store::DirectoryGrants directory_grants_view(const domain::AppState& state) const override;
  [[nodiscard]] std::expected<void, AppError> reconcile_account_people(domain::AppState&,
                                                                       std::span<const spaces::AccountDevice>,
                                                                       const store::DirectoryGrants&) const override;
  [[nodiscard]] std::expected<void, AppError> apply_account_space_shares(
      domain::AppState&, std::span<const spaces::AccountSpaceShare>) const override;
  [[nodiscard]] std::expected<domain::ProviderAccountOwner, AppError> account_identity_for_device(const domain::AppState&, Uuid,
                                                                                    Uuid) const override;
  bool account_in_use(const domain::AppState&, Uuid) const override;
  [[nodiscard]] std::expected<void, AppError> share_guest_account(domain::AppState&, Uuid, std::string_view) const override;
};

std::shared_ptr<const store::Rules> test_rules();

}  // namespace zintu::host::testing
