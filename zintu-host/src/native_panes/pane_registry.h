#pragma once
// The native pane registry: what the host keeps for devices that show its
// desktops natively. The host loop registers the terminals of `Terminal` and
// `ProviderTerminal` windows here and notes why a terminal window has none;
// the browser worker keeps one entry per browser window it presents (its
// latest picture, or a placeholder); the remote service keeps, per session,
// whether its native panes are open, its scroll offsets and its browser
// input waiting for the host loop.
//
// Every table has its own mutex. Lock order: `terminal_mu` before `notes_mu`;
// the session and people tables are never held with another. A poisoned
// table is an internal fault: the host-side operations below then leave the
// tables as they are, and the remote service's operations abort the call
// (lock_table throws, which the session layer answers "host callback
// panicked"). Any thread may call anything here.
//
// The registry only refers to terminal sessions: the host loop owns them,
// and dropping one there ends its program whether or not it is registered.

#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "native_panes/compact_grid.h"
#include "zintu/domain/state.h"
#include "zintu/handler/host_handler.h"
#include "zintu/json/uuid.h"
#include "zintu/os/poison_mutex.h"
#include "zintu/os/reply_slot.h"
#include "zintu/terminal/session.h"
#include "zintu/wire/native.h"

namespace zintu::native_panes {

inline constexpr std::size_t kMaxTerminalPanes = 64;
inline constexpr std::size_t kMaxPaneNotes = 64;
inline constexpr std::size_t kPaneNoteLimit = 256;
inline constexpr std::size_t kMaxBrowserPanes = 64;
inline constexpr std::size_t kMaxScrollOffsets = 256;
inline constexpr std::size_t kNativeInputCapacity = 256;
inline constexpr std::string_view kBrowserPaneWaiting = "Waiting for the host browser…";
inline constexpr std::string_view kBrowserPaneClosed = "The host browser closed.";

//! A registered terminal of a window.
struct TerminalPane {
  //! Where files uploaded into the pane go (a provider terminal's working
  //! folder); none for a shell terminal.
  std::optional<std::string> folder;
  std::weak_ptr<terminal::TerminalSession> session;
  //! Never 0 for a registered pane.
  std::uint64_t generation = 0;
  //! Writes the pane's compact grids, from one frame to the next.
  std::shared_ptr<CompactGridWriter> grid = std::make_shared<CompactGridWriter>();
};

//! What viewers are shown for a browser window.
struct BrowserPane {
  //! `Browser` with the latest picture, or `Unavailable` (waiting, closed).
  wire::NativePaneContent content;
  Uuid window;
  //! The presentation it belongs to, set by the browser worker.
  std::uint64_t generation = 0;
  //! When the entry was last stored.
  std::chrono::steady_clock::time_point captured_at;
  //! Set with each stored picture: the generation of its presentation, so
  //! that pictures of one presentation share it (0 after a reset).
  std::uint64_t frame_sequence = 0;
  //! The host browser for this window is open.
  bool live = false;

  //! The picture held, if any.
  const wire::NativePaneContent::Browser* picture() const {
    return std::get_if<wire::NativePaneContent::Browser>(&content.v);
  }
  //! The placeholder's text; empty while a picture is held.
  std::string placeholder() const {
    const auto* u = std::get_if<wire::NativePaneContent::Unavailable>(&content.v);
    return u ? u->message : std::string();
  }
};

//! What a viewer's browser input hears back: success or a failure text.
using NativeInputReply = std::expected<void, std::string>;

//! A viewer's browser input waiting for the host loop.
struct QueuedNativeInput {
  remote::SessionCaller caller;
  wire::NativeInputRequest request;
  //! The pane's frame sequence when the input was checked.
  std::uint64_t frame_sequence = 0;
  std::chrono::steady_clock::time_point queued_at;
  os::ReplySender<NativeInputReply> reply;
  //! Cleared once the viewer's request no longer waits.
  std::shared_ptr<std::atomic<bool>> still_wanted;
};

//! A scroll offset's key.
struct ScrollKey {
  Uuid session;
  Uuid window;
  std::uint64_t generation = 0;
  friend auto operator<=>(const ScrollKey&, const ScrollKey&) = default;
};

class RelayRuntime;

class NativePanes {
 public:
  NativePanes();
  ~NativePanes();
  NativePanes(const NativePanes&) = delete;
  NativePanes& operator=(const NativePanes&) = delete;

