/*
 * Runs the screenshot cycle of the open pages on fields kept in each BrowserPage.
 * refresh_pane_frames first expires overdue requests, then sends a capture for each page that is
 * due and watched and records its id; take_picture clears that id when the answer comes and stores
 * the image in the panes. A non-zero capture_id thus marks a request in flight and keeps the page
 * from being asked twice. Failed sends, overdue answers and unusable replies go through
 * picture_failed, which frees the page and sets the back-off that due_browser_pages respects and
 * touch_page lifts.
 */
#include "browser/frames.h"

#include "native_panes/pane_registry.h"
#include "zintu/devtools/pipe.h"
#include "zintu/os/base64.h"
#include "zintu/wire/native.h"

namespace zintu::browser {
namespace {

// The picture of a reply, or nothing when it cannot be kept.
std::optional<std::string> picture_of(const json::Object& reply) {
  if (reply.find("error") != nullptr) return std::nullopt;
  const json::Value* result = reply.find("result");
  if (result == nullptr || !result->is_object()) return std::nullopt;
  const json::Value* data = result->as_object().find("data");
  // The length is checked before decoding, so that an oversized answer costs no decode. The two
  // limits match: 1,500,000 base64 characters hold at most 1,125,000 bytes.
  if (data == nullptr || !data->is_string() || data->as_string().size() > kScreenshotTextLimit) return std::nullopt;
  auto bytes = os::decode_base64_strict(data->as_string());
  if (!bytes || bytes->size() > kFrameBytesLimit) return std::nullopt;
  return std::move(*bytes);
}

bool side_fits(std::uint32_t side) { return side >= 1 && side <= kMaxPageSide; }

void picture_failed(BrowserPage& page, std::chrono::steady_clock::time_point now) {
  page.capture_id = 0;
  ++page.capture_failures;
  // The exponent is capped so that the shift stays in range however many failures follow. The
  // first failure waits 1 s, the second 2 s, the third 4 s, and from the fourth on the 8 s ceiling
  // holds.
  const unsigned doublings = std::min(page.capture_failures - 1, 8u);
  page.next_capture_at = now + std::min(kCaptureBackoff * (1u << doublings), kCaptureBackoffLimit);
}

}  // namespace

std::vector<Uuid> due_browser_pages(const std::map<Uuid, BrowserPage>& pages,
                                    std::chrono::steady_clock::time_point now) {
  std::vector<Uuid> due;
  for (const auto& [window, page] : pages) {
    if (now - page.last_frame_at < kFrameInterval || page.capture_id != 0 || now < page.next_capture_at ||
        page.dialog || page.orphaned) {
      continue;
    }
    due.push_back(window);
  }
  return due;
}

void touch_page(BrowserPage& page) {
  page.capture_failures = 0;
  // The default time point is the clock's epoch, so the back-off test passes at once.
  // last_frame_at and capture_id stay, so the frame interval and an awaited picture still hold the
  // page back.
  page.next_capture_at = {};
}

void refresh_pane_frames(BrowserWorkerState& worker) {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [window, page] : worker.pages) {
    // A page expired here is not asked again in the same pass, since its back-off now ends at
    // least a second ahead.
    if (page.capture_id != 0 && now - page.capture_asked_at >= kCaptureWait) picture_failed(page, now);
  }
  for (const Uuid& window : due_browser_pages(worker.pages, now)) {
    // Tested before last_frame_at is set, so an unwatched page stays due and is pictured on the
    // first pass after a viewer looks.
    if (!native_panes::browser_pane_watched(*worker.panes, window, kViewerWatch)) continue;
    BrowserPage& page = worker.pages.at(window);
    // Set before the capture: the next is asked for an interval after this one was.
    page.last_frame_at = now;
    const auto process = worker.browsers.find(page.profile);
    if (process == worker.browsers.end()) continue;
    json::Object params;
    params.push_back("format", "jpeg");
    params.push_back("quality", kFrameQuality);
    params.push_back("captureBeyondViewport", false);
    auto asked = devtools::devtools_send(process->second.connection(), page.session_id, "Page.captureScreenshot",
                                         json::Value(std::move(params)));
    if (!asked) {
      picture_failed(page, now);
      continue;
    }
    page.capture_id = *asked;
    page.capture_asked_at = now;
  }
}

void take_picture(BrowserWorkerState& worker, const Uuid& window, const json::Object& reply) {
  const auto it = worker.pages.find(window);
  if (it == worker.pages.end()) return;
  BrowserPage& page = it->second;
  auto jpeg = picture_of(reply);
  if (!jpeg) {
    picture_failed(page, std::chrono::steady_clock::now());
    return;
  }
  page.capture_id = 0;
  page.capture_failures = 0;
  // The request is already settled here: a size out of range skips the storing without a back-off.
  if (!side_fits(page.width) || !side_fits(page.height)) return;
  auto text = wire::encode_browser_image(*jpeg);
  if (!text) return;
  native_panes::store_browser_frame(*worker.panes, window, page.generation,
                                    wire::NativePaneContent::Browser{
                                        .width = page.width,
                                        .height = page.height,
                                        .jpeg = std::move(*text),
                                        .human_control = page.paused || worker.human_control.desktop});
}

}  // namespace zintu::browser
