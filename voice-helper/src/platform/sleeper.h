#pragma once
// Time for threads that pace themselves: the current time and sleeping. The
// program sleeps for real; tests replace it.

#include <chrono>
#include <thread>

#include "platform/main_queue.h"

namespace zintu::voice::platform {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual Clock::TimePoint now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

class SystemSleeper final : public Sleeper {
 public:
  Clock::TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace zintu::voice::platform
