#include "zintu/host_state/host_state.h"

#include <string.h>

#include <algorithm>
#include <fmt/format.h>

#include "zintu/os/random.h"

namespace zintu::remote {

PendingInvitation::~PendingInvitation() { ::explicit_bzero(secret.data(), secret.size()); }

bool audience_admits(const RemoteEventEnvelope& envelope, const Uuid& device) {
  return !envelope.audience || envelope.audience->contains(device);
}

RemoteHostState::RemoteHostState(std::string name, HostLimits host_limits, std::shared_ptr<p2p::Endpoint> bound,
                                 std::shared_ptr<Registry> devices, Clock wall_clock)
    : RemoteHostState(std::move(name), host_limits, std::move(bound), std::move(devices), nullptr, nullptr,
                      std::move(wall_clock)) {}

RemoteHostState::RemoteHostState(std::string name, HostLimits host_limits, std::shared_ptr<p2p::Endpoint> bound,
                                 std::shared_ptr<Registry> devices, std::shared_ptr<HostHandler> host_handler,
                                 std::shared_ptr<async::Clock> timer_clock, Clock wall_clock)
    : host_name(std::move(name)),
      limits(host_limits),
      endpoint(std::move(bound)),
      registry(std::move(devices)),
      events(limits.event_buffer),
      clock(std::move(wall_clock)),
      handler(std::move(host_handler)),
      handler_permits(limits.max_handler_calls),
      timers(std::move(timer_clock)),
      blocking(std::make_shared<async::BlockingPool>()) {}

LockedTable<InvitationTable> lock_invitations(RemoteHostState& state) { return state.lock_invitations(); }
LockedTable<SessionTable> lock_host_sessions(RemoteHostState& state) { return state.lock_sessions(); }

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

EpochTime after(const EpochTime& t, std::chrono::nanoseconds d) {
  const std::int64_t total = static_cast<std::int64_t>(t.nanos) + d.count() % kNanosPerSecond;
  return EpochTime{t.secs + d.count() / kNanosPerSecond + total / kNanosPerSecond,
                   static_cast<std::uint32_t>(total % kNanosPerSecond)};
}

// The endpoint's current address with every bound socket address whose IP
// is specified, as one set; its relays first: the one that holds the host
// now, then every other relay of its set, in the set's order. A device that
// keeps the address reaches the host through whichever relay of the set the
// host is on later, whatever relay it was on when it wrote this.
HostAddress current_host_address(const p2p::Endpoint& endpoint) {
  p2p::PeerAddress peer = endpoint.current_address();
  for (const os::SocketAddress& bound : endpoint.local_addresses()) {
    if (!bound.is_unspecified()) peer.addresses.insert(bound);
  }
  HostAddress address{identity::NodeKey::of(peer.key), {}};
  std::vector<std::string> relays;
  for (const p2p::RelayUrl& relay : peer.relays()) relays.push_back(relay.url);
  for (const p2p::RelayEntry& entry : endpoint.relay_status().entries) {
    if (!entry.url.placeholder() && std::ranges::find(relays, entry.url.url) == relays.end()) {
      relays.push_back(entry.url.url);
    }
  }
  for (std::string& relay : relays) address.addrs.push_back({PeerAddress::Relay{std::move(relay)}});
  for (const p2p::TransportAddress& a : peer.addresses) {
    if (std::holds_alternative<p2p::RelayUrl>(a)) {
      continue;
    } else if (const auto* ip = std::get_if<os::SocketAddress>(&a)) {
      address.addrs.push_back({PeerAddress::Ip{*ip}});
    } else {
      const auto& custom = std::get<p2p::CustomAddress>(a);
      address.addrs.push_back({PeerAddress::Custom{CustomLocator{custom.id, custom.data}}});
    }
  }
  return address;
}

[[nodiscard]] std::expected<Invitation, wire::RemoteError> issue(RemoteHostState& state, const Uuid& device,
                                                   std::optional<identity::NodeKey> key,
                                                   std::chrono::nanoseconds ttl) {
  using Kind = wire::RemoteError::Kind;
  const auto max_ttl = state.limits.max_invitation_ttl;
  if (ttl <= std::chrono::nanoseconds::zero() || ttl > max_ttl) {
    return std::unexpected(wire::RemoteError::of(
        Kind::Invitation,
        fmt::format("ttl must be within 1s..={}s", std::chrono::duration_cast<std::chrono::seconds>(max_ttl).count())));
  }
  const EpochTime now = state.clock();
  auto table = state.lock_invitations();
  if (state.shutdown.raised())
    return std::unexpected(wire::RemoteError::closed(wire::CloseReason{wire::CloseReason::Kind::HostShutdown, {}}));
  std::erase_if(*table, [&](const auto& entry) { return entry.second.expires_at <= now; });
  if (table->size() >= state.limits.max_pending_invitations)
    return std::unexpected(wire::RemoteError::of(Kind::Limit, "max_pending_invitations"));

  Invitation invitation;
  invitation.id = new_id();
  os::fill_random(invitation.secret);
  invitation.expires_at = after(now, ttl);
  PendingInvitation& pending = (*table)[invitation.id];
  pending.secret = invitation.secret;
  pending.device = device;
  pending.device_key = key;
  pending.expires_at = invitation.expires_at;
  invitation.host = current_host_address(*state.endpoint);
  invitation.host_name = state.host_name;
  invitation.device = device;
  return invitation;
}

}  // namespace

[[nodiscard]] std::expected<Invitation, wire::RemoteError> issue_invitation(RemoteHostState& state, const Uuid& device,
                                                              std::chrono::nanoseconds ttl) {
  return issue(state, device, std::nullopt, ttl);
}

[[nodiscard]] std::expected<Invitation, wire::RemoteError> issue_invitation_for_key(RemoteHostState& state, const Uuid& device,
                                                                      const identity::NodeKey& key,
                                                                      std::chrono::nanoseconds ttl) {
  return issue(state, device, key, ttl);
}

std::vector<PendingInvitationSummary> list_pending_invitations(RemoteHostState& state) {
  auto table = state.lock_invitations();
  const EpochTime now = state.clock();
  std::vector<PendingInvitationSummary> out;
  for (const auto& [id, pending] : *table) {
    if (pending.expires_at > now) out.push_back({id, pending.device, pending.expires_at});
  }
  return out;
}

std::vector<SessionSummary> list_sessions(RemoteHostState& state) {
  auto table = state.lock_sessions();
  std::vector<SessionSummary> out;
  out.reserve(table->size());
  for (const auto& [id, session] : *table) out.push_back({session.device, session.device_key, id, session.opened_at});
  return out;
}

DeviceMap list_host_devices(const RemoteHostState& state) { return state.registry->snapshot_devices(); }

void broadcast_remote_event(RemoteHostState& state, wire::RemoteEvent event, std::optional<std::set<Uuid>> audience) {
  // No subscriber: the send reports none and the envelope is dropped.
  state.events.send(std::make_shared<const RemoteEventEnvelope>(RemoteEventEnvelope{std::move(event), std::move(audience)}));
}

ErrorReply handler_error_reply(const HostCallbackError& error) {
  switch (error.kind) {
    case HostCallbackError::Kind::Denied:
      return {wire::ErrorCode::Denied, wire::clip_error_message(error.message)};
    case HostCallbackError::Kind::Failed:
      return {wire::ErrorCode::Failed, wire::clip_error_message(error.message)};
    case HostCallbackError::Kind::Unsupported:
      break;
  }
  return {wire::ErrorCode::Unsupported, "not supported by this host"};
}

}  // namespace zintu::remote
