#pragma once
// Provider accounts, the host's registration with the account service, and the
// provider account bookkeeping that maps directory devices, guest accounts and
// the devices agents act for. Each type has one JSON description.
//
// Plain values; every function here is pure and may be called from any thread.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "zintu/domain/config.h"
#include "zintu/domain/people.h"
#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {

//! How an account signs in.
enum class AccountAccess : std::uint8_t { Native, Api, Managed };

//! A provider account known to the host. The credential itself is never in
//! the state; `secret_ref` names where it is stored.
struct Account {
  Uuid id;
  Provider provider = Provider::Codex;
  std::string label;
  AccountAccess access = AccountAccess::Native;
  std::optional<std::string> secret_ref;

  friend bool operator==(const Account&, const Account&) = default;
};

//! The host's registration with the account service.
struct AccountHostBinding {
  Uuid id;
  //! The account service user the host is registered to (any text).
  std::string user_id;
  std::string service;
  //! The host's identifier at the account service (any text).
  std::string host_id;
  std::uint64_t revision = 0;
  //! Devices the account service lists for this host.
  std::set<Uuid> devices;
  //! Devices with locally approved directory authority only.
  std::set<Uuid> browser_devices;

  friend bool operator==(const AccountHostBinding&, const AccountHostBinding&) = default;
};

//! The directory record of one directory device's user.
struct DirectoryProviderAccess {
  //! The directory user the device acts for, as published.
  std::string user_id;
  std::optional<std::string> person_name;
  //! Desktops the directory marks as space-only for this device.
  std::set<Uuid> space_only;
  std::map<Uuid, SpaceRole> legacy_roles;
  //! Desktops on which the device may use the host owner's provider accounts.
  std::set<Uuid> owner_accounts;
  //! Desktops limited to the owner's accounts; a subset of `owner_accounts`.
  std::set<Uuid> shared_only;

  friend bool operator==(const DirectoryProviderAccess&, const DirectoryProviderAccess&) = default;
};

//! The owner of a guest provider account.
struct ProviderAccountOwner {
  //! The account host binding under which the account was installed (never nil).
  Uuid binding;
  std::string user_id;

  friend bool operator==(const ProviderAccountOwner&, const ProviderAccountOwner&) = default;
};

//! Provider account bookkeeping across devices, agents and spaces.
struct ProviderAccountState {
  //! Directory devices: devices whose person comes from the account directory.
  std::map<Uuid, DirectoryProviderAccess> devices;
  //! Guest accounts with their owner.
  std::map<Uuid, ProviderAccountOwner> accounts;
  //! Execution owner: the directory device on whose behalf an agent runs.
  std::map<Uuid, Uuid> agents;
  std::set<Uuid> disconnected;
  //! Per space, per directory user, the membership the directory supplies.
  std::map<Uuid, std::map<std::string, SpaceMember>> space_memberships;
  //! Per space, per directory user, the membership before the directory's (none: not a member).
  std::map<Uuid, std::map<std::string, std::optional<SpaceMember>>> space_bases;
  //! Per holder (a user id, or "device:" and a device id), per desktop, three flags.
  std::map<std::string, std::map<Uuid, std::array<bool, 3>>> directory_grants;

  bool empty() const;
  friend bool operator==(const ProviderAccountState&, const ProviderAccountState&) = default;
};

const json::Enum& json_description(json::Tag<AccountAccess>);
const json::Record& json_description(json::Tag<Account>);
const json::Record& json_description(json::Tag<AccountHostBinding>);
const json::Record& json_description(json::Tag<DirectoryProviderAccess>);
const json::Record& json_description(json::Tag<ProviderAccountOwner>);
const json::Record& json_description(json::Tag<ProviderAccountState>);

}  // namespace zintu::domain
