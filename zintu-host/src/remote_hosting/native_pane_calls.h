#pragma once
// The remote service's native pane operations: what a paired device that
// shows a desktop natively asks of the host handler. A session opens its
// native panes when it is admitted and ends them when it closes; between the
// two it reads frames of chosen agents and panes (full or compact), watches
// one terminal pane, sends input into panes and names a pane as the
// recipient of uploaded files. Every operation starts from native_access: the
// device's rights on the desktop, and the visible state, cut to the agents
// of the spaces the device may use and the windows they own.
//
// Failures reach the device unchanged as Denied or Failed replies, with the
// fixed texts below; an internal failure never shows its own text. The
// operations run on the session server's blocking threads, several at once;
// each registry table is locked only for its own lookup and never while the
// state is loaded.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string_view>

#include "host/agent_runtime.h"
#include "native_panes/pane_registry.h"
#include "remote_hosting/device_view.h"
#include "remote_service/remote.h"
#include "zintu/domain/state.h"
#include "zintu/handler/host_handler.h"
#include "zintu/terminal/snapshot.h"
#include "zintu/wire/host_files.h"
#include "zintu/wire/native.h"

namespace zintu::remote_hosting {

using remote::HostCallbackError;
using remote::SessionCaller;
template <class T>
using NativeResult = std::expected<T, HostCallbackError>;

inline constexpr std::string_view kNativeSessionClosed = "Native session closed";
inline constexpr std::string_view kNativeAccessDenied = "Native desktop access denied";
inline constexpr std::string_view kTargetsOutside = "Native targets are outside the granted desktop";
inline constexpr std::string_view kTerminalUnavailable = "Terminal unavailable";
inline constexpr std::string_view kPresentationExceedsLimits = "Native presentation exceeds limits";
inline constexpr std::string_view kSpaceAccessChanged = "Space access changed";
inline constexpr std::string_view kTerminalSessionChanged = "Terminal session changed";
inline constexpr std::string_view kStartingTerminal = "Starting the host terminal…";
inline constexpr std::string_view kGridTooLarge = "This host terminal exceeds the supported grid size.";
inline constexpr std::string_view kTerminalFrameTooLarge = "This terminal frame exceeds the display limit.";
inline constexpr std::string_view kNextPaneFrame = "Waiting for the next pane frame…";
inline constexpr std::string_view kUpdateViewer = "Update Zintu on the viewing device to display this pane size.";
inline constexpr std::string_view kNativeDesktopData = "This pane uses native desktop data.";
inline constexpr std::string_view kPaneChanged = "The host pane changed. Waiting for its next frame…";
inline constexpr std::string_view kAccountNotShared =
    "This provider account is not shared with you. Choose your own account.";
inline constexpr std::string_view kTerminalInputDenied = "Terminal input denied";
inline constexpr std::string_view kTerminalControlDenied = "Terminal control denied";
inline constexpr std::string_view kTerminalInputFailed = "Host terminal input failed";
inline constexpr std::string_view kBrowserInputDenied = "Browser input denied";
inline constexpr std::string_view kBrowserPresentationChanged = "Browser presentation changed";
inline constexpr std::string_view kBrowserInputBusy = "Browser input is busy";
inline constexpr std::string_view kBrowserInputNotApplied = "Browser input was not applied";
inline constexpr std::string_view kRecipientUnavailable = "Attachment recipient changed or is unavailable";

//! A frame: 6 MiB, less 4 KiB of headroom and its agent part.
inline constexpr std::size_t kFrameBudget = 6'291'456;
inline constexpr std::size_t kFrameHeadroom = 4'096;
inline constexpr std::uint64_t kFullGridCells = 32'768;
inline constexpr std::uint64_t kCompactGridCells = 80'000;
inline constexpr std::size_t kLiveTextLimit = 120'000;
inline constexpr std::size_t kLabelLimit = 256;
//! A browser picture older than this is no longer shown nor acted on.
inline constexpr std::chrono::seconds kBrowserPictureLife{2};
inline constexpr std::uint64_t kMaxScrollOffset = 100'000;
//! How long a viewer's browser input waits for the browser's answer.
inline constexpr std::chrono::milliseconds kBrowserInputWait{1250};

// ----- access and sessions -----

//! The state a native operation works on.
struct NativeAccess {
  std::shared_ptr<const domain::AppState> state;
  //! The state cut to the agents of the device's allowed spaces on the
  //! desktop (in state order) and the windows they own.
  domain::AppState visible;
};

//! The device's access to `desktop` for reading, or with `control` for
//! changing a pane: "Hosting disabled", "Native session closed" (a session
//! whose panes are not open), "Zintu unavailable", "Native desktop access
//! denied"; with control, only spaces where the device may control agents.
NativeResult<NativeAccess> native_access(remote_service::RemoteState& state, const SessionCaller& caller,
                                         const Uuid& desktop, bool control);

//! Opens the calling session's native panes.
void open_native_panes(remote_service::RemoteState& state, const SessionCaller& caller);
//! Drops everything kept for the calling session: its device, its open
//! panes, its scroll offsets and its queued browser input (whose callers
//! then hear "Browser input was not applied").
void end_native_session(remote_service::RemoteState& state, const SessionCaller& caller);
//! A surface of the session ended; no surface is ever opened here, so only
//! the status revision moves.
void close_surface(remote_service::RemoteState& state, const SessionCaller& caller, const Uuid& surface);
//! Recomputes the people owning the devices of open sessions; a change bumps
//! the status revision. Also run by the service task's tick.
void refresh_native_viewer_people(remote_service::RemoteState& state);
//! Whether the tick's refresh of those people can change anything: a
//! session is open, or people are still recorded.
bool native_viewer_people_watched(remote_service::RemoteState& state);

// ----- frames -----

//! Whether `snapshot` passes the receivers' check of a compact grid
//! (wire::validate_terminal_grid), told from the snapshot itself: a compact
//! frame's grid is checked so, before it is written and compressed.
bool compact_grid_fits(const terminal::TerminalSnapshot& snapshot);

//! The frame of the request's agents and panes, in request order: full
//! (terminal grids as JSON, at most 32,768 cells) or compact (compressed
//! grids, at most 80,000 cells). Panes that cannot be shown, or do not fit
//! the frame's budget, become placeholders; the frame is checked again
//! against the current state just before it is returned.
NativeResult<wire::NativeDesktopFrame> build_native_desktop_frame(remote_service::RemoteState& state,
                                                                  const SessionCaller& caller,
                                                                  const wire::NativeDesktopRequest& request,
                                                                  bool compact);
//! The status text of an agent before its live activity is added: the work's
//! phase, a pending form, else the agent's status (with `live`, the record
//! of its run, only while it is busy).
std::string_view native_agent_status(const domain::AppState& state, const domain::Agent& agent,
                                     const host::LiveRunStatus* live);
//! The agent's frame, its live run record read from the host's runtime
//! while it is running or cancelling.
wire::NativeAgentFrame native_agent_frame(host::Host& host, const domain::AppState& state, const domain::Agent& agent);

//! The browser panes' frame sequences a build showed, by window.
using BrowserFrameSequences = std::map<Uuid, std::uint64_t>;
//! Re-checks a built frame: "Space access changed" when a target left the
//! visible state; a pane whose terminal or browser picture changed meanwhile
//! becomes "The host pane changed. Waiting for its next frame…".
NativeResult<void> recheck_native_frame(remote_service::RemoteState& state, const SessionCaller& caller,
                                        wire::NativeDesktopFrame& frame, const BrowserFrameSequences& sequences);
//! Starts a watch of one terminal pane: checks the pane's compact frame and
//! generation ("Terminal session changed"), then starts the relay that
//! signals the watch on the terminal's output and on changes of the remote
//! state (on the registry's relay runtime).
NativeResult<remote::TerminalWatch> watch_native_terminal(remote_service::RemoteState& state,
                                                          const SessionCaller& caller,
                                                          const wire::NativeTerminalRequest& request);
//! What the watched pane's frame for `caller` is made of: the state's
//! revision, the pane's generation, its terminal's screen revision and the
//! caller's scroll offset. None while hosting is off, the caller's native
//! session is closed or the pane has no live terminal: the frame's own build
//! then gives the answer.
std::optional<remote::TerminalFrameKey> terminal_frame_key(remote_service::RemoteState& state,
                                                           const SessionCaller& caller,
                                                           const wire::NativeTerminalRequest& request, bool compact);

// ----- input -----

//! Applies one pane input: terminal bytes, paste and resize (control), the
//! scroll offsets (view), or browser input handed to the host loop, waiting
//! at most 1.25 seconds for the browser's answer.
NativeResult<void> native_input(remote_service::RemoteState& state, const SessionCaller& caller,
                                const wire::NativeInputRequest& request);
//! The check of a browser input, also run again by the browser worker before
//! it applies one: the pane's frame sequence, or why the input is refused.
NativeResult<std::uint64_t> submit_browser_input(remote_service::RemoteState& state, const SessionCaller& caller,
                                                 const wire::NativeInputRequest& request);
//! Whether the upload's recipient is a visible `Chat` window (without a
//! terminal generation) or the live terminal of a `ProviderTerminal` window
//! of an agent that is not archived.
NativeResult<void> native_attachment_target(remote_service::RemoteState& state, const SessionCaller& caller,
                                            const wire::NativeUploadRequest& request);
//! The live terminal of the target's pane and its folder, while the target
//! names the pane's current generation and the pane has a folder.
std::optional<native_panes::RegisteredTerminal> terminal_attachment_target(remote_service::RemoteState& state,
                                                                           const wire::NativeAttachmentTarget& target);

}  // namespace zintu::remote_hosting
