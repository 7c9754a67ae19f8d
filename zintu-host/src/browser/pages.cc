/*
 * Opening a window runs its checks, drops the window's old page, finds or starts the profile's
 * Chrome and sets up a new target with requests that wait for their answers; note_open then
 * records how it went. Requests of an open page go the other way: ask_page sends and files a wait,
 * the connection's sink puts the reply in the inbox, and take_awaited_reply matches the two,
 * unless a timeout, a dialog or the end of Chrome ends the wait first. When a Chrome ends, its
 * pages stay in the table as orphans until an open or a revival replaces them. Opens and reply
 * handlers can change the shared tables while they run, so loops here collect ids or handlers
 * first and act on them afterwards.
 */
#include "browser/pages.h"

#include <algorithm>

#include <fmt/format.h>

#include "host/reports.h"
#include "host/state.h"
#include "native_panes/pane_registry.h"
#include "process/logging.h"
#include "zintu/devtools/pipe.h"
#include "zintu/domain/rules.h"
#include "zintu/validation/validation.h"

namespace zintu::browser {
namespace {

using domain::Principal;

// Builds the parameter object of a DevTools request, members in the order given. The values are
// copied, since the elements of an initializer list are const.
json::Value params(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object object;
  for (const auto& [key, value] : members) object.push_back(std::string(key), value);
  return json::Value(std::move(object));
}

// Holds back agents only: the local user and devices pass even while the user has control. Control
// of the whole desktop counts for every window, control of one window for that window alone.
bool handed_to_user(const BrowserWorkerState& worker, const OpenMessage& message) {
  return message.principal.kind == Principal::Kind::Agent &&
         (worker.human_control.desktop || worker.human_control.windows.contains(message.window));
}

std::shared_ptr<spdlog::logger> browser_log() { return process::log_target("zintu_host::browser"); }

// The running Chrome of `profile`, started anew when there is none or it
// ended; whether it was started here.
[[nodiscard]] std::expected<std::pair<chrome::BrowserProcess*, bool>, AppError> chrome_for(BrowserWorkerState& worker,
                                                                                        const Uuid& profile) {
  // An entry in the table may belong to a Chrome that has exited unnoticed, so it is asked before
  // it is reused. If that cannot be found out, the open fails rather than starting a second Chrome
  // for the same profile.
  if (auto it = worker.browsers.find(profile); it != worker.browsers.end()) {
    auto ended = it->second.exited();
    if (!ended) return std::unexpected(std::move(ended.error()));
    if (!*ended) return std::pair{&it->second, false};
    // The text of the ending is taken before the call, which erases the entry and leaves `it`
    // invalid. The call also orphans the old pages, which is how revive_in finds them once the new
    // Chrome runs.
    chrome_ended(worker, profile, AppError::from_text(it->second.ending()));
  }
  auto launched = chrome::launch_chrome(host::data_dir_of(*worker.host), profile);
  if (!launched) return std::unexpected(std::move(launched.error()));
  // The sinks hold a reference to the inbox and their own copy of the profile, nothing of the
  // process itself, so they stay valid when the process is moved into the map below.
  launched->connection().set_sink(
      [&inbox = worker.inbox, profile](json::Object&& message) { inbox.push_back({profile, std::move(message)}); },
      [&inbox = worker.inbox, profile](std::uint64_t id, const AppError& failure) {
        // A message holding just the id is enough for take_awaited_reply to find the request; the
        // failure travels beside it and becomes that request's outcome.
        json::Object reply;
        reply.push_back("id", json::Value(id));
        inbox.push_back({.profile = profile, .message = std::move(reply), .failure = failure});
      });
  // The pointer stays good while other profiles are added, as map nodes do not move, but not past
  // a chrome_ended for this profile.
  return std::pair{&worker.browsers.insert_or_assign(profile, std::move(*launched)).first->second, true};
}

// A request of an open failed: when the profile's Chrome has ended meanwhile,
// that is the failure to tell, and the Chrome is reaped.
AppError explain(BrowserWorkerState& worker, const Uuid& profile, AppError failure) {
  const auto it = worker.browsers.find(profile);
  if (it == worker.browsers.end()) return failure;
  // Waits up to 500 ms, because a broken pipe can be seen shortly before the process can be
  // reaped. If Chrome still runs after that, or its state cannot be read, the request's own
  // failure stands.
  auto ended = it->second.exited_within(kEndingWait);
  if (!ended || !*ended) return failure;
  // How Chrome ended, with what it said last, is the answer; what its pipe
  // said as it went (its end, a reset) says nothing more.
  AppError unavailable = AppError::from_text(
      fmt::format("{}: {}", chrome::kChromeUnavailable, it->second.ending_with_last_words()));
  // Comes after the message is built, since it erases the entry that `it` points to. The caller
  // gets the message with Chrome's ending; the first failure goes along as the cause for the log.
  chrome_ended(worker, profile, failure);
  return unavailable;
}

// Takes one string out of a reply. A failed request keeps its own error; a reply that is no
// object, lacks the key or holds something other than a string fails with `missing`.
[[nodiscard]] std::expected<std::string, AppError> text_member(const std::expected<json::Value, AppError>& reply,
                                                 std::string_view key, std::string_view missing) {
  if (!reply) return std::unexpected(reply.error());
  const json::Object* object = reply->if_object();
  const json::Value* member = object ? object->find(key) : nullptr;
  if (member == nullptr || !member->is_string()) return fail(missing);
  return member->as_string();
}

// A new target at `address`, attached, with its page events on and its
// viewport set: its target and session.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, AppError> create_page(
    devtools::DevToolsConnection& connection, const std::string& address) {
  // Creating and attaching are requests to the browser as a whole, so they carry no session. The
  // two after them carry the session that attaching returned.
  auto target = text_member(devtools::devtools_request(connection, std::nullopt, "Target.createTarget",
                                                       params({{"url", json::Value(address)},
                                                               {"newWindow", true},
                                                               {"width", kPageWidth},
                                                               {"height", kPageHeight}})),
                            "targetId", kNoTarget);
  if (!target) return std::unexpected(std::move(target.error()));
  // With "flatten" the session's messages share the one connection and are told apart by their
  // session id, which is what lets ask_page address a page by its session_id.
  auto session = text_member(
      devtools::devtools_request(connection, std::nullopt, "Target.attachToTarget",
                                 params({{"targetId", json::Value(*target)}, {"flatten", true}})),
      "sessionId", kNotAttached);
  if (!session) return std::unexpected(std::move(session.error()));
  // Without this Chrome sends no page events, so a JavaScript dialog opening on the page would go
  // unheard.
  if (auto enabled = devtools::devtools_request(connection, *session, "Page.enable", json::Value(json::Object{}));
      !enabled) {
    return std::unexpected(std::move(enabled.error()));
  }
  // A scale factor of 1 makes one CSS pixel one picture pixel, so a page of 1280 by 720 gives
  // pictures of that size whatever the screen.
  if (auto metrics = devtools::devtools_request(connection, *session, "Emulation.setDeviceMetricsOverride",
                                                params({{"width", kPageWidth},
                                                        {"height", kPageHeight},
                                                        {"deviceScaleFactor", 1},
                                                        {"mobile", false}}));
      !metrics) {
    return std::unexpected(std::move(metrics.error()));
  }
  return std::pair{std::move(*target), std::move(*session)};
}

// Keeps the outcome of an open as the window's failed open (or clears it),
// and logs a failure: nobody else may hear of it.
void note_open(BrowserWorkerState& worker, const Uuid& window, const std::expected<void, AppError>& outcome) {
  if (outcome) {
    worker.failed_opens.erase(window);
    return;
  }
  // The case is told by the text of the failure, so open_page_in must keep failing with exactly
  // kBrowserClosed for a window missing from the state.
  if (outcome.error().text() == kBrowserClosed) {
    // Closed before its page opened (a quick open and close): the user's
    // own doing, nothing to warn of.
    browser_log()->debug("Browser window {} closed before its page opened", window.to_string());
  } else {
    browser_log()->warn("Browser window {} could not open: {}", window.to_string(), outcome.error().report());
  }
  // Both kinds of failure are kept, the quiet one too. This has to follow the open, because
  // open_page_in clears the window's entry when it closes the old page.
  worker.failed_opens.insert_or_assign(window, outcome.error());
}

// `profile` is a copy because the reopening erases pages and perhaps a browser, where a reference
// could point.
void revive_in(BrowserWorkerState& worker, const domain::AppState& state, const Uuid profile) {
  // The ids are gathered first, as each reopening erases and inserts entries of the table being
  // walked.
  std::vector<Uuid> orphans;
  for (const auto& [window, page] : worker.pages) {
    if (page.profile == profile && page.orphaned) orphans.push_back(window);
  }
  for (const Uuid& window : orphans) {
    // An earlier reopen of this loop may have ended the new Chrome again.
    const auto page = worker.pages.find(window);
    // A nested revival may have brought this window back already, or its reopening may have failed
    // after its old page was dropped. Either way there is no orphan left to open, and a second
    // open would only replace a good page.
    if (page == worker.pages.end() || !page->second.orphaned) continue;
    note_open(worker, window, open_page_in(worker, state, {.window = window, .principal = Principal::user()}));
  }
}

}  // namespace

