/*
 * Drives short shell scripts through the helper launcher and checks what comes back: captured
 * streams, time limits, stop requests, sandboxing and the wording of failures. Scripts are wrapped
 * by shell(); capture() prepares and runs them at the level where a non-zero exit is still a
 * result, while run_helper_command turns such an exit into an error carrying the shaped error
 * output. The group-kill tests learn process ids from files in a temporary tree, because a failed
 * run returns no output. The last tests call the text and buffer functions without a child.
 */
#include "zintu/provider_start/helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "terminal/test_dirs.h"
#include "test_support.h"
#include "zintu/terminal/sandbox.h"
#include "zintu/test_support/eventually.h"

namespace zintu::providers::helper_test {
namespace {

using namespace zintu::providers::testing;

using namespace std::chrono_literals;
using terminal::testing::TempTree;

terminal::CommandSpec shell(std::string script, terminal::Env env = {}) {
  terminal::CommandSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.cwd = "/";
  spec.env = std::move(env);
  return spec;
}

// Prepares and runs in one step. A preparation error comes back in the same result type, so one
// ASSERT_TRUE in a test covers both stages.
LaunchResult<CapturedOutput> capture(const terminal::CommandSpec& spec, std::string_view input,
                                     std::chrono::milliseconds limit, std::size_t cap) {
  auto command = prepare_provider_command(spec);
  if (!command) return std::unexpected(command.error());
  return run_captured_process(*command, input, limit, cap);
}


TEST(HelperTest, CapturesBothStreamsAndInput) {
  auto out = capture(shell("cat; echo err >&2; exit 3"), "hello\n", 30s, 1024);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->stdout_bytes, "hello\n");
  EXPECT_EQ(out->stderr_bytes, "err\n");
  EXPECT_TRUE(WIFEXITED(out->status));
  EXPECT_EQ(WEXITSTATUS(out->status), 3);
  // Empty input closes standard input at once.
  auto empty = capture(shell("wc -c"), "", 30s, 1024);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->stdout_bytes, "0\n");
  // A child that never reads its input does not stall the run.
  auto ignored = capture(shell("exit 0"), std::string(1 << 20, 'x'), 30s, 1024);
  // 1 << 20 is 1 MiB, more than a default Linux pipe holds, so the child exits with input still
  // unwritten. The broken pipe must not become an error.
  ASSERT_TRUE(ignored) << ignored.error().message();
}

TEST(HelperTest, OutputBeyondTheCapIsDrainedAndDropped) {
  // The child writes 10 MiB and 4 MiB are kept. Success shows that the other 6 MiB were read and
  // discarded: had reading stopped at the cap, tr would block on a full pipe until the time limit.
  auto text = run_helper_command(shell("head -c 10485760 /dev/zero | tr '\\0' a"), "", 60s);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->size(), 4194304u);
  EXPECT_EQ(text->find_first_not_of('a'), std::string::npos);
}

TEST(HelperTest, TimeoutKillsTheWholeGroup) {
  TempTree tree;
  const std::string pid_file = tree.path("grandchild.pid");
  // The child ends at once; its background grandchild keeps standard output open.
  auto out = capture(shell("sleep 60 & echo $! > " + pid_file), "", 1s, 1024);
  // The shell's own exit does not end the run, which goes on until standard output closes, so the
  // sleeping grandchild makes it reach the 1 s limit.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "timed out waiting for the provider");
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  EXPECT_TRUE(wait_gone(grandchild));
}

