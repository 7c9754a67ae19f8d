/*
 * Keeps the tables behind native panes: registered terminals, notes for terminal windows without
 * one, browser pictures, queued input and viewers. Each table has its own mutex, and where two are
 * held together terminal_mu is taken before notes_mu. Functions that change a table give up
 * quietly when its mutex reports a failed holder, while the lookups at the end go through
 * lock_table and throw. Generations order the registrations and browser pictures of a window, so
 * that late work for an older one can be told apart.
 */
#include "native_panes/pane_registry.h"

#include <algorithm>
#include <stdexcept>

#include "native_panes/terminal_relay.h"

namespace zintu::native_panes {
namespace {

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8).
bool note_holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as below 32 and
    // refuse accented text.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 32 || byte == 127) return true;
    // U+0085 is C2 85 and is refused, while U+00A0, C2 A0, lies just past the range and passes.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_terminal_window(const domain::Window& window) {
  return window.kind == domain::WindowKind::Terminal || window.kind == domain::WindowKind::ProviderTerminal;
}

// The placeholder counts as live before it has a picture, so viewers can already ask for it and a
// frame of the same generation may replace it.
BrowserPane waiting_pane(const Uuid& window, std::uint64_t generation) {
  return BrowserPane{.content = {wire::NativePaneContent::Unavailable{std::string(kBrowserPaneWaiting)}},
                     .window = window,
                     .generation = generation,
                     .captured_at = std::chrono::steady_clock::now(),
                     .frame_sequence = 0,
                     .live = true};
}

}  // namespace

NativePanes::NativePanes() : relays(std::make_unique<RelayRuntime>()) {}
NativePanes::~NativePanes() = default;

// For lookups, where an empty answer would read as "no such pane"; a failed holder becomes an
// exception instead.
os::PoisonMutex::Guard lock_table(os::PoisonMutex& mu) {
  auto guard = mu.lock();
  if (!guard) throw std::logic_error("a native pane table was left by a failed holder");
  return std::move(*guard);
}

bool valid_pane_note(std::string_view text) {
  return !text.empty() && text.size() <= kPaneNoteLimit && !note_holds_control(text);
}

// Gives the new registration's generation, or 0 when it is refused. A full table still accepts a
// window it already holds, since that replaces an entry and adds none.
std::uint64_t register_terminal_pane(NativePanes& panes, const Uuid& window,
                                     std::weak_ptr<terminal::TerminalSession> session,
                                     std::optional<std::string> folder) {
  auto terminals = panes.terminal_mu.lock();
  if (!terminals) return 0;
  if (panes.terminal_panes.size() >= kMaxTerminalPanes && !panes.terminal_panes.contains(window)) return 0;
  const std::uint64_t generation = panes.pane_generation_counter.fetch_add(1) + 1;
  panes.terminal_panes.insert_or_assign(window, TerminalPane{std::move(folder), std::move(session), generation});
  // Erased with terminal_mu still held, so set_pane_note cannot see the window as unregistered and
  // leave a note beside its terminal.
  if (auto notes = panes.notes_mu.lock()) panes.pane_notes.erase(window);
  return generation;
}

// Goes by window alone, so whichever registration is current is the one removed, whatever its
// generation.
void remove_terminal_pane(NativePanes& panes, const Uuid& window) {
  auto terminals = panes.terminal_mu.lock();
  if (!terminals) return;
  panes.terminal_panes.erase(window);
  if (auto notes = panes.notes_mu.lock()) panes.pane_notes.erase(window);
}

// Takes a note only for a terminal window of the given state that has no registered terminal;
// everything else is dropped without a word to the caller.
void set_pane_note(NativePanes& panes, const domain::AppState& state, const Uuid& window, std::string_view text) {
  if (!valid_pane_note(text)) return;
  std::set<Uuid> terminal_windows;
  for (const domain::Window& w : state.windows) {
    if (is_terminal_window(w)) terminal_windows.insert(w.id);
  }
  if (!terminal_windows.contains(window)) return;
  auto terminals = panes.terminal_mu.lock();
  if (!terminals || panes.terminal_panes.contains(window)) return;
  auto notes = panes.notes_mu.lock();
  if (!notes) return;
  // Notes of windows gone from the state leave before the limit is checked, so they cannot crowd
  // out a new one.
  std::erase_if(panes.pane_notes, [&](const auto& note) { return !terminal_windows.contains(note.first); });
  if (panes.pane_notes.size() >= kMaxPaneNotes && !panes.pane_notes.contains(window)) return;
  panes.pane_notes.insert_or_assign(window, std::string(text));
}

std::vector<QueuedNativeInput> take_native_inputs(NativePanes& panes) {
  auto queue = panes.input_mu.lock();
  if (!queue) return {};
  std::vector<QueuedNativeInput> out(std::make_move_iterator(panes.native_input_queue.begin()),
                                     std::make_move_iterator(panes.native_input_queue.end()));
  // Moving the elements out leaves their emptied shells in the queue; without the clear the next
  // call would hand those out as input.
  panes.native_input_queue.clear();
  return out;
}