BrowserWorkerState::~BrowserWorkerState() {
  for (auto& [profile, process] : browsers) process.ask_to_quit();
}

[[nodiscard]] std::expected<void, AppError> check_page_address(std::string_view url) { return validation::validate_url(url, false); }

[[nodiscard]] std::expected<void, AppError> open_page_in(BrowserWorkerState& worker, const domain::AppState& state,
                                           const OpenMessage& message) {
  const auto window = std::find_if(state.windows.begin(), state.windows.end(),
                                   [&](const domain::Window& w) { return w.id == message.window; });
  // The window can be gone by the time its open is handled, so the state decides, not the message.
  if (window == state.windows.end()) return fail(kBrowserClosed);
  // The right is checked against the state given here, so a device that was removed or lost
  // control of the desktop since it asked is refused. The test for a missing device comes before
  // the one that dereferences it.
  if (message.principal.kind == Principal::Kind::Device) {
    const auto device = std::find_if(state.devices.begin(), state.devices.end(),
                                     [&](const domain::Device& d) { return d.id == message.principal.id; });
    if (state.desktop(window->desktop) == nullptr || device == state.devices.end() ||
        !domain::device_can_control(*device, window->desktop)) {
      return fail(kDeviceLostRight);
    }
  }
  if (window->kind != domain::WindowKind::Browser) return fail(kNotBrowserPane);
  if (!window->profile) return fail(kNoProfile);
  const Uuid profile = *window->profile;
  if (window->url) {
    // Only an address from the state is checked; the blank page used in its place below would not
    // pass as http(s).
    if (auto ok = check_page_address(*window->url); !ok) return ok;
  }
  const std::string address = window->url.value_or(std::string(kBlankPage));
  // A window that has a page already replaces it and takes no new place: with 16 pages, reopening
  // one of them passes while a window without a page is refused. Orphaned pages count, since they
  // stay in the table.
  if (worker.pages.size() >= kMaxPages && !worker.pages.contains(message.window)) return fail(kTooManyPanes);

  // The checks above leave an existing page as it was. From here on it is gone, so a later failure
  // leaves the window with no page, only the failed open its caller notes.
  close_browser_page(worker, message.window);
  auto process = chrome_for(worker, profile);
  if (!process) return std::unexpected(std::move(process.error()));
  const bool started = process->second;
  auto opened = create_page(process->first->connection(), address);
  if (!opened) return std::unexpected(explain(worker, profile, std::move(opened.error())));
  auto& [target, session] = *opened;

  // Counted up before use, so the first page gets 1 and 0 is never given out. A replaced page's
  // generation is always lower than its successor's.
  const std::uint64_t generation = ++worker.pane_generation;
  native_panes::update_browser_pane(*worker.panes, message.window, generation);
  // The first picture may be asked for at once. A reopened page starts at the default size again,
  // whatever its predecessor was resized to, and stays paused if the user still holds the window.
  const auto now = std::chrono::steady_clock::now();
  worker.pages.insert_or_assign(message.window,
                                BrowserPage{.target_id = std::move(target),
                                            .session_id = std::move(session),
                                            .last_frame_at = now - std::chrono::seconds(1),
                                            .profile = profile,
                                            .generation = generation,
                                            .width = kPageWidth,
                                            .height = kPageHeight,
                                            .paused = worker.human_control.windows.contains(message.window),
                                            .next_capture_at = now,
                                            .reported_url = address});
  // The other windows its predecessor showed come back with it.
  if (started) revive_in(worker, state, profile);
  // How the other windows fared does not change this result; each of their failures is noted under
  // its own window.
  return {};
}

