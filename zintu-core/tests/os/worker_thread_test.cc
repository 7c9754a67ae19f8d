// Threads with an owner: the stop token, the bounded join, what happens to a
// thread that outlasts its bound, the group's one deadline, and the keeper at
// the process's exit.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zintu/os/worker_thread.h"
#include "zintu/test_support/eventually.h"

namespace zintu::os::worker_thread_test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using ::testing::HasSubstr;

// The lines the threads' log received.
std::mutex g_lines_mu;
std::vector<std::string> g_lines;

void keep_line(std::string_view line) {
  std::lock_guard lock(g_lines_mu);
  g_lines.emplace_back(line);
}

std::vector<std::string> lines() {
  std::lock_guard lock(g_lines_mu);
  return g_lines;
}

// A gate a body waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return open; });
  }
};

class WorkerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_lines_mu);
      g_lines.clear();
    }
    set_thread_log(&keep_line);
  }
  void TearDown() override { set_thread_log(nullptr); }
};

TEST_F(WorkerThreadTest, TheBodyRunsNamedAndAStopEndsItThroughItsToken) {
  std::string seen_name;
  std::atomic<bool> saw_stop{false};
  auto worker = WorkerThread::start("zintu-test-wrk", Overdue::Wait, [&](std::stop_token stop) {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen_name = name;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    saw_stop = true;
  });
  ASSERT_TRUE(worker) << worker.error().message();
  EXPECT_TRUE(worker->holds());
  EXPECT_FALSE(worker->finished());
  EXPECT_TRUE(worker->stop(30s, "a test body"));
  EXPECT_FALSE(worker->holds());
  EXPECT_TRUE(saw_stop.load());
  EXPECT_EQ(seen_name, "zintu-test-wrk");
  EXPECT_TRUE(lines().empty()) << "a thread that ends in time is not logged";

  // A name made at run time is cut to what Linux keeps.
  std::string cut;
  auto named = WorkerThread::start_named("zintu-agent-0123456789", Overdue::Wait, [&] {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    cut = name;
  });
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->join(30s));
  EXPECT_EQ(cut, "zintu-agent-012");
  EXPECT_EQ(named->name(), "zintu-agent-0123456789");
}

TEST_F(WorkerThreadTest, ItsEndIsToldOnlyOnceWhatTheBodyHeldIsGone) {
  // A capture whose destruction takes a while: an owner that sees the end
  // may count on everything the thread held being let go.
  struct SlowToDrop {
    std::shared_ptr<std::atomic<bool>> dropped;
    ~SlowToDrop() {
      if (!dropped) return;
      std::this_thread::sleep_for(50ms);
      dropped->store(true);
    }
  };
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto worker = WorkerThread::start("zintu-test-end", Overdue::Reap,
                                    [held = std::make_shared<SlowToDrop>(SlowToDrop{dropped})] { (void)held; });
  ASSERT_TRUE(worker);
  ASSERT_TRUE(worker->wait(30s));
  EXPECT_TRUE(dropped->load());
  EXPECT_TRUE(worker->finished());
  EXPECT_TRUE(worker->join(0ms)) << "an ended thread joins at once";
}

