// The main queue: order of tasks, deadlines on a replaced clock, cancelling,
// and a run loop that other threads post to.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/main_queue.h"
#include "support/fake_platform.h"

namespace zintu::voice::platform::main_queue_test {
namespace {

using namespace std::chrono_literals;

// Checks the order in which a main queue runs plain tasks and delayed work items, and how its loop
// is stopped and woken. Tests with a manual clock decide when a deadline passes; run_ready then
// runs what is due and returns the count. Tests of run() need a second thread, and the loop ends
// only through a queued stop().
TEST(VoiceMainQueueTest, TasksAndDueWorkItemsRunInOrder) {
  testing::ManualClock clock;
  MainQueue queue(clock);
  std::vector<std::string> ran;
  queue.post_after(2s, [&] { ran.push_back("late"); });
  queue.post_after(1s, [&] { ran.push_back("soon"); });
  auto dropped = queue.post_after(1s, [&] { ran.push_back("cancelled"); });
  queue.post([&] {
    ran.push_back("a");
    queue.post([&] { ran.push_back("c"); });
  });
  queue.post([&] { ran.push_back("b"); });
  // Counts a, b and c: a task posted by a running task is served in the same call, after those
  // already waiting.
  EXPECT_EQ(queue.run_ready(), 3u);
  dropped->cancel();
  clock.advance(1s);
  EXPECT_EQ(queue.run_ready(), 1u);
  clock.advance(5s);
  // Cancelled after it became due but before it ran: still dropped.
  auto raced = queue.post_after(0s, [&] { ran.push_back("raced"); });
  raced->cancel();
  queue.run_ready();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "soon", "late"}));
  EXPECT_TRUE(queue.on_main_thread());
}

// Uses the real clock, so the 1 ms deadline passes by itself. The future is read after join, when
// the value has been set.
TEST(VoiceMainQueueTest, RunServesOtherThreadsUntilStopped) {
  SteadyClock clock;
  MainQueue queue(clock);
  std::promise<bool> on_main;
  std::thread poster([&] {
    queue.post_after(1ms, [&] {
      on_main.set_value(queue.on_main_thread());
      queue.stop();
    });
  });
  queue.run();
  poster.join();
  EXPECT_TRUE(on_main.get_future().get());
}

TEST(VoiceMainQueueTest, AReplacedClockWakesTheLoop) {
  testing::ManualClock clock;
  MainQueue queue(clock);
  std::atomic<bool> posted = false;
  queue.post_after(8s, [&] { queue.stop(); });
  queue.post([&] { posted = true; });
  std::thread runner([&] { queue.run(); });
  while (!posted) std::this_thread::yield();
  // Moving the clock does not by itself notify a waiting loop, so wake() must follow for the loop
  // to look at its deadlines again.
  clock.advance(8s);
  queue.wake();
  runner.join();
}

}  // namespace
}  // namespace zintu::voice::platform::main_queue_test