void open_browser_page(BrowserWorkerState& worker, const OpenMessage& message) {
  const auto outcome = [&]() -> std::expected<void, AppError> {
    // Asked before the state is loaded, so an agent that has to wait costs no read of the store.
    if (handed_to_user(worker, message)) return fail(kUserHasControl);
    auto state = host::load_app_state(*worker.host);
    if (!state) return std::unexpected(std::move(state.error()));
    return open_page_in(worker, *state, message);
  }();
  // Noted whether or not a command waits, and before the result is reported, so that whoever acts
  // on the result finds the failed open already in place.
  note_open(worker, message.window, outcome);
  if (!message.command) return;
  json::Object opened;
  opened.push_back("opened", true);
  // Nobody may wait for the result any more; the worker goes on either way.
  (void)host::finish_operation(*worker.host, *message.command,
                               outcome ? host::OperationResults::Outcome(json::Value(std::move(opened)))
                                       : std::unexpected(outcome.error()));
}

bool refused_for_room(const BrowserWorkerState& worker, const Uuid& window) {
  const auto failed = worker.failed_opens.find(window);
  return failed != worker.failed_opens.end() && failed->second.text() == kTooManyPanes;
}

void open_refused_windows(BrowserWorkerState& worker) {
  // Copied out because each open below changes failed_opens. The windows come in the order of
  // their ids, not in the order they were refused.
  std::vector<Uuid> waiting;
  for (const auto& [window, failure] : worker.failed_opens) {
    if (refused_for_room(worker, window)) waiting.push_back(window);
  }
  if (waiting.empty() || worker.pages.size() >= kMaxPages) return;
  auto state = host::load_app_state(*worker.host);
  if (!state) {
    browser_log()->warn("Browser windows waiting for room could not open: {}", state.error().report());
    return;
  }
  for (const Uuid& window : waiting) {
    // Each success takes a place, so room is asked for again every time. With 15 pages and three
    // windows waiting, the first to open makes 16 and the rest keep their refusal for a later
    // call.
    if (worker.pages.size() >= kMaxPages) break;
    note_open(worker, window, open_page_in(worker, *state, {.window = window, .principal = Principal::user()}));
  }
}

