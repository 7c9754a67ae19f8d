#pragma once
// Device enrollment (protocol "zintu/enroll/1"): a device holding an
// invitation sends one EnrollRequest on the first stream it opens; the host
// checks it against the pending invitation and the registry, records the
// device, and answers with one EnrollResponse. An invitation is used up by
// the first request that names it, whatever the outcome. Secrets are
// compared in constant time and wiped on every path.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zintu/host_state/host_state.h"
#include "zintu/identity/node_key.h"
#include "zintu/p2p/connection.h"
#include "zintu/wire/enroll.h"

namespace zintu::remote {

//! A rejection with `code` and `message`.
wire::EnrollResponse rejected_enrollment(wire::ErrorCode code, std::string_view message);

//! Serves one enrollment on `connection` from the device with `peer`:
//! success once an answer (accepted or rejected) was written; the failure's
//! text when no request could be read or no answer written.
boost::asio::awaitable<std::expected<void, std::string>> enroll_device(
    p2p::Connection connection, std::size_t max_request_bytes, std::size_t max_response_bytes,
    std::chrono::nanoseconds request_timeout, std::chrono::nanoseconds write_timeout,
    std::shared_ptr<RemoteHostState> state, identity::NodeKey peer);

}  // namespace zintu::remote
