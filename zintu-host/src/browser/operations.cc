#include "browser/operations.h"

#include <fmt/format.h>

#include <limits>

#include "browser/chrome_events.h"
#include "browser/frames.h"
#include "computer/access.h"
#include "host/effect_checks.h"
#include "host/reports.h"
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

[[nodiscard]] std::expected<json::Value, AppError> step_history(BrowserWorkerState& worker, const Uuid& window, int step) {
  auto history = page_request(worker, window, "Page.getNavigationHistory", no_params());
  if (!history) return history;
  static const json::Object kEmpty;
  const json::Object& reply = history->if_object() ? history->as_object() : kEmpty;
  const std::int64_t wanted = current_index(reply) + step;
  if (wanted < 0) return fail(kNoHistory);
  const json::Value* entries = reply.find("entries");
  if (entries == nullptr || !entries->is_array() || entries->as_array().size() <= static_cast<std::uint64_t>(wanted)) {
    return fail(kNoHistory);
  }
  const json::Value& entry = entries->as_array()[static_cast<std::size_t>(wanted)];
  const json::Value* id = entry.if_object() ? entry.as_object().find("id") : nullptr;
  json::Object params;
  params.push_back("entryId", id ? *id : json::Value(nullptr));
  return page_request(worker, window, "Page.navigateToHistoryEntry", json::Value(std::move(params)));
}

}  // namespace

std::optional<std::string> operation_script(const BrowserOperation& operation) {
  return std::visit(
      [](const auto& op) -> std::optional<std::string> {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Op::Snapshot>) {
          return "JSON.stringify({url:location.href,title:document.title,text:document.body?.innerText.slice(0,64000)})";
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

[[nodiscard]] std::expected<json::Value, AppError> evaluate_in_page(BrowserWorkerState& worker, const Uuid& window,
                                                      std::string script) {
  json::Object params;
  params.push_back("expression", std::move(script));
  params.push_back("returnByValue", true);
  params.push_back("awaitPromise", true);
  params.push_back("timeout", 3000);
  auto reply = page_request(worker, window, "Runtime.evaluate", json::Value(std::move(params)));
  if (!reply) return reply;
  const json::Object* object = reply->if_object();
  if (object == nullptr) return json::Value(nullptr);
  if (object->find("exceptionDetails") != nullptr) return fail(kEvaluationFailed);
  const json::Value* result = object->find("result");
  const json::Value* value = result && result->if_object() ? result->as_object().find("value") : nullptr;
  return value ? *value : json::Value(nullptr);
}

[[nodiscard]] std::expected<json::Value, AppError> browser_operation_outcome(BrowserWorkerState& worker,
                                                               const host::PendingEffect& pending) {
  if (auto ok = host::precheck_effect(*worker.host, pending); !ok) return std::unexpected(std::move(ok.error()));
  const auto* effect = std::get_if<commands::Effect::BrowserOperation>(&pending.effect.v);
  if (effect == nullptr) return fail(kNotBrowserOperation);
  // What Chrome said meanwhile: a dialog opened, the Chrome ended.
  catch_up(worker);
  const auto page = worker.pages.find(effect->window);
  if (page == worker.pages.end()) {
    // A window whose open failed answers why.
    if (const auto failed = worker.failed_opens.find(effect->window); failed != worker.failed_opens.end()) {
      return std::unexpected(failed->second);
    }
    return fail(kNotOpen);
  }
  if (pending.principal.kind == domain::Principal::Kind::Agent &&
      (page->second.paused || computer::browser_user_hold())) {
    return fail(kUserHasControl);
  }
  const Uuid& window = effect->window;
  if (page->second.orphaned) {
    // This operation was meant for a page that is gone; the next one finds
    // the page again, at its window's address.
    const Uuid profile = page->second.profile;  // the page is replaced
    revive_profile(worker, profile);
    return fail(kProcessEnded);
  }
  touch_page(page->second);
  const bool leaves_page = std::holds_alternative<Op::Navigate>(effect->operation.v) ||
                           std::holds_alternative<Op::Reload>(effect->operation.v);
  if (page->second.dialog) {
    if (!leaves_page) return fail(kDialogOpen);
    json::Object dismiss;
    dismiss.push_back("accept", false);
    auto dismissed = page_request(worker, window, "Page.handleJavaScriptDialog", json::Value(std::move(dismiss)));
    if (!dismissed) return dismissed;
    page->second.dialog = false;
  } else if (leaves_page) {
    // A script that never ends holds the page's renderer, so that the page
    // could not leave; ending it is answered even then, and harms a page
    // that runs none.
    (void)page_request(worker, window, "Runtime.terminateExecution", no_params());
  }
  if (auto script = operation_script(effect->operation)) return evaluate_in_page(worker, window, std::move(*script));
  return std::visit(
      [&](const auto& op) -> std::expected<json::Value, AppError> {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Op::Navigate>) {
          if (auto ok = check_page_address(op.url); !ok) return std::unexpected(std::move(ok.error()));
          json::Object params;
          params.push_back("url", op.url);
          return page_request(worker, window, "Page.navigate", json::Value(std::move(params)));
        } else if constexpr (std::is_same_v<T, Op::Back>) {
          return step_history(worker, window, -1);
        } else if constexpr (std::is_same_v<T, Op::Forward>) {
          return step_history(worker, window, 1);
        } else if constexpr (std::is_same_v<T, Op::Reload>) {
          return page_request(worker, window, "Page.reload", no_params());
        } else if constexpr (std::is_same_v<T, Op::Stop>) {
          return page_request(worker, window, "Page.stopLoading", no_params());
        } else {
          return fail(kNotBrowserOperation);  // the scripted ones went above
        }
      },
      effect->operation.v);
}

void run_browser_operation(BrowserWorkerState& worker, const host::PendingEffect& pending) {
  // Nobody may wait for the result any more; the worker goes on either way.
  (void)host::finish_operation(*worker.host, pending.command, browser_operation_outcome(worker, pending));
}

}  // namespace zintu::browser