void revive_profile(BrowserWorkerState& worker, const Uuid profile) {
  auto state = host::load_app_state(*worker.host);
  if (!state) {
    browser_log()->warn("Browser windows of profile {} could not open again: {}", profile.to_string(),
                        state.error().report());
    return;
  }
  if (!worker.browsers.contains(profile)) {
    // The first orphan's open starts the Chrome, which brings the others.
    for (const auto& [window, page] : worker.pages) {
      if (page.profile != profile || !page.orphaned) continue;
      // The id is copied and the loop left after one open, because the open erases the very entry
      // being visited.
      const Uuid first = window;
      note_open(worker, first, open_page_in(worker, *state, {.window = first, .principal = Principal::user()}));
      break;
    }
  }
  // Finds nothing to do when the open above brought everything back. It matters when Chrome was
  // running already, or when the first orphan failed its checks before a Chrome was started.
  revive_in(worker, *state, profile);
}

void chrome_ended(BrowserWorkerState& worker, const Uuid profile, const AppError& cause) {
  const auto it = worker.browsers.find(profile);
  // A second report of the same end does nothing, so callers need not know whether it was handled
  // before.
  if (it == worker.browsers.end()) return;
  // Dropping it reaps it (killing it first when it still runs).
  chrome::BrowserProcess process = std::move(it->second);
  // The entry goes before any handler runs, so that nothing called from here finds the dead Chrome
  // in the table.
  worker.browsers.erase(it);
  process.ask_to_quit();
  std::size_t orphaned = 0;
  // Pages are marked before their waits end below: a handler that sends another request at once
  // then gets "Browser process ended". The dialog and the awaited picture went with Chrome, so
  // both are cleared.
  for (auto& [window, page] : worker.pages) {
    if (page.profile != profile) continue;
    page.orphaned = true;
    page.dialog = false;
    page.capture_id = 0;
    ++orphaned;
  }
  (void)process.exited_within(kEndingWait);
  // No window is given, so every wait of this profile ends, whether or not a dialog would have
  // ended it.
  end_awaited_replies(worker, profile, std::nullopt, AppError::from_text(std::string(kProcessEnded)));
  const std::string ending = process.ending();
  // Once it has ended, what its pipe said as it went (its end, a reset) adds
  // nothing to how it ended.
  const bool told = !ending.empty();
  // With a known ending the line holds that and Chrome's last words; without one it reads "its
  // pipe failed" followed by the cause.
  browser_log()->warn("Chrome of browser profile {} ended ({}){}{}; its {} window(s) open again with the next "
                      "operation or open",
                      profile.to_string(), ending.empty() ? "its pipe failed" : process.ending_with_last_words(),
                      told ? "" : ": ", told ? "" : cause.report(), orphaned);
}

