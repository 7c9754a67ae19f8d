/*
 * Sorts the messages collected in the worker's inbox into replies, which carry an `id`, and
 * events, which carry a `method`, and applies them to the worker's pages. Replies go first to
 * whoever awaits them and otherwise to the page whose picture they answer. Events set a page's
 * dialog flag or report where its main frame has gone. `catch_up` is the full round: read, handle,
 * then expire old waits. All of it changes the shared `BrowserWorkerState` without a lock.
 */
#include "browser/chrome_events.h"

#include <optional>
#include <string_view>
#include <vector>

#include "browser/frames.h"
#include "host/reports.h"
#include "process/logging.h"

namespace zintu::browser {
namespace {

// The view points into `object`, so it must not outlive the message it was read from.
std::optional<std::string_view> text_at(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string().view();
}

const json::Object* object_at(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value ? value->if_object() : nullptr;
}

// The page of `profile` whose session is `session`.
std::map<Uuid, BrowserPage>::iterator page_of(BrowserWorkerState& worker, const Uuid& profile,
                                              std::string_view session) {
  // Profile and session must both match, and orphaned pages are passed over, so an event for one
  // of them is ignored.
  for (auto it = worker.pages.begin(); it != worker.pages.end(); ++it) {
    if (it->second.profile == profile && it->second.session_id == session && !it->second.orphaned) return it;
  }
  return worker.pages.end();
}

void handle_reply(BrowserWorkerState& worker, const ChromeMessage& message, std::uint64_t id) {
  // Awaited replies come first; only an id that nobody awaits is compared with the pages'
  // `capture_id`.
  if (take_awaited_reply(worker, message)) return;
  for (auto& [window, page] : worker.pages) {
    if (page.profile == message.profile && page.capture_id == id && !page.orphaned) {
      take_picture(worker, window, message.message);
      return;
    }
  }
  // A late reply to a request that gave up: nobody wants it.
}

void handle_event(BrowserWorkerState& worker, const ChromeMessage& message, std::string_view method) {
  const auto session = text_at(message.message, "sessionId");
  // An event without a session belongs to no page and is dropped.
  if (!session) return;
  const auto page = page_of(worker, message.profile, *session);
  if (page == worker.pages.end()) return;
  static const json::Object kNone;
  const json::Object* found = object_at(message.message, "params");
  const json::Object& params = found ? *found : kNone;
  if (method == "Page.javascriptDialogOpening") {
    // Set before the waits are ended, so the page is already marked when their failure is
    // delivered.
    page->second.dialog = true;
    // A script the dialog interrupts answers when the dialog closes: its
    // operation hears now what holds the page.
    end_awaited_replies(worker, message.profile, page->first, AppError::from_text(std::string(kDialogOpen)));
  } else if (method == "Page.javascriptDialogClosed") {
    page->second.dialog = false;
  } else if (method == "Page.frameNavigated") {
    const json::Object* frame = object_at(params, "frame");
    // A frame with a parent is embedded in the page, and its address is not the window's.
    if (frame == nullptr || frame->find("parentId") != nullptr) return;
    const auto url = text_at(*frame, "url");
    if (!url) return;
    // Chrome gives the fragment apart from the address, with its "#": an address ending in "/a"
    // and the fragment "#b" are joined to "/a#b".
    const auto fragment = text_at(*frame, "urlFragment");
    report_navigation(worker, page->first, std::string(*url) + std::string(fragment.value_or("")));
  } else if (method == "Page.navigatedWithinDocument") {
    const auto frame = text_at(params, "frameId");
    const auto url = text_at(params, "url");
    // This event carries no `parentId`; the main frame is known by its id, which equals the page's
    // target id.
    if (frame && url && *frame == page->second.target_id) report_navigation(worker, page->first, std::string(*url));
  }
}

}  // namespace

void report_navigation(BrowserWorkerState& worker, const Uuid& window, std::string url) {
  const auto page = worker.pages.find(window);
  // `reported_url` changes only for addresses that pass the check below. Going from A to
  // "about:blank" and back to A thus records A once.
  if (page == worker.pages.end() || page->second.reported_url == url) return;
  if (!check_page_address(url)) return;
  // Stored before the event is recorded, so a failed record is logged once and the same address,
  // reported again, returns early.
  page->second.reported_url = url;
  auto recorded = host::record_runtime_event(
      *worker.host, commands::RuntimeEvent{commands::RuntimeEvent::BrowserNavigated{.window = window, .url = url}});
  if (!recorded) {
    process::log_target("zintu_host::browser")
        ->warn("The address of browser window {} could not be kept: {}", window.to_string(), recorded.error().report());
  }
}

void handle_chrome_messages(BrowserWorkerState& worker) {
  // Handling may read more (a report of a navigation reads nothing, but
  // a picture stored may): take what is there, until nothing is left.
  while (!worker.inbox.empty()) {
    // The batch is moved out because handlers may append to the inbox, which would invalidate a
    // loop over it. What they append waits for the next round, after this batch, so the order is
    // kept. `clear` is needed since a moved-from vector has no specified content.
    std::vector<ChromeMessage> messages = std::move(worker.inbox);
    worker.inbox.clear();
    for (const ChromeMessage& message : messages) {
      const json::Value* id = message.message.find("id");
      if (id != nullptr) {
        if (const auto* number = id->if_u64()) handle_reply(worker, message, *number);
        // A message with an `id` is never treated as an event, even if the id is not an unsigned
        // number.
        continue;
      }
      if (const auto method = text_at(message.message, "method")) handle_event(worker, message, *method);
    }
  }
}

void catch_up(BrowserWorkerState& worker) {
  // The order matters: replies that have already arrived are read and handled before the expiry,
  // so a wait is not ended while its answer lies in the inbox.
  watch_browsers(worker);
  handle_chrome_messages(worker);
  expire_awaited_replies(worker, std::chrono::steady_clock::now());
}

}  // namespace zintu::browser
