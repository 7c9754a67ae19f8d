/*
 * Holds the forwarding bodies, each a single call to the same-named hook on real() with the
 * arguments in the order received. Results and errors go back unchanged, with no check or retry
 * between, so a test that overrides one hook still gets the system's answer from the others. An
 * override that wants the system's answer must call real() or name the base class, since a plain
 * call to its own name would recurse.
 */
#include "zintu/test_support/forwarding_rules.h"

namespace zintu::test_support {

// Returned by value, so the caller owns the state and may change it without touching the rules.
domain::AppState ForwardingRules::initial_state() const { return real().initial_state(); }

std::expected<void, AppError> ForwardingRules::validate_state(const domain::AppState& s) const {
  return real().validate_state(s);
}

std::expected<void, AppError> ForwardingRules::check_fields(const commands::Action& a) const {
  return real().check_fields(a);
}

std::expected<void, AppError> ForwardingRules::authorize(const domain::AppState& s, const domain::Principal& p,
                                                         const commands::CommandEnvelope& e) const {
  // A refusal travels back as the error of the expected. An override that returns {} instead
  // reports success without asking the system's rule.
  return real().authorize(s, p, e);
}

std::expected<void, AppError> ForwardingRules::authorize_device_replay(const domain::AppState& s, Uuid device,
                                                                       const commands::Action& a,
                                                                       std::optional<Uuid> desktop) const {
  // `desktop` goes on as received, so an empty optional stays distinct from every Uuid, an
  // all-zero one included.
  return real().authorize_device_replay(s, device, a, desktop);
}

std::expected<commands::Receipt, AppError> ForwardingRules::apply_action(domain::AppState& s,
                                                                         const domain::Principal& p,
                                                                         const commands::CommandEnvelope& e) const {
  // `s` is the caller's object, not a copy. Nothing here rolls back, so whatever the real rule
  // changed before it returned an error stays changed.
  return real().apply_action(s, p, e);
}

std::expected<void, AppError> ForwardingRules::resolve_agent_accounts(domain::AppState& s, const domain::Principal& p,
                                                                      const commands::CommandEnvelope& e,
                                                                      const commands::Receipt& r) const {
  // The principal, envelope and receipt are read-only here, so the hook hands its outcome back
  // through `s` and the returned error.
  return real().resolve_agent_accounts(s, p, e, r);
}

void ForwardingRules::record_account_usage(domain::AppState& s, const domain::Principal& p,
                                           const commands::Receipt& r) const {
  // There is no result to pass on, so a caller cannot learn of a failure from a return value here.
  real().record_account_usage(s, p, r);
}

std::expected<void, AppError> ForwardingRules::scrub_deleted_journal(store::Connection& c,
                                                                     const domain::AppState& before,
                                                                     const domain::AppState& after) const {
  // `before` and `after` have the same type, so exchanging them would still compile; the order
  // must be kept by hand.
  return real().scrub_deleted_journal(c, before, after);
}

std::size_t ForwardingRules::sync_agent_memories(domain::AppState& s) const { return real().sync_agent_memories(s); }

std::expected<apply::CheckNotes, AppError> ForwardingRules::validate_command_result(
    const domain::AppState& s, const commands::CommandEnvelope& e, const commands::Receipt& r,
    const apply::StateBeforeCommand& before, std::size_t first_taken, const apply::CheckedState* checked) const {
  // `checked` is passed on as it is, null included; nothing here reads it.
  return real().validate_command_result(s, e, r, before, first_taken, checked);
}

std::expected<void, AppError> ForwardingRules::apply_runtime_event(domain::AppState& s,
                                                                   const commands::RuntimeEvent& e) const {
  return real().apply_runtime_event(s, e);
}

std::expected<apply::CheckNotes, AppError> ForwardingRules::settle_runtime_event(
    domain::AppState& s, const commands::RuntimeEvent& e, const apply::StateBeforeEvent& before,
    const apply::CheckedState* checked) const {
  return real().settle_runtime_event(s, e, before, checked);
}

std::expected<bool, AppError> ForwardingRules::migrate_to_spaces(domain::AppState& s) const {
  return real().migrate_to_spaces(s);
}

std::expected<void, AppError> ForwardingRules::validate_text(std::string_view t, std::size_t n, bool required) const {
  return real().validate_text(t, n, required);
}

store::DirectoryGrants ForwardingRules::directory_grants_view(const domain::AppState& s) const {
  return real().directory_grants_view(s);
}

std::expected<void, AppError> ForwardingRules::reconcile_account_people(domain::AppState& s,
                                                                        std::span<const spaces::AccountDevice> d,
                                                                        const store::DirectoryGrants& v) const {
  return real().reconcile_account_people(s, d, v);
}

std::expected<void, AppError> ForwardingRules::apply_account_space_shares(
    domain::AppState& s, std::span<const spaces::AccountSpaceShare> sh) const {
  return real().apply_account_space_shares(s, sh);
}

std::expected<domain::ProviderAccountOwner, AppError> ForwardingRules::account_identity_for_device(
    const domain::AppState& s, Uuid device, Uuid desktop) const {
  // `device` and `desktop` are both Uuid, so the compiler would not notice an exchange.
  return real().account_identity_for_device(s, device, desktop);
}

bool ForwardingRules::account_in_use(const domain::AppState& s, Uuid account) const {
  return real().account_in_use(s, account);
}

std::expected<void, AppError> ForwardingRules::share_guest_account(domain::AppState& s, Uuid account,
                                                                   std::string_view user) const {
  return real().share_guest_account(s, account, user);
}

// The single place that names store::command_rules(): the hooks above all reach the system's rules
// through it, so redirecting it would redirect them together.
const store::Rules& ForwardingRules::real() { return store::command_rules(); }

}  // namespace zintu::test_support
