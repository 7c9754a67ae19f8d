#include "browser/operations.h"

#include <fmt/format.h>

#include <limits>

#include "browser/chrome_events.h"
#include "browser/frames.h"
#include "computer/access.h"
#include "host/effect_checks.h"
#include "host/reports.h"
#include "zintu/devtools/pipe.h"
#include "zintu/json/writer.h"

namespace zintu::browser {
namespace {

using commands::BrowserOperation;
using Op = commands::BrowserOperation;

json::Value no_params() { return json::Value(json::Object{}); }

std::string literal(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// The index Chrome reports as current: an integer as it stands (one above
// the signed range counts as 0), anything else 0.
std::int64_t current_index(const json::Object& history) {
  const json::Value* index = history.find("currentIndex");
  if (index == nullptr) return 0;
  if (const auto* n = index->if_i64()) return *n;
  if (const auto* n = index->if_u64()) {
    return *n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(*n);
  }
  return 0;
}

// Steps the window's page `step` entries through its history.
void step_history(BrowserWorkerState& worker, const Uuid& window, int step, ReplyHandler then) {
  ask_page(worker, window, "Page.getNavigationHistory", no_params(),
           [window, step, then = std::move(then)](BrowserWorkerState& w, RequestOutcome history) mutable {
             if (!history) return then(w, std::move(history));
             static const json::Object kEmpty;
             const json::Object& reply = history->if_object() ? history->as_object() : kEmpty;
             const std::int64_t wanted = current_index(reply) + step;
             if (wanted < 0) return then(w, fail(kNoHistory));
             const json::Value* entries = reply.find("entries");
             if (entries == nullptr || !entries->is_array() ||
                 entries->as_array().size() <= static_cast<std::uint64_t>(wanted)) {
               return then(w, fail(kNoHistory));
             }
             const json::Value& entry = entries->as_array()[static_cast<std::size_t>(wanted)];
             const json::Value* id = entry.if_object() ? entry.as_object().find("id") : nullptr;
             json::Object params;
             params.push_back("entryId", id ? *id : json::Value(nullptr));
             ask_page(w, window, "Page.navigateToHistoryEntry", json::Value(std::move(params)), std::move(then));
           });
}

// The operation's own DevTools calls, once the page is ready for them.
void act_on_page(BrowserWorkerState& worker, const Uuid& window, const BrowserOperation& operation, ReplyHandler then) {
  if (auto script = operation_script(operation)) return evaluate_in_page(worker, window, std::move(*script), std::move(then));
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Op::Navigate>) {
          if (auto ok = check_page_address(op.url); !ok) return then(worker, std::unexpected(std::move(ok.error())));
          json::Object params;
          params.push_back("url", op.url);
          // An accepted navigation is kept as the window's address when it is
          // answered, not only when Chrome reports the new page a moment
          // later: a stop in between reopens the window where it was sent.
          ask_page(worker, window, "Page.navigate", json::Value(std::move(params)),
                   [window, url = op.url, then = std::move(then)](BrowserWorkerState& w, RequestOutcome reply) mutable {
                     const json::Object* answer = reply ? reply->if_object() : nullptr;
                     if (answer != nullptr && answer->find("errorText") == nullptr) report_navigation(w, window, url);
                     then(w, std::move(reply));
                   });
        } else if constexpr (std::is_same_v<T, Op::Back>) {
          step_history(worker, window, -1, std::move(then));
        } else if constexpr (std::is_same_v<T, Op::Forward>) {
          step_history(worker, window, 1, std::move(then));
        } else if constexpr (std::is_same_v<T, Op::Reload>) {
          ask_page(worker, window, "Page.reload", no_params(), std::move(then));
        } else if constexpr (std::is_same_v<T, Op::Stop>) {
          ask_page(worker, window, "Page.stopLoading", no_params(), std::move(then));
        } else {
          then(worker, fail(kNotBrowserOperation));  // the scripted ones went above
        }
      },
      operation.v);
}

