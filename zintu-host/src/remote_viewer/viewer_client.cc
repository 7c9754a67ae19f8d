/*
 * Copies the network settings out of the shared state, turns them into a transport configuration
 * and binds the viewer's endpoint with it.
 */
#include "remote_viewer/viewer_client.h"

#include <mutex>

namespace zintu::remote_viewer {

using remote_service::RemoteState;
using remote_service::TransportSettings;
using remote_service::validate_transport_config;

[[nodiscard]] std::expected<remote::RemoteClient, wire::RemoteError> build_remote_client(RemoteState& state,
                                                                         boost::asio::any_io_executor executor,
                                                                         const p2p::SecretKey& identity,
                                                                         remote::HostLimits limits) {
  TransportSettings settings;
  {
    // The lock covers the copy alone, so validating and binding do not keep other users of
    // status_mu waiting.
    std::lock_guard lock(state.status_mu);
    settings = state.status.network_settings;
  }
  // The settings in force passed validation before they were put in force.
  auto transport = validate_transport_config(settings);
  // A configuration that is refused comes back as a Bind error, with the validator's text.
  if (!transport) return std::unexpected(wire::RemoteError::of(wire::RemoteError::Kind::Bind, transport.error().text()));
  return remote::bind_remote_client(std::move(executor), identity, *transport, limits);
}

}  // namespace zintu::remote_viewer
