/*
 * A one-time flag that coroutines can await: raising it sets the flag and takes the waiting wakers
 * under one lock, then wakes them unlocked.
 */
#include "zintu/async/signal.h"

namespace zintu::async {

Signal::Signal() : state_(std::make_shared<SignalState>()) {}

void Signal::raise() {
  std::vector<WakerRef> wake;
  {
    std::lock_guard lock(state_->mu);
    if (state_->raised) return;
    state_->raised = true;
    wake = state_->wakers.take();
  }
  wake_all(wake);
}

bool Signal::raised() const {
  std::lock_guard lock(state_->mu);
  return state_->raised;
}

std::optional<bool> Signal::Raised::poll(const WakerRef& waker) {
  std::lock_guard lock(state->mu);
  // Testing and registering under the same lock leaves no gap in which a raise could be missed.
  if (state->raised) return true;
  state->wakers.add(waker);
  return std::nullopt;
}

boost::asio::awaitable<void> Signal::wait() const {
  // Named, not a temporary beside the co_await, which g++ 12 may destroy twice.
  Raised raised = on_raise();
  (void)co_await wait_for(std::move(raised));
}

}  // namespace zintu::async
