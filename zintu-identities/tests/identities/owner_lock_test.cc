#include "zintu/identities/owner_lock.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "identities/test_files.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zintu::identities::owner_lock_test {
namespace {

namespace fs = std::filesystem;

class OwnerLockTest : public ::testing::Test {
 protected:
  std::string lock_dir() const { return tmp_.path("identities/.locks"); }
  // Whether another process could take the lock file's flock right now.
  static bool other_process_can_lock(const std::string& lock_file) {
    const std::string command = "flock -n '" + lock_file + "' true";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  static mode_t mode_of(const std::string& path) { return testing::mode_of(path); }

  testing::TempDir tmp_;
};

TEST_F(OwnerLockTest, SerialisesThreadsOnOnePath) {
  OwnerLocks locks(lock_dir());
  std::mutex log_mu;
  std::vector<std::string> log;
  const auto note = [&](std::string s) {
    std::lock_guard<std::mutex> g(log_mu);
    log.push_back(std::move(s));
  };

  auto first = locks.lock_owner_credential("/home/u/.codex/auth.json");
  ASSERT_TRUE(first) << first.error().message();
  std::atomic<bool> started{false};
  std::thread second([&] {
    started = true;
    auto held = locks.lock_owner_credential("/home/u/.codex//./auth.json");  // the same path, written another way
    note(held ? "second locked" : held.error().message());
  });
  while (!started) std::this_thread::yield();
  {
    // Another path does not wait.
    auto other = locks.lock_owner_credential("/home/u/.claude/.credentials.json");
    ASSERT_TRUE(other) << other.error().message();
  }
  note("first released");
  { auto drop = std::move(*first); }
  second.join();
  EXPECT_EQ(log, (std::vector<std::string>{"first released", "second locked"}));
  // Lock files are named after the file, not the spelling: two files, two lock files.
  EXPECT_EQ(std::distance(fs::directory_iterator(lock_dir()), fs::directory_iterator()), 2);
  EXPECT_EQ(mode_of(lock_dir()), 0700u);
}

TEST_F(OwnerLockTest, SerialisesProcesses) {
  OwnerLocks locks(lock_dir());
  const std::string path = "/home/u/.config/cursor/auth.json";
  const std::string lock_file = owner_lock_path(lock_dir(), path);
  EXPECT_EQ(lock_file, lock_dir() + "/" + sha256_hex(path) + ".lock");
  {
    auto held = locks.lock_owner_credential(path);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_FALSE(other_process_can_lock(lock_file));
  }
  EXPECT_TRUE(other_process_can_lock(lock_file));
}

TEST_F(OwnerLockTest, EverySpellingOfOneFileSerialisesProcesses) {
  // A real folder, a link to it, and a folder not made yet below the link.
  const std::string home = tmp_.path("home/u/.codex");
  fs::create_directories(home);
  fs::create_directory_symlink(home, tmp_.path("link"));
  OwnerLocks locks(lock_dir());
  struct Case {
    std::string held, other;
  };
  const Case cases[] = {
      {home + "/auth.json", tmp_.path("home/u/./.codex/auth.json")},
      {home + "/auth.json", tmp_.path("home//u/x/../.codex/auth.json")},
      {home + "/auth.json", tmp_.path("link/auth.json")},
      {tmp_.path("link/auth.json"), home + "//auth.json"},
      {home + "/later/auth.json", tmp_.path("link/later/./auth.json")},
  };
  for (const Case& c : cases) {
    const std::string other_lock = owner_lock_path(lock_dir(), c.other);
    {
      auto held = locks.lock_owner_credential(c.held);
      ASSERT_TRUE(held) << held.error().message();
      EXPECT_FALSE(other_process_can_lock(other_lock)) << c.held << " and " << c.other;
    }
    EXPECT_TRUE(other_process_can_lock(other_lock)) << c.other;
  }
  EXPECT_NE(owner_lock_path(lock_dir(), home + "/auth.json"), owner_lock_path(lock_dir(), home + "/other.json"));
}

TEST_F(OwnerLockTest, DirectoryModeAndFailuresFreeThePath) {
  fs::create_directories(lock_dir());
  fs::permissions(lock_dir(), fs::perms(0755));
  OwnerLocks locks(lock_dir());
  const std::string path = "/home/u/.grok/auth.json";
  fs::create_directory(owner_lock_path(lock_dir(), path));  // the lock file cannot be opened
  auto failed = locks.lock_owner_credential(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(mode_of(lock_dir()), 0700u);

  fs::remove(owner_lock_path(lock_dir(), path));
  auto again = locks.lock_owner_credential(path);
  EXPECT_TRUE(again) << again.error().message();

  OwnerLocks relative("relative/.locks");
  EXPECT_EQ(relative.lock_owner_credential("/x").error().message(), "identity path must be absolute");
}

TEST_F(OwnerLockTest, HolderFailingPoisonsTheTable) {
  OwnerLocks locks(lock_dir());
  try {
    auto held = locks.lock_owner_credential("/home/u/.codex/auth.json");
    ASSERT_TRUE(held) << held.error().message();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  auto after = locks.lock_owner_credential("/home/u/.grok/auth.json");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "invalid path: owner lock table poisoned");
}

}  // namespace
}  // namespace zintu::identities::owner_lock_test