// Puts the pane back to waiting, dropping its picture and reopening it if it was closed. With
// generation 7 in the table, a call with 6 changes nothing, while 7 or 8 resets the pane.
void update_browser_pane(NativePanes& panes, const Uuid& window, std::uint64_t generation) {
  auto browsers = panes.browser_mu.lock();
  if (!browsers) return;
  auto& table = panes.browser_panes;
  if (table.size() >= kMaxBrowserPanes && !table.contains(window)) {
    // Only a closed pane makes room. Its entry in browser_wanted went when it was closed, so
    // erasing it here leaves none behind.
    const auto closed = std::find_if(table.begin(), table.end(), [](const auto& e) { return !e.second.live; });
    if (closed != table.end()) table.erase(closed);
  }
  if (const auto it = table.find(window); it != table.end() && it->second.generation > generation) return;
  table.insert_or_assign(window, waiting_pane(window, generation));
}

// The entry stays, marked closed: viewers can read why the picture ended, and its generation keeps
// turning away late frames.
void close_browser_pane(NativePanes& panes, const Uuid& window) {
  auto browsers = panes.browser_mu.lock();
  if (!browsers) return;
  const auto it = panes.browser_panes.find(window);
  if (it == panes.browser_panes.end()) return;
  it->second.live = false;
  it->second.content = {wire::NativePaneContent::Unavailable{std::string(kBrowserPaneClosed)}};
  panes.browser_wanted.erase(window);
}

bool browser_pane_watched(NativePanes& panes, const Uuid& window, std::chrono::steady_clock::duration within) {
  auto browsers = panes.browser_mu.lock();
  if (!browsers) return false;
  const auto it = panes.browser_wanted.find(window);
  return it != panes.browser_wanted.end() && std::chrono::steady_clock::now() - it->second < within;
}

// The caller must already hold browser_mu. Closed or unknown panes are not recorded, so asking for
// one does not make it count as watched.
void want_browser_pane_locked(NativePanes& panes, const Uuid& window) {
  const auto it = panes.browser_panes.find(window);
  if (it == panes.browser_panes.end() || !it->second.live) return;
  panes.browser_wanted.insert_or_assign(window, std::chrono::steady_clock::now());
}

bool store_browser_frame(NativePanes& panes, const Uuid& window, std::uint64_t generation,
                         wire::NativePaneContent::Browser picture) {
  auto browsers = panes.browser_mu.lock();
  if (!browsers) return false;
  auto& table = panes.browser_panes;
  const auto it = table.find(window);
  if (it == table.end() && table.size() >= kMaxBrowserPanes) return false;
  // After a close at generation 5, frame 5 is refused but frame 6 is stored and makes the pane
  // live again. While the pane is live at 5, frame 5 is accepted and frame 4 is not.
  if (it != table.end() &&
      (it->second.generation > generation || (it->second.generation == generation && !it->second.live))) {
    return false;
  }
  table.insert_or_assign(window, BrowserPane{.content = {std::move(picture)},
                                             .window = window,
                                             .generation = generation,
                                             .captured_at = std::chrono::steady_clock::now(),
                                             .frame_sequence = generation,
                                             .live = true});
  return true;
}

// The two locks are taken in turn, not together, and a failure of one does not stop the other
// table from being cleared.
void forget_native_viewers(NativePanes& panes) {
  if (auto devices = panes.session_devices_mu.lock()) panes.session_devices.clear();
  if (auto people = panes.people_mu.lock()) panes.native_viewer_people.clear();
}

std::optional<RegisteredTerminal> terminal_pane(NativePanes& panes, const Uuid& window) {
  auto terminals = lock_table(panes.terminal_mu);
  const auto it = panes.terminal_panes.find(window);
  if (it == panes.terminal_panes.end()) return std::nullopt;
  // The session is null when it has ended but its entry remains, unlike the empty result for an
  // unregistered window. A live one is kept alive by the returned pointer after the lock is gone.
  return RegisteredTerminal{it->second.session.lock(), it->second.generation, it->second.folder};
}

std::shared_ptr<terminal::TerminalSession> registered_session(NativePanes& panes, const Uuid& window) {
  auto found = terminal_pane(panes, window);
  return found ? found->session : nullptr;
}

std::optional<std::string> pane_note(NativePanes& panes, const Uuid& window) {
  auto notes = lock_table(panes.notes_mu);
  const auto it = panes.pane_notes.find(window);
  if (it == panes.pane_notes.end()) return std::nullopt;
  return it->second;
}

std::optional<BrowserPane> browser_pane(NativePanes& panes, const Uuid& window) {
  auto browsers = lock_table(panes.browser_mu);
  const auto it = panes.browser_panes.find(window);
  if (it == panes.browser_panes.end()) return std::nullopt;
  // Copied under the lock, so the caller's pane stays as it was when a later frame replaces the
  // entry.
  return it->second;
}

}  // namespace zintu::native_panes
