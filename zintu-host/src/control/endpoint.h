#pragma once
// The local control endpoint: a TCP listener on an operating-system-chosen
// port of 127.0.0.1, the file `control.json` in the data directory that tells
// local clients the address and the local user's token, and an accept thread
// "zintu-control" that hands each connection to a connection thread, at most
// 32 at once. A connection thread serves one connection at a time and then
// waits a while for the next one, so a busy endpoint starts no thread per
// request. Connection threads hold only a weak reference to the host.
//
// The server handle belongs to the thread that started it (serve's main
// thread). A stop does not wait for clients: connections that are not
// executing a request are shut down at once, no request begins after the
// stop has begun, and a request in hand gets a grace to finish and write its
// reply before its connection is shut down too. Every connection thread is
// joined before what it uses goes.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "control/wire.h"
#include "zintu/error/app_error.h"
#include "zintu/os/socket_address.h"
#include "zintu/os/worker_thread.h"

namespace zintu::control {

class ControlHost;

inline constexpr unsigned kMaxConnections = 32;
inline constexpr std::string_view kControlFile = "control.json";

//! How long a request in hand may still run once a stop has begun.
inline constexpr std::chrono::milliseconds kStopGrace{2000};

//! What the accept thread, the connection threads and the handle share.
struct ControlEndpointState;

class ControlServer {
 public:
  ControlServer(std::shared_ptr<ControlEndpointState> state, os::SocketAddress address,
                std::chrono::milliseconds stop_grace, os::WorkerThread accept)
      : state_(std::move(state)), address_(address), stop_grace_(stop_grace), accept_(std::move(accept)) {}
  ControlServer(ControlServer&&) noexcept = default;
  ControlServer& operator=(ControlServer&&) noexcept = default;
  //! Stops, then waits for every connection thread, however long they take.
  ~ControlServer();

  //! Begins the stop and returns at once: the listener closes, connections
  //! not executing a request are shut down and no request begins from now
  //! on. Idempotent.
  void begin_stop();
  //! Begins the stop if need be, and waits until the requests in hand have
  //! ended or the stop grace has passed since the stop began; then shuts
  //! down the connections still in hand, so that their clients read the end
  //! of the connection (the tool bridge answers a call so cut as one the
  //! host stopped before answering). Their threads go on with their requests
  //! until they end. Whether a request was in hand as the stop began or now.
  bool settle();
  //! Begins the stop if need be and waits for the accept thread; the requests
  //! in hand get until the stop grace after the stop began to finish, then
  //! every connection left is shut down and the connection threads that have
  //! ended are joined. Whether every connection thread ended; one that did
  //! not still runs a request and uses the endpoint's state until it ends.
  bool stop();
  //! The listener's bound address.
  const os::SocketAddress& address() const { return address_; }
  //! How many connections are being served now.
  unsigned connections() const;

 private:
  std::shared_ptr<ControlEndpointState> state_;
  os::SocketAddress address_;
  std::chrono::milliseconds stop_grace_;
  std::optional<std::chrono::steady_clock::time_point> stop_began_;
  bool busy_at_stop_ = false;  // a request was in hand as the stop began
  os::WorkerThread accept_;  // last: joined before the rest goes
};

//! Binds 127.0.0.1:0, publishes the address in the host's authority, issues
//! the local user's grant, replaces `control.json` in `data_dir` atomically
//! (mode 0600) and starts the accept thread. A connection silent for
//! `idle_limit` is dropped; a stop gives the requests in hand `stop_grace`.
//! Any failure is returned.
[[nodiscard]] std::expected<ControlServer, AppError> start_control_server(const std::shared_ptr<ControlHost>& host,
                                                            const std::filesystem::path& data_dir,
                                                            std::chrono::milliseconds idle_limit = kConnectionIdleLimit,
                                                            std::chrono::milliseconds stop_grace = kStopGrace);

//! Replaces `dir/control.json` with `info`: a new 0600 file
//! "control.{32 hex digits}.tmp" in the same folder, written, synced and
//! renamed over the old one. The temporary file is removed when a step fails.
[[nodiscard]] std::expected<void, AppError> write_control_file(const std::filesystem::path& dir, const ConnectionInfo& info);

}  // namespace zintu::control
