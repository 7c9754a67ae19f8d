/*
 * Resumes suspended coroutines: a Waker holds at most one pending resumption, and a WakerList
 * keeps weak references to wakers until an event takes them all.
 */
#include "zintu/async/waker.h"

#include <algorithm>

namespace zintu::async {

void Waker::wake() {
  std::unique_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    woken_ = true;
    // Moved out under the lock, so two concurrent wakes resume it once; it is resumed unlocked, as
    // the coroutine may use this waker again.
    pending = std::move(pending_);
  }
  if (pending) pending->resume();
}

void Waker::reset() {
  std::lock_guard lock(mu_);
  woken_ = false;
}

bool Waker::waiting() {
  std::lock_guard lock(mu_);
  return pending_ != nullptr;
}

void WakerList::add(const WakerRef& waker) {
  // Takes no lock itself: callers hold the mutex of the state that owns the list.
  std::erase_if(wakers_, [](const std::weak_ptr<Waker>& w) { return w.expired(); });
  for (const auto& w : wakers_) {
    if (w.lock() == waker) return;
  }
  wakers_.push_back(waker);
}

std::vector<WakerRef> WakerList::take() {
  std::vector<WakerRef> out;
  out.reserve(wakers_.size());
  for (const auto& w : wakers_) {
    if (WakerRef waker = w.lock()) out.push_back(std::move(waker));
  }
  wakers_.clear();
  return out;
}

void wake_all(const std::vector<WakerRef>& wakers) {
  for (const WakerRef& waker : wakers) waker->wake();
}

}  // namespace zintu::async
