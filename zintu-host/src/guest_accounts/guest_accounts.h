#pragma once
// The store operations through which a paired device adds or disconnects its
// own provider account on a remote desktop. They are not commands: each is
// one journalled store operation, guarded like a device's command (the
// account service must still vouch for the device, and the device must act
// under its account identity on the desktop), after which the change counter
// moves and the host loop tells the viewers of the new revision.
//
// Any thread; none may hold the store lock or a run slot's lock when it calls.

#include <expected>
#include <string_view>

#include "host/handle.h"
#include "zintu/domain/account.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::guest_accounts {

inline constexpr std::string_view kReplacingCredentialsInUse =
    "Connect as a new account instead of replacing credentials in use";
inline constexpr std::string_view kCloseAccountTerminals = "Close this account's terminals before disconnecting";

//! Stores `account` as `device`'s guest account on `desktop`, all under the
//! store lock: the account service's check of the device, its account
//! identity there, then "Connect as a new account instead of replacing
//! credentials in use" when the state already knows the account's id, then
//! the store's own refusals. Nothing changes on failure.
[[nodiscard]] std::expected<void, AppError> commit_provider_account(host::Host& host, const Uuid& device, const Uuid& desktop,
                                                      domain::Account account);

//! Marks `device`'s guest account disconnected. Every agent whose effective
//! account it is gets a launch claim first ("Close this account's terminals
//! before disconnecting" when one is launching or running), held until the
//! commit is made; then the checks of commit_provider_account and the store's.
[[nodiscard]] std::expected<void, AppError> disconnect_provider_account(host::Host& host, const Uuid& device, const Uuid& desktop,
                                                          const Uuid& account);

}  // namespace zintu::guest_accounts