// Starts the operation of `pending` on the window's page: `then` hears its
// outcome once, at once when a check fails.
void start_operation(BrowserWorkerState& worker, const host::PendingEffect& pending, const Uuid& window,
                     const BrowserOperation& operation, ReplyHandler then) {
  if (auto ok = host::precheck_effect(*worker.host, pending); !ok) return then(worker, std::unexpected(std::move(ok.error())));
  if (!worker.pages.contains(window) && refused_for_room(worker, window) && worker.pages.size() < kMaxPages) {
    // Refused for the page bound alone: now there is room, this operation
    // opens the window first.
    open_browser_page(worker, {.window = window, .principal = pending.principal});
  }
  const auto page = worker.pages.find(window);
  if (page == worker.pages.end()) {
    // A window whose open failed answers why.
    if (const auto failed = worker.failed_opens.find(window); failed != worker.failed_opens.end()) {
      return then(worker, std::unexpected(failed->second));
    }
    return then(worker, fail(kNotOpen));
  }
  if (pending.principal.kind == domain::Principal::Kind::Agent &&
      (page->second.paused || computer::browser_user_hold())) {
    return then(worker, fail(kUserHasControl));
  }
  if (page->second.orphaned) {
    // This operation was meant for a page that is gone; the next one finds
    // the page again, at its window's address.
    const Uuid profile = page->second.profile;  // the page is replaced
    revive_profile(worker, profile);
    return then(worker, fail(kProcessEnded));
  }
  touch_page(page->second);
  const bool leaves_page =
      std::holds_alternative<Op::Navigate>(operation.v) || std::holds_alternative<Op::Reload>(operation.v);
  if (page->second.dialog) {
    if (!leaves_page) return then(worker, fail(kDialogOpen));
    json::Object dismiss;
    dismiss.push_back("accept", false);
    ask_page(worker, window, "Page.handleJavaScriptDialog", json::Value(std::move(dismiss)),
             [window, operation, then = std::move(then)](BrowserWorkerState& w, RequestOutcome dismissed) mutable {
               if (!dismissed) return then(w, std::move(dismissed));
               if (const auto p = w.pages.find(window); p != w.pages.end()) p->second.dialog = false;
               act_on_page(w, window, operation, std::move(then));
             });
  } else if (leaves_page) {
    // A script that never ends holds the page's renderer, so that the page
    // could not leave; ending it is answered even then, and harms a page
    // that runs none.
    ask_page(worker, window, "Runtime.terminateExecution", no_params(),
             [window, operation, then = std::move(then)](BrowserWorkerState& w, RequestOutcome) mutable {
               act_on_page(w, window, operation, std::move(then));
             });
  } else {
    act_on_page(worker, window, operation, std::move(then));
  }
}

// Starts the first waiting operation of the window's line, and each after it
// that ends at once, until one waits for Chrome or none is left.
void start_line(BrowserWorkerState& worker, const Uuid& window) {
  for (;;) {
    const auto line = worker.operations.find(window);
    if (line == worker.operations.end() || line->second.running) return;
    if (line->second.waiting.empty()) {
      worker.operations.erase(line);
      return;
    }
    const host::PendingEffect pending = std::move(line->second.waiting.front());
    line->second.waiting.pop_front();
    line->second.running = true;
    const auto& effect = std::get<commands::Effect::BrowserOperation>(pending.effect.v);
    start_operation(worker, pending, window, effect.operation,
                    [window, command = pending.command](BrowserWorkerState& w, RequestOutcome outcome) {
                      // Nobody may wait for the result any more; the worker goes on either way.
                      (void)host::finish_operation(*w.host, command, std::move(outcome));
                      // The next operation starts once the worker has caught up.
                      if (const auto l = w.operations.find(window); l != w.operations.end()) l->second.running = false;
                    });
  }
}

}  // namespace

