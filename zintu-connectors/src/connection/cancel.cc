#include "zintu/connection/cancel.h"

#include <map>
#include <mutex>

namespace zintu::connection {

// Callbacks run under the lock, so that unregistering waits for a trigger
// that is running them and no callback runs after its registration is gone.
struct CancellationToken::Registration::State {
  std::mutex mu;
  bool triggered = false;                                // guarded by mu
  std::uint64_t next = 1;                                // guarded by mu
  std::map<std::uint64_t, std::function<void()>> calls;  // guarded by mu
};

CancellationToken::CancellationToken() : state_(std::make_shared<Registration::State>()) {}

void CancellationToken::trigger() const {
  std::lock_guard lock(state_->mu);
  if (state_->triggered) return;
  state_->triggered = true;
  for (auto& [id, call] : state_->calls) call();
  state_->calls.clear();
}

bool CancellationToken::triggered() const {
  std::lock_guard lock(state_->mu);
  return state_->triggered;
}

CancellationToken::Registration CancellationToken::on_trigger(std::function<void()> callback) const {
  std::lock_guard lock(state_->mu);
  if (state_->triggered) {
    callback();
    return {};
  }
  const std::uint64_t id = state_->next++;
  state_->calls.emplace(id, std::move(callback));
  return Registration(state_, id);
}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->calls.erase(id_);
  }
  state_.reset();
}

}  // namespace zintu::connection
