#pragma once
// The journal bodies of the store's account operations: one per account
// device synchronisation ("account-device-sync") and one per guest provider
// account installed or disconnected. Written as compact JSON objects with
// exactly these keys in this order; read back from the parsed body by the
// journal check, refusing any other key.
//
// Plain values; may be used on any thread.

#include <cstdint>
#include <string>

#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"

namespace zintu::store {

//! "account-device-sync": the binding the publication was applied for, its
//! account user, and the account service's authorization revision.
struct AccountSyncEvent {
  Uuid binding;
  std::string user_id;
  std::uint64_t revision = 0;
};

//! "guest-account-installed": a device's guest provider account in a desktop.
struct Installed {
  Uuid device;
  Uuid desktop;
};

//! "guest-account-disconnected": a device's guest provider account was disconnected.
struct Disconnected {
  Uuid device;
  Uuid account;
};

const json::Record& json_description(json::Tag<AccountSyncEvent>);
const json::Record& json_description(json::Tag<Installed>);
const json::Record& json_description(json::Tag<Disconnected>);

}  // namespace zintu::store
