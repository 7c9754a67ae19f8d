// The sign-in watch thread, with a watch routine and stand-in records of the
// test's own.
#include "remote_hosting/sign_in_watch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace zintu::remote_hosting::sign_in_watch_test {
namespace {

struct Remote {};
struct Login {};
using Watch = SignInWatch<Remote, Login>;

// What the routine saw, and the gate that holds it until the test lets go.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Watch> values;
  bool remote_alive = false;
  bool login_alive = false;
  bool release = false;
  bool finished = false;
};
Seen* g_seen = nullptr;

void watch_until_released(Watch values) {
  std::unique_lock lock(g_seen->mu);
  g_seen->remote_alive = values.remote.lock() != nullptr;
  g_seen->login_alive = values.login.lock() != nullptr;
  g_seen->values = std::move(values);
  g_seen->cv.notify_all();
  g_seen->cv.wait(lock, [] { return g_seen->release; });
  g_seen->values.reset();
  g_seen->finished = true;
  g_seen->cv.notify_all();
}

void never_run(Watch) { ADD_FAILURE() << "the watch ran without a thread"; }

[[nodiscard]] std::expected<os::WorkerThread, AppError> refuse_thread(os::WorkerBody) {
  return std::unexpected(AppError::from_failure(os_failure(EAGAIN)));
}

Watch values_for(const std::shared_ptr<Remote>& remote, const std::shared_ptr<Login>& login) {
  return Watch{remote, Uuid::parse("5b3c3f0e-8c1b-4e55-9a43-1f3b7a3c9d21").value(),
               Uuid::parse("00000000-0000-4000-8000-000000000002").value(),
               {Uuid::parse("00000000-0000-4000-8000-000000000003").value(), "user-7"}, login};
}

TEST(SignInWatch, RunsTheRoutineWithTheFiveValuesWhileTheCallerGoesOn) {
  Seen seen;
  g_seen = &seen;
  auto remote = std::make_shared<Remote>();
  auto login = std::make_shared<Login>();
  const Watch expected = values_for(remote, login);
  // The routine holds its thread until released: the start returned first.
  os::WorkerGroup watches;
  ASSERT_TRUE(spawn_private_sign_in_watch(values_for(remote, login), &watch_until_released, watches));
  EXPECT_EQ(watches.running(), 1u) << "the group holds the watch";

  std::unique_lock lock(seen.mu);
  ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.values.has_value(); }));
  EXPECT_EQ(seen.values->device, expected.device);
  EXPECT_EQ(seen.values->desktop, expected.desktop);
  EXPECT_EQ(seen.values->identity, expected.identity);
  EXPECT_TRUE(seen.remote_alive);
  EXPECT_TRUE(seen.login_alive);
  // Weak references only: the caller's records go when the caller drops them.
  std::weak_ptr<Login> watched = login;
  login.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(seen.values->login.expired());
  seen.release = true;
  seen.cv.notify_all();
  ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.finished; }));
  lock.unlock();
  EXPECT_EQ(watches.join(std::chrono::seconds(30)), 0u);
  g_seen = nullptr;
}

TEST(SignInWatch, ARefusedThreadReturnsTheSystemErrorAndReleasesTheValues) {
  auto remote = std::make_shared<Remote>();
  auto login = std::make_shared<Login>();
  os::WorkerGroup watches;
  auto started = spawn_private_sign_in_watch(values_for(remote, login), &never_run, watches, &refuse_thread);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().report(), "Resource temporarily unavailable (os error 11)");

  // Whatever the body held is gone once the start returns.
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watched = held;
  auto refused = start_sign_in_thread([held = std::move(held)] {}, watches, &refuse_thread);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace zintu::remote_hosting::sign_in_watch_test
