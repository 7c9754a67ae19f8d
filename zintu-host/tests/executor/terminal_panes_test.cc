// Terminal launch effects on a real host with the production rules: real
// launch workers, real zsh under real bubblewrap in real ptys, driven pass by
// pass as the host loop drives them.
#include "executor/terminal_panes.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../host_projects/real_host.h"
#include "executor/effects.h"
#include "host/reports.h"
#include "native_panes/pane_registry.h"
#include "zintu/json/writer.h"
#include "zintu/terminal/sandbox.h"

namespace zintu::executor::terminal_panes_test {

using host::wait_operation_result;

namespace {

namespace fs = std::filesystem;
using commands::Action;
using domain::Principal;
using host::testing::eventually;
using host::testing::processes_working_in;

struct OpenedPane {
  Uuid window;
  Uuid command;
};

class TerminalLaunchTest : public host_projects::testing::RealHostTest {
 protected:
  void SetUp() override {
    RealHostTest::SetUp();
    if (auto probe = terminal::probe_confinement(); !probe) GTEST_SKIP() << probe.error().message();
  }
  void TearDown() override {
    panes_.live_terminals.clear();
    // Launches still running finish into the closed channel.
    panes_.results->close();
  }
  OpenedPane open_window(const Uuid& owner) {
    commands::Receipt r = commit(Principal::user(), Action{Action::OpenWindow{.desktop = desktop_,
                                                                              .kind = domain::WindowKind::Terminal,
                                                                              .title = "Shell",
                                                                              .placement = {0, 0, 640, 480},
                                                                              .owner = owner}});
    EXPECT_EQ(r.created.size(), 1u);
    return {r.created.empty() ? Uuid{} : r.created[0].id(), r.id};
  }
  // One pass of the loop's terminal work.
  void pass() {
    receive_launch_results(service_, panes_);
    execute_pending_effects(service_, panes_);
  }
  // Runs passes until the window's launch has been taken.
  void settle(const Uuid& window) {
    pass();
    ASSERT_TRUE(eventually([&] {
      pass();
      return !panes_.launching_terminals.contains(window);
    }));
  }
  std::string result_of(const Uuid& command) {
    auto result = wait_operation_result(*host_, command, std::chrono::seconds(5));
    return result ? json::to_text(json::Value(*result)) : "error: " + result.error().text();
  }
  fs::path work_folder(const Uuid& agent) { return host_->data_dir / "agents" / agent.to_string() / "work"; }
  std::string screen(const Uuid& window) {
    auto session = native_panes::registered_session(*service_.native_panes, window);
    return session ? session->snapshot().plain_text : "(no terminal)";
  }
  TerminalPanes panes_;
};

TEST_F(TerminalLaunchTest, ADesktopTerminalIsAConfinedZshInTheOwnersFolder) {
  commit(Principal::user(), Action{Action::SetDesktopAppearance{.desktop = desktop_,
                                                                .appearance = domain::Appearance::Light}});
  const OpenedPane pane = open_window(main_);
  // A second request for the same window while it launches is only answered.
  const Uuid again = new_id();
  ASSERT_TRUE(host_->operation_results.open(again, 1));
  ASSERT_TRUE(host_->pending_effects.append({commands::Effect{commands::Effect::OpenTerminal{pane.window, main_}}},
                                            again, Principal::user()));
  pass();
  EXPECT_EQ(panes_.launching_terminals, std::set<Uuid>{pane.window});
  EXPECT_EQ(result_of(again), R"([{"accepted":true}])");
  settle(pane.window);
  EXPECT_EQ(result_of(pane.command), R"([{"accepted":true}])");
  ASSERT_TRUE(panes_.live_terminals.contains(pane.window))
      << native_panes::pane_note(*service_.native_panes, pane.window).value_or("");

  auto session = native_panes::registered_session(*service_.native_panes, pane.window);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->snapshot().colors, (terminal::TerminalColors{{0x29, 0x30, 0x2e}, {0xf6, 0xf7, 0xf3}}));
  ASSERT_TRUE(eventually([&] { return screen(pane.window).find("work >") != std::string::npos; })) << screen(pane.window);

