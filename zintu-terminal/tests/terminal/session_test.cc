/*
 * Runs real programs on pseudo-terminals and checks what a session shows, answers and cleans up.
 * Output arrives at its own pace, so tests poll the screen for a marker before they send input or
 * signals, and wait_for_exit then yields the exit code. Cleanup is checked through process ids
 * that the scripts print and the tests look up in /proc. Sessions with a grant run under
 * bubblewrap, except where a small script takes its place. The snapshot test needs no child and
 * drives the parser directly.
 */
#include "zintu/terminal/session.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "terminal/test_dirs.h"
#include "zintu/terminal/sandbox.h"

namespace zintu::terminal::session_test {
namespace {

using namespace std::chrono_literals;
using testing::EnvVar;
using testing::TempTree;

// Generous: CI is a loaded two-core machine.
constexpr auto kPatience = 60s;

// Starts in the root folder, so a test that adds a grant must also move cwd into a granted folder.
CommandSpec shell(std::string script) { return CommandSpec{"/bin/sh", {"-c", std::move(script)}, "/", {}, {}}; }

CommandSpec python(std::string script) {
  return CommandSpec{"/usr/bin/python3", {"-c", std::move(script)}, "/", {}, {}};
}

// The caller receives the session by move and owns it: when the returned handle goes out of scope,
// the program's process group is killed.
TerminalSession open(CommandSpec spec, TerminalColors colors = kDefaultColors) {
  auto s = spawn_terminal_session(std::move(spec), 24, 80, colors);
  EXPECT_TRUE(s) << s.error().report();
  return std::move(*s);
}

// Waits until the screen's text contains `needle`; returns that text.
std::string wait_for_text(TerminalSession& s, std::string_view needle) {
  // The steady clock keeps the deadline independent of changes to the system time. Running out of
  // time records a failure but does not stop the test; the last text seen is returned.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = s.snapshot().plain_text;
    if (text.find(needle) != std::string::npos) return text;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no \"" << needle << "\" on screen:\n" << text;
  return text;
}

// The number after `key` on the screen, e.g. "bg=1234".
pid_t number_after(const std::string& text, std::string_view key) {
  // Parsing stops at the first character that is not a digit, so "bg=1234 /dev/pts/0" gives 1234.
  // A missing key gives -1, which callers reject by asserting a positive pid.
  const std::size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size());
}

// Gone, or a zombie nobody has collected yet.
bool process_gone(pid_t pid) {
  // The line reads like "123 (sleep) Z 1 ...". The name in parentheses may itself contain spaces
  // or parentheses, so the last closing one is searched for, and the state letter stands two
  // characters after it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

// Processes die some time after the signal that ends them, so a single look could come too early.
bool eventually_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(TerminalSessionTest, ShellRunsInputAndExit) {
  CommandSpec spec{"sh", {}, "/", {}, {{"PS1", "$ "}}};
  TerminalSession s = open(spec);
  // The terminal echoes the typed line, so the marker must be something only the shell can
  // produce: hello-42 is its computed result and does not occur in the input.
  ASSERT_TRUE(s.write_terminal_input("echo hello-$((40+2))\n"));
  wait_for_text(s, "hello-42");
  const TerminalSnapshot before = s.snapshot();
  EXPECT_GT(before.output_generation, 0u);
  EXPECT_GE(before.revision, before.output_generation);
  EXPECT_EQ(before.colors, kDefaultColors);
  EXPECT_FALSE(before.exit);
  EXPECT_TRUE(s.terminal_session_state().last_output);

  ASSERT_TRUE(s.write_terminal_input("exit 3\n"));
  EXPECT_EQ(s.wait_for_exit(kPatience), 3);
  const TerminalSnapshot after = s.snapshot();
  EXPECT_EQ(after.exit, 3);
  EXPECT_NE(after.plain_text.find("hello-42"), std::string::npos);
  // Even an empty write must fail once the program has ended, so the exit has to be noticed before
  // empty input could count as a success.
  for (std::string_view input : {"more\n", ""}) {
    auto w = s.write_terminal_input(input);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "process exited");
  }
  EXPECT_TRUE(s.terminate());  // already over: nothing is sent
}

TEST(TerminalSessionTest, ExitCodes) {
  struct Case {
    std::string script;
    int code;
  };
  // Death by a signal is reported as 128 plus its number: 128 + 15 for TERM and 128 + 9 for KILL.
  const Case cases[] = {{"exit 3", 3}, {"kill -TERM $$", 143}, {"kill -KILL $$", 137}, {"echo out", 0}};
  for (const Case& c : cases) {
    TerminalSession s = open(shell(c.script));
    EXPECT_EQ(s.wait_for_exit(kPatience), c.code) << c.script;
  }
}

TEST(TerminalSessionTest, OutputOfAQuickProgramIsOnScreenBeforeTheExit) {
  // There is no polling here on purpose: once wait_for_exit returns, the last output must already
  // be in the snapshot. The text also carries no newline after the last line.
  TerminalSession s = open(shell("printf 'first\\nsecond line\\n'"));
  ASSERT_EQ(s.wait_for_exit(kPatience), 0);
  EXPECT_EQ(s.snapshot().plain_text, "first\nsecond line");
}

TEST(TerminalSessionTest, ColorHintForTheChild) {
  struct Case {
    TerminalColors colors;
    Env env;
    std::string want;
  };
  // The hint names foreground and background, 15;0 for light on dark and 0;15 for dark on light. A
  // value in the spec's own environment wins over the computed one.
  const Case cases[] = {
      {kDefaultColors, {}, "[15;0]"},
      {TerminalColors{{41, 48, 46}, {246, 247, 243}}, {}, "[0;15]"},
      {kDefaultColors, {{"COLORFGBG", "7;1"}}, "[7;1]"},
  };
  for (const Case& c : cases) {
    CommandSpec spec = shell("echo \"[$COLORFGBG]\"");
    spec.env = c.env;
    TerminalSession s = open(spec, c.colors);
    ASSERT_EQ(s.wait_for_exit(kPatience), 0);
    EXPECT_EQ(s.snapshot().plain_text, c.want);
  }
}

TEST(TerminalSessionTest, QueryRepliesReachARawModeChild) {
  // Raw mode has to come before the queries. Otherwise the replies would be echoed, and the read
  // would wait for a newline that never comes. The child reads until ESC backslash because the
  // answers may arrive in pieces, and only the last one, for the colour, ends that way.
  TerminalSession s = open(python(
      "import os, tty\n"
      "tty.setraw(0)\n"
      "os.write(1, b'\\x1b[5;3H\\x1b[6n\\x1b[c\\x1b]11;?\\x07')\n"
      "buf = b''\n"
      "while not buf.endswith(b'\\x1b\\\\'):\n"
      "    buf += os.read(0, 100)\n"
      "os.write(1, b'\\r\\nGOT ' + buf.hex().encode() + b' END\\r\\n')\n"));
  // Hex makes control bytes visible on the screen. The 38 bytes become 76 digits, 84 characters
  // with the markers, which is more than the 80 columns. The match therefore also needs plain_text
  // to join a wrapped row with its continuation.
  const std::string want = "\x1b[5;3R\x1b[?1;2c\x1b]11;rgb:1111/1616/1919\x1b\\";
  std::string hex;
  for (unsigned char c : want) hex += fmt::format("{:02x}", c);
  wait_for_text(s, "GOT " + hex + " END");
  EXPECT_EQ(s.wait_for_exit(kPatience), 0);
}

TEST(TerminalSessionTest, Paste) {
  // The first placeholder takes an optional mode sequence, the second the number of bytes to wait
  // for. The mode is written ahead of READY, so once READY is visible the session has already seen
  // the mode.
  const std::string echo_hex =
      "import os, tty\n"
      "tty.setraw(0)\n"
      "os.write(1, b'{}READY\\r\\n')\n"
      "buf = b''\n"
      "while len(buf) < {}:\n"
      "    buf += os.read(0, 100)\n"
      "os.write(1, b'GOT ' + buf.hex().encode() + b' END\\r\\n')\n";
  struct Case {
    bool bracketed;
    std::string sent;
  };
  // The pasted text has a CRLF and a bare LF, and each becomes one carriage return, as if Enter
  // had been pressed. That makes 5 bytes, or 17 with the two 6-byte bracket markers.
  const Case cases[] = {{true, "\x1b[200~a\rb\rc\x1b[201~"}, {false, "a\rb\rc"}};
  for (const Case& c : cases) {
    TerminalSession s = open(python(fmt::format(fmt::runtime(echo_hex), c.bracketed ? "\\x1b[?2004h" : "", c.sent.size())));
    wait_for_text(s, "READY");
    EXPECT_EQ(s.snapshot().bracketed_paste, c.bracketed);
    ASSERT_TRUE(s.paste_text("a\r\nb\nc"));
    std::string hex;
    for (unsigned char ch : c.sent) hex += fmt::format("{:02x}", ch);
    wait_for_text(s, "GOT " + hex + " END");
  }
}

TEST(TerminalSessionTest, GroupThatIgnoresHangupIsKilledAfterTheProgramEnds) {
  // An ignored signal stays ignored across fork and exec, so the background sleep survives the
  // hangup too and can only be ended by a stronger signal.
  TerminalSession s = open(shell("trap '' HUP; sleep 1000 & echo \"bg=$!\"; exit 0"));
  const std::string text = wait_for_text(s, "bg=");
  const pid_t bg = number_after(text, "bg=");
  ASSERT_GT(bg, 0);
  EXPECT_EQ(s.wait_for_exit(kPatience), 0);
  EXPECT_TRUE(eventually_gone(bg));
}

TEST(TerminalSessionTest, TerminateEscalatesToKill) {
  TerminalSession s = open(shell("trap '' TERM; echo ready; while :; do sleep 0.1; done"));
  // The trap must be in place first. A TERM arriving earlier would end the shell at once with 143,
  // and the escalation would go untested.
  wait_for_text(s, "ready");
  ASSERT_TRUE(s.terminate());
  // Read without waiting: when terminate returns, the exit is already recorded.
  EXPECT_EQ(s.terminal_exit_status(), 137);
}

TEST(TerminalSessionTest, DroppingTheHandleKillsTheGroup) {
  pid_t bg;
  {
    // The final wait keeps the shell alive, so nothing but the end of this scope can end the
    // group.
    TerminalSession s = open(shell("sleep 1000 & echo \"bg=$!\"; wait"));
    EXPECT_TRUE(s.leads_group());
    bg = number_after(wait_for_text(s, "bg="), "bg=");
    ASSERT_GT(bg, 0);
  }
  EXPECT_TRUE(eventually_gone(bg));
}

TEST(TerminalSessionTest, AGuardedSessionEndsWhatItsProgramStartedInASessionOfItsOwn) {
  // The program's terminal is its controlling terminal still, under the guard.
  const std::string script = "setsid sleep 1000 & echo \"bg=$! $(tty)\"; read line; [ \"$line\" = exit ] && exit 3; wait";
  enum class End { DropTheHandle, ProgramExits, KillTheGuard };
  for (const End end : {End::DropTheHandle, End::ProgramExits, End::KillTheGuard}) {
    SCOPED_TRACE(static_cast<int>(end));
    pid_t bg = -1;
    {
      CommandSpec spec = shell(script);
      // The process id and the case number keep the marks distinct between test processes and
      // between rounds.
      spec.guard_mark = fmt::format("session-test-{}-{}", ::getpid(), static_cast<int>(end));
      TerminalSession s = open(std::move(spec));
      const std::string text = wait_for_text(s, "bg=");
      bg = number_after(text, "bg=");
      ASSERT_GT(bg, 0);
      EXPECT_NE(text.find(" /dev/pts/"), std::string::npos) << text;
      // Confirms that the sleep really leads its own session; otherwise its later death would
      // prove nothing about the guard.
      EXPECT_EQ(::getsid(bg), bg);
      if (end == End::ProgramExits) {
        ASSERT_TRUE(s.write_terminal_input("exit\r"));
        EXPECT_EQ(s.wait_for_exit(kPatience), 3);
      }
      if (end == End::KillTheGuard) {
        // In a guarded session pid() names the guard, so this kills the guard and not the program
        // below it.
        ASSERT_EQ(::kill(s.pid(), SIGKILL), 0);
        EXPECT_EQ(s.wait_for_exit(kPatience), 128 + SIGKILL);
      }
    }
    EXPECT_TRUE(eventually_gone(bg));
  }
}

TEST(TerminalSessionTest, Resize) {
  // The read holds the script back until the new size is set. stty prints rows before columns, the
  // same order resize takes them.
  TerminalSession s = open(shell("echo ready; read line; stty size"));
  wait_for_text(s, "ready");
  ASSERT_TRUE(s.resize(20, 70));
  ASSERT_TRUE(s.write_terminal_input("\n"));
  wait_for_text(s, "20 70");
  const TerminalSnapshot snap = s.snapshot();
  EXPECT_EQ(snap.rows, 20);
  EXPECT_EQ(snap.cols, 70);
  EXPECT_EQ(snap.lines.size(), 20u);
  // A refused size must leave the old one in place, which the last check confirms.
  auto zero = s.resize(0, 70);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "terminal size must have non-zero rows and columns");
  EXPECT_EQ(s.snapshot().rows, 20);
}

