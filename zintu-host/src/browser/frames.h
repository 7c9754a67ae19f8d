#pragma once
// The pictures viewers see of the open browser pages: after every message the
// browser worker handles and after every empty wait, each page that a viewer
// watches (asked for within the last three seconds) and whose last picture
// is at least 100 milliseconds old is asked for a JPEG of its viewport,
// without waiting (a page nobody watches costs Chrome nothing). The picture
// is stored in the host's native panes when Chrome's answer comes, unless
// the panes hold something newer for it. A page busy with a script or held by a dialog therefore holds up
// nobody. A picture that fails, or does not come within two seconds, is
// skipped without a report, and the page is not asked again before a
// back-off (one second, doubling up to eight) or an operation on it;
// viewers keep the picture they had.
//
// The browser worker's thread only; the pane table's lock is held only while
// a picture is stored, never during a DevTools request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "browser/pages.h"

namespace zintu::browser {

inline constexpr std::chrono::milliseconds kFrameInterval{100};
inline constexpr int kFrameQuality = 65;
//! The longest base64 text of a screenshot taken.
inline constexpr std::size_t kScreenshotTextLimit = 1'500'000;
//! The largest picture stored.
inline constexpr std::size_t kFrameBytesLimit = 1'125'000;
//! How long a picture asked for may take before it counts as failed.
inline constexpr std::chrono::milliseconds kCaptureWait{2000};
//! How long after a viewer's last look a page is still pictured.
inline constexpr std::chrono::milliseconds kViewerWatch{3000};
//! The back-off after the first failed picture in a row, and its ceiling.
inline constexpr std::chrono::milliseconds kCaptureBackoff{1000};
inline constexpr std::chrono::milliseconds kCaptureBackoffLimit{8000};

//! The windows whose page may be asked for a picture at `now`, in ascending
//! window order: its last picture is at least 100 milliseconds old, none is
//! awaited, its back-off has passed, and no dialog holds it nor has its
//! Chrome ended.
std::vector<Uuid> due_browser_pages(const std::map<Uuid, BrowserPage>& pages,
                                    std::chrono::steady_clock::time_point now);

//! One frame pass: pictures awaited too long count as failed, and each due
//! page that a viewer watches is asked for one. Never fails.
void refresh_pane_frames(BrowserWorkerState& worker);

//! Chrome's answer to the window's awaited picture (the whole reply).
void take_picture(BrowserWorkerState& worker, const Uuid& window, const json::Object& reply);

//! An operation or input acts on the page: a back-off after failed pictures
//! ends, so that the viewers see what it did.
void touch_page(BrowserPage& page);

}  // namespace zintu::browser
