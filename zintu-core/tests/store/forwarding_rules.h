/*
 * Lets a test change one decision of the command rules and keep the rest genuine. A derived class
 * replaces the hooks it cares about and can still reach the genuine answer through real(), before
 * or after its own work. The class holds no data: references are passed straight on, so what a
 * genuine rule changes lands in the caller's state, and its result or error comes back as it was.
 * A genuine rule that calls another hook on itself does so on the genuine object, so a derived
 * override is not consulted there.
 */
#pragma once
// The system's command rules behind a class whose every hook a test may
// override: each hook forwards to store::command_rules() unless replaced.

#include "zintu/store/command_rules.h"
#include "zintu/store/rules.h"

namespace zintu::store::testing {

class ForwardingRules : public store::Rules {
 public:
  domain::AppState initial_state() const override { return real().initial_state(); }
  std::expected<void, AppError> validate_state(const domain::AppState& s) const override {
    return real().validate_state(s);
  }
  std::expected<void, AppError> check_fields(const commands::Action& a) const override { return real().check_fields(a); }
  std::expected<void, AppError> authorize(const domain::AppState& s, const domain::Principal& p,
                                          const commands::CommandEnvelope& e) const override {
    return real().authorize(s, p, e);
  }
  std::expected<void, AppError> authorize_device_replay(const domain::AppState& s, Uuid device,
                                                        const commands::Action& a,
                                                        std::optional<Uuid> desktop) const override {
    return real().authorize_device_replay(s, device, a, desktop);
  }
  // The state is changed in place and the receipt is returned separately, so an override that
  // calls real() and then returns an error leaves behind whatever the genuine rule already did to
  // s.
  std::expected<commands::Receipt, AppError> apply_action(domain::AppState& s, const domain::Principal& p,
                                                          const commands::CommandEnvelope& e) const override {
    return real().apply_action(s, p, e);
  }
  std::expected<void, AppError> resolve_agent_accounts(domain::AppState& s, const domain::Principal& p,
                                                       const commands::CommandEnvelope& e,
                                                       const commands::Receipt& r) const override {
    return real().resolve_agent_accounts(s, p, e, r);
  }
  // There is no result to refuse with: an override can only alter s or leave it alone.
  void record_account_usage(domain::AppState& s, const domain::Principal& p,
                            const commands::Receipt& r) const override {
    real().record_account_usage(s, p, r);
  }
  std::expected<void, AppError> scrub_deleted_journal(store::Connection& c, const domain::AppState& before,
                                                      const domain::AppState& after) const override {
    return real().scrub_deleted_journal(c, before, after);
  }
  void sync_agent_memories(domain::AppState& s) const override { real().sync_agent_memories(s); }
  std::expected<void, AppError> apply_runtime_event(domain::AppState& s,
                                                    const commands::RuntimeEvent& e) const override {
    return real().apply_runtime_event(s, e);
  }
  // Two answers are layered here: the expected tests true even when it holds false, so a caller
  // must check for an error first and then read the flag.
  std::expected<bool, AppError> migrate_to_spaces(domain::AppState& s) const override {
    return real().migrate_to_spaces(s);
  }
  std::expected<void, AppError> validate_text(std::string_view t, std::size_t n, bool required) const override {
    return real().validate_text(t, n, required);
  }
  store::DirectoryGrants directory_grants_view(const domain::AppState& s) const override {
    return real().directory_grants_view(s);
  }
  // The span borrows the caller's devices and nothing is copied on the way, so they must stay
  // alive for the whole call.
  std::expected<void, AppError> reconcile_account_people(domain::AppState& s,
                                                         std::span<const store::AccountDevice> d,
                                                         const store::DirectoryGrants& v) const override {
    return real().reconcile_account_people(s, d, v);
  }
  std::expected<void, AppError> apply_account_space_shares(domain::AppState& s,
                                                           std::span<const store::AccountSpaceShare> sh) const override {
    return real().apply_account_space_shares(s, sh);
  }
  std::expected<domain::ProviderAccountOwner, AppError> account_identity_for_device(const domain::AppState& s,
                                                                                    Uuid device,
                                                                                    Uuid desktop) const override {
    return real().account_identity_for_device(s, device, desktop);
  }
  bool account_in_use(const domain::AppState& s, Uuid account) const override {
    return real().account_in_use(s, account);
  }
  std::expected<void, AppError> share_guest_account(domain::AppState& s, Uuid account,
                                                    std::string_view user) const override {
    return real().share_guest_account(s, account, user);
  }

 protected:
  // Protected so that overrides can delegate to it. It returns a reference to the base type, so
  // calls through it dispatch to the genuine object and cannot loop back into the override that
  // made them.
  static const store::Rules& real() { return store::command_rules(); }
};

}  // namespace zintu::store::testing
