#pragma once
// Native window capture: a picture of one window of this process, by its
// window number. Only macOS has it; here both operations answer NotSupported.
// Any thread.

#include <cstdint>
#include <expected>
#include <string_view>

#include "zintu/capture/bitmap.h"

namespace zintu::capture {

inline constexpr std::string_view kWindowCaptureMacOnly = "native window capture is only implemented for macOS";

//! A captured window and its picture.
struct WindowCapture {
  std::uint32_t window = 0;
  Bitmap frame;
};

//! Captures `window` at most `max_width` × `max_height` pixels large.
[[nodiscard]] std::expected<WindowCapture, CaptureError> capture_window(std::uint32_t window, std::uint32_t max_width,
                                                          std::uint32_t max_height);
//! Captures the window of an earlier capture again.
[[nodiscard]] std::expected<WindowCapture, CaptureError> recapture_window(const WindowCapture& earlier);

}  // namespace zintu::capture
