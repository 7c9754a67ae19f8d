#pragma once
// How the viewer side turns each failure of a session into one RemoteError
// whose text tells the user what happened: an answer it did not expect, a
// frame it could not read, a stream that failed because the host closed the
// connection; and how it closes a connection. Any thread.

#include <optional>

#include "zintu/messages/messages.h"
#include "zintu/p2p/connection.h"
#include "zintu/wire/errors.h"
#include "zintu/wire/frame.h"

namespace zintu::remote {

//! The `Protocol` error "unexpected response {variant}" (the data not shown).
wire::RemoteError unexpected_response_error(const wire::Response& response);

//! Why `connection` ended, or nothing while it is open.
std::optional<wire::CloseReason> connection_close_reason(const p2p::Connection& connection);

//! `error`, or `Closed` with the connection's close reason once it is closed:
//! a read cut short by the host's close reports the host's reason.
wire::RemoteError stream_error(const p2p::Connection& connection, wire::RemoteError error);

//! A frame that could not be read: Oversized is the `Limit` error "frame
//! exceeds the configured limit"; TimedOut the `Timeout` error "response" and
//! the others the `Transport` error of the frame's text, both through
//! stream_error; Malformed the `Protocol` error of the reader's text alone.
wire::RemoteError frame_read_error(const p2p::Connection& connection, const wire::FrameError& error);

//! Closes with application code 0 and an empty reason.
void close_connection(p2p::Connection& connection);

}  // namespace zintu::remote
