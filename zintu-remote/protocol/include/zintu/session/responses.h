#pragma once
// Answering a device's request on its own stream: one frame whose JSON is a
// wire::Response and whose payload is empty, bounded by `max_response_bytes`
// and `write_timeout`. An answer over the bound is replaced by a TooLarge
// error answer. No failure escapes: it is logged at debug level, and the
// device sees its stream end without an answer.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "zintu/host/limits.h"
#include "zintu/messages/messages.h"
#include "zintu/p2p/stream.h"

namespace zintu::remote {

//! Writes `answer` without finishing the stream; whether it was written.
boost::asio::awaitable<bool> write_response(p2p::SendStream& send, const HostLimits& limits,
                                            const wire::Response& answer);
//! write_response, then finishes the stream when the answer was written.
boost::asio::awaitable<void> respond_and_finish(p2p::SendStream& send, const HostLimits& limits,
                                                const wire::Response& answer);
//! Writes the Error answer (the message cut to 4,096 bytes), then finishes
//! the stream whether or not the answer was written.
boost::asio::awaitable<void> write_error_response(p2p::SendStream& send, const HostLimits& limits,
                                                  wire::ErrorCode code, std::string_view message);

}  // namespace zintu::remote