TEST(HelperTest, StopEndsTheWholeGroup) {
  // A child that undoes its work on SIGTERM gets to; one that ignores it is
  // killed. Either way its background grandchild goes with it and nothing of
  // the group is left once the call returns.
  struct Case {
    // Trap body for SIGTERM. An empty one makes the shell ignore the signal, and the background
    // sleep inherits that, so SIGTERM ends neither of them.
    const char* on_term;
    bool cleaned;
  };
  const Case cases[] = {{"echo undone > cleaned; exit 1", true}, {"", false}};
  for (const Case& c : cases) {
    TempTree tree;
    const std::string started = tree.path("started");
    // The trap is installed before the started file is written, so the stop request cannot arrive
    // ahead of it. The loop sleeps in 0.05 s slices because a shell runs a trap only once its
    // current foreground command has finished.
    const std::string script = "cd " + tree.root() + "; trap '" + c.on_term + "' TERM; sleep 60 & echo $! > started; " +
                               "while :; do sleep 0.05; done";
    auto command = prepare_provider_command(shell(script));
    ASSERT_TRUE(command) << command.error().message();
    std::stop_source stop;
    // The run blocks this thread, so the stop has to come from another. If the file does not
    // appear, no stop is requested and the run ends at its 60 s limit instead of with
    // stopped_error().
    std::jthread asker([&] {
      if (test_support::eventually([&] { return std::filesystem::exists(started); })) stop.request_stop();
    });
    auto out = run_captured_process(*command, "", 60s, 1024, stop.get_token());
    asker.join();
    ASSERT_FALSE(out) << c.on_term;
    EXPECT_EQ(out.error(), stopped_error()) << c.on_term;
    std::ifstream in(started);
    pid_t grandchild = 0;
    ASSERT_TRUE(in >> grandchild) << c.on_term;
    EXPECT_TRUE(wait_gone(grandchild)) << c.on_term;
    EXPECT_EQ(std::filesystem::exists(tree.path("cleaned")), c.cleaned) << c.on_term;
  }
}

// The command is built by hand to get past preparation. Through run_helper_command a missing
// program is InvalidPath, as FailureMessages checks; here the failure comes from starting the
// process.
TEST(HelperTest, StartFailureIsIo) {
  terminal::ProcessCommand command{"/nonexistent/program", {"/nonexistent/program"}, {}, "/"};
  auto out = run_captured_process(command, "", 5s, 16);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), LaunchError::Kind::Io);
}