  const fs::path folder = work_folder(main_);
  const fs::path home = host_->data_dir / "desktop-profiles" / desktop_.to_string() / "home";
  ASSERT_TRUE(session->write_terminal_input(
      "print -r -- \"$HOME|$TMPDIR|$SHELL\" > seen; print home > $HOME/written; "
      "for f in control.json zintu.sqlite3 owner-secrets; do [ -e " + host_->data_dir.native() +
      "/$f ] && print \"visible $f\" >> seen; done; print done >> seen\r"));
  ASSERT_TRUE(eventually([&] { return host::testing::read_file(folder / "seen").ends_with("done\n"); }))
      << screen(pane.window);
  EXPECT_EQ(host::testing::read_file(folder / "seen"),
            home.native() + "|" + (folder / ".tmp").native() + "|/bin/zsh\ndone\n");
  EXPECT_EQ(host::testing::read_file(home / "written"), "home\n");

  // Switching the desktop to Dark recolours the live terminal.
  commit(Principal::user(), Action{Action::SetDesktopAppearance{.desktop = desktop_,
                                                                .appearance = domain::Appearance::Dark}});
  reconcile_live_terminals(service_, panes_, state());
  EXPECT_EQ(session->snapshot().colors, (terminal::TerminalColors{{0xdc, 0xe7, 0xe8}, {0x11, 0x16, 0x19}}));

