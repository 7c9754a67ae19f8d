#pragma once
// The terminals the host shares with remote viewers as native panes, one per
// window and at most 64, the texts shown in place of a pane that has no
// terminal (a launch that failed, a saved terminal that stays stopped), and
// the browser panes the browser worker keeps current: one entry per browser
// window it presented, admitted while fewer than 64 are held (closed ones
// make room first).
//
// The registry only refers to sessions: the host loop owns them, and
// dropping one there kills its program whether or not it is registered.
// Any thread may call; one mutex guards both tables.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/json/uuid.h"
#include "zintu/terminal/session.h"
#include "zintu/wire/native.h"

namespace zintu::remote {

inline constexpr std::size_t kMaxNativeTerminals = 64;
inline constexpr std::size_t kPaneTextLimit = 256;
inline constexpr std::size_t kMaxBrowserPanes = 64;
inline constexpr std::string_view kBrowserPaneWaiting = "Waiting for the host browser…";
inline constexpr std::string_view kBrowserPaneClosed = "The host browser closed.";

//! What viewers are shown for a browser window: its last picture, or, until
//! the first picture of its presentation is stored and once its browser is
//! gone, `unavailable` (the waiting text, or the closed text).
struct BrowserPane {
  std::string unavailable;
  std::optional<wire::NativePaneContent::Browser> picture;
  Uuid window;
  //! The presentation it belongs to, set by the browser worker.
  std::uint64_t generation = 0;
  //! When the entry was stored.
  std::chrono::steady_clock::time_point captured_at;
  //! The generation of the presentation the picture belongs to: pictures of
  //! one presentation share it, so that a viewer's input checked against one
  //! of them is still current when a later picture of it has been stored.
  std::uint64_t frame_sequence = 0;
  //! The host browser for this window is open.
  bool live = false;
};

class NativePanes {
 public:
  //! Registers the window's terminal (replacing an earlier one of the same
  //! window) and clears its pane text; false, registering nothing, when 64
  //! other windows hold one.
  bool attach_native_terminal(const Uuid& window, std::weak_ptr<terminal::TerminalSession> session,
                              std::optional<std::string> label);
  //! Nothing happens when the window has none.
  void remove_native_terminal(const Uuid& window);
  //! Shows `message` in place of the window's pane. A message that is empty,
  //! longer than 256 bytes or holds a control character is ignored.
  void set_pane_unavailable(const Uuid& window, std::string_view message);

  //! A new presentation of the window's browser: its pane goes back to the
  //! waiting text with `generation`, unless it already holds a later one. A
  //! 65th window first pushes out the first closed pane, if there is one.
  void update_browser_pane(const Uuid& window, std::uint64_t generation);
  //! The window's browser is gone: its pane, if any, shows the closed text
  //! and is no longer live (its generation stays).
  void close_browser_pane(const Uuid& window);
  //! Stores a picture of the window's browser taken for `generation`, as
  //! the current entry, unless the table holds 64 entries and none for the
  //! window, or the window's entry belongs to a later presentation or was
  //! closed in this one (a picture taken just before a close must not cover
  //! the closed text). Whether it was stored.
  bool store_browser_frame(const Uuid& window, std::uint64_t generation, wire::NativePaneContent::Browser picture);
  std::optional<BrowserPane> browser_pane(const Uuid& window) const;

  //! The text shown in place of the window's pane, if any.
  std::optional<std::string> pane_text(const Uuid& window) const;
  //! The window's registered session while it lives.
  std::shared_ptr<terminal::TerminalSession> native_terminal(const Uuid& window) const;

 private:
  struct Shared {
    std::weak_ptr<terminal::TerminalSession> session;
    std::optional<std::string> label;
  };
  mutable std::mutex mu_;
  std::map<Uuid, Shared> terminals_;         // guarded by mu_
  std::map<Uuid, std::string> unavailable_;  // guarded by mu_
  std::map<Uuid, BrowserPane> browsers_;     // guarded by mu_
};

}  // namespace zintu::remote