TEST(HelperTest, FailureMessages) {
  struct Case {
    terminal::CommandSpec spec;
    std::string want;
  };
  // A single quote in the script is closed, escaped and reopened, so 'bad thing' is shown as
  // '\''bad thing'\''. An API key variable in the environment replaces the error text with a note,
  // except when that text is blank and nothing follows the last colon. With kill -9 $$ the shell
  // kills itself, which gives a signal instead of an exit code.
  const Case cases[] = {
      {shell("echo 'bad thing' >&2; exit 3"), "provider protocol error: `/bin/sh -c 'echo '\\''bad thing'\\'' >&2; exit 3'` exited with exit status: 3: bad thing"},
      {shell("echo secret >&2; exit 1", {{"ANTHROPIC_API_KEY", "sk"}}),
       "provider protocol error: `/bin/sh -c 'echo secret >&2; exit 1'` exited with exit status: 1: [stderr withheld for "
       "a credential-bearing helper]"},
      {shell("echo '  ' >&2; exit 1", {{"ANTHROPIC_API_KEY", "sk"}}),
       "provider protocol error: `/bin/sh -c 'echo '\\''  '\\'' >&2; exit 1'` exited with exit status: 1: "},
      {shell("exit 2"), "provider protocol error: `/bin/sh -c 'exit 2'` exited with exit status: 2: "},
      {shell("kill -9 $$"), "provider protocol error: `/bin/sh -c 'kill -9 $$'` exited with signal: 9 (SIGKILL): "},
  };
  for (const Case& c : cases) {
    auto r = run_helper_command(c.spec, "", 30s);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  terminal::CommandSpec missing = shell("");
  missing.program = "/nonexistent/tool";
  auto r = run_helper_command(missing, "", 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LaunchError::Kind::InvalidPath);
  EXPECT_EQ(r.error().message(),
            "invalid path: program `/nonexistent/tool` was not found or is not executable");
}

TEST(HelperTest, LongErrorOutputKeepsItsTail) {
  // 5000 bytes of error output: the last 1024 are kept; the colour escape
  // loses its ESC byte only.
  auto r = run_helper_command(shell("head -c 4991 /dev/zero | tr '\\0' e >&2; printf '\\033[31mEND' >&2; exit 1"), "", 30s);
  ASSERT_FALSE(r);
  const std::string& message = r.error().message();
  // 1017 e and the 7 bytes of [31mEND make 1024, so the dropped ESC byte does not count towards
  // the limit. The colon and space in front pin the start of the tail: one more e would fail.
  const std::string tail = std::string(1024 - 7, 'e') + "[31mEND";
  EXPECT_TRUE(message.ends_with(": " + tail)) << message.substr(message.size() - 40);
}

TEST(HelperTest, ConfinedHelperWithoutASandbox) {
  TempTree tree;
  terminal::ScopedBwrapPath missing(tree.path("no-bwrap"));
  terminal::CommandSpec spec = shell("exit 0");
  spec.cwd = tree.root();
  spec.grant = terminal::ConfinementGrant{{tree.root()}, {}, true};
  auto r = run_helper_command(spec, "", 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LaunchError::Kind::SandboxUnavailable);
  EXPECT_EQ(r.error().message(), "a confined launch was requested but no sandbox is available");
}

TEST(HelperTest, ConfinedHelperUnderBubblewrap) {
  TempTree tree;
  const std::string project = tree.dir("project");
  tree.file("project/data.txt", "content\n");
  terminal::CommandSpec read = shell("cat data.txt");
  read.cwd = project;
  read.grant = terminal::ConfinementGrant{{project}, {}, true};
  auto text = run_helper_command(read, "", 30s);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "content\n");

  // The read root is read-only inside the sandbox.
  terminal::CommandSpec write = shell("echo changed > data.txt");
  write.cwd = project;
  write.grant = terminal::ConfinementGrant{{project}, {}, true};
  auto refused = run_helper_command(write, "", 30s);
  ASSERT_FALSE(refused);
  // The shell inside the sandbox cannot open data.txt for writing and exits with 2, so the refusal
  // arrives as an ordinary failed command.
  EXPECT_NE(refused.error().message().find("exited with exit status: 2"), std::string::npos)
      << refused.error().message();
  std::ifstream in(tree.path("project/data.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content\n");
}

TEST(HelperTest, ShellQuote) {
  struct Case {
    std::string_view word;
    std::string_view want;
  };
  const Case cases[] = {
      {"a/b.c=1:2,3+4@5%6", "a/b.c=1:2,3+4@5%6"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"caf\u00e9", "'caf\u00e9'"},
      {"$HOME", "'$HOME'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_quote(c.word), c.want) << c.word;
  terminal::CommandSpec spec;
  spec.program = "/usr/bin/np\xff";
  spec.args = {"install", "-g", "@openai/codex@latest", "a b"};
  EXPECT_EQ(render_command_line(spec), "/usr/bin/np\uFFFD install -g @openai/codex@latest 'a b'");
}

TEST(HelperTest, ShapeHelperStderr) {
  // Blankness is decided before withholding, and U+3000 counts as white space, so a
  // credential-bearing helper that printed only blanks gives an empty string and not the note.
  EXPECT_EQ(shape_helper_stderr(" \n\t\u3000", false), "");
  EXPECT_EQ(shape_helper_stderr(" \n", true), "");
  EXPECT_EQ(shape_helper_stderr("boom", true), "[stderr withheld for a credential-bearing helper]");
  EXPECT_EQ(shape_helper_stderr("\r\n a\tb\r\nc\x1b[0m\u0085 \n", false), "a\tb\nc[0m");
  // A cut inside a character leaves replacement characters at the start.
  const std::string text = "\u20ac" + std::string(1022, 'x');
  // 3 + 1022 is 1025 bytes, so the last 1024 lose E2 and keep 82 AC, which decode to one U+FFFD
  // apiece.
  EXPECT_EQ(shape_helper_stderr(text, false), "\uFFFD\uFFFD" + std::string(1022, 'x'));
}

TEST(HelperTest, ByteRing) {
  ByteRing ring(4);
  EXPECT_EQ(ring_to_text(ring), "");
  ring.push("ab");
  ring.push("cde");
  EXPECT_EQ(ring.bytes(), "bcde");
  ring.push("f");
  EXPECT_EQ(ring.bytes(), "cdef");
  ring.push("0123456789");
  EXPECT_EQ(ring.bytes(), "6789");
  ByteRing utf(3);
  utf.push("\u20ac");
  utf.push("x");
  EXPECT_EQ(ring_to_text(utf), "\uFFFD\uFFFDx");
}

TEST(HelperTest, ExitStatusText) {
  EXPECT_EQ(exit_status_text(0), "exit status: 0");
  // The argument is a raw wait status: an exit code sits in the second byte, so 3 becomes 768,
  // while a signal number stands unshifted in the low bits.
  EXPECT_EQ(exit_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(exit_status_text(SIGTERM), "signal: 15 (SIGTERM)");
}

}  // namespace
}  // namespace zintu::providers::helper_test