void watch_browsers(BrowserWorkerState& worker) {
  // chrome_ended erases from the table walked here, so the ends are collected first.
  std::vector<std::pair<Uuid, AppError>> ended;
  for (auto& [profile, process] : worker.browsers) {
    // Reading comes before the exit check, so what Chrome wrote last still reaches the inbox. A
    // failed read skips the check, which keeps one Chrome from being listed twice.
    if (auto drained = devtools::devtools_drain(process.connection()); !drained) {
      ended.emplace_back(profile, std::move(drained.error()));
      continue;
    }
    // An exited Chrome is reaped at once, whatever its pipe says.
    if (auto gone = process.exited(); gone && *gone) ended.emplace_back(profile, AppError::from_text(process.ending()));
  }
  for (const auto& [profile, cause] : ended) chrome_ended(worker, profile, cause);
}

void ask_page(BrowserWorkerState& worker, const Uuid& window, std::string_view method, json::Value parameters,
              ReplyHandler handler, bool dialog_ends_it) {
  const auto page = worker.pages.find(window);
  // Each early return calls the handler right here, before ask_page returns, and files no wait;
  // together with the single wait filed below, this is what makes the handler hear one outcome.
  if (page == worker.pages.end()) return handler(worker, fail(kNotOpen));
  const auto process = worker.browsers.find(page->second.profile);
  if (page->second.orphaned || process == worker.browsers.end()) return handler(worker, fail(kProcessEnded));
  auto sent = devtools::devtools_send(process->second.connection(), page->second.session_id, method,
                                      std::move(parameters));
  if (!sent) return handler(worker, std::unexpected(std::move(sent.error())));
  // Filed after the send, when the id is known. The reply cannot slip past in between, as it goes
  // to the inbox first and is matched on this same thread.
  worker.awaited.push_back(AwaitedReply{.profile = page->second.profile,
                                        .id = *sent,
                                        .window = window,
                                        .deadline = std::chrono::steady_clock::now() + worker.reply_wait,
                                        .dialog_ends_it = dialog_ends_it,
                                        .handler = std::move(handler)});
}

