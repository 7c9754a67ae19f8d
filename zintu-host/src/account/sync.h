#pragma once
// Publication sync: how a published host keeps its registration with the
// account service alive. Each sync sends the host's desktops (with the owner's
// spaces) and the authorisation revision it applied last, checks the whole
// answer, commits the account's devices into the store as one account device
// synchronisation, records each device's lease in the account state, and
// completes waiting connections with fresh invitations.
//
// Runs on the account worker thread; the account lock is taken only for
// short reads and updates, never across a request or the store commit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/records.h"
#include "account/service.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"
#include "zintu/store/accounts.h"

namespace zintu::account {

inline constexpr std::string_view kSharingChanged = "Account sharing changed";
inline constexpr std::string_view kPublicationCanceled = "Account publication was canceled";
//! Said, with the cause, while the account is published but the host cannot
//! be reached and waiting will not change that.
inline constexpr std::string_view kSharingNotActive = "Sharing is not active; nothing syncs until the host is reachable";
inline constexpr std::string_view kSharingDisabled =
    "Computer sharing is disabled. Enable it locally to publish this host.";
inline constexpr std::string_view kHostIdentityChanged = "Host identity changed; enable account sharing again locally";
inline constexpr std::string_view kStaleAuthorization = "Stale account authorization response";
inline constexpr std::string_view kInvalidAuthorization = "Invalid host authorization response";
inline constexpr std::string_view kLeaseExpiredInTransit = "Account lease expired in transit";
inline constexpr std::string_view kTooManyPublications = "Too many desktop publications";
inline constexpr std::string_view kUnknownPublication = "Unknown desktop publication";
inline constexpr std::string_view kInvalidPublication = "Invalid desktop publication";
inline constexpr std::string_view kDuplicatePublication = "Duplicate publication";
inline constexpr std::string_view kUnrecognizedDevice = "Directory referenced an unrecognized device";
inline constexpr std::string_view kDuplicateAuthorization = "Duplicate account authorization";
inline constexpr std::string_view kAuthorizationChanged = "Account authorization changed while applying grants";
inline constexpr std::string_view kSharingChangedOrLeaseExpired = "Account sharing changed or its lease expired";
inline constexpr std::string_view kDeviceHistoryFull =
    "Computer sharing reached its device history limit. Existing connections remain available. Stop sharing this "
    "computer and enable it again to admit new devices.";
inline constexpr std::string_view kTooManyGrants = "Too many desktop grants";
inline constexpr std::string_view kInvalidGrant = "Invalid desktop grant";
inline constexpr std::string_view kInvalidDeviceName = "Invalid device name";

//! The clocks of one sync: the monotonic one of the lease, and whole Unix
//! seconds for the connections' "expires_at".
struct SyncClocks {
  std::function<Instant()> now = [] { return MonotonicClock::now(); };
  std::function<std::uint64_t()> unix_now = [] { return unix_time_secs(); };
};

//! One sync. Succeeds without contacting the service while the session is
//! not published or the remote service is not ready. `pending` is what the
//! worker remembers of waiting connections between syncs.
[[nodiscard]] std::expected<void, AppError> sync_host_publication(AccountService& account, PendingConnections& pending,
                                                    const SyncClocks& clocks = {});

//! One element of the sync's "desktops": "id", "name" (cleaned to 100 bytes),
//! "spaces" (the host owner's).
json::Value build_sync_desktop(const domain::AppState& state, const domain::Desktop& desktop);

//! The spaces of `desktop` where `person` is an `Owner`, each {"id",
//! "name" cleaned to 100 bytes}, in state order; none without a person.
json::Array owned_space_objects(std::span<const domain::Space> spaces, const Uuid& desktop,
                                const std::optional<Uuid>& person);

//! At most 128 grants, each for a distinct desktop of the state, "view" or
//! "control", and no "view" that configures agents.
[[nodiscard]] std::expected<void, AppError> validate_desktop_grants(std::span<const WireGrant> grants,
                                                      const domain::AppState& state);

//! Whether a waiting connection may be completed (a refusal is silent): a
//! UUID id, an expiry within the next 600 seconds of `unix_now`, a node key,
//! a clean name, valid grants that include the requested desktop, and no
//! remembered entry of that id with another key.
bool accept_pending_connection(const PendingConnection& connection, const PendingConnections& pending,
                               const domain::AppState& state, std::uint64_t unix_now);

//! The accepted connections in answer order, each id once.
std::vector<const PendingConnection*> collect_valid_pending(std::span<const PendingConnection> connections,
                                                            const PendingConnections& pending,
                                                            const domain::AppState& state, std::uint64_t unix_now);

//! Keeps the connections the device history has room for (512 devices in
//! all; a remembered device already in the binding takes none) and forgets
//! the others; true when one was turned away.
bool limit_new_devices(std::vector<const PendingConnection*>& kept, PendingConnections& pending,
                       const domain::AccountHostBinding& binding);

//! A device of the account with its grants and, with a user, the desktop sets
//! of its account subject. "Invalid device name" for a blank, long or
//! control-bearing name.
[[nodiscard]] std::expected<spaces::AccountDevice, AppError> build_account_device(
    const Uuid& id, const std::string& name, bool browser, std::span<const WireGrant> grants,
    const std::optional<std::string>& user_id);

//! The subject's label from the user's name, else the e-mail; nothing for a
//! device without a subject. "Invalid device name" for a source that is
//! blank, long or holds control characters.
[[nodiscard]] std::expected<void, AppError> set_account_subject_label(spaces::AccountDevice& device,
                                                                      const std::optional<std::string>& user_name,
                                                                      const std::optional<std::string>& user_email);

}  // namespace zintu::account