std::optional<std::string> operation_script(const BrowserOperation& operation) {
  return std::visit(
      [](const auto& op) -> std::optional<std::string> {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Op::Snapshot>) {
          // Each member is bounded, so that what a page puts in them (a
          // title of megabytes, an address made long by a script) cannot
          // take the answer past what the pipe carries.
          return "JSON.stringify({url:location.href.slice(0,64000),title:document.title.slice(0,64000),"
                 "text:document.body?.innerText.slice(0,64000)})";
        } else if constexpr (std::is_same_v<T, Op::Click>) {
          return fmt::format(
              "(()=>{{const e=document.querySelector({});if(!e)throw Error('Element not found');e.click();return true}})()",
              literal(op.selector));
        } else if constexpr (std::is_same_v<T, Op::Type>) {
          return fmt::format(
              "(()=>{{const e=document.querySelector({});if(!e)throw Error('Element not found');e.focus();e.value={};"
              "e.dispatchEvent(new Event('input',{{bubbles:true}}));return true}})()",
              literal(op.selector), literal(op.text));
        } else if constexpr (std::is_same_v<T, Op::Scroll>) {
          return fmt::format("window.scrollBy({},{})", op.x, op.y);
        } else if constexpr (std::is_same_v<T, Op::Evaluate>) {
          return op.script;
        } else {
          return std::nullopt;
        }
      },
      operation.v);
}

void evaluate_in_page(BrowserWorkerState& worker, const Uuid& window, std::string script, ReplyHandler then) {
  json::Object params;
  params.push_back("expression", std::move(script));
  params.push_back("returnByValue", true);
  params.push_back("awaitPromise", true);
  params.push_back("timeout", 3000);
  ask_page(
      worker, window, "Runtime.evaluate", json::Value(std::move(params)),
      [then = std::move(then)](BrowserWorkerState& w, RequestOutcome reply) {
        if (!reply) {
          if (reply.error().text().starts_with(devtools::kResultUnreadable)) return then(w, fail(kScriptResultUnreadable));
          return then(w, std::move(reply));
        }
        const json::Object* object = reply->if_object();
        if (object == nullptr) return then(w, json::Value(nullptr));
        if (object->find("exceptionDetails") != nullptr) return then(w, fail(kEvaluationFailed));
        const json::Value* result = object->find("result");
        const json::Value* value = result && result->if_object() ? result->as_object().find("value") : nullptr;
        if (value == nullptr) return then(w, json::Value(nullptr));
        if (const std::size_t depth = json::nesting_depth(*value); depth > kScriptResultLevels) {
          return then(w, std::unexpected(AppError::from_text(
                             fmt::format(fmt::runtime(kScriptResultTooDeep), depth, kScriptResultLevels))));
        }
        then(w, *value);
      },
      true);
}

void run_browser_operation(BrowserWorkerState& worker, const host::PendingEffect& pending) {
  const auto* effect = std::get_if<commands::Effect::BrowserOperation>(&pending.effect.v);
  if (effect == nullptr) {
    auto checked = host::precheck_effect(*worker.host, pending);
    // Nobody may wait for the result any more; the worker goes on either way.
    (void)host::finish_operation(*worker.host, pending.command,
                                 checked ? fail(kNotBrowserOperation) : std::unexpected(std::move(checked.error())));
    return;
  }
  // What Chrome said meanwhile: a dialog opened, the Chrome ended, an
  // earlier operation of the window finished.
  catch_up(worker);
  worker.operations[effect->window].waiting.push_back(pending);
  start_line(worker, effect->window);
}

void start_waiting_operations(BrowserWorkerState& worker) {
  std::vector<Uuid> ready;
  for (const auto& [window, line] : worker.operations) {
    if (!line.running) ready.push_back(window);
  }
  for (const Uuid& window : ready) start_line(worker, window);
}

bool operations_unfinished(const BrowserWorkerState& worker) {
  return std::any_of(worker.operations.begin(), worker.operations.end(),
                     [](const auto& entry) { return entry.second.running || !entry.second.waiting.empty(); });
}

}  // namespace zintu::browser
