// A wake-up is never lost: given before the wait, from another thread during
// it, or by a descriptor becoming readable; many count as one.

#include "zintu/os/wakeup.h"

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace zintu::os::wakeup_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Generous: a wait that should end at once must not take anywhere near it.
constexpr milliseconds kLong{5000};

milliseconds waited(const Wakeup& wake, int watched, std::optional<milliseconds> timeout) {
  const auto start = steady_clock::now();
  wake.wait(watched, timeout);
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

TEST(Wakeup, WakesForANotificationGivenBeforeOrDuringTheWaitAndForAReadableDescriptor) {
  Wakeup wake;
  wake.notify();
  wake.notify();
  EXPECT_LT(waited(wake, -1, kLong), kLong);
  // Both notifications were taken by that one wait.
  EXPECT_GE(waited(wake, -1, milliseconds(30)), milliseconds(30));

  std::jthread notifier([&wake] {
    std::this_thread::yield();
    wake.notify();
  });
  EXPECT_LT(waited(wake, -1, std::nullopt), kLong);  // no limit: only the notification ends it
  notifier.join();

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd reader(pair[0]);
  UniqueFd writer(pair[1]);
  EXPECT_GE(waited(wake, reader.get(), milliseconds(30)), milliseconds(30));
  ASSERT_EQ(::write(writer.get(), "x", 1), 1);
  EXPECT_LT(waited(wake, reader.get(), kLong), kLong);
}

}  // namespace
}  // namespace zintu::os::wakeup_test
