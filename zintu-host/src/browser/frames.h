#pragma once
// The pictures viewers see of the open browser pages: after every message the
// browser worker handles and after every empty wait, each page whose last
// picture is at least 100 milliseconds old is captured as a JPEG of its
// viewport and stored in the host's native panes, unless the panes hold
// something newer for it. A capture that fails is skipped without a report
// and tried again 100 milliseconds later; viewers keep the picture they had.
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

//! The windows whose page's last picture is at least 100 milliseconds old at
//! `now`, in ascending window order.
std::vector<Uuid> due_browser_pages(const std::map<Uuid, BrowserPage>& pages,
                                    std::chrono::steady_clock::time_point now);

//! One frame pass over the due pages, one after the other. Never fails.
void refresh_pane_frames(BrowserWorkerState& worker);

}  // namespace zintu::browser
