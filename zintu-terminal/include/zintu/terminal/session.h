#pragma once
// A terminal session: one program in a pseudo-terminal, confined under the
// grant of its request, with a live screen of everything it prints.
//
// Three threads belong to each session: the reader feeds output to the screen
// parser, the reply thread writes answers to terminal queries back to the
// program, and the reaper records how the program ended. Every operation may
// be called from any thread at any time, concurrently with those threads.
// Destroying the session kills the program (its whole process group when it
// leads one; under a guard, CommandSpec::guard_mark, everything it started)
// and joins the three threads, which takes at most about a second.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/terminal/command.h"
#include "zintu/terminal/replies.h"
#include "zintu/terminal/snapshot.h"

namespace zintu::terminal {

//! What a session reads of its program besides the screen.
struct SessionState {
  std::optional<std::int32_t> exit;
  std::optional<std::chrono::steady_clock::time_point> last_output;
  std::uint64_t output_generation = 0;
};

//! A wake-up handle of an asynchronous waiter; equal handles are registered once.
struct Waker {
  void (*wake)(void* data) = nullptr;
  void* data = nullptr;
  friend bool operator==(const Waker&, const Waker&) = default;
};

class TerminalSession {
 public:
  TerminalSession(TerminalSession&&) noexcept;
  TerminalSession& operator=(TerminalSession&&) noexcept;
  ~TerminalSession();

  //! Writes bytes as typed input. Fails with "process exited" once the exit is recorded.
  [[nodiscard]] std::expected<void, AppError> write_terminal_input(std::string_view bytes);
  //! Writes text as pasted input: line ends become CR, in bracketed-paste
  //! markers while the program has bracketed paste on.
  [[nodiscard]] std::expected<void, AppError> paste_text(std::string_view text);
  //! Resizes the pseudo-terminal and the screen; both keep their size on failure.
  [[nodiscard]] std::expected<void, AppError> resize(std::uint16_t rows, std::uint16_t cols);
  //! Replaces the colours answered to colour queries and put in snapshots;
  //! different colours raise the revision.
  void set_colors(const TerminalColors& colors);

  TerminalSnapshot snapshot() { return snapshot_at(0); }
  TerminalSnapshot snapshot_at(std::uint64_t scroll_offset);
  SessionState terminal_session_state();
  std::optional<std::int32_t> terminal_exit_status();
  std::uint64_t revision();
  std::optional<std::int32_t> wait_for_exit(std::chrono::milliseconds timeout);
  //! The current revision when it differs from `known`; otherwise registers
  //! `waker` (once) for the next change and returns none. Never blocks.
  std::optional<std::uint64_t> poll_change(std::uint64_t known, const Waker& waker);

  //! SIGTERM, then SIGKILL after a second; fails if the group survives SIGKILL.
  [[nodiscard]] std::expected<void, AppError> terminate();
  //! SIGKILL; failures are dropped.
  void kill();

  std::int32_t pid() const;
  bool leads_group() const;

  struct Impl;

 private:
  friend std::expected<TerminalSession, AppError> open_terminal_session(CommandSpec, std::uint16_t, std::uint16_t,
                                                                       std::size_t, TerminalColors);
  explicit TerminalSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

//! Opens a session with 2000 lines of scrollback and the given colours.
[[nodiscard]] std::expected<TerminalSession, AppError> spawn_terminal_session(CommandSpec request, std::uint16_t rows,
                                                                std::uint16_t cols, TerminalColors colors);
//! Opens a session with the given scrollback and the default colours.
[[nodiscard]] std::expected<TerminalSession, AppError> spawn_terminal_session_with_scrollback(CommandSpec request,
                                                                                std::uint16_t rows,
                                                                                std::uint16_t cols,
                                                                                std::size_t scrollback);
[[nodiscard]] std::expected<TerminalSession, AppError> open_terminal_session(CommandSpec request, std::uint16_t rows,
                                                               std::uint16_t cols, std::size_t scrollback,
                                                               TerminalColors colors);

}  // namespace zintu::terminal
