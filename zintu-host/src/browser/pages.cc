#include "browser/pages.h"

#include <algorithm>

#include "host/reports.h"
#include "host/state.h"
#include "native_panes/pane_registry.h"
#include "zintu/devtools/pipe.h"
#include "zintu/domain/rules.h"
#include "zintu/validation/validation.h"

namespace zintu::browser {
namespace {

using domain::Principal;

json::Value params(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object object;
  for (const auto& [key, value] : members) object.push_back(std::string(key), value);
  return json::Value(std::move(object));
}

bool handed_to_user(const BrowserWorkerState& worker, const OpenMessage& message) {
  return message.principal.kind == Principal::Kind::Agent &&
         (worker.human_control.desktop || worker.human_control.windows.contains(message.window));
}

// The running Chrome of `profile`, started anew when there is none or it ended.
[[nodiscard]] std::expected<chrome::BrowserProcess*, AppError> chrome_for(BrowserWorkerState& worker, const Uuid& profile) {
  if (auto it = worker.browsers.find(profile); it != worker.browsers.end()) {
    auto ended = it->second.exited();
    if (!ended) return std::unexpected(std::move(ended.error()));
    if (!*ended) return &it->second;
    worker.browsers.erase(it);
  }
  auto launched = chrome::launch_chrome(host::data_dir_of(*worker.host), profile);
  if (!launched) return std::unexpected(std::move(launched.error()));
  return &worker.browsers.insert_or_assign(profile, std::move(*launched)).first->second;
}

[[nodiscard]] std::expected<std::string, AppError> text_member(const std::expected<json::Value, AppError>& reply,
                                                 std::string_view key, std::string_view missing) {
  if (!reply) return std::unexpected(reply.error());
  const json::Object* object = reply->if_object();
  const json::Value* member = object ? object->find(key) : nullptr;
  if (member == nullptr || !member->is_string()) return fail(missing);
  return member->as_string();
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
  if (window == state.windows.end()) return fail(kBrowserClosed);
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
    if (auto ok = check_page_address(*window->url); !ok) return ok;
  }
  const std::string address = window->url.value_or(std::string(kBlankPage));
  if (worker.pages.size() >= kMaxPages && !worker.pages.contains(message.window)) return fail(kTooManyPanes);

  close_browser_page(worker, message.window);
  auto process = chrome_for(worker, profile);
  if (!process) return std::unexpected(std::move(process.error()));
  devtools::DevToolsConnection& connection = (*process)->connection();

  auto target = text_member(devtools::devtools_request(connection, std::nullopt, "Target.createTarget",
                                                       params({{"url", json::Value(address)},
                                                               {"newWindow", true},
                                                               {"width", kPageWidth},
                                                               {"height", kPageHeight}})),
                            "targetId", kNoTarget);
  if (!target) return std::unexpected(std::move(target.error()));
  auto session = text_member(
      devtools::devtools_request(connection, std::nullopt, "Target.attachToTarget",
                                 params({{"targetId", json::Value(*target)}, {"flatten", true}})),
      "sessionId", kNotAttached);
  if (!session) return std::unexpected(std::move(session.error()));
  if (auto enabled = devtools::devtools_request(connection, *session, "Page.enable", json::Value(json::Object{}));
      !enabled) {
    return std::unexpected(std::move(enabled.error()));
  }
  if (auto metrics = devtools::devtools_request(connection, *session, "Emulation.setDeviceMetricsOverride",
                                                params({{"width", kPageWidth},
                                                        {"height", kPageHeight},
                                                        {"deviceScaleFactor", 1},
                                                        {"mobile", false}}));
      !metrics) {
    return std::unexpected(std::move(metrics.error()));
  }

  const std::uint64_t generation = ++worker.pane_generation;
  native_panes::update_browser_pane(*worker.panes, message.window, generation);
  worker.pages.insert_or_assign(message.window,
                                BrowserPage{.target_id = std::move(*target),
                                            .session_id = std::move(*session),
                                            .last_frame_at = std::chrono::steady_clock::now() - std::chrono::seconds(1),
                                            .profile = profile,
                                            .generation = generation,
                                            .width = kPageWidth,
                                            .height = kPageHeight,
                                            .paused = worker.human_control.windows.contains(message.window)});
  return {};
}

void open_browser_page(BrowserWorkerState& worker, const OpenMessage& message) {
  const auto outcome = [&]() -> std::expected<void, AppError> {
    if (handed_to_user(worker, message)) return fail(kUserHasControl);
    auto state = host::load_app_state(*worker.host);
    if (!state) return std::unexpected(std::move(state.error()));
    return open_page_in(worker, *state, message);
  }();
  if (!message.command) return;
  json::Object opened;
  opened.push_back("opened", true);
  // Nobody may wait for the result any more; the worker goes on either way.
  (void)host::finish_operation(*worker.host, *message.command,
                               outcome ? host::OperationResults::Outcome(json::Value(std::move(opened)))
                                       : std::unexpected(outcome.error()));
}

void close_browser_page(BrowserWorkerState& worker, const Uuid& window) {
  native_panes::close_browser_pane(*worker.panes, window);
  const auto page = worker.pages.find(window);
  if (page == worker.pages.end()) return;
  const BrowserPage closed = std::move(page->second);
  worker.pages.erase(page);
  const auto process = worker.browsers.find(closed.profile);
  if (process == worker.browsers.end()) return;
  // Chrome may have gone already; the page is gone for the host either way.
  (void)devtools::devtools_request(process->second.connection(), std::nullopt, "Target.closeTarget",
                                   params({{"targetId", json::Value(closed.target_id)}}));
}

[[nodiscard]] std::expected<json::Value, AppError> page_request(BrowserWorkerState& worker, const Uuid& window,
                                                  std::string_view method, json::Value parameters) {
  const auto page = worker.pages.find(window);
  if (page == worker.pages.end()) return fail(kNotOpen);
  const auto process = worker.browsers.find(page->second.profile);
  if (process == worker.browsers.end()) return fail(kProcessEnded);
  return devtools::devtools_request(process->second.connection(), page->second.session_id, method,
                                    std::move(parameters));
}

}  // namespace zintu::browser
