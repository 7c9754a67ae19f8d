#include "owner/computer_use.h"

#include "browser/worker.h"
#include "computer/operation_sequence.h"

namespace zintu::owner {

[[nodiscard]] std::expected<void, AppError> request_browser_human_control(browser::BrowserSender* browser, const Uuid& window,
                                                            bool human) {
  if (browser == nullptr) return fail(browser::kBrowserBusy);
  return browser::set_window_human_control(*browser, window, human);
}

[[nodiscard]] std::expected<void, AppError> request_computer_human_control(browser::BrowserSender* browser, bool human) {
  if (browser == nullptr) return fail(browser::kBrowserBusy);
  return browser::set_desktop_human_control(*browser, human);
}

[[nodiscard]] std::expected<json::Value, AppError> run_computer_request(host::Host& host, const control::ComputerRequest& request) {
  // The request's reader admits only an object here; anything else is no arguments.
  json::Object arguments;
  if (const json::Object* given = request.arguments.if_object()) arguments = *given;
  return computer::run_owner_computer_operation(host, request.tool, std::move(arguments));
}

json::Value human_control_reply(bool human) {
  json::Object reply;
  reply.push_back("human_control", human);
  return json::Value(std::move(reply));
}

}  // namespace zintu::owner
