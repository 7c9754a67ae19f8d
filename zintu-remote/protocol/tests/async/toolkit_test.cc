// The asynchronous toolkit: branches polled by hand where the order matters,
// and tasks on a two-thread runtime where the wake-ups do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "p2p/loop.h"
#include "zintu/async/blocking_pool.h"
#include "zintu/async/broadcast.h"
#include "zintu/async/channel.h"
#include "zintu/async/clock.h"
#include "zintu/async/race.h"
#include "zintu/async/semaphore.h"
#include "zintu/async/signal.h"
#include "zintu/async/tracker.h"
#include "zintu/async/watch.h"
#include "zintu/test_support/eventually.h"

namespace zintu::async::toolkit_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using p2p::test::Loop;
using test_support::eventually;

WakerRef waker() { return std::make_shared<Waker>(); }

TEST(Broadcast, ALaggingSubscriberLearnsHowManyItWasMissingAndGoesOnWithTheOldest) {
  BroadcastSender<int> sender(256);
  EXPECT_EQ(sender.send(-1), 0u);  // nobody listens: dropped, no error
  auto subscriber = sender.subscribe();
  for (int i = 0; i < 300; ++i) EXPECT_EQ(sender.send(i), 1u);
  auto next = subscriber.next();
  const WakerRef w = waker();
  EXPECT_EQ(next.poll(w), BroadcastItem<int>(Lagged{44}));
  for (int i = 44; i < 300; ++i) ASSERT_EQ(next.poll(w), BroadcastItem<int>(i));
  EXPECT_FALSE(next.poll(w));

  // A later subscriber sees only later items; the end once the senders are gone.
  auto late = sender.subscribe();
  {
    BroadcastSender<int> gone = std::move(sender);
    EXPECT_EQ(gone.send(300), 2u);
  }
  EXPECT_EQ(late.next().poll(w), BroadcastItem<int>(300));
  EXPECT_EQ(late.next().poll(w), BroadcastItem<int>(BroadcastEnded{}));
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  Semaphore semaphore(2);
  const WakerRef w = waker();
  auto first = semaphore.try_acquire(2);
  ASSERT_TRUE(first);
  auto wants_two = semaphore.acquiring(2);
  auto wants_one = semaphore.acquiring(1);
  EXPECT_FALSE(wants_two.poll(w));
  EXPECT_FALSE(wants_one.poll(w));
  {
    // One permit back: the first waiter needs two, and the second may not pass it.
    Permit part = std::move(*first);
    EXPECT_FALSE(semaphore.try_acquire(1));
  }
  auto two = wants_two.poll(w);
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->count(), 2u);
  EXPECT_FALSE(wants_one.poll(w));
  two.reset();
  auto one = wants_one.poll(w);
  ASSERT_TRUE(one && *one);

  // A waiter that gives up lets the next one through.
  auto later = semaphore.acquiring(2);
  auto last = semaphore.acquiring(1);
  EXPECT_FALSE(later.poll(w));
  EXPECT_FALSE(last.poll(w));
  later.abandon();
  EXPECT_TRUE(last.poll(w));
}

TEST(Semaphore, ClosingFailsEveryWaiter) {
  Semaphore semaphore(0);
  const WakerRef w = waker();
  auto a = semaphore.acquiring();
  auto b = semaphore.acquiring(3);
  EXPECT_FALSE(a.poll(w));
  EXPECT_FALSE(b.poll(w));
  semaphore.close();
  for (auto* waiter : {&a, &b}) {
    auto outcome = waiter->poll(w);
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error(), AcquireError::Closed);
  }
  EXPECT_FALSE(semaphore.try_acquire());
}

TEST(Semaphore, ATimedAcquireTakesAFreePermitAtOnceAndGivesUpAtItsDeadline) {
  Loop loop;
  ManualClock clock;
  Semaphore semaphore(1);
  auto free = loop.run([&] { return semaphore.acquire_within(1, 0s, clock); });
  ASSERT_TRUE(free);
  EXPECT_FALSE(loop.run([&] { return semaphore.acquire_within(1, 0s, clock); }));

  auto timed = loop.spawn([&] { return semaphore.acquire_within(1, 15s, clock); });
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(14s);
  EXPECT_EQ(timed.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  auto outcome = timed.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), AcquireError::TimedOut);

  // A waiting acquire wakes when a permit comes back from another thread.
  auto woken = loop.spawn([&] { return semaphore.acquire(); });
  std::thread([p = std::move(*free)]() mutable { Permit gone = std::move(p); }).join();
  EXPECT_TRUE(woken.get());
}

