/*
 * Checks how an AppError keeps a chain of messages and shows it in two ways: `text` gives the
 * outermost message alone, `report` adds the causes beneath it and, last, a backtrace if one was
 * set. Wrapping puts a new message on top and moves the former one to the head of the causes. The
 * layout of a report is compared character by character, since it depends on the number of causes
 * and on line feeds in them.
 */
#include "zintu/error/app_error.h"

#include <thread>

#include <gtest/gtest.h>

namespace zintu::app_error_test {
namespace {

TEST(AppErrorTest, OneMessageHasNoCauses) {
  AppError e = AppError::from_text("nil command ID");
  EXPECT_EQ(e.text(), "nil command ID");
  EXPECT_EQ(e.report(), "nil command ID");
  EXPECT_TRUE(e.causes().empty());
}

// A single cause gets no number, just four spaces of indent. Numbers start with the second cause.
TEST(AppErrorTest, ContextOverOneFailureIsUnnumbered) {
  AppError e = AppError::wrap(LibraryFailure{"Query returned no rows", {}}, "missing Zintu snapshot");
  EXPECT_EQ(e.text(), "missing Zintu snapshot");
  EXPECT_EQ(e.report(), "missing Zintu snapshot\n\nCaused by:\n    Query returned no rows");
  EXPECT_EQ(e.causes(), std::vector<std::string>{"Query returned no rows"});
}

TEST(AppErrorTest, ManyCausesAreNumberedFromZero) {
  // A library failure brings its own message and a list of deeper ones. Both go into the chain, so
  // two wraps around this one give three causes.
  LibraryFailure db{"invalid utf-8 sequence of 1 bytes from index 0 at index 2",
                    {"invalid utf-8 sequence of 1 bytes from index 0"}};
  AppError e = AppError::wrap(AppError::wrap(db, "corrupt receipt"), "command validation failed");
  EXPECT_EQ(e.text(), "command validation failed");
  EXPECT_EQ(e.report(),
            "command validation failed\n\nCaused by:\n"
            "    0: corrupt receipt\n"
            "    1: invalid utf-8 sequence of 1 bytes from index 0 at index 2\n"
            "    2: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(e.causes().size(), 3u);

  // Eleven causes: the count stays right-aligned in five characters.
  AppError deep = AppError::from_text("root");
  // After the loop `layer 10` is the message and the causes run from `layer 9` down to `layer 0`
  // and then `root`. That makes eleven, with `root` as number 10, the first to have two digits and
  // so one space less in front.
  for (int i = 0; i < 11; ++i) deep = std::move(deep).with_context("layer " + std::to_string(i));
  EXPECT_NE(deep.report().find("\n   10: root"), std::string::npos) << deep.report();
}

// Further lines of a cause line up under its first: by four spaces without a number, by seven with
// one, the width of `    0: `.
TEST(AppErrorTest, MultiLineCausesAreIndented) {
  AppError one = AppError::wrap(AppError::from_text("first\nsecond"), "outer");
  EXPECT_EQ(one.report(), "outer\n\nCaused by:\n    first\n    second");

  AppError two = AppError::wrap(AppError::wrap(AppError::from_text("a\nb"), "mid\nline"), "outer");
  EXPECT_EQ(two.report(), "outer\n\nCaused by:\n    0: mid\n       line\n    1: a\n       b");
  // The plain form holds a line feed only where the message itself does.
  EXPECT_EQ(AppError::from_text("x\ny").text(), "x\ny");
}

TEST(AppErrorTest, MarkerIsFoundBeneathAnotherContext) {
  AppError refusal = AppError::from_text("Provider account is unavailable");
  // The marker's own text becomes the message shown, in place of the refusal's. The marker stays
  // recognisable when more context is wrapped around it, so callers can ask for it at any level.
  AppError marked = AppError::wrap_marker(std::move(refusal), Marker::ProviderAccount);
  EXPECT_TRUE(marked.has_marker(Marker::ProviderAccount));
  EXPECT_EQ(marked.text(),
            "This agent's provider account isn't available to you. Choose an account you can use "
            "before reopening the terminal.");
  AppError outer = AppError::wrap(std::move(marked), "command failed");
  EXPECT_TRUE(outer.has_marker(Marker::ProviderAccount));
  EXPECT_EQ(outer.text(), "command failed");
  // Same text, but not a marker: not recognised.
  AppError lookalike = AppError::from_text(std::string(marker_text(Marker::ProviderAccount)));
  EXPECT_FALSE(lookalike.has_marker(Marker::ProviderAccount));
}

TEST(AppErrorTest, BacktraceGoesLastWithTrailingSpaceRemoved) {
  AppError e = AppError::wrap(AppError::from_text("inner"), "outer");
  // The blank line and the space at the end are removed, while the indent in front of the first
  // frame is kept.
  e.set_backtrace("  0: main\n \n");
  EXPECT_EQ(e.report(), "outer\n\nCaused by:\n    inner\n\nStack backtrace:\n  0: main");
  EXPECT_EQ(e.text(), "outer");
}

TEST(AppErrorTest, MovesAcrossThreads) {
  AppError e = AppError::from_text("before");
  // The lambda is `mutable` because it assigns to the error it captured by move. The thread has to
  // be joined before it is destroyed, or the program terminates.
  std::thread t([moved = std::move(e)]() mutable { moved = std::move(moved).with_context("after"); });
  t.join();
  AppError copy = AppError::wrap(LibraryFailure{"x", {"y"}}, "z");
  AppError other = copy;
  EXPECT_EQ(copy, other);
  EXPECT_EQ(other.report(), "z\n\nCaused by:\n    0: x\n    1: y");
}

// The call and the path form the message, and the system's own description with its number becomes
// the cause.
TEST(AppErrorTest, SysErrorNamesCallAndPath) {
  AppError e = sys_error("open", "/nowhere", ENOENT);
  EXPECT_EQ(e.text(), "open /nowhere");
  EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  // A file system with no room left says what to do about it.
  for (const int full : {ENOSPC, EDQUOT}) {
    AppError no_room = sys_error("write", "/data/control.json", full);
    EXPECT_EQ(no_room.text(), "write /data/control.json: no space is left on the file system holding it; free space "
                              "there, then try again");
    EXPECT_EQ(no_room.causes(), std::vector<std::string>{os_failure(full).text});
  }
}

}  // namespace
}  // namespace zintu::app_error_test
