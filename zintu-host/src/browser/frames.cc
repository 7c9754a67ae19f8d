#include "browser/frames.h"

#include "native_panes/pane_registry.h"
#include "zintu/devtools/pipe.h"
#include "zintu/os/base64.h"
#include "zintu/wire/native.h"

namespace zintu::browser {
namespace {

// The picture of one page, or nothing when it cannot be taken or kept.
std::optional<std::string> capture(BrowserWorkerState& worker, const BrowserPage& page) {
  const auto process = worker.browsers.find(page.profile);
  if (process == worker.browsers.end()) return std::nullopt;
  json::Object params;
  params.push_back("format", "jpeg");
  params.push_back("quality", kFrameQuality);
  params.push_back("captureBeyondViewport", false);
  auto reply = devtools::devtools_request(process->second.connection(), page.session_id, "Page.captureScreenshot",
                                          json::Value(std::move(params)));
  if (!reply || !reply->is_object()) return std::nullopt;
  const json::Value* data = reply->as_object().find("data");
  if (data == nullptr || !data->is_string() || data->as_string().size() > kScreenshotTextLimit) return std::nullopt;
  auto bytes = os::decode_base64_strict(data->as_string());
  if (!bytes || bytes->size() > kFrameBytesLimit) return std::nullopt;
  return std::move(*bytes);
}

bool side_fits(std::uint32_t side) { return side >= 1 && side <= kMaxPageSide; }

}  // namespace

std::vector<Uuid> due_browser_pages(const std::map<Uuid, BrowserPage>& pages,
                                    std::chrono::steady_clock::time_point now) {
  std::vector<Uuid> due;
  for (const auto& [window, page] : pages) {
    if (now - page.last_frame_at >= kFrameInterval) due.push_back(window);
  }
  return due;
}

void refresh_pane_frames(BrowserWorkerState& worker) {
  for (const Uuid& window : due_browser_pages(worker.pages, std::chrono::steady_clock::now())) {
    const auto it = worker.pages.find(window);
    if (it == worker.pages.end()) continue;
    BrowserPage& page = it->second;
    // Set before the capture: a failed one is tried again only after another interval.
    page.last_frame_at = std::chrono::steady_clock::now();
    const bool human_control = page.paused || worker.human_control.desktop;
    auto jpeg = capture(worker, page);
    if (!jpeg || !side_fits(page.width) || !side_fits(page.height)) continue;
    auto text = wire::encode_browser_image(*jpeg);
    if (!text) continue;
    native_panes::store_browser_frame(*worker.panes, window, page.generation,
                                wire::NativePaneContent::Browser{.width = page.width,
                                                                 .height = page.height,
                                                                 .jpeg = std::move(*text),
                                                                 .human_control = human_control});
  }
}

}  // namespace zintu::browser
