#pragma once
// The browser worker's Chrome processes and pages: one Chrome per browser
// profile, started the first time a window of that profile opens and kept
// while it runs, and one page per open browser window, at most 16 over all
// profiles. Opening a window's page replaces any earlier one and presents it
// to viewers under a new pane generation. A page-level DevTools request goes
// through ask_page, which sends it without waiting and hands its reply to a
// handler when it comes, so that a page that never answers (a script that
// never ends, a dialog) holds up no other page.
//
// A BrowserWorkerState belongs to the browser worker's thread; nothing else
// touches its tables or its Chrome processes. The checks of an open read the
// state through the host's store lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "browser/human_control.h"
#include "host/effect_queue.h"
#include "host/handle.h"
#include "native_panes/pane_registry.h"
#include "zintu/chrome/chrome.h"
#include "zintu/devtools/pipe.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::browser {

inline constexpr std::size_t kMaxPages = 16;
inline constexpr std::uint32_t kPageWidth = 1280;
inline constexpr std::uint32_t kPageHeight = 720;
//! The widest and tallest a page may be made.
inline constexpr std::uint32_t kMaxPageSide = 2048;
//! The address of a window that names none.
inline constexpr std::string_view kBlankPage = "about:blank";

inline constexpr std::string_view kUserHasControl =
    "The user has control of this browser; wait until they choose Resume agent";
inline constexpr std::string_view kBrowserClosed = "Browser closed";
inline constexpr std::string_view kDeviceLostRight = "The device no longer has permission for this action";
inline constexpr std::string_view kNotBrowserPane = "Not a browser pane";
inline constexpr std::string_view kNoProfile = "Browser has no profile";
inline constexpr std::string_view kTooManyPanes = "Too many browser panes";
inline constexpr std::string_view kNoTarget = "Chrome did not create a page";
inline constexpr std::string_view kNotAttached = "Chrome did not attach the page";
inline constexpr std::string_view kNotOpen = "Browser is not open";
inline constexpr std::string_view kProcessEnded = "Browser process ended";
inline constexpr std::string_view kDialogOpen =
    "The page is showing a JavaScript dialog; Navigate or Reload dismisses it";

//! How long a request to a Chrome that failed may take that Chrome to be
//! found ended: its pipe ends a moment before it can be reaped.
inline constexpr std::chrono::milliseconds kEndingWait{500};

struct BrowserPage {
  std::string target_id;
  //! The flat DevTools session of the target; every page request carries it.
  std::string session_id;
  //! When a pane frame was last taken.
  std::chrono::steady_clock::time_point last_frame_at;
  //! The profile whose Chrome holds the page.
  Uuid profile;
  //! The page's pane generation for native viewers.
  std::uint64_t generation = 0;
  std::uint32_t width = kPageWidth;
  std::uint32_t height = kPageHeight;
  //! The window is handed to the user.
  bool paused = false;
  //! A JavaScript dialog holds the page: it answers nothing but the
  //! dialog's dismissal until the dialog closes.
  bool dialog = false;
  //! Its Chrome ended: the page comes back, at its window's address, with
  //! the next operation on it or open of a window of its profile.
  bool orphaned = false;
  //! The picture asked for and not answered yet (0: none), and when.
  std::uint64_t capture_id = 0;
  std::chrono::steady_clock::time_point capture_asked_at;
  //! Pictures in a row that failed or did not come, and the earliest time
  //! the next one is asked for.
  unsigned capture_failures = 0;
  std::chrono::steady_clock::time_point next_capture_at;
  //! The address last told to the state (or opened from it).
  std::string reported_url;
};

//! What a Chrome's connection heard that no request waited for, by profile.
//! A reply that could not be taken (over the pipe's bound and skipped, or
//! unreadable) comes as its id alone with what its request fails with.
struct ChromeMessage {
  Uuid profile;
  json::Object message;
  std::optional<AppError> failure;
};

struct BrowserWorkerState;

//! What a request sent without waiting comes to: Chrome's result, or why
//! none came.
using RequestOutcome = std::expected<json::Value, AppError>;
//! Hears a request's outcome, once, on the worker's thread.
using ReplyHandler = std::function<void(BrowserWorkerState&, RequestOutcome)>;

//! A request of a page sent without waiting, until its reply comes, its
//! bound passes or its Chrome ends.
struct AwaitedReply {
  Uuid profile;
  std::uint64_t id = 0;
  Uuid window;
  std::chrono::steady_clock::time_point deadline;
  //! A JavaScript dialog opening on the page ends the wait: the page answers
  //! nothing else until the dialog closes.
  bool dialog_ends_it = false;
  ReplyHandler handler;
};

//! The operations of one window, run one at a time in the order they came.
struct OperationLine {
  std::deque<host::PendingEffect> waiting;
  bool running = false;
};

struct BrowserWorkerState {
  BrowserWorkerState(std::shared_ptr<host::Host> host, std::shared_ptr<native_panes::NativePanes> panes)
      : host(std::move(host)), panes(std::move(panes)) {}
  //! Every Chrome is asked to quit before the first is waited for, so that
  //! they quit together.
  ~BrowserWorkerState();
  BrowserWorkerState(const BrowserWorkerState&) = delete;
  BrowserWorkerState& operator=(const BrowserWorkerState&) = delete;

