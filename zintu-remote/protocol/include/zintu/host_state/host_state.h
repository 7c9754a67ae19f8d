#pragma once
// The remote host's shared state, one per running remote service and shared
// by reference counting with every session task: the host's name and limits,
// its endpoint, the shutdown signal, the tables of pending invitations and of
// live sessions, the device registry and the broadcast on which events go
// out to the sessions. With the operations on it that both the service and
// its sessions use: issuing and listing invitations, listing sessions and
// devices, broadcasting an event, and the reply of a failed host call.
//
// Each table has its own mutex; no operation here holds both, and none holds
// one while it waits for the network. A holder that fails leaves its table
// as the failure found it; the next locker takes it over unchanged. Any
// thread may call anything here.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <atomic>

#include "zintu/async/blocking_pool.h"
#include "zintu/async/broadcast.h"
#include "zintu/async/clock.h"
#include "zintu/async/semaphore.h"
#include "zintu/async/signal.h"
#include "zintu/async/tracker.h"
#include "zintu/handler/host_handler.h"
#include "zintu/host/limits.h"
#include "zintu/host/registry.h"
#include "zintu/identity/node_key.h"
#include "zintu/invitation/invitation.h"
#include "zintu/json/epoch_time.h"
#include "zintu/json/uuid.h"
#include "zintu/messages/messages.h"
#include "zintu/p2p/connection.h"
#include "zintu/p2p/endpoint.h"
#include "zintu/wire/errors.h"

namespace zintu::remote {

//! An invitation waiting for its device; the secret is wiped when dropped.
struct PendingInvitation {
  std::array<std::uint8_t, 32> secret{};
  //! The identity the enrolling device takes.
  Uuid device;
  //! When present, only the device with this key may enroll with it.
  std::optional<identity::NodeKey> device_key;
  EpochTime expires_at;

  PendingInvitation() = default;
  PendingInvitation(const PendingInvitation&) = default;
  PendingInvitation(PendingInvitation&&) = default;
  PendingInvitation& operator=(const PendingInvitation&) = default;
  PendingInvitation& operator=(PendingInvitation&&) = default;
  ~PendingInvitation();
};

//! A live session, entered when the session is admitted and removed when it
//! ends.
struct HostSession {
  //! A handle of the session's connection, so that the host can close it.
  p2p::Connection connection;
  //! When the session was admitted (wall clock).
  EpochTime opened_at;
  //! The device's key as the handshake proved it, and its registry identity.
  identity::NodeKey device_key;
  Uuid device;
  //! Raised to end the session (its device was revoked).
  async::Signal signal;
};

//! One broadcast event and who may receive it.
struct RemoteEventEnvelope {
  wire::RemoteEvent event;
  //! None: every device; else the devices it is addressed to.
  std::optional<std::set<Uuid>> audience;
};

//! Whether `device` is in the envelope's audience.
bool audience_admits(const RemoteEventEnvelope& envelope, const Uuid& device);

//! A table and the lock that guards it, held while this lives.
template <class Table>
class LockedTable {
 public:
  LockedTable(std::mutex& mu, Table& table) : lock_(mu), table_(&table) {}
  Table& operator*() const { return *table_; }
  Table* operator->() const { return table_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Table* table_;
};

using InvitationTable = std::map<Uuid, PendingInvitation>;
using SessionTable = std::map<Uuid, HostSession>;

class RemoteHostState {
 public:
  //! The wall clock; tests give their own.
  using Clock = std::function<EpochTime()>;

  RemoteHostState(std::string host_name, HostLimits limits, std::shared_ptr<p2p::Endpoint> endpoint,
                  std::shared_ptr<Registry> registry, Clock clock = &EpochTime::now);
  //! With the host's handler and the clock the session tasks time their
  //! waits on.
  RemoteHostState(std::string host_name, HostLimits limits, std::shared_ptr<p2p::Endpoint> endpoint,
                  std::shared_ptr<Registry> registry, std::shared_ptr<HostHandler> handler,
                  std::shared_ptr<async::Clock> timers, Clock clock = &EpochTime::now);
  RemoteHostState(const RemoteHostState&) = delete;
  RemoteHostState& operator=(const RemoteHostState&) = delete;

