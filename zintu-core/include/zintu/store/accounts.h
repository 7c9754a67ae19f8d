#pragma once
// The store's account operations: applying a publication of the account
// service's device directory ("account-device-sync"), and installing or
// disconnecting a guest provider account ("guest-account-installed",
// "guest-account-disconnected"). Each is one "BEGIN IMMEDIATE" transaction
// that advances the revision by one and journals one row; a failure writes
// nothing.
//
// The rows of a publication (AccountDevice, AccountSpaceShare) are declared
// with the directory rules that merge them into people and spaces.
//
// Called under the host's store lock, like every operation of store.h.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zintu/domain/account.h"
#include "zintu/domain/device.h"
#include "zintu/domain/people.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/spaces/directory.h"

namespace zintu::store {

class Store;

//! The account binding a publication was made for; must equal the state's.
struct AccountBindingIdentity {
  Uuid id;
  std::string user_id;
  std::string service;
  std::string host_id;
};

//! The largest number of devices in one publication.
inline constexpr std::size_t kMaxAccountDevices = 128;

//! Applies one publication of the binding's devices and returns the new
//! state revision. `shares` absent keeps the space shares as they are.
[[nodiscard]] std::expected<std::uint64_t, AppError> sync_account_devices(
    Store& store, const AccountBindingIdentity& binding, std::uint64_t revision,
    std::vector<spaces::AccountDevice> devices, std::optional<std::vector<spaces::AccountSpaceShare>> shares);

//! Adds (or reconnects) a device user's own provider account in a desktop;
//! returns the new state revision.
[[nodiscard]] std::expected<std::uint64_t, AppError> install_guest_account(Store& store, Uuid device, Uuid desktop,
                                                             domain::Account account);

//! Marks a guest provider account its owner disconnected; returns the new
//! state revision.
[[nodiscard]] std::expected<std::uint64_t, AppError> disconnect_guest_account(Store& store, Uuid device, Uuid desktop,
                                                                Uuid account);

}  // namespace zintu::store
