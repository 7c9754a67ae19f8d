#pragma once
// The rules for devices that reach the host through the account service
// (those listed in the state's account host binding): their access is only as
// good as the last publication sync, which records how long the service
// vouches for each. A loaded state strips the access of every such device
// without a current grant, and their commands and requests are refused.
//
// Both take only the account lock, briefly, and never the store lock; any
// thread may call them, also with the store lock held.

#include <chrono>
#include <expected>
#include <map>
#include <span>
#include <string_view>

#include "account/service.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/store/accounts.h"

namespace zintu::account {

inline constexpr std::string_view kAuthorizationExpired =
    "Account authorization expired; reconnect after the host reaches the account service";

//! Strips, in `state`, every account device without a current grant at
//! `now`: no grants, no desktop-wide rights, settings hidden. Directly paired
//! devices, and every device without a binding, stay as they are.
void apply_account_device_grants(AccountService& account, domain::AppState& state,
                                 Instant now = MonotonicClock::now());

//! Refuses a device principal of the binding without a current grant at
//! `now`; every other principal passes.
[[nodiscard]] std::expected<void, AppError> check_device_authorization(AccountService& account, const domain::Principal& principal,
                                                         const domain::AppState& state,
                                                         Instant now = MonotonicClock::now());

//! Each device's identifier to the lease's expiry (a repeated identifier is
//! one entry).
std::map<Uuid, Instant> lease_expiry_index(std::span<const spaces::AccountDevice> devices, Instant expiry);

}  // namespace zintu::account
