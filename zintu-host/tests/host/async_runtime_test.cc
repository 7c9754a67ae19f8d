/*
 * Runs small tasks through run_multi_thread and run_current_thread and checks which threads do the
 * work and what comes back. Each task gets an io_context to post work to and a `complete`
 * function, whose argument becomes the result of the call. The call returns only after the task
 * has completed, so the tests can read the variables their handlers captured by reference.
 */
#include "host/async_runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace zintu::host::async_runtime_test {
namespace {

TEST(AsyncRuntimeTest, MultiThreadRunsSpawnedWorkOnItsWorkers) {
  const auto caller = std::this_thread::get_id();
  std::atomic<int> on_workers = 0;
  auto result = run_multi_thread(2, [&](boost::asio::io_context& context, std::function<void(TaskResult)> complete) {
    // Shared between the handlers, because the lambda that posts them can return before they have
    // run.
    auto remaining = std::make_shared<std::atomic<int>>(8);
    for (int i = 0; i < 8; ++i) {
      boost::asio::post(context, [&, remaining, complete] {
        if (std::this_thread::get_id() != caller) ++on_workers;
        // Exactly one handler takes the counter from 1 to 0, so `complete` is called once, after
        // all 8 have counted themselves.
        if (--*remaining == 0) complete(std::unexpected(AppError::from_text("task ended")));
      });
    }
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().report(), "task ended") << "the task's own result is returned";
  EXPECT_EQ(on_workers.load(), 8);
}

TEST(AsyncRuntimeTest, WorkLeftAfterTheTaskIsDropped) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto result = run_multi_thread(2, [&](boost::asio::io_context& context, std::function<void(TaskResult)> complete) {
    auto timer = std::make_shared<boost::asio::steady_timer>(context, std::chrono::seconds(30));
    // The handler holds the timer, which keeps the 30-second wait pending when the task completes.
    timer->async_wait([timer, fired](boost::system::error_code ec) {
      if (!ec) *fired = true;
    });
    boost::asio::post(context, [complete] { complete({}); });
  });
  EXPECT_TRUE(result);
  EXPECT_FALSE(fired->load()) << "a spawned task still waiting is torn down with the runtime";
}

TEST(AsyncRuntimeTest, CurrentThreadDrivesEverythingItself) {
  const auto caller = std::this_thread::get_id();
  bool all_on_caller = true;
  // Plain variables are enough here, since every handler is expected to run on the calling thread.
  int steps = 0;
  auto result = run_current_thread([&](boost::asio::io_context& context, std::function<void(TaskResult)> complete) {
    auto timer = std::make_shared<boost::asio::steady_timer>(context, std::chrono::milliseconds(1));
    timer->async_wait([&, timer, complete](boost::system::error_code) {
      all_on_caller = all_on_caller && std::this_thread::get_id() == caller;
      ++steps;
      boost::asio::post(context, [&, complete] {
        all_on_caller = all_on_caller && std::this_thread::get_id() == caller;
        ++steps;
        complete({});
      });
    });
  });
  EXPECT_TRUE(result);
  EXPECT_EQ(steps, 2);
  EXPECT_TRUE(all_on_caller);

  // A task completed from another thread wakes the driving thread.
  std::jthread other;
  auto from_other = run_current_thread([&](boost::asio::io_context&, std::function<void(TaskResult)> complete) {
    other = std::jthread([complete] { complete(std::unexpected(AppError::from_text("elsewhere"))); });
  });
  ASSERT_FALSE(from_other);
  EXPECT_EQ(from_other.error().report(), "elsewhere");
}

}  // namespace
}  // namespace zintu::host::async_runtime_test
