#pragma once
// A cancellation token: a shared flag that any thread can trigger once, and
// whose trigger wakes whoever registered for it. Copies share one flag; a
// token is cheap to copy and may be used from any thread.

#include <cstdint>
#include <functional>
#include <memory>

namespace zintu::connection {

class CancellationToken {
 public:
  //! A fresh, untriggered token.
  CancellationToken();

  //! Triggers the token; later calls do nothing. The registered callbacks run
  //! on this thread before it returns.
  void trigger() const;
  bool triggered() const;

  //! A callback registered for the trigger; dropping it unregisters, and once
  //! its destructor has returned the callback no longer runs. Not to be
  //! dropped from inside its own callback.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class CancellationToken;
    struct State;
    Registration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void reset();
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  //! Runs `callback` once when the token is triggered: at once, on this
  //! thread, when it already is. The callback must not touch this token.
  [[nodiscard]] Registration on_trigger(std::function<void()> callback) const;

 private:
  std::shared_ptr<Registration::State> state_;
};

}  // namespace zintu::connection
