/*
 * Checks how programs are run with bounded output and a deadline, and how git is called on top of
 * that with a fixed environment. run_bounded_process feeds input, collects both output streams and
 * returns the raw wait status; check_git_status turns such a result into text or an error.
 * decode_git_text and parse_path_list then validate what git printed. The process tests use real
 * shell commands, so they depend on /bin/sh and the usual system tools.
 */
#include "zintu/git/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zintu::projects::runner_test {
namespace {

using testing::TempDir;

// The command gets PATH and nothing else, so scripts do not see the variables of the test process.
Command shell(const std::string& script) { return Command{"/bin/sh", "/", {"-c", script}, {"PATH=/usr/bin:/bin"}}; }

TEST(DecodeGitText, StripsLineFeedsOnly) {
  EXPECT_EQ(*decode_git_text("abc\n\n"), "abc");
  EXPECT_EQ(*decode_git_text("abc\r\n"), "abc\r");
  EXPECT_EQ(*decode_git_text(""), "");
  EXPECT_EQ(decode_git_text("\xff\n").error().display(), "private Git repository: non-UTF-8 Git output");
}

TEST(ParsePathList, SortedUniqueAndChecked) {
  // The length is given because the text holds zero bytes. The empty entry between two of them is
  // dropped and the second "a" merges with the first.
  const std::string out("b\0a\0\0a\0", 7);
  EXPECT_EQ(*parse_path_list(out), (PathSet{"a", "b"}));
  EXPECT_TRUE(parse_path_list("")->empty());
  // One path that climbs out with ".." refuses the whole list, although "ok" came before it, and
  // the error text is that path.
  EXPECT_EQ(parse_path_list(std::string("ok\0../up\0", 9)).error().text(), "../up");
  EXPECT_EQ(parse_path_list(std::string("\xff", 1)).error().text(), "non-UTF-8 index path");
}

TEST(CheckGitStatus, QuotesTrimmedBoundedStandardError) {
  GitOutput ok{"out", "warn", 0};
  EXPECT_EQ(*check_git_status(ok), "out");
  // The third member is a raw wait status: on Linux the exit code sits in the second byte, hence
  // the shift, while a bare signal number means the process was killed.
  GitOutput failed{"", "  fatal: bad\n", 128 << 8};
  EXPECT_EQ(check_git_status(failed).error().display(),
            "private Git repository: command failed (exit status: 128): fatal: bad");
  GitOutput killed{"", "", SIGKILL};
  EXPECT_EQ(check_git_status(killed).error().text(), "command failed (signal: 9 (SIGKILL)): ");
  // Byte 2048 falls inside a two-byte character: the cut moves before it.
  GitOutput long_err{"", std::string(2047, 'e') + "\xC3\xA9" + std::string(100, 'x'), 1 << 8};
  EXPECT_EQ(check_git_status(long_err).error().text(),
            "command failed (exit status: 1): " + std::string(2047, 'e') + " [\xE2\x80\xA6]");
}

TEST(RunBoundedProcess, FeedsInputAndCollectsOutput) {
  // 300000 bytes exceed the default Linux pipe capacity of 64 KiB. Input and output must therefore
  // be moved in turns: writing everything first would block, as cat stops reading once its own
  // output pipe is full.
  const std::string input(300000, 'i');
  auto r = run_bounded_process(shell("cat; echo done >&2; exit 3"), input, "sh", CollectOutput{1 << 20});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->out, input);
  EXPECT_EQ(r->err, "done\n");
  EXPECT_TRUE(WIFEXITED(r->status));
  // A nonzero exit is not an error of the runner; it is handed back in the status for the caller
  // to judge.
  EXPECT_EQ(WEXITSTATUS(r->status), 3);

  // No input: the child reads end of file at once.
  r = run_bounded_process(shell("cat"), "", "sh", CollectOutput{10});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  // A child that closes its input early is no error.
  r = run_bounded_process(shell("exec head -c 1 >/dev/null"), std::string(1 << 20, 'x'), "sh", CollectOutput{10});
  ASSERT_TRUE(r) << r.error().display();
}

TEST(RunBoundedProcess, BoundsOutputAndKeepsSomeStandardError) {
  // Output of exactly the bound is accepted, and one byte more is an error.
  EXPECT_TRUE(run_bounded_process(shell("head -c 100000 /dev/zero"), "", "sh", CollectOutput{100000}));
  auto over = run_bounded_process(shell("head -c 100001 /dev/zero"), "", "sh", CollectOutput{100000});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "copy limit exceeded: Git output exceeds metadata bound");
  // Standard error is treated differently from output: of 102400 bytes the first 65536 are kept
  // and the run still succeeds.
  auto err = run_bounded_process(shell("head -c 102400 /dev/zero >&2; exit 1"), "", "sh", CollectOutput{10});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->err.size(), 65536u);
}

