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
// thread); stopping or dropping it stops accepting, serves the connections
// already accepted (each within its time-outs; they answer "Zintu is shutting
// down" once the host binding is gone) and joins every connection thread.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <thread>

#include "control/wire.h"
#include "zintu/error/app_error.h"
#include "zintu/os/wakeup.h"
#include "zintu/os/worker_thread.h"

namespace zintu::control {

class ControlHost;

inline constexpr unsigned kMaxConnections = 32;
inline constexpr std::string_view kControlFile = "control.json";

class ControlServer {
 public:
  ControlServer(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const os::Wakeup> wake,
                std::shared_ptr<std::atomic<unsigned>> connections, os::SocketAddress address, os::WorkerThread accept)
      : stop_(std::move(stop)),
        wake_(std::move(wake)),
        connections_(std::move(connections)),
        address_(address),
        accept_(std::move(accept)) {}
  ControlServer(ControlServer&&) noexcept = default;
  ControlServer& operator=(ControlServer&&) noexcept = default;
  ~ControlServer() { stop(); }

  //! Sets the stop flag, wakes the accept thread and waits for it, which
  //! closes the listener, lets the connections accepted so far
  //! be served and joins every connection thread.
  void stop();
  //! The listener's bound address.
  const os::SocketAddress& address() const { return address_; }
  //! How many connections are being served now.
  unsigned connections() const { return connections_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<const os::Wakeup> wake_;
  std::shared_ptr<std::atomic<unsigned>> connections_;
  os::SocketAddress address_;
  os::WorkerThread accept_;  // last: joined before the rest goes
};

//! Binds 127.0.0.1:0, publishes the address in the host's authority, issues
//! the local user's grant, replaces `control.json` in `data_dir` atomically
//! (mode 0600) and starts the accept thread. A connection silent for
//! `idle_limit` is dropped. Any failure is returned.
std::expected<ControlServer, AppError> start_control_server(const std::shared_ptr<ControlHost>& host,
                                                            const std::filesystem::path& data_dir,
                                                            std::chrono::milliseconds idle_limit = kConnectionIdleLimit);

//! Replaces `dir/control.json` with `info`: a new 0600 file
//! "control.{32 hex digits}.tmp" in the same folder, written, synced and
//! renamed over the old one. The temporary file is removed when a step fails.
std::expected<void, AppError> write_control_file(const std::filesystem::path& dir, const ConnectionInfo& info);

}  // namespace zintu::control
