#pragma once
// How devices join this host and lose it again, and how they learn of each
// new revision: the owner's invitation for a chosen device, the invitation
// the account service asks for an account-managed device, revocation, and
// the broadcast after each reload with the sweep of devices that left the
// state. Every refusal goes back to the caller with its text unchanged; the
// broadcast and the sweep never fail.
//
// Callers: owner requests and the account worker (invitations, revocation),
// the host loop after each reload (the broadcast). Each takes the status
// lock and the command lane's lock one at a time.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "remote_service/remote.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/identity/node_key.h"
#include "zintu/json/uuid.h"

namespace zintu::remote_hosting {

inline constexpr std::chrono::seconds kOwnerInvitationLifetime{600};
inline constexpr std::chrono::seconds kAccountInvitationLifetime{90};

//! "Remote connection is still starting: {cause}" while the relay has not
//! connected and waiting would not bring it up (connection_blocker), else
//! nothing.
std::optional<AppError> connection_refusal(remote_service::RemoteService& service);

//! Why the host cannot invite any device now: "Remote hosting is disabled",
//! or the relay has not connected ("Remote connection is still starting",
//! with its cause when waiting would not help); else nothing.
std::optional<AppError> invitation_unready(remote_service::RemoteService& service);

//! The owner's invitation for `device`, in its text form, valid for 600 s.
[[nodiscard]] std::expected<std::string, AppError> create_invitation(remote_service::RemoteService& service, const Uuid& device);

//! The invitation of an account-managed device, usable only with `key` and
//! valid for 90 s; what the device then sees is decided by its grants.
[[nodiscard]] std::expected<std::string, AppError> issue_account_device_invitation(remote_service::RemoteService& service,
                                                                     const Uuid& device, const identity::NodeKey& key);

//! Queues the device's revocation for the service task; silently nothing
//! for a caller without Settings management.
void revoke_device_access(remote_service::RemoteService& service, const Uuid& device);

//! The devices that see something: not revoked, with access to all desktops
//! or at least one grant; sorted.
std::vector<Uuid> state_audience(const domain::AppState& state);

//! Tells the audience's sessions of `revision`, then queues a revocation
//! for every device the registry still admits but the state no longer holds
//! (or holds revoked). Nothing happens without a running host.
void publish_remote_state(remote_service::RemoteService& service, std::uint64_t revision);

}  // namespace zintu::remote_hosting