TEST(TerminalSessionTest, OpeningErrors) {
  auto zero = spawn_terminal_session(shell("true"), 0, 80, kDefaultColors);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "terminal size must have non-zero rows and columns");
  auto missing = spawn_terminal_session(CommandSpec{"no-such-program-here", {}, "/", {}, {}}, 24, 80, kDefaultColors);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "program `no-such-program-here` was not found or is not executable");
}

// The waker carries a plain function and a data pointer, so the counter arrives as void*. It is
// atomic so that a wake from another thread is counted correctly.
void count_wake(void* data) { static_cast<std::atomic<int>*>(data)->fetch_add(1); }

TEST(TerminalSessionTest, PollChangeWakesOnce) {
  TerminalSession s = open(shell("read line; echo got; read line"));
  std::atomic<int> wakes = 0;
  const Waker waker{count_wake, &wakes};
  // Let the start-up settle, then register the same waker twice.
  std::optional<std::uint64_t> ready;
  // poll_change returns a newer revision at once, or nothing after it has stored the waker. The
  // loop catches up until nothing is new, which leaves the waker registered.
  std::uint64_t known = s.revision();
  while ((ready = s.poll_change(known, waker))) known = *ready;
  EXPECT_FALSE(s.poll_change(known, waker));
  ASSERT_TRUE(s.write_terminal_input("x\n"));
  wait_for_text(s, "got");
  // The echoed input and the printed answer may be separate changes, yet one registration gives
  // one wake, and registering the same waker twice does not double it.
  EXPECT_EQ(wakes.load(), 1);
  // The revision has moved past the known one, so the poll now answers directly.
  EXPECT_TRUE(s.poll_change(known, waker));
}

