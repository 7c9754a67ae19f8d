#pragma once
// A mutex that remembers a failure: when a holder leaves its guard's scope by
// an exception, the mutex is marked failed for good, and every later lock()
// is refused, so that nobody works on data a failed holder may have left
// half-changed. Each service turns a refusal into its own fixed sentence.
//
// Any thread may lock; a Guard belongs to the thread that took it.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

namespace zintu::os {

class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->failed_.store(true);
    }
    //! Marks the mutex failed for good, for a holder that learns of a
    //! failure in its care without leaving by an exception.
    void poison() { owner_->failed_.store(true); }
    //! The held lock, for condition variables.
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonMutex() = default;
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  //! Waits for the mutex; none, with the mutex released again, when it failed.
  std::optional<Guard> lock() {
    std::unique_lock<std::mutex> held(mu_);
    if (failed()) return std::nullopt;
    return Guard(this, std::move(held));
  }

  //! The mutex without waiting: none when another thread holds it or it failed.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> held(mu_, std::try_to_lock);
    if (!held.owns_lock() || failed()) return std::nullopt;
    return Guard(this, std::move(held));
  }
  //! Whether a holder failed; checked again by waiters after they wake.
  bool failed() const { return failed_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> failed_{false};
};

}  // namespace zintu::os
