#include "store/helper_threads.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zintu::store {
namespace {

// Every helper busy, the next work is refused rather than queued; a helper
// whose work was waited for takes the next one, on the thread it kept.
TEST(HelperThreads, BusyHelpersRefuseWorkAndFreeOnesTakeItOnTheirOwnThreads) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<unsigned> running{0};
  std::vector<std::thread::id> first_threads(HelperThreads::kMost);
  std::vector<HelperThreads::Handle> held;
  for (unsigned i = 0; i < HelperThreads::kMost; ++i) {
    held.push_back(HelperThreads::start([&, i] {
      first_threads[i] = std::this_thread::get_id();
      running.fetch_add(1);
      released.wait();
    }));
    ASSERT_TRUE(held.back()) << i;
  }
  bool ran = false;
  HelperThreads::Handle refused = HelperThreads::start([&] { ran = true; });
  EXPECT_FALSE(refused);
  refused.wait();
  EXPECT_FALSE(ran);

  release.set_value();
  for (HelperThreads::Handle& h : held) h.wait();
  EXPECT_EQ(running.load(), HelperThreads::kMost);
  for (const std::thread::id& id : first_threads) EXPECT_NE(id, std::this_thread::get_id());

  std::thread::id again;
  {
    HelperThreads::Handle next = HelperThreads::start([&] { again = std::this_thread::get_id(); });
    ASSERT_TRUE(next);
  }  // waited for here
  EXPECT_NE(std::find(first_threads.begin(), first_threads.end(), again), first_threads.end());
}

}  // namespace
}  // namespace zintu::store
