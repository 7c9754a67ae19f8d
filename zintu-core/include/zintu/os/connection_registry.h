#pragma once
// The live connections of one server, so that a stop ends each of them at
// once instead of waiting for its client. Every served connection is
// registered for as long as its socket is open, and marked busy while its
// request executes and its reply is written. A stop refuses new connections
// and requests, shuts down (both ways, which wakes a read or a write blocked
// on the socket) every connection that is not busy, lets the busy ones finish
// until a deadline and then shuts them down as well: a client gets its whole
// reply or a closed connection.
//
// A socket is shut down only while it is registered, and closed only once it
// has left the registry, so a stop never reaches a descriptor number that was
// reused. The registry is shared by its connections (make it with
// std::make_shared); every member is thread-safe. A Connection is used by one
// thread at a time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "zintu/os/unique_fd.h"

namespace zintu::os {

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  //! One registered connection; owns its socket. Dropping it leaves the
  //! registry, then closes the socket.
  class Connection {
   public:
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    int fd() const { return fd_.get(); }
    //! Marks the connection busy with one request. False once the stop has
    //! begun: the request must not be executed.
    [[nodiscard]] bool begin_request();
    //! The request's reply is written or given up: no longer busy.
    void end_request();
    //! Leaves the registry and hands the socket over: its new holder answers
    //! for it at a stop.
    UniqueFd release();

   private:
    friend class ConnectionRegistry;
    Connection(std::shared_ptr<ConnectionRegistry> registry, UniqueFd fd)
        : registry_(std::move(registry)), fd_(std::move(fd)) {}
    void leave();

    std::shared_ptr<ConnectionRegistry> registry_;  // none once moved from or released
    UniqueFd fd_;
  };

  //! Registers `socket`; none, and the socket closed, once the stop has begun.
  std::optional<Connection> admit(UniqueFd socket);
  //! Begins the stop: from now on no connection is admitted and no request
  //! begins, and every connection that is not busy is shut down. Idempotent.
  void begin_stop();
  //! Begins the stop if need be, waits until no connection is busy or
  //! `deadline` has passed, then shuts down every connection still
  //! registered. Whether no connection was still busy.
  bool finish_stop(std::chrono::steady_clock::time_point deadline);
  //! Whether the stop has begun.
  bool stopping() const;
  //! How many connections are busy now.
  std::size_t busy() const;

 private:
  void shut_down_locked(bool busy_too);

  mutable std::mutex mu_;
  std::condition_variable settled_;  // a busy connection ended its request or left
  bool stopping_ = false;            // guarded by mu_
  std::map<int, bool> live_;         // descriptor -> busy; guarded by mu_
  std::size_t busy_ = 0;             // busy entries of live_; guarded by mu_
};

}  // namespace zintu::os