TEST(TerminalSessionTest, ConfinedSessionSeesOnlyItsGrant) {
  TempTree t;
  EnvVar home("HOME", t.dir("home"));
  // Without the variable, the default place under home counts as the data directory, which is
  // where this test puts its files.
  EnvVar data_dir("ZINTU_DATA_DIR", std::nullopt);
  const std::string data = t.dir("home/.local/share/zintu");
  t.file("home/.local/share/zintu/control.json", "{\"token\":\"secret\"}");
  t.file("home/.local/share/zintu/zintu.sqlite3", "db");
  const std::string work = t.dir("home/.local/share/zintu/agents/a1/work");
  const std::string ro = t.dir("home/project");
  t.file("home/project/readme.txt", "visible-content");
  t.file("home/.ssh/id_ed25519", "key");

  // The placeholders are the read-only project, the data directory and home; awk's own braces are
  // doubled to survive formatting. The refused write runs in a subshell so that the shell's
  // complaint about the redirection is discarded as well. Each missing file prints a word of its
  // own, so the checks below look for positive evidence.
  CommandSpec spec = shell(fmt::format(
      "echo w > w.txt && echo WRITE_OK; "
      "(echo x > {0}/y.txt) 2>/dev/null || echo RO_REFUSED; "
      "cat {0}/readme.txt; echo; "
      "test -e {1}/control.json || echo NO_CONTROL; "
      "test -e {1}/zintu.sqlite3 || echo NO_STORE; "
      "test -e {2}/.ssh || echo NO_SSH; "
      // The system's chosen commands resolve through /etc/alternatives.
      "test -L /usr/bin/awk || echo AWK-42; awk 'BEGIN{{print \"AWK-\" 6*7}}'; "
      "echo DONE",
      ro, data, t.path("home")));
  spec.cwd = work;
  spec.grant = ConfinementGrant{{ro}, {work}, false};
  TerminalSession s = open(spec);
  ASSERT_EQ(s.wait_for_exit(kPatience), 0) << s.snapshot().plain_text;
  const std::string text = s.snapshot().plain_text;
  for (std::string_view want : {"WRITE_OK", "RO_REFUSED", "visible-content", "NO_CONTROL", "NO_STORE", "NO_SSH", "AWK-42", "DONE"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in:\n" << text;
  }
  // Seen from the host, the sandbox's write landed in the real folder, and the refused one left no
  // file behind.
  EXPECT_EQ(::access((work + "/w.txt").c_str(), F_OK), 0);
  EXPECT_NE(::access((ro + "/y.txt").c_str(), F_OK), 0);

  // Refused grants fail the open with their messages.
  struct Case {
    ConfinementGrant grant;
    std::string cwd;
    std::string error;
  };
  // The working folder sits inside the root in the first two rows, so the message must come from
  // the root itself. In the last row the root is fine and only cwd is outside.
  const Case refused[] = {
      {{{}, {data}, false}, data, "write root `" + data + "` is a protected location and cannot be granted"},
      {{{t.path("home/.ssh")}, {}, false}, t.path("home/.ssh"),
       "read root `" + t.path("home/.ssh") + "` is a protected location and cannot be granted"},
      {{{ro}, {}, false}, work, "cwd `" + work + "` is outside every granted root"},
  };
  for (const Case& c : refused) {
    CommandSpec r = shell("true");
    r.cwd = c.cwd;
    r.grant = c.grant;
    auto opened = spawn_terminal_session(r, 24, 80, kDefaultColors);
    ASSERT_FALSE(opened) << c.error;
    EXPECT_EQ(opened.error().message(), c.error);
  }
}

TEST(SnapshotTest, FillsCellsModesAndScrollback) {
  TerminalReplies replies(kDefaultColors);
  vt100::Parser parser(3, 10, 100, replies);
  // The three bytes are the UTF-8 form of 中, which takes two columns. Columns 0 to 4 hold the
  // digits, 5 the wide character with width 2, 6 its empty second half with width 0, and 7 the X.
  // Blank cells after that have width 1.
  parser.process_output("12345\xe4\xb8\xad\x1b[1;4;38;5;4;48;2;255;128;0mX\x1b[m\r\n");
  TerminalSnapshot s = snapshot_screen(parser.screen(), 0);
  ASSERT_EQ(s.lines.size(), 3u);
  ASSERT_EQ(s.lines[0].cells.size(), 10u);
  EXPECT_EQ(s.lines[0].cells[5], (Cell{"中", Color{}, Color{}, Style{}, 2}));
  EXPECT_EQ(s.lines[0].cells[6], (Cell{"", Color{}, Color{}, Style{}, 0}));
  EXPECT_EQ(s.lines[0].cells[7], (Cell{"X", Color::indexed(4), Color::rgb(255, 128, 0), Style{true, false, false, true, false}, 1}));
  EXPECT_EQ(s.lines[0].cells[9], (Cell{"", Color{}, Color{}, Style{}, 1}));
  EXPECT_EQ(s.cursor, (Cursor{1, 0, true}));
  EXPECT_EQ(s.plain_text, "12345中X");

  // The first line, five more lines and the empty cursor row make seven, of which three are
  // visible, so four are scrollback. An offset of 1000 is cut down to those four.
  for (int i = 0; i < 5; ++i) parser.process_output("more\r\n");
  s = snapshot_screen(parser.screen(), 1000);
  EXPECT_EQ(s.scrollback_lines, 4u);
  EXPECT_EQ(s.scroll_offset, 4u);
  EXPECT_FALSE(s.cursor.visible);
  EXPECT_EQ(s.plain_text, "12345中X\nmore\nmore");
  EXPECT_EQ(parser.screen().scroll_offset(), 0u);  // the live view is untouched

  // This picks only the encoding of mouse reports. Until a tracking mode such as 1000 is on, no
  // mouse encoding is reported.
  parser.process_output("\x1b[?1006h");
  EXPECT_FALSE(snapshot_screen(parser.screen(), 0).mouse_encoding);
  parser.process_output("\x1b[?1000h\x1b[?1h\x1b[?2004h\x1b[?1049h\x1b[?25l");
  s = snapshot_screen(parser.screen(), 0);
  EXPECT_EQ(s.mouse_encoding, MouseEncoding::Sgr);
  EXPECT_TRUE(s.application_cursor);
  EXPECT_TRUE(s.bracketed_paste);
  EXPECT_TRUE(s.alternate_screen);
  // The alternate screen keeps no scrollback, although the main screen still has its four lines.
  EXPECT_EQ(s.scrollback_lines, 0u);
  EXPECT_FALSE(s.cursor.visible);
}

}  // namespace
}  // namespace zintu::terminal::session_test

