#include "host/host.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "executor/startup.h"
#include "test_rules.h"
#include "test_support.h"

namespace zintu::host::host_test {

using executor::kInstanceLockBusy;
using executor::open_host;
using executor::Service;

namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(OpenHostTest, CreatesPrivateDirectoryAndLocksIt) {
  TempDir tmp;
  const auto dir = tmp.path() / "a" / "b" / "data";
  auto host = open_host(dir, testing::test_rules());
  ASSERT_TRUE(host) << host.error().report();
  EXPECT_EQ(host->host->data_dir, std::filesystem::canonical(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "instance.lock"), 0600u);
  EXPECT_EQ(host->host->change_counter.load(), 0u);

  auto second = open_host(dir, testing::test_rules());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().report(), "Another Zintu instance is already using this data directory");

  *host = Service{};
  EXPECT_TRUE(open_host(dir, testing::test_rules())) << "dropping the service releases the lock";
}

TEST(OpenHostTest, ExistingDirectoryLinkAndLeftoverLock) {
  TempDir tmp;
  const auto target = tmp.path() / "target";
  std::filesystem::create_directory(target);
  ::chmod(target.c_str(), 0755);
  write_file(target / "instance.lock", "left by an earlier run", 0644);
  const auto link = tmp.path() / "link";
  std::filesystem::create_directory_symlink(target, link);

  auto host = open_host(link / "", testing::test_rules());
  ASSERT_TRUE(host) << host.error().report();
  EXPECT_EQ(host->host->data_dir, std::filesystem::canonical(target));
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_EQ(read_file(target / "instance.lock"), "left by an earlier run");

  auto through_target = open_host(target, testing::test_rules());
  ASSERT_FALSE(through_target);
  EXPECT_EQ(through_target.error().text(), kInstanceLockBusy);
}

TEST(OpenHostTest, SystemErrors) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  auto under_file = open_host(tmp.path() / "file" / "data", testing::test_rules());
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().text(), "create directory " + (tmp.path() / "file" / "data").string());

  // A link in the lock file's place is not followed.
  const auto dir = tmp.path() / "data";
  std::filesystem::create_directory(dir);
  std::filesystem::create_symlink(tmp.path() / "file", dir / "instance.lock");
  auto linked = open_host(dir, testing::test_rules());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "open " + (dir / "instance.lock").string());
}

}  // namespace
}  // namespace zintu::host::host_test