  os::PoisonMutex terminal_mu;
  std::map<Uuid, TerminalPane> terminal_panes;  // guarded by terminal_mu, at most 64
  std::atomic<std::uint64_t> pane_generation_counter{0};
  os::PoisonMutex notes_mu;
  std::map<Uuid, std::string> pane_notes;  // guarded by notes_mu, at most 64
  os::PoisonMutex browser_mu;
  std::map<Uuid, BrowserPane> browser_panes;  // guarded by browser_mu
  //! When a viewer last asked for each live browser pane.
  std::map<Uuid, std::chrono::steady_clock::time_point> browser_wanted;  // guarded by browser_mu
  os::PoisonMutex scroll_mu;
  std::map<ScrollKey, std::uint64_t> scroll_offsets;  // guarded by scroll_mu, at most 256
  os::PoisonMutex input_mu;
  std::deque<QueuedNativeInput> native_input_queue;  // guarded by input_mu, at most 256
  os::PoisonMutex sessions_mu;
  std::set<Uuid> native_sessions;  // guarded by sessions_mu
  os::PoisonMutex session_devices_mu;
  std::map<Uuid, Uuid> session_devices;  // guarded by session_devices_mu: session -> device
  os::PoisonMutex people_mu;
  std::set<Uuid> native_viewer_people;  // guarded by people_mu
  //! Where the relays of terminal watches run; declared last, so that the
  //! relays end before the tables go.
  const std::unique_ptr<RelayRuntime> relays;
};

//! The table's guard; throws when a holder failed (see the header comment).
os::PoisonMutex::Guard lock_table(os::PoisonMutex& mu);

// ----- the host loop -----

//! Registers the window's terminal, replacing an earlier one, and removes its
//! note: the new generation (the first is 1), or 0, registering nothing,
//! when 64 other windows hold one.
std::uint64_t register_terminal_pane(NativePanes& panes, const Uuid& window,
                                     std::weak_ptr<terminal::TerminalSession> session,
                                     std::optional<std::string> folder);
//! Removes the window's terminal and its note.
void remove_terminal_pane(NativePanes& panes, const Uuid& window);
//! Shows `text` for a terminal window of `state` that has no live terminal.
//! Ignored when the text is empty, over 256 bytes or holds a control
//! character, when the window is no terminal window of the state, when it
//! has a live terminal, or when 64 notes of terminal windows are held and
//! none is the window's. Notes of windows no longer terminal windows go.
void set_pane_note(NativePanes& panes, const domain::AppState& state, const Uuid& window, std::string_view text);
//! Every queued browser input, in queue order; the queue is left empty.
std::vector<QueuedNativeInput> take_native_inputs(NativePanes& panes);

// ----- the browser worker -----

//! A new presentation: the pane goes back to the waiting text with
//! `generation` and frame sequence 0, unless it holds a later generation. A
//! 65th window first pushes out the first closed pane, if any.
void update_browser_pane(NativePanes& panes, const Uuid& window, std::uint64_t generation);
//! The window's browser is gone: its pane, if any, shows the closed text and
//! is no longer live; generation, sequence and time stay.
void close_browser_pane(NativePanes& panes, const Uuid& window);
//! Stores a picture taken for `generation` as the window's pane (frame
//! sequence = the generation), unless the table holds 64 entries and none
//! for the window, or the window's entry belongs to a later presentation or
//! was closed in this one. Whether it was stored.
bool store_browser_frame(NativePanes& panes, const Uuid& window, std::uint64_t generation,
                         wire::NativePaneContent::Browser picture);

//! Whether a viewer asked for the window's pane within the last `within`:
//! only the pages someone watches are pictured.
bool browser_pane_watched(NativePanes& panes, const Uuid& window, std::chrono::steady_clock::duration within);

// ----- the remote service -----

//! A viewer asks for the window's pane now (under the table's lock, held by
//! the caller); ignored for a window without a live pane.
void want_browser_pane_locked(NativePanes& panes, const Uuid& window);

//! Hosting stopped: no session's devices nor viewer people are kept.
void forget_native_viewers(NativePanes& panes);

// ----- readers -----

//! The registered terminal of a window, its session taken while it lives.
struct RegisteredTerminal {
  std::shared_ptr<terminal::TerminalSession> session;
  std::uint64_t generation = 0;
  std::optional<std::string> folder;
};
std::optional<RegisteredTerminal> terminal_pane(NativePanes& panes, const Uuid& window);
std::optional<std::string> pane_note(NativePanes& panes, const Uuid& window);
std::optional<BrowserPane> browser_pane(NativePanes& panes, const Uuid& window);
//! The window's registered session while it lives.
std::shared_ptr<terminal::TerminalSession> registered_session(NativePanes& panes, const Uuid& window);

//! Whether `text` may be shown as a pane note: 1 to 256 bytes, no code point
//! below 32 nor from 127 to 159.
bool valid_pane_note(std::string_view text);

}  // namespace zintu::native_panes
