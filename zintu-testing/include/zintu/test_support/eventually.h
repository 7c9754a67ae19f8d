#pragma once
// Waiting for a condition instead of for a fixed time: the tests' way to wait
// for another thread or process.

#include <chrono>
#include <thread>

namespace zintu::test_support {

//! Whether `condition` comes to hold within `limit` (looked at every few
//! milliseconds).
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zintu::test_support
