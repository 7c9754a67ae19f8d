/*
 * Lets paired devices view and steer this host's panes: it decides what a session may see, builds
 * frames, signals terminal changes and applies input. Frame, input and attachment calls pass
 * native_access, which demands an open native session and cuts a copy of the state down to the
 * device's spaces. The pane tables in state.native_panes are shared, each under its own mutex;
 * terminal sessions are taken out as shared pointers and used after unlocking. open_native_panes
 * comes before a session's other calls and end_native_session after them. Input names the pane's
 * generation, so input meant for a replaced pane is refused.
 */
#include "remote_hosting/native_pane_calls.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <vector>

#include "activity/activity.h"
#include "host/handle.h"
#include "host/agent_runtime.h"
#include "host/loop_wake.h"
#include "host/state.h"
#include "native_panes/terminal_relay.h"
#include "remote_hosting/provider_account_setup.h"
#include "zintu/access/provider_access.h"
#include "zintu/access/space_access.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/rules.h"
#include "zintu/os/reply_slot.h"
#include "zintu/terminal/snapshot_json.h"
#include "zintu/terminal_snapshot_codec/codec.h"
#include "zintu/wire/browser_keys.h"
#include "zintu/wire/terminal_grid.h"

namespace zintu::remote_hosting {

using remote_service::hosting_enabled;
using remote_service::RemoteState;
using remote_service::upgrade_host;
namespace {

using domain::WindowKind;
using native_panes::lock_table;
using NativeInput = wire::NativePaneInput;

HostCallbackError native_denied(std::string_view text) { return HostCallbackError::denied(std::string(text)); }
HostCallbackError native_failed(std::string_view text) { return HostCallbackError::failed(std::string(text)); }

// Null for an unknown device; otherwise a pointer into the state, which must outlive it.
const domain::Device* native_device(const domain::AppState& state, const Uuid& id) {
  const auto it = std::find_if(state.devices.begin(), state.devices.end(), [&](const auto& d) { return d.id == id; });
  return it == state.devices.end() ? nullptr : &*it;
}

// Callers pass the trimmed state, so null covers a hidden window as well as a missing one. A
// window that exists on another desktop is also null.
const domain::Window* visible_window(const domain::AppState& visible, const Uuid& window, const Uuid& desktop) {
  const auto it = std::find_if(visible.windows.begin(), visible.windows.end(),
                               [&](const domain::Window& w) { return w.id == window && w.desktop == desktop; });
  return it == visible.windows.end() ? nullptr : &*it;
}

bool is_terminal_kind(WindowKind kind) { return kind == WindowKind::Terminal || kind == WindowKind::ProviderTerminal; }

bool bump_native_status(RemoteState& state) {
  state.status_revision.fetch_add(1);
  return true;
}

// ----- browser rules beyond the general input check -----

bool browser_text_has_control(std::string_view text, bool allow_layout) {
  // Looks for bytes below 32, byte 127, and U+0080 to U+009F, which UTF-8 writes as 0xC2 followed
  // by 0x80 to 0x9F. The pair C2 85 is caught, while C2 A0, the no-break space, passes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (allow_layout && (byte == '\t' || byte == '\n' || byte == '\r')) continue;
    if (byte < 32 || byte == 127) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Compares key codes, not typed characters. KeyV is not in the list, so it goes through the
// ordinary key rules.
bool is_editing_shortcut(std::string_view code) {
  return code == "KeyA" || code == "KeyC" || code == "KeyX" || code == "KeyY" || code == "KeyZ";
}

bool browser_rules_allow(const NativeInput& input) {
  // Browser control needs no further rule, because submit_browser_input has run the general input
  // check before coming here. Terminal input ends at the refusal below.
  if (std::holds_alternative<NativeInput::BrowserControl>(input.v)) return true;
  const auto* browser = std::get_if<NativeInput::Browser>(&input.v);
  if (!browser) return false;
  const wire::SurfaceInput& in = browser->input;
  if (const auto* resize = std::get_if<wire::SurfaceInput::Resize>(&in.v)) {
    // Both sides are bounded from 1 to 2048: 2048 by 1 passes, while 0 or 2049 on either side does
    // not.
    return resize->width >= 1 && resize->width <= 2048 && resize->height >= 1 && resize->height <= 2048;
  }
  if (const auto* text = std::get_if<wire::SurfaceInput::Text>(&in.v)) {
    // The limit counts bytes, not characters: 1365 three-byte characters make 4095 and pass, 1366
    // make 4098 and are refused. Tab and line breaks are allowed.
    return !text->text.empty() && text->text.size() <= 4096 && !browser_text_has_control(text->text, true);
  }
  if (const auto* key = std::get_if<wire::SurfaceInput::Key>(&in.v)) {
    const wire::Modifiers& m = key->modifiers;
    // The editing shortcuts, under the viewer's command key or control.
    if ((m.command || m.control) && !m.alt && is_editing_shortcut(key->code)) return true;
    // Every other command combination stops here, including a listed letter with alt held as well.
    // Control combinations go on to the general browser check.
    if (m.command) return false;
  }
  return wire::validate_browser_input(in);
}

// ----- the state reads of every operation -----

[[nodiscard]] std::expected<std::shared_ptr<const domain::AppState>, HostCallbackError> native_current_state(RemoteState& state) {
  auto host = upgrade_host(state);
  // A host that is gone and a state that cannot be loaded give the same failure, so callers need
  // only one case.
  if (!host) return std::unexpected(native_failed(kZintuUnavailable));
  auto loaded = host::shared_app_state(**host);
  if (!loaded) return std::unexpected(native_failed(kZintuUnavailable));
  return std::move(*loaded);
}

// The desktop still exists and the device may still control it.
bool device_still_controls(RemoteState& state, const Uuid& device, const Uuid& desktop) {
  // Loads the state anew instead of using the caller's earlier view, so a right withdrawn in
  // between is noticed. A failed load counts as no control.
  auto loaded = native_current_state(state);
  if (!loaded) return false;
  const domain::Device* d = native_device(**loaded, device);
  return (*loaded)->desktop(desktop) && d && domain::device_can_control(*d, desktop);
}

// Turns open sessions into the people behind them, each counted once: two sessions on one device
// and a third on another device of the same person give a single id. Devices tied to no person are
// left out, and a state that cannot be loaded gives an empty set.
std::set<Uuid> session_people(RemoteState& state) {
  std::set<Uuid> devices;
  {
    // The lock ends with this block, so that sessions can open and close while the state is being
    // loaded.
    auto guard = lock_table(state.native_panes->session_devices_mu);
    for (const auto& [session, device] : state.native_panes->session_devices) devices.insert(device);
  }
  std::set<Uuid> people;
  if (devices.empty()) return people;
  auto loaded = native_current_state(state);
  if (!loaded) return people;
  {
    // Only the devices still open once the state is loaded count.
    auto guard = lock_table(state.native_panes->session_devices_mu);
    devices.clear();
    for (const auto& [session, device] : state.native_panes->session_devices) devices.insert(device);
  }
  for (const Uuid& device : devices) {
    if (const domain::Person* person = (*loaded)->person_with_device(device)) people.insert(person->id);
  }
  return people;
}


// ----- frames -----

std::string_view work_status(const domain::TaskWork& work, bool& handoff_pending) {
  // Gives a label where the work phase settles it alone. In the remaining phases the text is empty
  // and handoff_pending is raised, which native_agent_status consults once the agent has
  // completed.
  return std::visit(
      [&](const auto& phase) -> std::string_view {
        using P = std::decay_t<decltype(phase)>;
        if constexpr (std::is_same_v<P, domain::WorkPhase::Returning>) {
          return "Handing back changes";
        } else if constexpr (std::is_same_v<P, domain::WorkPhase::Delivered>) {
          // Delivered work reads differently by its source: a fresh start has files ready, a
          // folder has changes to review, and anything else was handed back.
          if (std::holds_alternative<domain::WorkSource::Fresh>(work.source.v)) return "Files ready";
          if (std::holds_alternative<domain::WorkSource::Folder>(work.source.v)) return "Ready to review";
          return "Handed back";
        } else if constexpr (std::is_same_v<P, domain::WorkPhase::Blocked>) {
          return "Couldn't hand back";
        } else if constexpr (std::is_same_v<P, domain::WorkPhase::Cancelled>) {
          return "Stopped";
        } else {
          handoff_pending = true;
          return {};
        }
      },
      work.phase.v);
}

wire::NativePaneContent unavailable(std::string_view text) {
  return {wire::NativePaneContent::Unavailable{std::string(text)}};
}

// What a caller needs from the terminal table, copied out so that it can be used after the lock is
// gone. The session pointer keeps the terminal alive meanwhile; when it is null there is no
// terminal to show and the other fields are not to be used.
struct LiveTerminalPane {
  std::shared_ptr<terminal::TerminalSession> session;
  std::uint64_t generation = 0;
  std::shared_ptr<native_panes::CompactGridWriter> grid;
};

// The live terminal of a window's pane, the pane's generation and its grid
// writer; no session while it has no running terminal.
LiveTerminalPane live_terminal_pane(native_panes::NativePanes& panes, const Uuid& window) {
  auto guard = lock_table(panes.terminal_mu);
  const auto it = panes.terminal_panes.find(window);
  if (it == panes.terminal_panes.end()) return {};
  // The table holds the session weakly, so lock() gives null once its owners have let go, even
  // though the entry is still there.
  return {it->second.session.lock(), it->second.generation, it->second.grid};
}

// How far the caller has scrolled the pane back; 0 at the bottom.
std::uint64_t scroll_offset(native_panes::NativePanes& panes, const SessionCaller& caller, const Uuid& window,
                            std::uint64_t generation) {
  auto guard = lock_table(panes.scroll_mu);
  // The key joins session, window and generation, so two viewers of one terminal scroll apart and
  // a replaced terminal starts at the bottom.
  const auto it = panes.scroll_offsets.find(native_panes::ScrollKey{caller.session, window, generation});
  return it != panes.scroll_offsets.end() ? it->second : 0;
}

// A pane on its way into a frame, with facts the wire form does not carry. browser_sequence is
// kept for the later recheck. An unset fits means that the builder of the frame still has to
// validate the pane.
struct PaneOutcome {
  wire::NativePaneFrame pane;
  std::optional<std::uint64_t> browser_sequence;
  //! Whether the pane passes its check, when that was told as it was built.
  std::optional<bool> fits;
};

// A terminal that cannot be shown becomes a pane with a notice, so the rest of the frame survives.
// The one error returned, a failed conversion of the full form, ends the whole frame.
[[nodiscard]] std::expected<PaneOutcome, HostCallbackError> terminal_pane_frame(RemoteState& state, const SessionCaller& caller,
                                                                  const domain::Window& window, bool compact) {
  native_panes::NativePanes& panes = *state.native_panes;
  PaneOutcome out{{window.id, 0, {}}, std::nullopt};
  auto [session, generation, grid] = live_terminal_pane(panes, window.id);
  if (!session) {
    auto guard = lock_table(panes.notes_mu);
    const auto note = panes.pane_notes.find(window.id);
    // The view into the note is copied by unavailable() while notes_mu is still held. A window
    // without a note is taken to be starting.
    out.pane.content = unavailable(note == panes.pane_notes.end() ? kStartingTerminal : std::string_view(note->second));
    return out;
  }
  const std::uint64_t offset = scroll_offset(panes, caller, window.id, generation);
  terminal::TerminalSnapshot snapshot = session->snapshot_at(offset);
  // Rows are widened to 64 bits before multiplying, so a huge grid cannot wrap round to a small
  // cell count.
  const std::uint64_t cells = std::uint64_t{snapshot.rows} * snapshot.cols;
  if (cells > (compact ? kCompactGridCells : kFullGridCells)) {
    out.pane.content = unavailable(kGridTooLarge);
    return out;
  }
  // Set only once there is a grid to send; the notices above keep generation 0.
  out.pane.generation = generation;
  if (!compact) {
    auto value = terminal::terminal_snapshot_to_value(snapshot);
    if (!value) return std::unexpected(native_failed(kTerminalUnavailable));
    out.pane.content = {wire::NativePaneContent::Terminal{std::move(*value)}};
    return out;
  }
  // Checked here, before it is written and compressed, rather than read back
  // from its wrapper.
  out.fits = compact_grid_fits(snapshot);
  auto encoded = grid->encode(std::move(snapshot));
  if (!encoded) {
    out.pane = {window.id, 0, unavailable(kTerminalFrameTooLarge)};
    // The earlier verdict was about the snapshot, not about the notice that replaced it, so the
    // notice goes through the ordinary pane check.
    out.fits.reset();
    return out;
  }
  out.pane.content = {wire::NativePaneContent::Terminal{std::move(*encoded)}};
  return out;
}

// The pane must be live, hold an actual picture rather than a notice, and have been captured less
// than kBrowserPictureLife ago.
bool picture_fresh(const native_panes::BrowserPane& pane) {
  return pane.live && std::holds_alternative<wire::NativePaneContent::Browser>(pane.content.v) &&
         std::chrono::steady_clock::now() - pane.captured_at < kBrowserPictureLife;
}

// Starts from the waiting notice and replaces it only with a fresh picture. Content, generation
// and sequence are copied under one lock, so they belong to the same picture, and the recheck can
// rely on that.
PaneOutcome browser_pane_frame(RemoteState& state, const domain::Window& window) {
  PaneOutcome out{{window.id, 0, unavailable(native_panes::kBrowserPaneWaiting)}, std::nullopt};
  auto guard = lock_table(state.native_panes->browser_mu);
  // Pages are pictured only while someone looks at them.
  native_panes::want_browser_pane_locked(*state.native_panes, window.id);
  const auto it = state.native_panes->browser_panes.find(window.id);
  if (it == state.native_panes->browser_panes.end() || !picture_fresh(it->second)) return out;
  out.pane.content = it->second.content;
  out.pane.generation = it->second.generation;
  out.browser_sequence = it->second.frame_sequence;
  return out;
}

// A failed encoding gives size 0, which would look like a tiny frame, so ok has to be read before
// the size.
std::size_t encoded_size(const wire::NativeDesktopFrame& frame, bool& ok) {
  auto text = wire::encode_native_desktop_frame(frame);
  ok = text.has_value();
  return text ? text->size() : 0;
}

// Files, document and remote windows cannot be asked for as panes. A kind that passes but has no
// live content here, such as chat, gets a notice in the frame.
bool is_native_target(WindowKind kind) {
  return kind != WindowKind::Files && kind != WindowKind::Document && kind != WindowKind::Remote;
}

}  // namespace

// ----- frames -----

bool compact_grid_fits(const terminal::TerminalSnapshot& s) {
  // Sides are tested before the product, and the product is taken in 64 bits, so neither zero nor
  // a wrapped value gets through.
  const auto side_ok = [](std::uint64_t n) { return n >= 1 && n <= wire::kGridMaxSide; };
  if (!side_ok(s.rows) || !side_ok(s.cols) || std::uint64_t{s.rows} * s.cols > wire::kGridCompactCells) return false;
  // The declared size has to match the contents exactly: rows lines with cols cells in each, so a
  // short or ragged snapshot does not fit.
  if (s.lines.size() != s.rows) return false;
  for (const terminal::Line& line : s.lines) {
    if (line.cells.size() != s.cols) return false;
    for (const terminal::Cell& cell : line.cells) {
      if (cell.text.size() > wire::kGridMaxCellText || cell.width > wire::kGridMaxCellWidth) return false;
    }
  }
  // The cursor column may stand one past the last cell, but the row may not: in a grid of 24 rows
  // and 80 columns, row 23 with column 80 fits and row 24 does not.
  return s.cursor.row < s.rows && s.cursor.col <= s.cols && s.plain_text.size() <= wire::kGridMaxPlainText &&
         s.scroll_offset <= wire::kGridMaxScrollOffset;
}

// ----- access and sessions -----

NativeResult<NativeAccess> native_access(RemoteState& state, const SessionCaller& caller, const Uuid& desktop,
                                         bool control) {
  // Cheap tests come first: the hosting switch and the session table are consulted before the
  // state is loaded, and sessions_mu is released before that load.
  if (!hosting_enabled(state)) return std::unexpected(native_denied(kHostingDisabled));
  {
    auto guard = lock_table(state.native_panes->sessions_mu);
    if (!state.native_panes->native_sessions.contains(caller.session)) {
      return std::unexpected(native_denied(kNativeSessionClosed));
    }
  }
  auto loaded = native_current_state(state);
  if (!loaded) return std::unexpected(loaded.error());
  const domain::AppState& s = **loaded;
  const domain::Device* device = native_device(s, caller.device);
  // Viewing needs a grant on the desktop; control needs the control right. Below, a missing
  // desktop and a missing right give the same denial.
  const bool allowed = device && (control ? domain::device_can_control(*device, desktop)
                                          : domain::device_has_desktop_grant(*device, desktop));
  if (!s.desktop(desktop) || !allowed) return std::unexpected(native_denied(kNativeAccessDenied));

  const domain::Principal principal = domain::Principal::device(caller.device);
  // Collects the spaces of this desktop that count for the call. With membership in A and B but
  // ControlAgents only in A, viewing covers both spaces, while control covers A alone.
  std::set<Uuid> spaces;
  for (const domain::Space& space : s.spaces) {
    if (space.desktop != desktop) continue;
    const access::SpaceRights rights = access::principal_space_access(s, principal, space.id);
    if (!rights.member) continue;
    if (control && !rights.has(domain::SpaceCapability::ControlAgents)) continue;
    spaces.insert(space.id);
  }
  // Holds the full state beside a copy to be trimmed. Having both lets callers tell something that
  // was deleted from something that is merely hidden from this device.
  NativeAccess out{*loaded, s};
  std::set<Uuid> agents;
  // The predicate also records the id of each agent it keeps, so this pass must run before the
  // windows are filtered. An agent without a space is dropped.
  out.visible.agents.erase_if([&](const domain::Agent& agent) {
    const std::optional<Uuid> space = s.agent_space_id(agent.id);
    if (space && spaces.contains(*space)) {
      agents.insert(agent.id);
      return false;
    }
    return true;
  });
  // A window is visible exactly when its owner is a kept agent. Agents and windows are the two
  // lists in which visible differs from the full state.
  out.visible.windows.erase_if([&](const domain::Window& w) { return !agents.contains(w.owner); });
  return out;
}

// Admits a session. The device is recorded and the viewers refreshed before the session enters
// native_sessions, so the refresh has run by the time native_access accepts its calls.
void open_native_panes(RemoteState& state, const SessionCaller& caller) {
  {
    auto guard = lock_table(state.native_panes->session_devices_mu);
    state.native_panes->session_devices.insert_or_assign(caller.session, caller.device);
  }
  refresh_native_viewer_people(state);
  {
    auto guard = lock_table(state.native_panes->sessions_mu);
    state.native_panes->native_sessions.insert(caller.session);
  }
  bump_native_status(state);
  // The tick refreshes the people from now on, as the state changes.
  state.notify_tick_work();
}

// Undoes open_native_panes and drops what the session left behind. Each table is locked on its
// own, one after the other, so no two of the locks taken here are nested.
void end_native_session(RemoteState& state, const SessionCaller& caller) {
  native_panes::NativePanes& panes = *state.native_panes;
  {
    auto guard = lock_table(panes.session_devices_mu);
    panes.session_devices.erase(caller.session);
  }
  // Runs after the device entry is gone, so the person drops out unless another open session still
  // leads to them.
  refresh_native_viewer_people(state);
  connection_closed(state, caller.session);
  {
    auto guard = lock_table(panes.sessions_mu);
    // From here on native_access refuses the session. Its scroll positions and queued input are
    // removed after that.
    panes.native_sessions.erase(caller.session);
  }
  {
    auto guard = lock_table(panes.scroll_mu);
    std::erase_if(panes.scroll_offsets, [&](const auto& entry) { return entry.first.session == caller.session; });
  }
  std::vector<native_panes::QueuedNativeInput> dropped;
  {
    auto guard = lock_table(panes.input_mu);
    for (auto it = panes.native_input_queue.begin(); it != panes.native_input_queue.end();) {
      if (it->caller.session == caller.session) {
        // Moved out rather than destroyed on the spot, so that the replies are released only once
        // input_mu is free.
        dropped.push_back(std::move(*it));
        it = panes.native_input_queue.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Dropped unanswered (outside the lock): their callers stop waiting.
  dropped.clear();
  bump_native_status(state);
}

// Nothing is kept per surface here, so closing one only moves the status revision.
void close_surface(RemoteState& state, const SessionCaller&, const Uuid&) { bump_native_status(state); }

// People can still be listed after the last session has closed, until a refresh clears them, so
// both tables count. The first lock is released before the second is taken.
bool native_viewer_people_watched(RemoteState& state) {
  {
    auto guard = lock_table(state.native_panes->session_devices_mu);
    if (!state.native_panes->session_devices.empty()) return true;
  }
  auto guard = lock_table(state.native_panes->people_mu);
  return !state.native_panes->native_viewer_people.empty();
}

void refresh_native_viewer_people(RemoteState& state) {
  // Worked out before people_mu is taken, because it loads the state. An unchanged set returns
  // early and leaves the status revision alone.
  std::set<Uuid> people = session_people(state);
  auto guard = lock_table(state.native_panes->people_mu);
  if (people == state.native_panes->native_viewer_people) return;
  state.native_panes->native_viewer_people = std::move(people);
  bump_native_status(state);
}


// ----- frames -----

std::string_view native_agent_status(const domain::AppState& s, const domain::Agent& agent,
                                     const host::LiveRunStatus* live) {
  using domain::AgentStatus;
  // Labels are chosen by precedence: the phase of the task's work, then a pending form, then the
  // agent's own status. A running agent whose work is Blocked therefore reads "Couldn't hand
  // back", whatever its run is doing.
  bool handoff_pending = false;
  if (agent.task) {
    if (const domain::Task* task = s.task(*agent.task); task && task->work) {
      if (std::string_view text = work_status(*task->work, handoff_pending); !text.empty()) return text;
    }
  }
  const bool form_pending = std::any_of(s.forms.begin(), s.forms.end(), [&](const domain::Form& form) {
    return form.requester == agent.id && form.status == domain::FormStatus::Pending;
  });
  // A form asks for input unless the agent is already being cancelled; then "Stopping" wins.
  if (form_pending) return agent.status == AgentStatus::Cancelling ? "Stopping" : "Needs your input";
  switch (agent.status) {
    case AgentStatus::Idle:
      return "Ready when you are";
    case AgentStatus::Running:
      // Running with no live status to read is shown as "Starting", the same as a provider that is
      // still coming up.
      if (!live) return "Starting";
      switch (live->phase) {
        case host::LiveRunStatus::Phase::Fresh:
          return "Preparing your workspace";
        case host::LiveRunStatus::Phase::ProviderStarting:
          return "Starting";
        case host::LiveRunStatus::Phase::Working:
          return "Working";
        case host::LiveRunStatus::Phase::Closed:
          return "Finishing";
      }
      return "Starting";
    case AgentStatus::Cancelling:
      return "Stopping";
    case AgentStatus::Completed:
      // The only use of handoff_pending: a completed agent whose work is in none of the settled
      // phases still needs a handoff, while one without such work is finished.
      return handoff_pending ? "Needs a handoff" : "Finished";
    case AgentStatus::Failed:
      return "Couldn't finish";
    case AgentStatus::Cancelled:
      return "Stopped";
    case AgentStatus::Interrupted:
      return "Interrupted";
  }
  return "Finished";
}

wire::NativeAgentFrame native_agent_frame(host::Host& host, const domain::AppState& s, const domain::Agent& agent) {
  std::optional<host::LiveRunStatus> live;
  // The runtime is asked only for busy agents, and only once, so the text, its generation and the
  // status label below come from the same reading.
  if (domain::is_busy(agent.status)) live = host::agent_runtime_of(host)->live_run_status(agent.id);
  wire::NativeAgentFrame out;
  out.agent = agent.id;
  out.run = agent.run;
  out.provider = agent.config.provider;
  out.permission = agent.config.permission;
  out.effort = agent.config.effort;
  if (agent.config.model) out.model = activity::truncate_text(*agent.config.model, kLabelLimit);
  if (agent.config.account) {
    const auto account = std::find_if(s.accounts.begin(), s.accounts.end(),
                                      [&](const domain::Account& a) { return a.id == *agent.config.account; });
    // An account id that is no longer in the state leaves the label unset rather than failing the
    // frame.
    if (account != s.accounts.end()) out.account_label = activity::truncate_text(account->label, kLabelLimit);
  }
  if (live) {
    out.text = activity::truncate_text(live->live_activity, kLiveTextLimit);
    out.output_generation = live->live_activity_revision;
  }
  out.status = activity::agent_status_label(native_agent_status(s, agent, live ? &*live : nullptr),
                                            live ? &live->tool_activities : nullptr);
  return out;
}

// Checks every requested agent and window before any content is read, so one target outside the
// device's view refuses the whole request. Agents are then added in full, panes as far as the size
// budget allows, and the finished frame is rechecked against a newly loaded state.
NativeResult<wire::NativeDesktopFrame> build_native_desktop_frame(RemoteState& state, const SessionCaller& caller,
                                                                  const wire::NativeDesktopRequest& request,
                                                                  bool compact) {
  if (auto refusal = wire::validate_native_desktop_request(request)) return std::unexpected(native_denied(*refusal));
  auto access = native_access(state, caller, request.desktop, false);
  if (!access) return std::unexpected(std::move(access.error()));
  const domain::AppState& visible = access->visible;
  for (const Uuid& id : request.agents) {
    const domain::Agent* agent = visible.agent(id);
    if (!agent || agent->desktop != request.desktop) return std::unexpected(native_denied(kTargetsOutside));
  }
  for (const Uuid& id : request.windows) {
    const domain::Window* window = visible_window(visible, id, request.desktop);
    if (!window || !is_native_target(window->kind)) return std::unexpected(native_denied(kTargetsOutside));
  }
  auto host = upgrade_host(state);
  if (!host) return std::unexpected(native_failed(kZintuUnavailable));

  wire::NativeDesktopFrame frame;
  frame.desktop = request.desktop;
  frame.revision = visible.revision;
  // The lookup may be dereferenced because the loop above has found each id in the same visible
  // state.
  for (const Uuid& id : request.agents) frame.agents.push_back(native_agent_frame(**host, *access->state, *visible.agent(id)));

  bool written = false;
  const std::size_t fixed = encoded_size(frame, written) + kFrameHeadroom;
  // Whatever the agents' part leaves is shared by the panes. The comparison guards the unsigned
  // subtraction; when nothing is left or the encoding failed, the budget is 0 and each pane
  // becomes a notice.
  std::size_t budget = written && fixed < kFrameBudget ? kFrameBudget - fixed : 0;
  BrowserFrameSequences sequences;
  for (const Uuid& id : request.windows) {
    const domain::Window& window = *visible_window(visible, id, request.desktop);
    // The answer for window kinds that have no live content here; terminals and browsers replace
    // it below.
    PaneOutcome outcome{{window.id, 0, unavailable(kNativeDesktopData)}, std::nullopt};
    if (is_terminal_kind(window.kind)) {
      auto built = terminal_pane_frame(state, caller, window, compact);
      if (!built) return std::unexpected(std::move(built.error()));
      outcome = std::move(*built);
    } else if (window.kind == WindowKind::Browser) {
      outcome = browser_pane_frame(state, window);
    }
    std::string alone;
    // Each pane is measured by its own JSON text. The separators between panes are not counted
    // here and are left to kFrameHeadroom.
    json::write(alone, outcome.pane);
    const std::size_t length = alone.size();
    const bool fits = outcome.fits ? *outcome.fits : !wire::validate_native_pane(outcome.pane);
    // Panes are taken in request order, and a large one does not block those after it. With 100
    // bytes left, a pane of 80 is taken and leaves 20, one of 30 becomes a notice, and one of 15
    // still fits.
    if (length <= budget && fits) {
      budget -= length;
      if (outcome.browser_sequence) sequences[window.id] = *outcome.browser_sequence;
      frame.panes.push_back(std::move(outcome.pane));
    } else {
      frame.panes.push_back({window.id, 0, unavailable(compact ? kNextPaneFrame : kUpdateViewer)});
    }
  }
  // Each pane was checked above and the budget keeps the whole within 6 MiB.
  if (wire::validate_native_frame_outline(frame, request)) {
    return std::unexpected(native_failed(kPresentationExceedsLimits));
  }
  // Access and panes can change while content is gathered, so the frame is held against the
  // present before it is returned.
  if (auto rechecked = recheck_native_frame(state, caller, frame, sequences); !rechecked) {
    return std::unexpected(std::move(rechecked.error()));
  }
  return frame;
}

// Loads access again and compares the frame with it. Lost access refuses the whole frame; a pane
// that was merely replaced or has gone stale is turned into a notice in place.
NativeResult<void> recheck_native_frame(RemoteState& state, const SessionCaller& caller,
                                        wire::NativeDesktopFrame& frame, const BrowserFrameSequences& sequences) {
  auto access = native_access(state, caller, frame.desktop, false);
  if (!access) return std::unexpected(std::move(access.error()));
  const domain::AppState& all = *access->state;
  const domain::AppState& visible = access->visible;
  for (const wire::NativeAgentFrame& agent : frame.agents) {
    // Present in the full state but not in the visible one means that access was lost. An agent
    // missing from both was deleted, and its entry may stay.
    if (all.agent(agent.agent) && !visible.agent(agent.agent)) return std::unexpected(native_denied(kSpaceAccessChanged));
  }
  const auto in_windows = [](const domain::AppState& s, const Uuid& id) {
    return std::any_of(s.windows.begin(), s.windows.end(), [&](const domain::Window& w) { return w.id == id; });
  };
  for (const wire::NativePaneFrame& pane : frame.panes) {
    // All panes are tested for lost access before the next loop alters any. A deleted window
    // passes here and becomes a notice there.
    if (in_windows(all, pane.window) && !in_windows(visible, pane.window)) {
      return std::unexpected(native_denied(kSpaceAccessChanged));
    }
  }
  native_panes::NativePanes& panes = *state.native_panes;
  for (wire::NativePaneFrame& pane : frame.panes) {
    bool keep = false;
    if (!visible_window(visible, pane.window, frame.desktop)) {
      keep = false;
    } else if (std::holds_alternative<wire::NativePaneContent::Unavailable>(pane.content.v)) {
      // A notice carries no pane content that could go stale.
      keep = true;
    } else if (std::holds_alternative<wire::NativePaneContent::Terminal>(pane.content.v)) {
      auto guard = lock_table(panes.terminal_mu);
      const auto it = panes.terminal_panes.find(pane.window);
      // The generation alone decides: further output in the same terminal does not void the frame,
      // a new terminal in the window does.
      keep = it != panes.terminal_panes.end() && it->second.generation == pane.generation;
    } else {
      auto guard = lock_table(panes.browser_mu);
      const auto it = panes.browser_panes.find(pane.window);
      const auto seen = sequences.find(pane.window);
      // A picture has to be the very one that was copied and still be fresh: if the frame holds
      // sequence 7 and the table has moved to 8, the pane becomes a notice.
      keep = it != panes.browser_panes.end() && it->second.generation == pane.generation && seen != sequences.end() &&
             seen->second == it->second.frame_sequence && picture_fresh(it->second);
    }
    if (!keep) pane = {pane.window, 0, unavailable(kPaneChanged)};
  }
  return {};
}

NativeResult<remote::TerminalWatch> watch_native_terminal(RemoteState& state, const SessionCaller& caller,
                                                          const wire::NativeTerminalRequest& request) {
  // A complete compact frame is built just to put the request through every access and size check;
  // its content is then discarded.
  auto frame = build_native_desktop_frame(state, caller, wire::native_pane_request(request.desktop, request.window),
                                          true);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (auto refusal = wire::validate_watched_terminal_frame(request, *frame)) {
    return std::unexpected(native_denied(*refusal));
  }
  std::shared_ptr<terminal::TerminalSession> session;
  {
    auto guard = lock_table(state.native_panes->terminal_mu);
    const auto it = state.native_panes->terminal_panes.find(request.window);
    // The terminal may have been replaced after the frame was checked, so the generation is
    // compared again where the session is taken.
    if (it != state.native_panes->terminal_panes.end() && it->second.generation == request.generation) {
      session = it->second.session.lock();
    }
  }
  if (!session) return std::unexpected(native_denied(kTerminalSessionChanged));
  // The channel carries no data, just the fact that something changed. The relay takes over the
  // session pointer and the sending end, and the caller gets the receiver.
  auto [sender, receiver] = async::watch<std::monostate>({});
  native_panes::start_terminal_relay(*state.native_panes->relays, std::move(session), std::move(sender),
                                     state.watch_changes());
  return remote::TerminalWatch{std::make_shared<async::WatchReceiver<std::monostate>>(std::move(receiver))};
}

// Gathers the values a terminal frame depends on without building one: state revision, pane
// generation, terminal revision, the caller's scroll position and the form asked for. No key is
// given when hosting is off, the session is closed, the state cannot be loaded or no terminal is
// live.
std::optional<remote::TerminalFrameKey> terminal_frame_key(RemoteState& state, const SessionCaller& caller,
                                                           const wire::NativeTerminalRequest& request, bool compact) {
  if (!hosting_enabled(state)) return std::nullopt;
  native_panes::NativePanes& panes = *state.native_panes;
  {
    auto guard = lock_table(panes.sessions_mu);
    if (!panes.native_sessions.contains(caller.session)) return std::nullopt;
  }
  auto loaded = native_current_state(state);
  if (!loaded) return std::nullopt;
  auto [session, generation, grid] = live_terminal_pane(panes, request.window);
  if (!session) return std::nullopt;
  return remote::TerminalFrameKey{(*loaded)->revision, generation, session->revision(),
                                  scroll_offset(panes, caller, request.window, generation), compact};
}

// ----- input -----

NativeResult<void> native_input(RemoteState& state, const SessionCaller& caller,
                                const wire::NativeInputRequest& request) {
  // Input takes one of three routes: browser input is queued for the host loop and awaited,
  // terminal control is applied right here, and scrolling only changes the caller's stored offset.
  if (auto refusal = wire::validate_native_pane_input(request.input)) return std::unexpected(native_denied(*refusal));
  const NativeInput& input = request.input;
  if (std::holds_alternative<NativeInput::Browser>(input.v) ||
      std::holds_alternative<NativeInput::BrowserControl>(input.v)) {
    // Checks the input and returns the sequence of the picture it was meant for, which travels
    // with the queue entry.
    auto sequence = submit_browser_input(state, caller, request);
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    auto [slot, reply] = os::reply_channel<native_panes::NativeInputReply>();
    // Shared with the queue entry because the entry can outlast this wait. Once the flag is false,
    // nobody is waiting for the reply any more.
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    {
      auto guard = lock_table(state.native_panes->input_mu);
      // Tested under the same lock as the push, so callers arriving together cannot take the queue
      // past its capacity.
      if (state.native_panes->native_input_queue.size() >= native_panes::kNativeInputCapacity) {
        return std::unexpected(native_failed(kBrowserInputBusy));
      }
      state.native_panes->native_input_queue.push_back(
          native_panes::QueuedNativeInput{.caller = caller,
                                          .request = request,
                                          .frame_sequence = *sequence,
                                          .queued_at = std::chrono::steady_clock::now(),
                                          .reply = std::move(reply),
                                          .still_wanted = wanted});
    }
    // Called after input_mu is released, so the loop does not wake only to wait for this thread.
    host::wake_host_loop();
    const std::optional<native_panes::NativeInputReply> answer = slot->wait(kBrowserInputWait);
    wanted->store(false);
    // A timeout, an entry dropped when the session ended and a negative reply all give the same
    // failure.
    if (!answer || !*answer) return std::unexpected(native_failed(kBrowserInputNotApplied));
    return {};
  }

  // Bytes, paste and resize act on the terminal itself and need control. Scrolling moves only the
  // caller's own view, so viewing access is enough.
  const bool control = std::holds_alternative<NativeInput::TerminalBytes>(input.v) ||
                       std::holds_alternative<NativeInput::TerminalPaste>(input.v) ||
                       std::holds_alternative<NativeInput::TerminalResize>(input.v);
  auto access = native_access(state, caller, request.desktop, control);
  if (!access) return std::unexpected(std::move(access.error()));
  const domain::Window* window = visible_window(access->visible, request.window, request.desktop);
  // A provider terminal runs on its agent's account, so acting on it also requires access to that
  // account. Scrolling skips the check.
  if (control && window && window->kind == WindowKind::ProviderTerminal) {
    if (!access::check_agent_account_access(*access->state, domain::Principal::device(caller.device), window->owner)) {
      return std::unexpected(native_denied(kAccountNotShared));
    }
  }
  if (!window || !is_terminal_kind(window->kind)) return std::unexpected(native_denied(kTerminalInputDenied));
  std::shared_ptr<terminal::TerminalSession> session;
  {
    auto guard = lock_table(state.native_panes->terminal_mu);
    const auto it = state.native_panes->terminal_panes.find(request.window);
    // A mismatch means the viewer was looking at an earlier terminal in this window, and keys
    // meant for that one must not reach its successor.
    if (it == state.native_panes->terminal_panes.end() || it->second.generation != request.generation) {
      return std::unexpected(native_denied(kTerminalSessionChanged));
    }
    session = it->second.session.lock();
  }
  if (control) {
    // Asked again on a newly loaded state just before the terminal is touched, since the right may
    // have been withdrawn after the first check.
    if (!device_still_controls(state, caller.device, request.desktop)) {
      return std::unexpected(native_denied(kTerminalControlDenied));
    }
    if (!session) return std::unexpected(native_failed(kTerminalInputFailed));
    std::expected<void, AppError> done;
    if (const auto* bytes = std::get_if<NativeInput::TerminalBytes>(&input.v)) {
      // A view of the request's own bytes, without a copy; the length is passed along, so zero
      // bytes are carried too.
      done = session->write_terminal_input(
          std::string_view(reinterpret_cast<const char*>(bytes->bytes.data()), bytes->bytes.size()));
    } else if (const auto* paste = std::get_if<NativeInput::TerminalPaste>(&input.v)) {
      done = session->paste_text(paste->text);
    } else {
      const auto& resize = std::get<NativeInput::TerminalResize>(input.v);
      done = session->resize(resize.rows, resize.cols);
    }
    if (!done) return std::unexpected(native_failed(kTerminalInputFailed));
    return {};
  }

  {
    native_panes::NativePanes& panes = *state.native_panes;
    auto guard = lock_table(panes.scroll_mu);
    const native_panes::ScrollKey key{caller.session, request.window, request.generation};
    // Keeps the table bounded. A known key needs no room; a new one at the limit pushes out the
    // container's first entry, and that viewer's pane is then back at the bottom.
    if (panes.scroll_offsets.size() >= native_panes::kMaxScrollOffsets && !panes.scroll_offsets.contains(key)) {
      panes.scroll_offsets.erase(panes.scroll_offsets.begin());
    }
    std::uint64_t& offset = panes.scroll_offsets[key];
    if (const auto* scroll = std::get_if<NativeInput::TerminalScroll>(&input.v)) {
      // Worked out in signed numbers so that scrolling below the bottom stops there: offset 3 with
      // lines -5 gives -2, which is stored as 0.
      const std::int64_t moved = static_cast<std::int64_t>(offset) + scroll->lines;
      offset = static_cast<std::uint64_t>(std::clamp<std::int64_t>(moved, 0, kMaxScrollOffset));
    } else {
      offset = std::get<NativeInput::TerminalScrollTo>(input.v).offset;
    }
  }
  // The offset is part of what a frame shows and of its key, so watchers are told even though the
  // terminal printed nothing.
  state.notify_change();
  return {};
}

// Decides whether browser input may be applied and to which picture; queueing it is left to
// native_input. The result is the frame sequence of the picture the viewer is acting on.
NativeResult<std::uint64_t> submit_browser_input(RemoteState& state, const SessionCaller& caller,
                                                 const wire::NativeInputRequest& request) {
  if (auto refusal = wire::validate_native_pane_input(request.input)) return std::unexpected(native_denied(*refusal));
  auto access = native_access(state, caller, request.desktop, true);
  if (!access) return std::unexpected(std::move(access.error()));
  const domain::Window* window = visible_window(access->visible, request.window, request.desktop);
  if (!window || window->kind != WindowKind::Browser || !browser_rules_allow(request.input)) {
    return std::unexpected(native_denied(kBrowserInputDenied));
  }
  // Held until the return, because pane refers straight into the table.
  auto guard = lock_table(state.native_panes->browser_mu);
  const auto it = state.native_panes->browser_panes.find(request.window);
  if (it == state.native_panes->browser_panes.end()) return std::unexpected(native_denied(kBrowserPresentationChanged));
  const native_panes::BrowserPane& pane = it->second;
  const bool fresh = std::chrono::steady_clock::now() - pane.captured_at < kBrowserPictureLife;
  // Clicks and keys make sense only against the picture the viewer saw. Input for generation 4 is
  // refused when the pane is at 5, and so is input for a picture past its life.
  if (pane.generation != request.generation || !pane.live ||
      !std::holds_alternative<wire::NativePaneContent::Browser>(pane.content.v) || !fresh) {
    return std::unexpected(native_denied(kBrowserPresentationChanged));
  }
  return pane.frame_sequence;
}

NativeResult<void> native_attachment_target(RemoteState& state, const SessionCaller& caller,
                                            const wire::NativeUploadRequest& request) {
  // Only the verdict is used; the total itself is not needed here.
  if (auto total = wire::validate_native_upload_attachments(request); !total) {
    return std::unexpected(native_denied(total.error()));
  }
  const wire::NativeAttachmentTarget& target = request.target;
  auto access = native_access(state, caller, target.desktop, true);
  if (!access) return std::unexpected(std::move(access.error()));
  const domain::Window* window = visible_window(access->visible, target.window, target.desktop);
  const domain::Agent* owner = access->visible.agent(target.agent);
  // The window must belong to the named agent, and the agent must be visible, on the same desktop
  // and not archived. The archive list is read from the full state.
  const bool recipient = window && window->owner == target.agent && owner && owner->desktop == target.desktop &&
                         !access->state->archived_agent_ids.contains(target.agent);
  // A chat target must come without a generation, while a provider terminal needs one, as
  // terminal_attachment_target gives nothing otherwise. deliver_attachments relies on this to tell
  // the two apart.
  if (recipient && window->kind == WindowKind::Chat && !target.generation) return {};
  if (recipient && window->kind == WindowKind::ProviderTerminal && terminal_attachment_target(state, target)) return {};
  return std::unexpected(native_denied(kRecipientUnavailable));
}

// Finds the running terminal that files may go to. The result is empty when the target has no
// generation, the pane is gone or was replaced, no folder is known, or the terminal has ended.
std::optional<native_panes::RegisteredTerminal> terminal_attachment_target(RemoteState& state,
                                                                           const wire::NativeAttachmentTarget& target) {
  if (!target.generation) return std::nullopt;
  auto guard = lock_table(state.native_panes->terminal_mu);
  const auto it = state.native_panes->terminal_panes.find(target.window);
  if (it == state.native_panes->terminal_panes.end() || it->second.generation != *target.generation ||
      !it->second.folder) {
    return std::nullopt;
  }
  std::shared_ptr<terminal::TerminalSession> session = it->second.session.lock();
  // A session object can still be held after its process has exited, so a live pointer is not
  // enough and the exit status is tested as well.
  if (!session || session->terminal_exit_status()) return std::nullopt;
  return native_panes::RegisteredTerminal{std::move(session), it->second.generation, it->second.folder};
}

}  // namespace zintu::remote_hosting