TEST(SteadyClock, TimersWakeRacesOnTheRuntime) {
  Loop loop;
  SteadyClock clock(loop.executor());
  Semaphore none(0);
  auto outcome = loop.run([&] { return none.acquire_within(1, 20ms, clock); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), AcquireError::TimedOut);
  // The timed-out waiter gave its place back.
  none.close();
  EXPECT_FALSE(loop.run([&] { return none.acquire(); }));
}

TEST(Race, FixedOrderTakesTheFirstReadyBranchAndRandomOrderTakesEach) {
  Loop loop;
  Signal a, b, never;
  a.raise();
  b.raise();
  std::set<std::size_t> fixed, random;
  for (int i = 0; i < 200; ++i) {
    fixed.insert(loop.run([&] { return race(RaceOrder::Fixed, never.on_raise(), a.on_raise(), b.on_raise()); }).index());
    random.insert(loop.run([&] { return race(RaceOrder::Random, a.on_raise(), b.on_raise()); }).index());
  }
  EXPECT_EQ(fixed, (std::set<std::size_t>{1}));
  EXPECT_EQ(random, (std::set<std::size_t>{0, 1}));

  // A race waits until a branch becomes ready.
  Signal later;
  auto waiting = loop.spawn([&] { return race(RaceOrder::Fixed, never.on_raise(), later.on_raise()); });
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  later.raise();
  EXPECT_EQ(waiting.get().index(), 1u);
  EXPECT_TRUE(later.raised());
}

TEST(Race, AWakerOfTheCallersShowsWhenTheRaceWaitsWithNothingReady) {
  Loop loop;
  const WakerRef w = waker();
  EXPECT_FALSE(w->waiting()) << "nobody waits on it yet";
  Signal never, first, second;
  auto racing = loop.spawn([&] { return race_on(w, RaceOrder::Fixed, never.on_raise(), first.on_raise()); });
  ASSERT_TRUE(eventually([&] { return w->waiting(); }));
  first.raise();
  EXPECT_FALSE(w->waiting()) << "woken: no longer waiting, even before the race runs again";
  EXPECT_EQ(racing.get().index(), 1u);

  // The same waker serves the next race; a branch left from the first one
  // (`first`, already raised) wakes nothing.
  auto again = loop.spawn([&] { return race_on(w, RaceOrder::Fixed, never.on_raise(), second.on_raise()); });
  ASSERT_TRUE(eventually([&] { return w->waiting(); }));
  second.raise();
  EXPECT_EQ(again.get().index(), 1u);
  EXPECT_FALSE(w->waiting());
}

TEST(TaskTracker, AClosedTrackerWaitedOnReturnsAtTheLimitWhileATaskRuns) {
  Loop loop;
  ManualClock clock;
  TaskTracker tracker;
  Signal release;
  ASSERT_TRUE(tracker.spawn(loop.executor(), [](Signal s) -> asio::awaitable<void> { co_await s.wait(); }(release)));
  tracker.close();
  EXPECT_FALSE(tracker.spawn(loop.executor(), []() -> asio::awaitable<void> { co_return; }()));
  auto limited = loop.spawn([&] { return tracker.wait_within(5s, clock); });
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(5s);
  EXPECT_FALSE(limited.get());
  EXPECT_EQ(tracker.size(), 1u);

  release.raise();
  EXPECT_TRUE(loop.run([&] { return tracker.wait_within(5s, clock); }));
  EXPECT_EQ(tracker.size(), 0u);
}

