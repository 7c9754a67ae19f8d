#pragma once
// The host binding: turns the hosting switch into a running host on the
// peer-to-peer network and back. bind_remote_host binds the endpoint under
// `host.key` with the device registry, the built-in limits and the host's
// handler, records the RunningHost in the remote state, starts the accept
// task and the relay watch; stop_remote_host takes all of it down again.
//
// Everything here runs on the remote service thread's runtime. The binding
// number (RemoteState::binding_number) goes up with every bind and every
// stop, so that a relay watch of an earlier binding records nothing. No
// lock of the remote state is held across a wait.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "remote_service/remote.h"
#include "zintu/async/clock.h"
#include "zintu/async/signal.h"
#include "zintu/error/app_error.h"
#include "zintu/host_state/host_state.h"
#include "zintu/p2p/endpoint.h"

namespace zintu::remote_hosting {

inline constexpr std::chrono::seconds kRelayDeadline{15};
inline constexpr std::chrono::seconds kConnectionDrain{5};

//! Brings the host in line with the hosting switch: saves the configuration
//! in force, binds when hosting is on and nothing runs, stops when it is
//! off; every successful run adds one to the status revision. The error is
//! that of the step that failed; a failed bind leaves no running host.
boost::asio::awaitable<std::expected<void, AppError>> bind_remote_host(
    std::shared_ptr<remote_service::RemoteState> state);

//! Takes the running host down (shutdown_remote_host, after the relay watch
//! has been aborted and has ended) and empties the host-side tables; once it
//! returns no task of the old host runs. Never fails; with no running host
//! it only empties the tables.
boost::asio::awaitable<void> stop_remote_host(std::shared_ptr<remote_service::RemoteState> state);

//! Ends the bound host once: raises its shutdown signal, wipes and empties
//! the pending invitations, closes every session with code 4 "host
//! shutdown", starts close_endpoint_after and waits for the stopped signal.
//! A second call finds the accept task taken and returns at once.
boost::asio::awaitable<void> shutdown_remote_host(std::shared_ptr<remote_service::RunningHost> running);

//! Completes once the host can be reached: at once when its relay flag is
//! off, else when a relay of the endpoint reports itself ready. Never
//! completes once the endpoint is gone, or before `abort` is raised (then it
//! completes too; callers look at the signal). `seen_status`, when given,
//! hears every relay status the wait looks at, the first one included.
boost::asio::awaitable<void> wait_for_relay(std::shared_ptr<remote::RemoteHostState> host, async::Signal abort,
                                            std::function<void(const p2p::RelayStatus&)> seen_status = {});

//! Waits for the relay for at most kRelayDeadline on the host's clock,
//! records it unreachable when the deadline passes, then waits on and
//! records it reachable ("remote relay reached" in the log). A host with
//! relays is then watched until `abort` rises: when no relay holds it any
//! more it is recorded unreachable, logged once as "remote relay lost", and
//! waited for again. A report counts only from the running host of the same
//! binding number while hosting is on. Ends early when `abort` rises.
boost::asio::awaitable<void> watch_relay(std::shared_ptr<remote_service::RemoteState> state,
                                         std::shared_ptr<remote_service::RunningHost> running, std::uint64_t binding,
                                         async::Signal abort);

//! Waits for the accept task to end, closes the connection tracker, gives
//! the connection tasks at most kConnectionDrain on the host's clock,
//! closes the endpoint and raises `stopped`.
boost::asio::awaitable<void> close_endpoint_after(async::Signal accept_ended,
                                                  std::shared_ptr<remote::RemoteHostState> host,
                                                  async::Signal stopped);

//! Whether the network settings reach viewers through relays.
bool settings_use_relays(const remote_service::TransportSettings& settings);

}  // namespace zintu::remote_hosting