TEST(RunBoundedProcess, KillsTheWholeGroupAtTheDeadline) {
  TempDir tmp;
  const std::string pidfile = tmp / "pid";
  // The shell starts sleep in the background, notes its process id and waits. Killing the shell
  // alone would leave sleep running, so the signal has to reach the whole process group.
  auto r = run_bounded_process(shell("sleep 30 & echo $! > " + pidfile + "; wait"), "", "sh", CollectOutput{10},
                               std::chrono::milliseconds(1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "private Git repository: sh did not finish within 1 seconds");
  const pid_t grandchild = std::stoi(testing::read_file(pidfile));
  // The grandchild got the signal too: it is soon gone, or a zombie waiting for init.
  const std::string stat_path = "/proc/" + std::to_string(grandchild) + "/stat";
  const auto ended = [&] {
    // In /proc stat the state letter follows the program name in parentheses; an empty read counts
    // as a process that is gone.
    const std::string stat = testing::read_file(stat_path);
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(ended()) << testing::read_file(stat_path);
}

TEST(RunBoundedProcess, ReportsAStartFailure) {
  Command missing{"/nonexistent/program", "/", {}, {}};
  auto r = run_bounded_process(missing, "", "git", CollectOutput{10});
  ASSERT_FALSE(r);
  // A program that cannot be started is an error of the call itself, led by the label passed in,
  // and not an exit status.
  EXPECT_TRUE(r.error().text().starts_with("git: could not start: ")) << r.error().text();
}

TEST(GitCommand, EnvironmentIsExactlyTheFixedOne) {
  auto git = locate_git();
  ASSERT_TRUE(git);
  EXPECT_EQ(git_command(*git, "/", {}).error().text(), "workspace has no parent");
  TempDir tmp;
  // env stands in for git: once the arguments are cleared below, it prints the environment it was
  // given.
  auto cmd = git_command("/usr/bin/env", tmp.root(), {"status"});
  ASSERT_TRUE(cmd);
  // The fixed options fill the first 25 places and the caller's own arguments follow, so "status"
  // is at index 25.
  ASSERT_GE(cmd->args.size(), 26u);
  EXPECT_EQ(cmd->args[0], "-c");
  EXPECT_EQ(cmd->args[1], "core.hooksPath=/dev/null");
  EXPECT_EQ(cmd->args[24], "--literal-pathspecs");
  EXPECT_EQ(cmd->args[25], "status");
  cmd->args.clear();
  // The user's HOME must not reach git; the program's other tests see it again afterwards.
  const char* old_home = std::getenv("HOME");
  // The optional tells an unset HOME from an empty one, so that it can be unset again afterwards.
  const std::optional<std::string> saved_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  ::setenv("HOME", "/root", 1);
  auto r = run_bounded_process(*cmd, "", "env", CollectOutput{1 << 16});
  saved_home ? ::setenv("HOME", saved_home->c_str(), 1) : ::unsetenv("HOME");
  ASSERT_TRUE(r);
  // Comparing the whole output, line by line and in order, would show any variable inherited from
  // the test process.
  std::string want;
  for (const std::string& e : cmd->env) want += e + "\n";
  EXPECT_EQ(r->out, want);
  // Git does not look for a repository in a ceiling directory or above it, so its search stops
  // below the workspace's parent.
  EXPECT_NE(r->out.find("GIT_CEILING_DIRECTORIES=" + std::filesystem::path(tmp.root()).parent_path().string()),
            std::string::npos);
}

TEST(RunGit, RunsInTheWorkspaceAndWritesBlobs) {
  TempDir tmp;
  ASSERT_TRUE(run_git_ok(tmp.root(), {"init", "--quiet", "--template="}));
  testing::write_file(tmp / "f.txt", "blob content\n");
  auto id = run_git_text(tmp.root(), {"hash-object", "-w", "f.txt"});
  ASSERT_TRUE(id) << id.error().display();
  auto branch = run_git_text(tmp.root(), {"symbolic-ref", "HEAD"});
  EXPECT_EQ(*branch, "refs/heads/main");
  const std::string out_path = tmp / "out";
  UniqueFd fd(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(cat_blob_to_file(tmp.root(), *id, std::move(fd)));
  EXPECT_EQ(testing::read_file(out_path), "blob content\n");
  UniqueFd fd2(::open(out_path.c_str(), O_WRONLY | O_CLOEXEC));
  // The id is well formed but names no object here, so git's own failure has to come through as
  // the error.
  auto bad = cat_blob_to_file(tmp.root(), "0000000000000000000000000000000000000001", std::move(fd2));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("command failed (exit status: 128): ")) << bad.error().text();
}

TEST(RemovePrivateGit, RemovesWhateverIsThere) {
  TempDir tmp, elsewhere;
  // Nothing to remove counts as success.
  EXPECT_TRUE(remove_private_git(tmp.root()));
  testing::write_file(elsewhere / "keep", "x");
  ::symlink(elsewhere.root().c_str(), (tmp / ".git").c_str());
  // The link itself must be removed without being followed; otherwise the kept file in the other
  // directory would be lost.
  ASSERT_TRUE(remove_private_git(tmp.root()));
  EXPECT_FALSE(testing::exists(tmp / ".git"));
  EXPECT_TRUE(testing::exists(elsewhere / "keep"));
  testing::write_file(tmp / ".git/objects/x", "");
  ASSERT_TRUE(remove_private_git(tmp.root()));
  EXPECT_FALSE(testing::exists(tmp / ".git"));
}

}  // namespace
}  // namespace zintu::projects::runner_test
