#pragma once
// A relay server of the transport: TLS over TCP, clients that prove their
// node keys, and datagrams forwarded between registered keys. It forwards a
// datagram only to a key registered with it, drops what it cannot deliver,
// and holds at most a bounded queue for each client. Runs on any asio
// executor; any thread may call. The executor's context must outlive it.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "zintu/error/app_error.h"
#include "zintu/os/socket_address.h"

namespace zintu::p2p {

namespace detail {
struct RelayServerCore;
}

struct RelayServerOptions {
  //! The TCP address to listen on; port 0 lets the system choose.
  os::SocketAddress listen = os::SocketAddress{.ip = {127, 0, 0, 1}};
  //! The server's certificate chain and private key, PEM files.
  std::string certificate_file;
  std::string key_file;
  //! Datagrams waiting for one client beyond this are dropped.
  std::size_t queue_limit = 4096;
};

//! The refusal of a client that did not sign the challenge with the key it
//! named.
inline constexpr std::string_view kRelayUnproven = "the client did not prove its node key";

class RelayServer {
 public:
  [[nodiscard]] static std::expected<RelayServer, AppError> start(boost::asio::any_io_executor executor, RelayServerOptions options);

  RelayServer(RelayServer&&) noexcept;
  RelayServer& operator=(RelayServer&&) noexcept;
  //! Stops the server.
  ~RelayServer();

  //! The bound address, its port as the system chose it.
  os::SocketAddress address() const;
  //! How many datagrams it has forwarded.
  std::uint64_t forwarded() const;
  //! How many clients are registered now.
  std::size_t clients() const;
  //! Closes the listening socket (before it returns) and every client.
  void stop();

 private:
  explicit RelayServer(std::shared_ptr<detail::RelayServerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::RelayServerCore> core_;
};

}  // namespace zintu::p2p
