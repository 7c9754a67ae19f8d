/*
 * Tracks open sockets and whether each is serving a request, so that a server can stop without
 * cutting off work in progress. A Connection owns its descriptor and keeps the registry alive
 * through a shared pointer; the map of live descriptors, the busy count and the stop flag are
 * guarded by one mutex. begin_stop shuts down the idle sockets, and finish_stop waits for the busy
 * ones before it shuts down the rest.
 */
#include "zintu/os/connection_registry.h"

#include <sys/socket.h>

namespace zintu::os {

ConnectionRegistry::Connection::Connection(Connection&& other) noexcept
    : registry_(std::move(other.registry_)), fd_(std::move(other.fd_)) {}

ConnectionRegistry::Connection::~Connection() {
  // Out of the registry before the descriptor number can be used again.
  leave();
  fd_.reset();
}

void ConnectionRegistry::Connection::leave() {
  if (!registry_) return;
  ConnectionRegistry& registry = *registry_;
  {
    std::lock_guard lock(registry.mu_);
    auto entry = registry.live_.find(fd_.get());
    if (entry != registry.live_.end()) {
      if (entry->second) --registry.busy_;
      registry.live_.erase(entry);
    }
  }
  registry.settled_.notify_all();
  // Dropped last, since it may be the final reference to the registry whose mutex and condition
  // were just used. A second leave, or one on a moved-from connection, then does nothing.
  registry_.reset();
}

bool ConnectionRegistry::Connection::begin_request() {
  if (!registry_) return false;
  std::lock_guard lock(registry_->mu_);
  if (registry_->stopping_) return false;
  bool& busy = registry_->live_.at(fd_.get());
  // Counted only on the change from idle, so a repeated call does not count twice.
  if (!busy) ++registry_->busy_;
  busy = true;
  return true;
}

void ConnectionRegistry::Connection::end_request() {
  if (!registry_) return;
  {
    std::lock_guard lock(registry_->mu_);
    bool& busy = registry_->live_.at(fd_.get());
    if (busy) --registry_->busy_;
    busy = false;
  }
  registry_->settled_.notify_all();
}

UniqueFd ConnectionRegistry::Connection::release() {
  leave();
  return std::move(fd_);
}

std::optional<ConnectionRegistry::Connection> ConnectionRegistry::admit(UniqueFd socket) {
  std::lock_guard lock(mu_);
  if (stopping_) return std::nullopt;
  live_.emplace(socket.get(), false);
  return Connection(shared_from_this(), std::move(socket));
}

void ConnectionRegistry::begin_stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  shut_down_locked(false);
}

bool ConnectionRegistry::finish_stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!stopping_) {
    stopping_ = true;
    shut_down_locked(false);
  }
  // Both end_request and leave signal this condition, so a connection that goes away in
  // mid-request also ends the wait.
  const bool settled = settled_.wait_until(lock, deadline, [&] { return busy_ == 0; });
  shut_down_locked(true);
  return settled;
}

bool ConnectionRegistry::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

std::size_t ConnectionRegistry::busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void ConnectionRegistry::shut_down_locked(bool busy_too) {
  for (const auto& [fd, busy] : live_) {
    // Shut down but not closed, because the Connection still owns the descriptor. Holding the
    // mutex keeps the number valid: leave takes it out of the map before it is closed.
    if (busy_too || !busy) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace zintu::os