  //! Filled by the connections' sinks while they read, emptied by the
  //! worker (declared before the processes, which hold the sinks).
  std::vector<ChromeMessage> inbox;
  std::map<Uuid, chrome::BrowserProcess> browsers;
  std::map<Uuid, BrowserPage> pages;
  //! The last pane generation given out (opens and resizes).
  std::uint64_t pane_generation = 0;
  std::shared_ptr<host::Host> host;
  //! Where the pages are shown to native viewers: the remote service's
  //! pane registry, as start-up hands it to the worker.
  std::shared_ptr<native_panes::NativePanes> panes;
  HumanControl human_control;
  //! Why the window's last open failed, kept until it opens or closes: what
  //! its operations answer meanwhile.
  std::map<Uuid, AppError> failed_opens;
  //! The requests sent without waiting whose outcome has not come yet.
  std::vector<AwaitedReply> awaited;
  //! How long such a request waits for its reply.
  std::chrono::milliseconds reply_wait{devtools::PipeTimings{}.reply};
  //! The windows' operations that have not finished, by window.
  std::map<Uuid, OperationLine> operations;
};

//! A request to show a window's page: the principal it is opened for and,
//! when someone waits for it, the command whose operation result it is.
struct OpenMessage {
  Uuid window;
  domain::Principal principal;
  std::optional<Uuid> command;
};

//! Opens the window's page (see open_page_in); the outcome, {"opened":true}
//! or the failure, is the command's operation result when the message names
//! one. A failure is logged with its causes and kept as the window's failed
//! open.
void open_browser_page(BrowserWorkerState& worker, const OpenMessage& message);

//! The open itself on an application state already loaded: the checks of the
//! window, the principal and the address, the page bound, closing an older
//! page of the window, the profile's Chrome (a new one when it has ended),
//! the target with its session and viewport, and its presentation under a
//! new generation. The agents' hand-over check comes before the state is
//! loaded, in open_browser_page. A Chrome started anew brings back the other
//! pages of its profile that its predecessor left (see revive_profile). A
//! Chrome that fails a request and has ended fails the open with "Chrome is
//! unavailable in this VM" over how it ended, and is reaped.
[[nodiscard]] std::expected<void, AppError> open_page_in(BrowserWorkerState& worker, const domain::AppState& state,
                                           const OpenMessage& message);

//! Whether the window's last open was refused for the page bound alone, so
//! that it opens once a page closes.
bool refused_for_room(const BrowserWorkerState& worker, const Uuid& window);

//! Opens, as the local user, windows refused for the page bound while there
//! is room; each failure is kept as that window's failed open and logged.
void open_refused_windows(BrowserWorkerState& worker);

//! Closes the window's page, if any: viewers are told its browser closed
//! (whether or not it had a page), and its target is closed in Chrome while
//! that Chrome runs. Never fails.
void close_browser_page(BrowserWorkerState& worker, const Uuid& window);

//! Opens again, as the local user, every page of `profile` whose Chrome
//! ended, at its window's address; each failure is kept as that window's
//! failed open and logged.
void revive_profile(BrowserWorkerState& worker, Uuid profile);

//! A profile's Chrome ended or its pipe broke: it is reaped and dropped, its
//! pages are orphaned (see BrowserPage), and the log says how it ended.
void chrome_ended(BrowserWorkerState& worker, Uuid profile, const AppError& cause);

//! Reads what every Chrome said without waiting, noticing each that ended.
void watch_browsers(BrowserWorkerState& worker);


//! Sends one DevTools request in the session of the window's page without
//! waiting; `handler` hears its outcome exactly once: at once "Browser is not
//! open" without a page, "Browser process ended" when its Chrome is gone, or
//! the failure of the write; later Chrome's result, "Chrome could not
//! complete the operation" for an error reply, "Browser result exceeds 2
//! MiB" for one over the pipe's bound, "Browser result could not be read:
//! ..." for one the JSON reader cannot take, "Browser process ended" when
//! the Chrome ends meanwhile, "Chrome operation timed out; it was not
//! retried" once the worker's reply wait has passed, and, when
//! `dialog_ends_it`, the page's dialog text when a JavaScript dialog opens
//! on it meanwhile.
void ask_page(BrowserWorkerState& worker, const Uuid& window, std::string_view method, json::Value params,
              ReplyHandler handler, bool dialog_ends_it = false);

//! Hands a reply Chrome sent to the request that awaits it (the failure of
//! one that could not be taken); whether one did.
bool take_awaited_reply(BrowserWorkerState& worker, const ChromeMessage& reply);

//! Ends the waits past their bound at `now`.
void expire_awaited_replies(BrowserWorkerState& worker, std::chrono::steady_clock::time_point now);

//! Ends with `failure` the waits of requests of `profile`'s Chrome, or, when
//! a window is given, those of that window that a dialog ends.
void end_awaited_replies(BrowserWorkerState& worker, const Uuid& profile, std::optional<Uuid> dialog_window,
                         const AppError& failure);

//! The one check of an address the host hands Chrome (a window's own, a
//! navigation's): http(s) with a host, the rule the commit checks them with,
//! so that no road makes Chrome open a local file. "about:blank", the page of
//! a window without address, is the host's own and not checked.
[[nodiscard]] std::expected<void, AppError> check_page_address(std::string_view url);

}  // namespace zintu::browser
