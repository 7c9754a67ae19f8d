#pragma once
// The account directory merged into people and spaces. When the host is
// shared through the account service, every device the service lists belongs
// to one person afterwards (the host person, a directory person whose
// `account_user` is the directory user, or a device-only person made for a
// device without a user); the directory's desktop grants become memberships of
// the granted desktop's default space; and the directory's space shares
// become memberships of directory people in host-owned spaces, with what each
// person had before kept aside so that it comes back when the share ends.
//
// A directory principal is named by text: the directory user recorded for a
// device in `provider_accounts.devices`, else "device:" and the device's
// identifier; a space share names its principal by its subject.
//
// Every function works on the state it is given, inside one store operation or
// one command's commit, under the store's lock. On an error the state may be
// partly changed: the caller abandons its transaction and keeps nothing.

#include <array>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::spaces {

// The rows of one publication of the account service's device directory, as
// the store receives them.

//! One device the account service lists for the host.
struct AccountDevice {
  Uuid id;
  std::string name;
  //! 1 to 128 desktops the device may use; none may approve permissions.
  std::vector<domain::DeviceGrant> grants;
  //! An account browser identity rather than a native device.
  bool browser = false;
  //! The account user (a UUID in one of its text forms), kept as received.
  std::optional<std::string> user_id;
  std::optional<std::string> person_name;
  std::set<Uuid> space_only;
  std::map<Uuid, domain::SpaceRole> legacy_roles;
  std::set<Uuid> owner_accounts;
  std::set<Uuid> shared_only;
};

//! A host space the directory shares with an account user.
struct AccountSpaceShare {
  //! The account user, a UUID in text form.
  std::string subject;
  //! The person's name.
  std::string name;
  Uuid space;
  domain::SpaceRole role = domain::SpaceRole::Viewer;
};

//! Per principal text, per desktop, three flags: control, configure agents,
//! use of the host owner's provider accounts.
using DirectoryGrants = std::map<std::string, std::map<Uuid, std::array<bool, 3>>>;

//! Space shares one publication may carry at most (1024 pass).
inline constexpr std::size_t kMaxAccountSpaceShares = 1024;

//! The first person whose directory user is `user`, else a new person of that
//! user named `name`.
[[nodiscard]] std::expected<Uuid, AppError> find_or_add_directory_person(domain::AppState& state, std::string_view user,
                                                           std::string_view name);

//! The text that names the device as a directory principal.
std::string directory_principal_text(const domain::AppState& state, Uuid device);

//! What the bound, unrevoked devices grant by themselves, per principal text
//! (the flags of one principal's devices add up). Empty without a binding or
//! with a binding that lists no device. Reads only.
DirectoryGrants legacy_directory_grants(const domain::AppState& state);

//! The grants in force: the recorded `directory_grants`, completed by the
//! legacy grants of principals it does not name. Reads only. The store takes
//! it before it changes the devices and hands it to sync_directory_people.
DirectoryGrants merged_directory_grants(const domain::AppState& state);

//! Gives every listed device its person, then turns the change of each
//! principal's grants since `before` into memberships of the granted desktops'
//! default spaces, and drops device-only people whose every device is revoked.
//! A state without people is left alone. Fails with "host person missing",
//! "Person is unavailable", "granted desktop missing", the people limit and the
//! name rules of a directory person name.
[[nodiscard]] std::expected<void, AppError> sync_directory_people(domain::AppState& state,
                                                                  std::span<const AccountDevice> devices,
                                                                  const DirectoryGrants& before);

//! Makes `shares` the directory's space shares in force: shares that ended give
//! their person back the membership it had before, new and changed ones take
//! effect. An empty list ends every share. Fails with "too many account space
//! shares", "host person missing", "invalid account subject", the name rules,
//! "shared space missing", "account shares require a host-owned space", "host
//! ownership cannot be replaced by a directory share", "duplicate account space
//! share", "directory person missing", "Space is unavailable", the people limit.
[[nodiscard]] std::expected<void, AppError> apply_account_space_shares(domain::AppState& state,
                                                                       std::span<const AccountSpaceShare> shares);

//! One share (space, principal) that is no longer in force: the person with
//! that directory user gets back the membership saved when the share began,
//! or leaves the space when there was none, as long as `host_person` still
//! owns the space. The saved membership is dropped in any case. Nothing happens
//! on a state without people or when no person has that directory user.
void end_directory_membership(domain::AppState& state, Uuid host_person, Uuid space, std::string_view principal);

//! After the account binding changed or went away: ends every directory share
//! in force, forgets the saved memberships and the recorded grants, and makes
//! the host person the binding's directory user (none without a binding).
void reset_directory_memberships(domain::AppState& state);

}  // namespace zintu::spaces
