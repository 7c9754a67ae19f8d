/*
 * Decides whether a device may be invited, issues the invitation text, and keeps the running
 * host's device registry in step with the application state. Both invitation paths take one
 * snapshot of the state, check the device against it and then ask the running host to issue.
 * Revocation does not change the registry here: it is queued as a command for later. Relay status,
 * bound host and state are read one after another under no common lock, so one may change between
 * two checks; create_invitation therefore looks at the relay addresses again after issuing.
 */
#include "remote_hosting/invitations.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>

#include "host/handle.h"
#include "host/state.h"
#include "zintu/host_state/host_state.h"
#include "zintu/invitation/invitation.h"

namespace zintu::remote_hosting {

using remote_service::bound_host;
using remote_service::hosting_enabled;
using remote_service::may_manage_settings;
using remote_service::QueuedRemoteCommand;
using remote_service::RemoteCommand;
using remote_service::RemoteService;
using remote_service::RemoteState;
using remote_service::send_remote_command;
using remote_service::upgrade_host;

namespace {

// The pointer leads into `state`, so the caller must hold its snapshot for as long as it uses the
// entry. Null means that no device has this id.
const domain::Device* find_device(const domain::AppState& state, const Uuid& id) {
  auto it = std::ranges::find_if(state.devices, [&](const domain::Device& d) { return d.id == id; });
  return it == state.devices.end() ? nullptr : &*it;
}

constexpr std::string_view kConnectionStarting = "Remote connection is still starting";
constexpr std::string_view kRelayStopped = "Remote connection lost: the relay stopped answering";
constexpr std::string_view kRelaysStopped = "Remote connection lost: the relays stopped answering";

// Either one is enough: a device with all_desktops set and no grants passes, one with neither
// fails.
bool sees_a_desktop(const domain::Device& device) { return device.access.all_desktops || !device.grants.empty(); }

// Returns a copy taken under the lock, which is free again on return; connection_refusal relies on
// that when it takes status_mu a second time.
bool relay_connected(RemoteState& state) {
  std::lock_guard lock(state.status_mu);
  return state.status.relay_connected;
}

[[nodiscard]] std::expected<std::shared_ptr<const domain::AppState>, AppError> current_state(RemoteState& state) {
  auto host = upgrade_host(state);
  if (!host) return std::unexpected(std::move(host.error()));
  // The shared pointer keeps the snapshot alive after the host handle is let go at the end of this
  // function, so entries found in it stay valid.
  return host::shared_app_state(**host);
}

[[nodiscard]] std::expected<std::string, AppError> invitation_text(std::expected<remote::Invitation, wire::RemoteError> issued) {
  if (!issued) return fail(issued.error().text());
  return remote::encode_invitation(*issued);
}

// Queues `command` on the command lane without waiting, for the local user;
// a full or missing lane drops it.
void queue_directly(RemoteService& service, RemoteCommand command) {
  RemoteState& state = *service.state;
  // Held across both the test and the send, so the lane found here is the one the command goes to.
  std::lock_guard lane(service.commands_mu);
  if (!service.commands) return;
  QueuedRemoteCommand queued{std::move(command), state.generation.load(), state.change_count(),
                             domain::Principal::user()};
  (void)remote_service::send_numbered(service, std::move(queued));
}

}  // namespace

// Silent in two cases: the relay is connected, or nothing blocks it and waiting may be enough.
// Callers must not read an empty result as "connected".
std::optional<AppError> connection_refusal(RemoteService& service) {
  if (relay_connected(*service.state)) return std::nullopt;
  RemoteState& state = *service.state;
  auto blocker = remote_service::connection_blocker(service);
  if (!blocker) return std::nullopt;
  // A binding that a relay had taken in is not starting: its relays let it go.
  auto running = bound_host(state);
  if (running && running->binding == state.relay_binding.load()) {
    std::size_t relays = 0;
    {
      // The lock covers the count alone and is released before the text is built.
      std::lock_guard lock(state.status_mu);
      relays = state.status.network_settings.relay_urls.size();
    }
    // With two relay URLs the text speaks of "the relays"; with one, or none, of "the relay". The
    // blocker's cause follows the colon.
    return AppError::from_text(fmt::format("{}: {}", relays > 1 ? kRelaysStopped : kRelayStopped, *blocker));
  }
  return AppError::from_text(fmt::format("{}: {}", kConnectionStarting, *blocker));
}

std::optional<AppError> invitation_unready(RemoteService& service) {
  RemoteState& state = *service.state;
  // Tested first, so a host with hosting off says so and does not blame the connection.
  if (!hosting_enabled(state)) return AppError::from_text("Remote hosting is disabled");
  if (relay_connected(state)) return std::nullopt;
  // Said with its cause when waiting will not bring the connection up.
  if (auto refused = connection_refusal(service)) return refused;
  return AppError::from_text(std::string(kConnectionStarting));
}

[[nodiscard]] std::expected<std::string, AppError> create_invitation(RemoteService& service, const Uuid& device) {
  RemoteState& state = *service.state;
  auto app = current_state(state);
  if (!app) return std::unexpected(std::move(app.error()));
  // Points into the snapshot held by `app`, which has to stay in scope until the desktop check
  // below.
  const domain::Device* entry = find_device(**app, device);
  if (!entry || entry->revoked) return fail("Device is unavailable");
  if (!may_manage_settings(state)) return fail("Invitations require Settings management");
  if (auto unready = invitation_unready(service)) return std::unexpected(std::move(*unready));
  // Comes after the readiness check, so while the relay is down the owner hears of the connection
  // first and of the missing desktop only later.
  if (!sees_a_desktop(*entry)) return fail("Choose at least one desktop");
  auto running = bound_host(state);
  if (!running) return fail("Host is starting");
  auto issued = remote::issue_invitation(*running->host, device, kOwnerInvitationLifetime);
  if (!issued) return fail(issued.error().text());
  // The relay may have let the host go since it was last seen: an
  // invitation issued while no relay holds the host names none that leads to
  // it now, so it is taken back.
  if (running->host->relay && running->host->endpoint->current_address().relays().empty()) {
    // Erases by the id just issued, so other open invitations stay. The temporary from
    // lock_invitations ends with this statement, before connection_refusal runs.
    remote::lock_invitations(*running->host)->erase(issued->id);
    if (auto refused = connection_refusal(service)) return std::unexpected(std::move(*refused));
    return fail(std::string(kConnectionStarting));
  }
  // Reached only once the invitation stands; the refusals above, the taken-back one included,
  // leave the revision alone.
  ++state.status_revision;
  return remote::encode_invitation(*issued);
}

[[nodiscard]] std::expected<std::string, AppError> issue_account_device_invitation(RemoteService& service, const Uuid& device,
                                                                     const identity::NodeKey& key) {
  RemoteState& state = *service.state;
  auto app = current_state(state);
  if (!app) return std::unexpected(std::move(app.error()));
  const domain::AppState& current = **app;
  // Both must hold: the state has an account host, and that host lists this device. Testing
  // account_host first keeps the access to its devices valid.
  if (!current.account_host || !current.account_host->devices.contains(device)) {
    return fail("Device is not account managed");
  }
  const domain::Device* entry = find_device(current, device);
  // Stricter than sees_a_desktop: all_desktops does not count here, so a device with that flag but
  // no grants is refused.
  if (!entry || entry->revoked || entry->grants.empty()) return fail("Account access is unavailable");
  if (!hosting_enabled(state) || !relay_connected(state)) return fail("Remote host is not ready");
  auto running = bound_host(state);
  if (!running) return fail("Host is unavailable");
  return invitation_text(remote::issue_invitation_for_key(*running->host, device, key, kAccountInvitationLifetime));
}

void revoke_device_access(RemoteService& service, const Uuid& device) {
  if (!may_manage_settings(*service.state)) return;
  (void)send_remote_command(service, RemoteCommand{RemoteCommand::RevokeDevice{device}});
}

std::vector<Uuid> state_audience(const domain::AppState& state) {
  std::vector<Uuid> audience;
  for (const domain::Device& d : state.devices) {
    if (!d.revoked && sees_a_desktop(d)) audience.push_back(d.id);
  }
  std::ranges::sort(audience);
  // std::unique drops only neighbouring repeats, so the sort must come first: ids b, a, b become
  // a, b, b and then a, b.
  audience.erase(std::unique(audience.begin(), audience.end()), audience.end());
  return audience;
}

void publish_remote_state(RemoteService& service, std::uint64_t revision) {
  RemoteState& state = *service.state;
  auto running = bound_host(state);
  if (!running) return;
  auto app = current_state(state);
  if (!app) return;
  const std::vector<Uuid> audience = state_audience(**app);
  // The broadcast goes out before the sweep below. It carries the revision as given, while the
  // audience comes from the snapshot just read.
  remote::broadcast_remote_event(*running->host, wire::RemoteEvent{wire::RemoteEvent::StateChanged{revision}},
                                 std::set<Uuid>(audience.begin(), audience.end()));
  for (const auto& [key, registered] : remote::list_host_devices(*running->host)) {
    // Already revoked in the registry, so no second command is queued. An entry whose command was
    // dropped by a full lane still lacks this mark and is queued again at the next publish.
    if (registered.revoked_at) continue;
    const domain::Device* entry = find_device(**app, registered.device);
    // Kept only if the state still holds the device unrevoked. With A active, B revoked and C gone
    // from the state, A is skipped while B and C are queued.
    if (entry && !entry->revoked) continue;
    queue_directly(service, RemoteCommand{RemoteCommand::RevokeDevice{registered.device}});
  }
}

}  // namespace zintu::remote_hosting
