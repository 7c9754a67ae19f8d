#pragma once
// A subscription's event stream. Once the Subscribed answer is written, the
// request's stream carries one frame per event meant for the session's
// device: the host broadcasts every event once, and each writer keeps only
// those whose audience holds its device, adds Lagged when its device fell
// more than `event_buffer` events behind, and writes Revoked as its last
// frame when the device is revoked. The viewer sends nothing on its half;
// finishing or resetting it, or sending more than 8 bytes, ends the
// subscription, as does the host's shutdown (without Revoked).

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "zintu/host_state/host_state.h"
#include "zintu/p2p/stream.h"
#include "zintu/session/session.h"

namespace zintu::remote {

//! Writes the session's events on `send` until the subscription ends, then
//! finishes `send` and stops reading `receive`. Only events broadcast after
//! the call began are written. Runs on the remote runtime; never fails.
boost::asio::awaitable<void> write_event_stream(p2p::ReceiveStream receive, p2p::SendStream send,
                                                std::shared_ptr<RemoteHostState> state,
                                                std::shared_ptr<RemoteSession> session);

}  // namespace zintu::remote
