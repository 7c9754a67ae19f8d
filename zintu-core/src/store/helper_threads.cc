#include "store/helper_threads.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "zintu/os/threads.h"

namespace zintu::store {

// One helper: its thread is started by the first work handed to it and then
// waits for the next one for good.
struct HelperThreads::Slot {
  std::atomic<bool> claimed{false};  // by a handle, from start() until its wait() returned
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> work;  // guarded by mu
  bool done = true;            // guarded by mu
  bool started = false;        // guarded by mu

  void serve() {
    os::name_thread("zintu-helper");
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return static_cast<bool>(work); });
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
    if (!slot->started) {
      try {
        std::thread(&Slot::serve, slot).detach();
      } catch (const std::system_error&) {
        lock.unlock();
        slot->claimed.store(false, std::memory_order_release);
        return Handle();
      }
      slot->started = true;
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

// Never destroyed: their threads wait for work until the process ends.
HelperThreads::Slot* const* HelperThreads::slots() {
  static Slot* const* made = [] {
    auto* all = new std::array<Slot*, kMost>;
    for (Slot*& slot : *all) slot = new Slot;
    return all->data();
  }();
  return made;
}

}  // namespace zintu::store