bool take_awaited_reply(BrowserWorkerState& worker, const ChromeMessage& message) {
  const Uuid& profile = message.profile;
  const json::Object& reply = message.message;
  const json::Value* id = reply.find("id");
  const std::uint64_t* number = id ? id->if_u64() : nullptr;
  // Events carry no id and are left to the caller.
  if (number == nullptr) return false;
  // The profile is compared as well as the id: each Chrome has its own connection, and equal ids
  // from two of them must not be mixed up.
  const auto it = std::find_if(worker.awaited.begin(), worker.awaited.end(),
                               [&](const AwaitedReply& a) { return a.profile == profile && a.id == *number; });
  // The wait may have ended already, by timeout or dialog; its handler has heard that and must not
  // hear again.
  if (it == worker.awaited.end()) return false;
  // Taken out before it is called, since it may send the next request, which appends to `awaited`
  // and can invalidate `it`.
  ReplyHandler handler = std::move(it->handler);
  worker.awaited.erase(it);
  // Asked first: such a message holds only an id, and would otherwise pass for a success with a
  // null result.
  if (message.failure) {
    handler(worker, std::unexpected(*message.failure));
  } else if (reply.find("error") != nullptr) {
    // Chrome's own error text is not passed on.
    handler(worker, fail(devtools::kChromeRefused));
  } else {
    const json::Value* result = reply.find("result");
    handler(worker, result ? *result : json::Value(nullptr));
  }
  return true;
}

namespace {

// Takes the waits `ends` picks out of the table, then tells each its
// failure: a handler may send the next request meanwhile.
template <typename Ends>
void end_waits(BrowserWorkerState& worker, Ends&& ends, const AppError& failure) {
  // A request sent by one of these handlers is filed after the sweep, so this pass does not end
  // it.
  std::vector<ReplyHandler> ended;
  std::erase_if(worker.awaited, [&](AwaitedReply& a) {
    if (!ends(a)) return false;
    ended.push_back(std::move(a.handler));
    return true;
  });
  for (ReplyHandler& handler : ended) handler(worker, std::unexpected(failure));
}

}  // namespace

void expire_awaited_replies(BrowserWorkerState& worker, std::chrono::steady_clock::time_point now) {
  // A deadline equal to `now` counts as passed. Nothing is sent to Chrome, which may still finish
  // the work; its late reply then matches no wait.
  end_waits(worker, [&](const AwaitedReply& a) { return a.deadline <= now; },
            AppError::from_text(std::string(devtools::kTimedOut)));
}

void end_awaited_replies(BrowserWorkerState& worker, const Uuid& profile, std::optional<Uuid> dialog_window,
                         const AppError& failure) {
  end_waits(
      worker,
      [&](const AwaitedReply& a) {
        // With a window given, only its requests sent with dialog_ends_it end; the others go on
        // waiting for their reply or deadline.
        return a.profile == profile && (!dialog_window || (a.window == *dialog_window && a.dialog_ends_it));
      },
      failure);
}

void close_browser_page(BrowserWorkerState& worker, const Uuid& window) {
  // Done before the page is looked up, so viewers are told and an old failure is cleared even for
  // a window whose page never opened.
  native_panes::close_browser_pane(*worker.panes, window);
  worker.failed_opens.erase(window);
  const auto page = worker.pages.find(window);
  if (page == worker.pages.end()) return;
  const BrowserPage closed = std::move(page->second);
  worker.pages.erase(page);
  // The target went with its Chrome. A new Chrome may run under the same profile by now, and it
  // does not know the old target id.
  if (closed.orphaned) return;
  const auto process = worker.browsers.find(closed.profile);
  if (process == worker.browsers.end()) return;
  // Chrome may have gone already; the page is gone for the host either way.
  (void)devtools::devtools_request(process->second.connection(), std::nullopt, "Target.closeTarget",
                                   params({{"targetId", json::Value(closed.target_id)}}));
}

}  // namespace zintu::browser
