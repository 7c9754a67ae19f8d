/*
 * Refuses both capture calls with NotSupported and one shared message, whatever the arguments, so
 * callers get an error value to handle and never a WindowCapture.
 */
#include "zintu/capture/window_capture.h"

#include <string>

namespace zintu::capture {

[[nodiscard]] std::expected<WindowCapture, CaptureError> capture_window(std::uint32_t, std::uint32_t, std::uint32_t) {
  return std::unexpected(CaptureError::of(CaptureError::Kind::NotSupported, std::string(kWindowCaptureMacOnly)));
}

[[nodiscard]] std::expected<WindowCapture, CaptureError> recapture_window(const WindowCapture&) {
  return std::unexpected(CaptureError::of(CaptureError::Kind::NotSupported, std::string(kWindowCaptureMacOnly)));
}

}  // namespace zintu::capture
