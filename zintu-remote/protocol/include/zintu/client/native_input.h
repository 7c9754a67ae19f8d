#pragma once
// The viewer's reading of a native input stream's answers: the viewed host
// answers each input written on the stream, in order, with one frame.
// Coroutines on the stream's executor; one reader of a receive half at a
// time.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "zintu/host/limits.h"
#include "zintu/p2p/stream.h"
#include "zintu/wire/errors.h"

namespace zintu::remote::client {

//! Reads one answer without a time limit, its JSON within
//! `max_response_bytes` and no payload: accepted for `NativeInputAccepted`;
//! otherwise "protocol: native input stream ended" when the host finished
//! the stream before another answer, the `Transport` error of the frame's
//! text when it could not be read, the `Protocol` error of the decoder's
//! text, the `Rejected` error of an `Error` answer, or "protocol: unexpected
//! response {variant}". May be dropped while it waits.
boost::asio::awaitable<std::expected<void, wire::RemoteError>> read_native_input_confirmation(
    p2p::ReceiveStream& receive, const HostLimits& limits);

}  // namespace zintu::remote::client
