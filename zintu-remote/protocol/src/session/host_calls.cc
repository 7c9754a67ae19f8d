/*
 * Asks the host handler to close one surface for its caller, with everything the call needs
 * captured by value.
 */
#include "zintu/session/host_calls.h"

namespace zintu::remote {

boost::asio::awaitable<void> release_surface(SessionCaller caller, Uuid surface,
                                             std::shared_ptr<RemoteHostState> state) {
  auto op = [caller = std::move(caller), surface](HostHandler& handler) {
    return handler.close_surface(caller, surface);
  };
  co_await notify_host(std::move(state), std::move(op));
}

}  // namespace zintu::remote
