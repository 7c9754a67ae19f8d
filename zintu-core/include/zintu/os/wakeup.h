#pragma once
// A wake-up for a thread that sleeps until there is work: any thread, or a
// signal handler, gives it; the sleeper waits for it, for a descriptor to
// become readable, or for a deadline, whichever comes first. An eventfd, so
// that a wake-up given before the wait is not lost and many count as one.
// Thread-safe.

#include <chrono>
#include <optional>

#include "zintu/os/unique_fd.h"

namespace zintu::os {

class Wakeup {
 public:
  Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  //! Wakes the waiter, or the next wait when none waits now.
  //! Async-signal-safe.
  void notify() const noexcept;
  //! Sleeps until notified (the wake-ups given so far are taken), `watched`
  //! (when not negative) is readable or closed, or `timeout` has passed (none:
  //! no limit). Without an eventfd (the process ran out of descriptors) it
  //! sleeps at most a few milliseconds, so that callers looking again after
  //! each wait stay correct.
  void wait(int watched, std::optional<std::chrono::milliseconds> timeout) const;

 private:
  UniqueFd fd_;
};

}  // namespace zintu::os
