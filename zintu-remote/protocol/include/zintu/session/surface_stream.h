#pragma once
// The two tasks of an open surface, on the stream of its OpenSurface
// request once SurfaceOpened is written. The frame stream forwards every
// captured frame the host's frame channel yields, after the host's frame
// operation has passed it, one at a time and in order, as one frame (the
// SurfaceFrameHeader's JSON, the picture as payload); the control stream
// reads the viewer's SurfaceControl messages, checks each input and hands
// it to the host. One stop signal joins them: the end of either ends both.
// The session's signal (revocation) and the host's shutdown end the frame
// stream, after the frame in hand. Failures are logged, never told to the
// viewer, who sees the frame stream end.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "zintu/async/channel.h"
#include "zintu/async/signal.h"
#include "zintu/host_state/host_state.h"
#include "zintu/p2p/stream.h"
#include "zintu/session/session.h"

namespace zintu::remote {

//! Serves the surface `surface` on both halves until it ends: starts the
//! control stream on `receive`, forwards frames on `send`, then finishes
//! `send`, waits for the control stream and closes the frame channel.
boost::asio::awaitable<void> serve_surface_frames(p2p::ReceiveStream receive, p2p::SendStream send, Uuid surface,
                                                  std::shared_ptr<async::QueueReceiver<CapturedFrame>> frames,
                                                  std::shared_ptr<RemoteHostState> state,
                                                  std::shared_ptr<RemoteSession> session);

//! Reads the surface's control messages until `stop` is raised, the viewer
//! closes the surface or misbehaves, or the host refuses input as
//! unsupported; raises `stop` when it ends.
boost::asio::awaitable<void> serve_surface_control(p2p::ReceiveStream receive, Uuid surface, async::Signal stop,
                                                   std::shared_ptr<RemoteHostState> state,
                                                   std::shared_ptr<RemoteSession> session);

}  // namespace zintu::remote
