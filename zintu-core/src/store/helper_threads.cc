#include "store/helper_threads.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "zintu/os/worker_thread.h"

namespace zintu::store {

// One helper: its thread is started by the first work handed to it and then
// waits for the next one until the process exits, when the keeper asks it to
// stop (work in hand is finished first).
struct HelperThreads::Slot {
  std::atomic<bool> claimed{false};  // by a handle, from start() until its wait() returned
  std::mutex mu;
  std::condition_variable_any cv;
  std::function<void()> work;  // guarded by mu
  bool done = true;            // guarded by mu
  bool started = false;        // guarded by mu
  bool stopped = false;        // guarded by mu; its thread has ended: no work is taken

  void serve(std::stop_token stop) {
    std::unique_lock lock(mu);
    for (;;) {
      if (!cv.wait(lock, stop, [this] { return static_cast<bool>(work); })) {
        stopped = true;
        return;
      }
      std::function<void()> taken = std::move(work);
      work = nullptr;
      lock.unlock();
      taken();
      taken = nullptr;
      lock.lock();
      done = true;
      cv.notify_all();
    }
  }
};

HelperThreads::Handle HelperThreads::start(std::function<void()> work) {
  Slot* const* all = slots();
  for (unsigned i = 0; i < kMost; ++i) {
    Slot* slot = all[i];
    bool free = false;
    if (!slot->claimed.compare_exchange_strong(free, true, std::memory_order_acquire)) continue;
    std::unique_lock lock(slot->mu);
    if (!slot->started && !slot->stopped) {
      // The slot outlives the thread (slots are never destroyed): the keeper
      // holds the thread, and joins it at the process's exit.
      auto thread = os::WorkerThread::start("zintu-helper", os::Overdue::Wait,
                                            [slot](std::stop_token stop) { slot->serve(std::move(stop)); });
      if (thread) {
        os::keep_until_exit(std::move(*thread));
        slot->started = true;
      }
    }
    if (!slot->started || slot->stopped) {
      lock.unlock();
      slot->claimed.store(false, std::memory_order_release);
      return Handle();
    }
    slot->work = std::move(work);
    slot->done = false;
    slot->cv.notify_all();
    return Handle(slot);
  }
  return Handle();
}

void HelperThreads::Handle::wait() {
  Slot* slot = std::exchange(slot_, nullptr);
  if (slot == nullptr) return;
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [slot] { return slot->done; });
  }
  slot->claimed.store(false, std::memory_order_release);
}

// Never destroyed: a thread may still use its slot while the process exits.
HelperThreads::Slot* const* HelperThreads::slots() {
  static Slot* const* made = [] {
    auto* all = new std::array<Slot*, kMost>;
    for (Slot*& slot : *all) slot = new Slot;
    return all->data();
  }();
  return made;
}

}  // namespace zintu::store
