#pragma once
// A one-shot cancellation signal: once raised it stays raised. Copies share
// the signal; any thread may raise it or wait on it.

#include <memory>
#include <mutex>
#include <optional>

#include "zintu/async/waker.h"

namespace zintu::async {

class Signal {
 public:
  Signal();

  void raise();
  bool raised() const;

  //! A branch ready once the signal is raised.
  struct Raised {
    using Output = bool;
    std::optional<bool> poll(const WakerRef& waker);
    std::shared_ptr<struct SignalState> state;
  };
  Raised on_raise() const { return Raised{state_}; }
  boost::asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<struct SignalState> state_;
};

struct SignalState {
  mutable std::mutex mu;
  bool raised = false;
  WakerList wakers;
};

}  // namespace zintu::async
