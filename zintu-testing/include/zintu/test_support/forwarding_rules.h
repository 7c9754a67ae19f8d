/*
 * Lets a test replace single store rules and keep the system's own for the rest. A call through
 * store::Rules lands on the test's override where there is one, otherwise on the hook declared
 * here, which passes its arguments to the same hook of the object real() returns. That object is a
 * separate one, so a hook it calls on itself does not come back to the test's override. The class
 * has no fields: what a hook changes is the state or connection its caller hands in.
 */
#pragma once
// The system's command rules behind a class whose every hook a test may
// override: each hook forwards to store::command_rules() unless replaced. The
// hooks are compiled once, in forwarding_rules.cc.

#include "zintu/store/command_rules.h"
#include "zintu/store/rules.h"

namespace zintu::test_support {

// Every hook has a body, so a subclass overrides only what its test needs. The `override` on each
// turns a changed signature in store::Rules into a compile error here, instead of a hook that
// silently stops forwarding.
class ForwardingRules : public store::Rules {
 public:
  domain::AppState initial_state() const override;
  [[nodiscard]] std::expected<void, AppError> validate_state(const domain::AppState& s) const override;
  [[nodiscard]] std::expected<void, AppError> check_fields(const commands::Action& a) const override;
  [[nodiscard]] std::expected<void, AppError> authorize(const domain::AppState& s, const domain::Principal& p,
                                          const commands::CommandEnvelope& e) const override;
  [[nodiscard]] std::expected<void, AppError> authorize_device_replay(const domain::AppState& s, Uuid device,
                                                        const commands::Action& a,
                                                        std::optional<Uuid> desktop) const override;
  // Works on the caller's `s` in place although the hook is const: const covers the rules object
  // only.
  [[nodiscard]] std::expected<commands::Receipt, AppError> apply_action(domain::AppState& s, const domain::Principal& p,
                                                          const commands::CommandEnvelope& e) const override;
  [[nodiscard]] std::expected<void, AppError> resolve_agent_accounts(domain::AppState& s, const domain::Principal& p,
                                                       const commands::CommandEnvelope& e,
                                                       const commands::Receipt& r) const override;
  void record_account_usage(domain::AppState& s, const domain::Principal& p,
                            const commands::Receipt& r) const override;
  [[nodiscard]] std::expected<void, AppError> scrub_deleted_journal(store::Connection& c, const domain::AppState& before,
                                                      const domain::AppState& after) const override;
  std::size_t sync_agent_memories(domain::AppState& s) const override;
  // `s` is const here, unlike in settle_runtime_event, so an override can judge the result but not
  // repair it.
  [[nodiscard]] std::expected<apply::CheckNotes, AppError> validate_command_result(
      const domain::AppState& s, const commands::CommandEnvelope& e, const commands::Receipt& r,
      const apply::StateBeforeCommand& before, std::size_t first_taken,
      const apply::CheckedState* checked) const override;
  [[nodiscard]] std::expected<void, AppError> apply_runtime_event(domain::AppState& s,
                                                    const commands::RuntimeEvent& e) const override;
  [[nodiscard]] std::expected<apply::CheckNotes, AppError> settle_runtime_event(
      domain::AppState& s, const commands::RuntimeEvent& e, const apply::StateBeforeEvent& before,
      const apply::CheckedState* checked) const override;
  // Two answers in one: the expected tells whether the hook failed, and its bool is to be read
  // only after that. Testing the expected itself does not test the bool.
  [[nodiscard]] std::expected<bool, AppError> migrate_to_spaces(domain::AppState& s) const override;
  [[nodiscard]] std::expected<void, AppError> validate_text(std::string_view t, std::size_t n, bool required) const override;
  store::DirectoryGrants directory_grants_view(const domain::AppState& s) const override;
  // The span and `v` are borrowed for the call, so an override that records them must copy them.
  [[nodiscard]] std::expected<void, AppError> reconcile_account_people(domain::AppState& s,
                                                                       std::span<const spaces::AccountDevice> d,
                                                                       const store::DirectoryGrants& v) const override;
  [[nodiscard]] std::expected<void, AppError> apply_account_space_shares(
      domain::AppState& s, std::span<const spaces::AccountSpaceShare> sh) const override;
  [[nodiscard]] std::expected<domain::ProviderAccountOwner, AppError> account_identity_for_device(const domain::AppState& s,
                                                                                    Uuid device,
                                                                                    Uuid desktop) const override;
  bool account_in_use(const domain::AppState& s, Uuid account) const override;
  [[nodiscard]] std::expected<void, AppError> share_guest_account(domain::AppState& s, Uuid account,
                                                    std::string_view user) const override;

 protected:
  // For overrides that add to a rule rather than replace it: do the extra work, then return
  // real().apply_action(s, p, e), for example.
  static const store::Rules& real();
};

}  // namespace zintu::test_support
