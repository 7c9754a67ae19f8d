// The native pane registry's own rules: terminal registrations and their
// generations, pane notes, and the input queue, on the tables alone.
#include "native_panes/pane_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zintu::native_panes::pane_registry_test {
namespace {

domain::Window window_of(domain::WindowKind kind) {
  domain::Window w;
  w.id = new_id();
  w.desktop = new_id();
  w.owner = new_id();
  w.kind = kind;
  return w;
}

TEST(NativePaneRegistry, GenerationsRiseAcrossWindowsAndAFullTableRefusesNewWindows) {
  NativePanes panes;
  std::vector<Uuid> windows;
  for (std::uint64_t i = 1; i <= kMaxTerminalPanes; ++i) {
    windows.push_back(new_id());
    EXPECT_EQ(register_terminal_pane(panes, windows.back(), {}, std::nullopt), i) << "one more per registration";
  }
  const Uuid sixty_fifth = new_id();
  EXPECT_EQ(register_terminal_pane(panes, sixty_fifth, {}, std::nullopt), 0u);
  EXPECT_FALSE(panes.terminal_panes.contains(sixty_fifth));
  EXPECT_EQ(register_terminal_pane(panes, windows[7], {}, std::string("/work")), 65u)
      << "a registered window takes a new, larger generation";
  EXPECT_EQ(terminal_pane(panes, windows[7])->folder, std::optional<std::string>("/work"));
  remove_terminal_pane(panes, windows[7]);
  EXPECT_FALSE(terminal_pane(panes, windows[7]));
  EXPECT_EQ(register_terminal_pane(panes, sixty_fifth, {}, std::nullopt), 66u) << "the removal made room";
}

TEST(NativePaneRegistry, NotesOnlyForTerminalWindowsWithoutATerminalAndWithinTheirRules) {
  NativePanes panes;
  domain::AppState state;
  const domain::Window shell = window_of(domain::WindowKind::Terminal);
  const domain::Window provider = window_of(domain::WindowKind::ProviderTerminal);
  const domain::Window chat = window_of(domain::WindowKind::Chat);
  state.windows = {shell, provider, chat};

  struct Case {
    std::string text;
    bool kept;
  };
  const Case cases[] = {
      {"", false},
      {std::string(257, 'x'), false},
      {"a\ttab", false},
      {"bell\a", false},
      {"c1 \xC2\x85", false},
      {"del\x7f", false},
      {std::string(256, 'x'), true},
      {"Caf\xC3\xA9 stopped", true},
  };
  for (const Case& c : cases) {
    panes.pane_notes.clear();
    set_pane_note(panes, state, shell.id, c.text);
    EXPECT_EQ(pane_note(panes, shell.id).has_value(), c.kept) << c.text;
  }
  set_pane_note(panes, state, chat.id, "not a terminal");
  EXPECT_FALSE(pane_note(panes, chat.id));
  ASSERT_NE(register_terminal_pane(panes, provider.id, {}, std::nullopt), 0u);
  set_pane_note(panes, state, provider.id, "stopped");
  EXPECT_FALSE(pane_note(panes, provider.id)) << "a live terminal wins";

  // A note of a window that is no longer a terminal window goes with the next note.
  set_pane_note(panes, state, shell.id, "stopped");
  state.windows = {provider};
  domain::AppState later = state;
  const domain::Window other = window_of(domain::WindowKind::Terminal);
  later.windows.push_back(other);
  set_pane_note(panes, later, other.id, "stopped too");
  EXPECT_FALSE(pane_note(panes, shell.id));
  EXPECT_EQ(pane_note(panes, other.id), std::optional<std::string>("stopped too"));
  // Registering the terminal removes the note.
  ASSERT_NE(register_terminal_pane(panes, other.id, {}, std::nullopt), 0u);
  EXPECT_FALSE(pane_note(panes, other.id));
}

TEST(NativePaneRegistry, SixtyFourNotesAtMost) {
  NativePanes panes;
  domain::AppState state;
  for (std::size_t i = 0; i <= kMaxPaneNotes; ++i) state.windows.push_back(window_of(domain::WindowKind::Terminal));
  for (std::size_t i = 0; i < kMaxPaneNotes; ++i) set_pane_note(panes, state, state.windows[i].id, "stopped");
  set_pane_note(panes, state, state.windows.back().id, "one too many");
  EXPECT_FALSE(pane_note(panes, state.windows.back().id));
  set_pane_note(panes, state, state.windows[0].id, "replaced");
  EXPECT_EQ(pane_note(panes, state.windows[0].id), std::optional<std::string>("replaced"));
}

TEST(NativePaneRegistry, TakingInputsEmptiesTheQueueInOrder) {
  NativePanes panes;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    QueuedNativeInput queued;
    queued.frame_sequence = i;
    panes.native_input_queue.push_back(std::move(queued));
  }
  const std::vector<QueuedNativeInput> taken = take_native_inputs(panes);
  ASSERT_EQ(taken.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(taken[i].frame_sequence, i + 1);
  EXPECT_TRUE(panes.native_input_queue.empty());
  EXPECT_TRUE(take_native_inputs(panes).empty());
}

}  // namespace
}  // namespace zintu::native_panes::pane_registry_test