TEST(Interval, ATickLateBySeveralPeriodsFiresOnce) {
  ManualClock clock;
  Interval interval(clock, 10s);
  const WakerRef w = waker();
  auto tick = interval.next_tick();
  const Clock::time_point start = clock.now();
  EXPECT_EQ(tick.poll(w), start);  // the first at once
  EXPECT_FALSE(tick.poll(w));
  clock.advance(50s + 1s);  // blocked for five periods
  EXPECT_EQ(tick.poll(w), start + 10s);
  EXPECT_FALSE(tick.poll(w));
  clock.advance(8s);  // 59 s: the next of the schedule is 60 s
  EXPECT_FALSE(tick.poll(w));
  clock.advance(1s);
  EXPECT_EQ(tick.poll(w), start + 60s);
}

TEST(Channels, QueuesReportFullAndClosedAndReplySendersSeeTheReceiverGo) {
  auto [sender, receiver] = bounded_queue<int>(2);
  EXPECT_EQ(sender.try_send(1), SendResult::Sent);
  EXPECT_EQ(sender.try_send(2), SendResult::Sent);
  EXPECT_EQ(sender.try_send(3), SendResult::Full);
  EXPECT_EQ(receiver.try_receive(), std::optional(1));
  EXPECT_EQ(sender.try_send(3), SendResult::Sent);
  receiver.close();
  EXPECT_EQ(sender.try_send(4), SendResult::Closed);
  const WakerRef w = waker();
  EXPECT_EQ(receiver.next().poll(w), std::optional<std::optional<int>>(2));
  EXPECT_EQ(receiver.next().poll(w), std::optional<std::optional<int>>(3));
  EXPECT_EQ(receiver.next().poll(w), std::optional<std::optional<int>>(std::optional<int>()));

  auto [reply, result] = reply_channel<int>();
  auto gone = reply.on_receiver_gone();
  EXPECT_FALSE(gone.poll(w));
  result.close();
  EXPECT_EQ(gone.poll(w), std::optional(true));
  EXPECT_FALSE(reply.send(1));

  auto [dropped, waiting] = reply_channel<int>();
  { auto end = std::move(dropped); }
  EXPECT_EQ(waiting.value().poll(w), std::optional<std::optional<int>>(std::optional<int>()));
}

TEST(Watch, ReceiversSeeChangesAndTheSenderGo) {
  Loop loop;
  auto [sender, receiver] = watch<int>(0);
  auto copy = receiver;
  EXPECT_FALSE(receiver.changes().poll(waker()));
  auto changed = loop.spawn([&] { return receiver.changed(); });
  sender.send(1);
  sender.send(2);
  EXPECT_TRUE(changed.get());
  EXPECT_EQ(receiver.borrow_and_mark(), 2);
  EXPECT_TRUE(copy.changes().poll(waker()).value());
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.changes().poll(waker()), std::optional(false));
}

TEST(Watch, TheSenderSeesItsLastReceiverGoAndAReplacedSenderIsGone) {
  auto [sender, receiver] = watch<int>(0);
  auto later = sender.subscribe();
  {
    auto copy = receiver;
    std::optional<WatchReceiver<int>> moved(std::move(receiver));
  }
  EXPECT_FALSE(sender.receivers_gone().poll(waker())) << "one receiver is left";
  EXPECT_FALSE(later.changes().poll(waker())) << "a new receiver has seen the current value";
  {
    auto [other, unused] = watch<int>(0);
    sender = std::move(other);
  }
  EXPECT_EQ(later.changes().poll(waker()), std::optional(false)) << "the replaced sender is gone";
  auto [kept, only] = watch<int>(0);
  { auto gone = std::move(only); }
  EXPECT_EQ(kept.receivers_gone().poll(waker()), std::optional(true));
}

TEST(BlockingPool, ACallNeverWaitsForAnotherToFinish) {
  Loop loop;
  BlockingPool pool;
  std::latch both(2);
  const auto meet = [&both] {
    both.arrive_and_wait();
    return std::this_thread::get_id();
  };
  auto first = loop.spawn([&] { return pool.run(meet); });
  auto second = loop.spawn([&] { return pool.run(meet); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(pool.threads(), 2u);
  // A call that throws gives nothing; the pool goes on.
  EXPECT_FALSE(loop.run([&] { return pool.run([]() -> int { throw std::runtime_error("boom"); }); }));
  EXPECT_EQ(loop.run([&] { return pool.run([] { return 7; }); }), std::optional(7));
}

}  // namespace
}  // namespace zintu::async::toolkit_test
