#pragma once
// The client through which this host, as a viewer, reaches another machine:
// an endpoint bound with the viewer's device key and the network settings
// in force. Any thread; the endpoint then works on `executor`.

#include <expected>

#include <boost/asio/any_io_executor.hpp>

#include "remote_service/remote.h"
#include "zintu/client/exchange.h"
#include "zintu/host/limits.h"
#include "zintu/p2p/keys.h"
#include "zintu/wire/errors.h"

namespace zintu::remote_viewer {

//! Binds the viewer's endpoint of `identity` with a copy of the network
//! settings in force and `limits` (production: the defaults the host binds
//! with); "bind: {}" with the system's text when it cannot be bound.
[[nodiscard]] std::expected<remote::RemoteClient, wire::RemoteError> build_remote_client(remote_service::RemoteState& state,
                                                                           boost::asio::any_io_executor executor,
                                                                           const p2p::SecretKey& identity,
                                                                           remote::HostLimits limits = {});

}  // namespace zintu::remote_viewer