  // Closing the window kills the program on the next pass.
  const int pid = session->pid();
  session.reset();
  const commands::Receipt closed = commit(Principal::user(), Action{Action::CloseWindow{pane.window}});
  pass();
  EXPECT_EQ(result_of(closed.id), R"([{"accepted":true}])");
  EXPECT_TRUE(panes_.live_terminals.empty());
  EXPECT_FALSE(native_panes::registered_session(*service_.native_panes, pane.window));
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
}

// The shell has job control, as in any terminal (the sleeps outlast every
// wait here, so only a signal ends them): Ctrl+C, Ctrl+Z and Ctrl+backslash
// stop the foreground command (or, at the prompt, the line), and the shell
// answers after each.
TEST_F(TerminalLaunchTest, ControlKeysStopTheForegroundCommandAndTheShellAnswers) {
  const OpenedPane pane = open_window(main_);
  settle(pane.window);
  auto session = native_panes::registered_session(*service_.native_panes, pane.window);
  ASSERT_TRUE(session) << native_panes::pane_note(*service_.native_panes, pane.window).value_or("");
  ASSERT_TRUE(eventually([&] { return screen(pane.window).find("work >") != std::string::npos; })) << screen(pane.window);
  const auto shows = [&](std::string_view text) {
    return eventually([&] { return screen(pane.window).find(text) != std::string::npos; });
  };
  // Whether `sleep <seconds>` runs (not stopped) in the shell's folder.
  const fs::path folder = work_folder(main_);
  const auto sleeping = [&](std::string_view seconds) {
    for (int pid : processes_working_in(folder)) {
      const std::string proc = "/proc/" + std::to_string(pid);
      const std::string stat = host::testing::read_file(proc + "/stat");
      const std::size_t paren = stat.rfind(')');
      if (host::testing::read_file(proc + "/cmdline") == "sleep" + std::string(1, '\0') + std::string(seconds) + '\0' &&
          paren != std::string::npos && stat.compare(paren, 3, ") S") == 0) {
        return true;
      }
    }
    return false;
  };
  const auto prompts = [&] {
    const std::string text = screen(pane.window);
    std::size_t n = 0;
    for (std::size_t at = text.find("work >"); at != std::string::npos; at = text.find("work >", at + 1)) ++n;
    return n;
  };
  // Each step: what is typed, what the screen shows once it took effect,
  // and the sleep that must be running before the next key. A control key
  // is answered by a fresh prompt, which is awaited first: the terminal
  // drops what was typed ahead of the interrupt, as every terminal does.
  struct Step {
    std::string_view keys;
    std::string_view shown;
    std::string_view runs;
  };
  const Step steps[] = {
      {"sleep 300\r", "", "300"},
      {"\x03", "", ""},
      {"echo after-$((20+1))\r", "after-21", ""},
      {"half typed\x03", "", ""},
      {"echo idle-$((20+2))\r", "idle-22", ""},
      {"sleep 301\r", "", "301"},
      {"\x1a", "suspended  sleep 301", ""},
      {"jobs\r", "[1]  + suspended  sleep 301", ""},
      {"fg\r", "continued  sleep 301", "301"},
      {"\x1c", "zsh: quit", ""},
      {"echo quit-$((20+3))\r", "quit-23", ""},
  };
  for (const Step& step : steps) {
    const std::size_t before = prompts();
    ASSERT_TRUE(session->write_terminal_input(step.keys)) << step.keys;
    if (!step.shown.empty()) { ASSERT_TRUE(shows(step.shown)) << step.keys << "\n" << screen(pane.window); }
    if (!step.runs.empty()) { ASSERT_TRUE(eventually([&] { return sleeping(step.runs); })) << step.keys; }
    if (static_cast<unsigned char>(step.keys.back()) < 0x20 && step.keys.back() != '\r') {
      ASSERT_TRUE(eventually([&] { return prompts() > before; })) << step.keys << "\n" << screen(pane.window);
    }
  }
  EXPECT_FALSE(sleeping("300") || sleeping("301"));
  EXPECT_FALSE(session->terminal_exit_status()) << screen(pane.window);
}

// The shell's terminal is one of the sandbox's own, as under any terminal
// emulator: `tty` names it, a resize reaches the shell, and a full-screen
// editor draws, takes keys and writes its file there.
TEST_F(TerminalLaunchTest, TheShellsTerminalIsTheSandboxsOwnAndAnEditorRunsInIt) {
  const OpenedPane pane = open_window(main_);
  settle(pane.window);
  auto session = native_panes::registered_session(*service_.native_panes, pane.window);
  ASSERT_TRUE(session) << native_panes::pane_note(*service_.native_panes, pane.window).value_or("");
  const auto shows = [&](std::string_view text) {
    return eventually([&] { return screen(pane.window).find(text) != std::string::npos; });
  };
  ASSERT_TRUE(shows("work >")) << screen(pane.window);
  ASSERT_TRUE(session->write_terminal_input("print -r -- \"[$(tty)]\"\r"));
  ASSERT_TRUE(shows("[/dev/pts/0]")) << screen(pane.window);
  ASSERT_TRUE(session->resize(33, 101));
  ASSERT_TRUE(session->write_terminal_input("print -r -- \"size=$(stty size)\"\r"));
  ASSERT_TRUE(shows("size=33 101")) << screen(pane.window);

  if (::access("/usr/bin/vim", X_OK) != 0) GTEST_SKIP() << "no vim on this machine";
  const auto prompts = [&] {
    const std::string text = screen(pane.window);
    std::size_t n = 0;
    for (std::size_t at = text.find("work >"); at != std::string::npos; at = text.find("work >", at + 1)) ++n;
    return n;
  };
  const std::size_t before = prompts();
  ASSERT_TRUE(session->write_terminal_input("vim -u NONE -N note.txt\r"));
  ASSERT_TRUE(shows("\"note.txt\" [New]")) << screen(pane.window);
  ASSERT_TRUE(session->write_terminal_input("iedited in vim\x1b:wq\r"));
  const fs::path note = work_folder(main_) / "note.txt";
  ASSERT_TRUE(eventually([&] { return host::testing::read_file(note) == "edited in vim\n"; })) << screen(pane.window);
  // The editor leaves the screen as it was, and the shell prompts again
  // (what is typed before, the editor's exit drops).
  ASSERT_TRUE(eventually([&] { return prompts() > before; })) << screen(pane.window);
  ASSERT_TRUE(session->write_terminal_input("print -r -- \"back-$((40+2))\"\r"));
  ASSERT_TRUE(shows("back-42")) << screen(pane.window);
}

TEST_F(TerminalLaunchTest, APaneNoLongerWantedWhenItsLaunchEndsIsKilled) {
  const Uuid agent = create_agent("Archivable");
  const OpenedPane closing = open_window(main_);
  const OpenedPane archiving = open_window(agent);
  pass();
  commit(Principal::user(), Action{Action::CloseWindow{closing.window}});
  commit(Principal::user(), Action{Action::SetAgentArchived{.agent = agent, .archived = true}});
  settle(closing.window);
  settle(archiving.window);
  EXPECT_EQ(result_of(closing.command), "error: Terminal closed during launch");
  EXPECT_EQ(result_of(archiving.command), "error: Agent archived during terminal launch");
  EXPECT_TRUE(panes_.live_terminals.empty());
  EXPECT_FALSE(native_panes::pane_note(*service_.native_panes, closing.window)) << "no pane text for a pane no longer wanted";
  EXPECT_TRUE(eventually([&] {
    return processes_working_in(work_folder(main_)).empty() && processes_working_in(work_folder(agent)).empty();
  }));
}

TEST_F(TerminalLaunchTest, FailedLaunchesAndAFullRegistryShowTheirPaneText) {
  // A `.tmp` that is a regular file: the shell cannot be prepared.
  fs::create_directories(work_folder(main_));
  host::testing::write_file(work_folder(main_) / ".tmp", "");
  const OpenedPane broken = open_window(main_);
  settle(broken.window);
  EXPECT_EQ(result_of(broken.command), std::string("error: ") + std::string(kDesktopTerminalFailed));
  EXPECT_EQ(native_panes::pane_note(*service_.native_panes, broken.window), kDesktopTerminalFailed);

  // A request from a device the state no longer knows.
  const Uuid refused = new_id();
  ASSERT_TRUE(host_->operation_results.open(refused, 1));
  ASSERT_TRUE(host_->pending_effects.append({commands::Effect{commands::Effect::OpenTerminal{broken.window, main_}}},
                                            refused, Principal::device(new_id())));
  pass();
  EXPECT_EQ(result_of(refused), "error: This device is not assigned to a person");
  EXPECT_EQ(native_panes::pane_note(*service_.native_panes, broken.window), kTerminalAccessChanged);
  EXPECT_FALSE(panes_.launching_terminals.contains(broken.window));

  // Sixty-four other windows share terminals already.
  const Uuid agent = create_agent("Crowded");
  for (int i = 0; i < 64; ++i) {
    ASSERT_NE(native_panes::register_terminal_pane(*service_.native_panes, new_id(), {}, std::nullopt), 0u);
  }
  const OpenedPane full = open_window(agent);
  settle(full.window);
  EXPECT_EQ(result_of(full.command), std::string("error: ") + std::string(kTooManySharedTerminals));
  EXPECT_EQ(native_panes::pane_note(*service_.native_panes, full.window), kTooManySharedTerminals);
  EXPECT_TRUE(panes_.live_terminals.empty());
  EXPECT_TRUE(eventually([&] { return processes_working_in(work_folder(agent)).empty(); }));
}

TEST_F(TerminalLaunchTest, SavedTerminalsReopenWithoutAResultUnlessTheirAgentIsArchived) {
  const Uuid agent = create_agent("Sleeping");
  const OpenedPane kept = open_window(main_);
  const OpenedPane stopped = open_window(agent);
  commit(Principal::user(), Action{Action::SetAgentArchived{.agent = agent, .archived = true}});
  // What a restart finds: the saved windows and no queued effects.
  (void)host_->pending_effects.take();

  reopen_saved_terminals(service_, panes_, state());
  EXPECT_EQ(native_panes::pane_note(*service_.native_panes, stopped.window), kSavedTerminalStopped);
  EXPECT_EQ(panes_.launching_terminals, std::set<Uuid>{kept.window});
  settle(kept.window);
  EXPECT_TRUE(panes_.live_terminals.contains(kept.window));
  EXPECT_FALSE(panes_.live_terminals.contains(stopped.window));
}

}  // namespace
}  // namespace zintu::executor::terminal_panes_test