  //! Copied into invitations.
  const std::string host_name;
  const HostLimits limits;
  //! Its current address goes into invitations.
  const std::shared_ptr<p2p::Endpoint> endpoint;
  const std::shared_ptr<Registry> registry;
  //! Raised once when the service begins to stop.
  async::Signal shutdown;
  //! Read by every session; holds the latest `event_buffer` envelopes.
  async::BroadcastSender<std::shared_ptr<const RemoteEventEnvelope>> events;
  const Clock clock;

  //! What serves the devices' requests; cloned into every call.
  const std::shared_ptr<HostHandler> handler;
  //! The host-wide limit of running handler calls (`max_handler_calls`).
  async::Semaphore handler_permits;
  //! Uploads and host-file attachments running at once, host-wide.
  async::Semaphore upload_permits{2};
  //! On while the endpoint reaches viewers through relays.
  std::atomic<bool> relay{false};
  //! The running connection tasks.
  async::TaskTracker connections;
  //! The time limits of the session tasks.
  const std::shared_ptr<async::Clock> timers;
  //! Where handler operations and notifications run, off the network threads.
  const std::shared_ptr<async::BlockingPool> blocking;

  LockedTable<InvitationTable> lock_invitations() { return {invitations_mu_, invitations_}; }
  LockedTable<SessionTable> lock_sessions() { return {sessions_mu_, sessions_}; }

 private:
  std::mutex invitations_mu_;
  InvitationTable invitations_;  // guarded by invitations_mu_
  std::mutex sessions_mu_;
  SessionTable sessions_;  // guarded by sessions_mu_
};

//! The locked pending-invitation table (the enrollment server takes and
//! removes an invitation through it).
LockedTable<InvitationTable> lock_invitations(RemoteHostState& state);
//! The locked session table.
LockedTable<SessionTable> lock_host_sessions(RemoteHostState& state);

//! A new invitation for `device`, valid for `ttl` from now and recorded as
//! pending: the `Invitation` error "ttl must be within 1s..={}s"; `Closed`
//! (host shutdown) once the service stops; the `Limit` error
//! "max_pending_invitations" while that many unexpired ones wait (expired
//! ones are removed first). The host address holds the endpoint's current
//! address and every bound socket address of a specified IP.
[[nodiscard]] std::expected<Invitation, wire::RemoteError> issue_invitation(RemoteHostState& state, const Uuid& device,
                                                              std::chrono::nanoseconds ttl);
//! The same, usable only by the device with `key`.
[[nodiscard]] std::expected<Invitation, wire::RemoteError> issue_invitation_for_key(RemoteHostState& state, const Uuid& device,
                                                                      const identity::NodeKey& key,
                                                                      std::chrono::nanoseconds ttl);

struct PendingInvitationSummary {
  Uuid id;
  Uuid device;
  EpochTime expires_at;
  friend bool operator==(const PendingInvitationSummary&, const PendingInvitationSummary&) = default;
};
//! The invitations that expire after now, in table order; expired ones stay
//! until the next issuance.
std::vector<PendingInvitationSummary> list_pending_invitations(RemoteHostState& state);

struct SessionSummary {
  Uuid device;
  identity::NodeKey device_key;
  Uuid session;
  EpochTime opened_at;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};
//! Every live session, in table order.
std::vector<SessionSummary> list_sessions(RemoteHostState& state);

//! The registry's devices.
DeviceMap list_host_devices(const RemoteHostState& state);

//! Sends `event` to the sessions whose device is in `audience` (none: every
//! device). With no session listening the event is dropped; nothing fails.
void broadcast_remote_event(RemoteHostState& state, wire::RemoteEvent event,
                            std::optional<std::set<Uuid>> audience = std::nullopt);

struct ErrorReply {
  wire::ErrorCode code = wire::ErrorCode::Failed;
  //! At most 4,096 bytes, and "…" after a cut.
  std::string message;
  friend bool operator==(const ErrorReply&, const ErrorReply&) = default;
};
//! Denied and Failed keep their message under their code; Unsupported says
//! "not supported by this host".
ErrorReply handler_error_reply(const HostCallbackError& error);

}  // namespace zintu::remote