TEST_F(WorkerThreadTest, AnOverdueThreadIsLoggedAndThenReapedOrWaitedOnAsItsBodyAllows) {
  // Reap: the owner goes on, the thread runs on with the keeper.
  {
    auto gate = std::make_shared<Gate>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto worker = WorkerThread::start("zintu-test-rep", Overdue::Reap, [gate, ended] {
      gate->pass();
      ended->store(true);
    });
    ASSERT_TRUE(worker);
    EXPECT_FALSE(worker->stop(20ms, "waiting at the gate"));
    EXPECT_FALSE(worker->holds()) << "handed over, not held";
    EXPECT_FALSE(ended->load());
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_THAT(lines()[0], HasSubstr("zintu-test-rep"));
    EXPECT_THAT(lines()[0], HasSubstr("20 ms (waiting at the gate)"));
    EXPECT_THAT(lines()[0], HasSubstr("left running"));
    gate->release();
    EXPECT_TRUE(eventually([&] { return ended->load(); }));
  }
  // Wait: the owner's join returns only once the thread has ended.
  {
    {
      std::lock_guard lock(g_lines_mu);
      g_lines.clear();
    }
    Gate gate;
    std::atomic<bool> ended{false};
    auto worker = WorkerThread::start("zintu-test-wai", Overdue::Wait, [&] {
      gate.pass();
      ended = true;
    });
    ASSERT_TRUE(worker);
    std::thread opener([&] {
      // The gate opens only once the owner said it waits on.
      EXPECT_TRUE(eventually([&] { return !lines().empty(); }));
      gate.release();
    });
    EXPECT_FALSE(worker->join(20ms, "at the gate"));
    EXPECT_TRUE(ended.load()) << "the owner waited for it";
    opener.join();
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_THAT(lines()[0], HasSubstr("zintu-test-wai has not ended after 20 ms (at the gate); waiting on"));
    EXPECT_THAT(lines()[1], HasSubstr("zintu-test-wai has ended"));
  }
}

TEST_F(WorkerThreadTest, AThreadThatDropsItsOwnHandleIsKeptInsteadOfJoiningItself) {
  // The owner lives as long as the thread's reference to it: the thread lets
  // go of the last one, and with it of its own handle.
  struct Owner {
    WorkerThread worker;
  };
  auto owner = std::make_shared<Owner>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto gate = std::make_shared<Gate>();
  auto started = WorkerThread::start("zintu-test-slf", Overdue::Wait,
                                     [keep = owner, gate, ended]() mutable {
                                       gate->pass();
                                       keep.reset();
                                       ended->store(true);
                                     });
  ASSERT_TRUE(started);
  owner->worker = std::move(*started);
  owner.reset();
  gate->release();
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

TEST_F(WorkerThreadTest, AGroupJoinsItsThreadsWithinOneBoundAndForgetsThoseThatEnded) {
  WorkerGroup group;
  auto gate = std::make_shared<Gate>();
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.start("zintu-test-grp", Overdue::Wait, [&, gate] {
      gate->pass();
      ++ended;
    }));
  }
  EXPECT_EQ(group.running(), 3u);
  gate->release();
  EXPECT_TRUE(eventually([&] { return group.running() == 0; }));
  // A new thread joins those that have ended: only it is held now.
  auto stuck = std::make_shared<Gate>();
  ASSERT_TRUE(group.start("zintu-test-stk", Overdue::Reap, [stuck] { stuck->pass(); }));
  EXPECT_EQ(group.running(), 1u);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(group.stop(50ms, "the group's test"), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s) << "one bound, then the keeper";
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(ended.load(), 3);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(lines()[0], HasSubstr("zintu-test-stk"));
  stuck->release();
}

// The keeper at exit: a thread left to it ends before the process does when
// it ends within kExitWait, and one that never ends does not hold the exit.
TEST(WorkerThreadExit, TheKeeperJoinsWhatEndsAndLetsTheProcessExitPastTheRest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto worker = WorkerThread::start("zintu-test-ext", Overdue::Reap, [](std::stop_token stop) {
          while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
          std::this_thread::sleep_for(100ms);
          std::fputs("the kept thread ended\n", stderr);
        });
        if (!worker) std::_Exit(9);
        keep_until_exit(std::move(*worker));
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "the kept thread ended");
  EXPECT_EXIT(
      {
        auto worker = WorkerThread::start("zintu-test-nev", Overdue::Reap, [] {
          for (;;) std::this_thread::sleep_for(1s);
        });
        if (!worker) std::_Exit(9);
        keep_until_exit(std::move(*worker));
        std::exit(4);
      },
      ::testing::ExitedWithCode(4), "Thread zintu-test-nev was still running when the process exited");
}

}  // namespace
}  // namespace zintu::os::worker_thread_test
