#pragma once
// Whose provider account an agent runs on, and who may make it so.
//
// Two layers decide it. Inside a space, an account may be billed by a
// principal when its owner shared it with the space or the person, and the
// person's role there may use subscriptions (resolve_space_account and its
// companions). When the host is bound to an account directory, guests reach
// it from their own devices and bring their own accounts; the directory rules
// (check_provider_account_access and the rest) keep each guest on accounts
// that are theirs or that the host owner shared, and remember on whose behalf
// (the execution owner) an agent runs.
//
// Every refusal is one AppError with a complete sentence, returned unchanged
// to the client. Pure functions of the state, except ensure_guest_account_sharing
// and resolve_agent_accounts, which change the state they are given. They run
// inside the store's transaction; any thread may call them on a state it holds.

#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "zintu/domain/config.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {
struct Account;
struct AppState;
struct EntityId;
struct Person;
struct Principal;
struct ProviderAccountOwner;
struct Space;
}  // namespace zintu::domain

namespace zintu::commands {
struct CommandEnvelope;
}  // namespace zintu::commands

namespace zintu::access {

using Checked = std::expected<void, AppError>;

// ----- accounts in spaces -----

//! The account a space's agent of `provider` uses: the named one, else the
//! space's default for the provider (`from_default` set), else none.
struct SpaceAccount {
  std::optional<Uuid> account;
  bool from_default = false;
};
SpaceAccount space_account_for_provider(const domain::Space& space, domain::Provider provider,
                                        std::optional<Uuid> account);

//! Whether the principal's person may bill an agent of `provider` in `space`
//! to `account`, or to the space's default account for the provider when none
//! is named, or to the machine's own provider sign-in when there is neither.
[[nodiscard]] Checked resolve_space_account(const domain::AppState& state, const domain::Principal& principal,
                              const domain::Space& space, domain::Provider provider, std::optional<Uuid> account);

//! The account check of an existing agent in its space (its own space, else
//! its desktop's default space). Passes at once on a host without people.
[[nodiscard]] Checked check_agent_space_account(const domain::AppState& state, const domain::Principal& principal, Uuid agent);

//! After a guest account was stored: gives it an OnlyMe sharing record owned by
//! the person whose account user is `user`, unless it has one already. Nothing
//! happens on a host without people.
[[nodiscard]] Checked ensure_guest_account_sharing(domain::AppState& state, Uuid account, std::string_view user);

//! What the usable-accounts listing knows about the principal: its person, the
//! spaces it has access to (in state order) and the accounts in use there (the
//! configured accounts of their agents and their default accounts).
struct AccountUseContext {
  const domain::AppState* state = nullptr;
  const domain::Principal* principal = nullptr;
  const domain::Person* person = nullptr;
  std::vector<const domain::Space*> spaces;
  std::set<Uuid> in_use;
};
//! Whether the listing offers `account` to the principal.
bool account_usable_by_person(const AccountUseContext& context, const domain::Account& account);

// ----- directory identities and guest accounts -----

//! The directory identity a bound directory device acts as on a desktop:
//! the binding's id and the device's directory user.
[[nodiscard]] std::expected<domain::ProviderAccountOwner, AppError> account_identity_for_device(const domain::AppState& state,
                                                                                  Uuid device, Uuid desktop);

//! Whether the principal may run an agent on `desktop` with `account` (none:
//! the host's own sign-in or the space's default). An agent acts for the
//! device it was started from (its execution owner), or as the user.
[[nodiscard]] Checked check_provider_account_access(const domain::AppState& state, const domain::Principal& principal,
                                      Uuid desktop, std::optional<Uuid> account);

//! check_provider_account_access for the agent's desktop and effective account,
//! then, on a host with people, the account check in the agent's space.
[[nodiscard]] Checked check_agent_account_access(const domain::AppState& state, const domain::Principal& principal, Uuid agent);

//! Whether a guest's account was shared with the principal's person in a space
//! of the desktop the principal may act in.
bool account_shared_with_principal(const domain::AppState& state, const domain::Principal& principal, Uuid desktop,
                                   std::optional<Uuid> account);

//! The account check of a command before it is applied, for the actions that
//! choose or use an agent's account; every other action passes.
[[nodiscard]] Checked authorize_provider_access(const domain::AppState& state, const domain::Principal& principal,
                                  const commands::CommandEnvelope& envelope);

//! After apply: re-checks the accounts of the agents the command created or
//! touched, records (or clears) on whose behalf each runs, and prunes the
//! provider account record of entities that no longer exist. `created` is the
//! receipt's list. On failure the state may be partly changed.
[[nodiscard]] Checked resolve_agent_accounts(domain::AppState& state, const domain::Principal& principal,
                               const commands::CommandEnvelope& envelope, std::span<const domain::EntityId> created);

//! The invariants of the provider account record (part of the whole-state check).
[[nodiscard]] Checked validate_provider_accounts(const domain::AppState& state);

}  // namespace zintu::access
