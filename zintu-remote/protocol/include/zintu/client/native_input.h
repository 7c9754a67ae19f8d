#pragma once
// The viewer's reading of a native input stream's answers: the viewed host
// answers each input written on the stream, in order, with one frame.
// Coroutines on the stream's executor; one reader of a receive half at a
// time.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "zintu/wire/native.h"
#include "zintu/p2p/connection.h"

#include "zintu/host/limits.h"
#include "zintu/p2p/stream.h"
#include "zintu/wire/errors.h"

namespace zintu::remote::client {

//! An open native input stream: inputs are written on `send`, answered in
//! order on `receive`.
struct NativeInputStream {
  p2p::SendStream send;
  p2p::ReceiveStream receive;
  HostLimits limits;
};

//! Opens a native input stream on `connection` with `OpenNativeInput` (one
//! exchange within the limits, the stream kept open on `NativeInputReady`).
//! None when the host refuses with `InvalidRequest` or `Unsupported`: it
//! takes no native input stream. Any other failure is its RemoteError.
boost::asio::awaitable<std::expected<std::optional<NativeInputStream>, wire::RemoteError>> open_native_input_stream(
    p2p::Connection connection, HostLimits limits);

//! Writes `request` as one frame within `max_request_bytes` and
//! `write_timeout` (the request is taken by value: it lives in the
//! coroutine); an input refused by the pane input check is its text,
//! and nothing is written; a failed write is the frame error's text.
boost::asio::awaitable<std::expected<void, std::string>> send_native_input(p2p::SendStream& send,
                                                                          HostLimits limits,
                                                                          wire::NativeInputRequest request);

//! Reads one answer without a time limit, its JSON within
//! `max_response_bytes` and no payload: accepted for `NativeInputAccepted`;
//! otherwise "protocol: native input stream ended" when the host finished
//! the stream before another answer, the `Transport` error of the frame's
//! text when it could not be read, the `Protocol` error of the decoder's
//! text, the `Rejected` error of an `Error` answer, or "protocol: unexpected
//! response {variant}". May be dropped while it waits.
boost::asio::awaitable<std::expected<void, wire::RemoteError>> read_native_input_confirmation(
    p2p::ReceiveStream& receive, HostLimits limits);

}  // namespace zintu::remote::client