namespace zintu::terminal::session_test {
namespace {

// Bubblewrap ends its sandbox when the thread that started it ends, so a
// session opened on a short-lived thread must not die with that thread.
TEST(TerminalSessionTest, ConfinedSessionOutlivesTheThreadThatOpenedIt) {
  TempTree t;
  EnvVar home("HOME", t.dir("home"));
  const std::string work = t.dir("home/work");
  // Declared outside the thread so that the session survives it.
  std::optional<TerminalSession> session;
  std::atomic<pid_t> opener_tid{0};
  std::thread opener([&] {
    opener_tid = ::gettid();
    CommandSpec spec = shell("echo started; read line; echo after-$line");
    spec.cwd = work;
    spec.grant = ConfinementGrant{{}, {work}, false};
    auto s = spawn_terminal_session(spec, 24, 80, kDefaultColors);
    // A failed assertion here returns from the lambda only, so the test checks the optional again
    // after the join.
    ASSERT_TRUE(s) << s.error().report();
    session.emplace(std::move(*s));
  });
  opener.join();
  ASSERT_TRUE(session);
  wait_for_text(*session, "started");
  // A thread's death signals its children only after join has returned: wait
  // until the kernel has let the thread go entirely.
  const std::string task = fmt::format("/proc/self/task/{}", opener_tid.load());
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (::access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_NE(::access(task.c_str(), F_OK), 0) << task;
  // An answer to fresh input shows that the shell is still running, not merely that its old output
  // is still on screen.
  ASSERT_TRUE(session->write_terminal_input("x\n"));
  wait_for_text(*session, "after-x");
}

// A terminal's own command under a grant leads a session inside the sandbox
// with a terminal of the sandbox's own as its controlling terminal (named
// under /dev/pts there, as under any terminal emulator): Ctrl+C reaches its
// foreground group, and a resize reaches it as SIGWINCH with the new size;
// bubblewrap, which leads the host-side session, never sees either. A
// command that does not ask stays without a terminal to signal or type into.
TEST(TerminalSessionTest, AConfinedCommandMayLeadItsTerminal) {
  TempTree t;
  EnvVar home("HOME", t.dir("home"));
  const std::string work = t.dir("home/work");
  // Opening /dev/tty succeeds only for a process with a controlling terminal, which makes it the
  // probe. Both signal handlers print and return, so input() carries on waiting until the final
  // Enter ends the program.
  const std::string script =
      "import os, signal\n"
      "try:\n"
      "    os.close(os.open('/dev/tty', os.O_RDWR))\n"
      "    tty = 'yes'\n"
      "except OSError:\n"
      "    tty = 'no'\n"
      "size = os.get_terminal_size(0)\n"
      "print('tty=%s leader=%s foreground=%s name=%s size=%dx%d' % (tty, os.getsid(0) == os.getpid(),\n"
      "      tty == 'yes' and os.tcgetpgrp(0) == os.getpgrp(), os.ttyname(0) if tty == 'yes' else '-',\n"
      "      size.columns, size.lines), flush=True)\n"
      "signal.signal(signal.SIGINT, lambda *_: print('interrupted', flush=True))\n"
      "signal.signal(signal.SIGWINCH, lambda *_: print('resized=%dx%d' % tuple(os.get_terminal_size(0)), flush=True))\n"
      "input()\n";
  struct Case {
    bool controlling;
    std::string_view seen;
  };
  // The script prints columns before lines, so 24 rows by 80 columns show as 80x24, and resize(30,
  // 100) shows as 100x30.
  for (const Case& c : {Case{true, "tty=yes leader=True foreground=True name=/dev/pts/0 size=80x24"},
                        Case{false, "tty=no leader=False foreground=False name=- size=80x24"}}) {
    SCOPED_TRACE(c.controlling);
    CommandSpec spec = python(script);
    spec.cwd = work;
    spec.grant = ConfinementGrant{{}, {work}, false};
    spec.grant->controlling_terminal = c.controlling;
    TerminalSession s = open(spec);
    wait_for_text(s, c.seen);
    // Without a controlling terminal neither Ctrl+C nor a resize would signal the command, so the
    // case ends here and dropping the session stops it.
    if (!c.controlling) continue;
    // Byte 3 is the interrupt character. The terminal turns it into SIGINT for its foreground
    // group and does not deliver it as input.
    ASSERT_TRUE(s.write_terminal_input("\x03"));
    wait_for_text(s, "interrupted");
    ASSERT_TRUE(s.resize(30, 100));
    wait_for_text(s, "resized=100x30");
    ASSERT_TRUE(s.write_terminal_input("done\r"));
    EXPECT_EQ(s.wait_for_exit(kPatience), 0) << s.snapshot().plain_text;
  }
}

// A sandbox that never hands over its terminal fails the start with what it
// said, and leaves nothing running: here bubblewrap's stand-ins, one that
// gives up as bubblewrap does, one that starts the launcher wrongly.
TEST(TerminalSessionTest, ASandboxThatHandsOverNoTerminalFailsTheStart) {
  TempTree t;
  EnvVar home("HOME", t.dir("home"));
  const std::string work = t.dir("home/work");
  struct Case {
    std::string_view stand_in;
    std::string_view report;
  };
  // Both scripts first leave a marker file named after themselves. The first one's message on
  // stderr becomes the cause in the report; the second starts the launcher from descriptor 3
  // without arguments. A single cause is printed plainly, while several are numbered.
  const Case cases[] = {
      {"echo 'bwrap: Can'\\''t mount proc on /newroot/proc: Operation not permitted' >&2; echo started > \"$0.ran\"; exit 1",
       "start the terminal in its sandbox\n\nCaused by:\n    bwrap: Can't mount proc on /newroot/proc: Operation not permitted"},
      {"echo started > \"$0.ran\"; exec /proc/self/fd/3",
       "start the terminal in its sandbox\n\nCaused by:\n    0: arguments\n    1: Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stand_in);
    const std::string bwrap = t.file("bin/bwrap", "#!/bin/sh\n" + std::string(c.stand_in) + "\n", 0755);
    // Both rounds use the same path, so a marker left by the first would make the second pass
    // without its script having run.
    std::filesystem::remove(bwrap + ".ran");
    // The replacement must stay in scope until the spawn below has returned.
    ScopedBwrapPath stand_in(bwrap);
    CommandSpec spec = shell("echo never");
    spec.cwd = work;
    spec.grant = ConfinementGrant{{}, {work}, false};
    spec.grant->controlling_terminal = true;
    auto s = spawn_terminal_session(spec, 24, 80, kDefaultColors);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().report(), c.report);
    EXPECT_TRUE(std::filesystem::exists(bwrap + ".ran"));
  }
}

}  // namespace
}  // namespace zintu::terminal::session_test
