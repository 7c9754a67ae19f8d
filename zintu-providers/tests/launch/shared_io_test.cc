#include "zintu/launch/shared_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "terminal/test_dirs.h"
#include "test_support.h"

namespace zintu::providers::shared_io_test {
namespace {

using namespace zintu::providers::testing;

using terminal::testing::TempTree;


TEST(SharedIoTest, WritePrivateFile) {
  TempTree tree;
  const std::string fresh = tree.path("config.toml");
  ASSERT_TRUE(write_private_file(fresh, "a = 1\n"));
  EXPECT_EQ(slurp(fresh), "a = 1\n");
  EXPECT_EQ(mode_of(fresh), 0600 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  const std::string existing = tree.file("shared.json", "old and longer", 0644);
  ASSERT_TRUE(write_private_file(existing, "new"));
  EXPECT_EQ(slurp(existing), "new");
  EXPECT_EQ(mode_of(existing), 0644u);

  // A link planted at the target is refused and its target left alone.
  const std::string victim = tree.file("victim.txt", "precious", 0644);
  ASSERT_EQ(::symlink(victim.c_str(), tree.path("planted.toml").c_str()), 0);
  auto r = write_private_file(tree.path("planted.toml"), "overwritten");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(slurp(victim), "precious");
}

TEST(SharedIoTest, SharedStdin) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  SharedStdin in{UniqueFd(fds[1])};
  ASSERT_TRUE(write_child_stdin(in, "line\n"));
  close_child_stdin(in);
  close_child_stdin(in);
  auto after = write_child_stdin(in, "more\n");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "provider protocol error: stdin already closed");
  char buf[16];
  EXPECT_EQ(::read(read_end.get(), buf, sizeof buf), 5);
  EXPECT_EQ(::read(read_end.get(), buf, sizeof buf), 0);

  // A reader that is gone makes the write fail instead of ending the process.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  SharedStdin orphan{UniqueFd(fds[1])};
  auto broken = write_child_stdin(orphan, "x");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "io error: Broken pipe (os error 32)");
}

LineReader reader_of(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  return LineReader(UniqueFd(fds[0]));
}

TEST(SharedIoTest, ReadNonblankLine) {
  LineReader sample = reader_of("\r\n\n{\"a\":1}\r\n  \nlast");
  EXPECT_EQ(read_nonblank_line(sample).value(), "{\"a\":1}");
  EXPECT_EQ(read_nonblank_line(sample).value(), "  ");
  EXPECT_EQ(read_nonblank_line(sample).value(), "last");
  EXPECT_EQ(read_nonblank_line(sample).value(), std::nullopt);

  LineReader empty = reader_of("");
  EXPECT_EQ(read_nonblank_line(empty).value(), std::nullopt);

  LineReader bad = reader_of("ok\n\xff\n");
  EXPECT_EQ(read_nonblank_line(bad).value(), "ok");
  EXPECT_EQ(read_nonblank_line(bad).error().message(), "io error: stream did not contain valid UTF-8");

  LineReader bounded = reader_of("abcdef\nxy\n");
  EXPECT_EQ(bounded.read_line(4).error().message(), "provider protocol error: stdout line exceeds 16 MiB");
}

}  // namespace
}  // namespace zintu::providers::shared_io_test
