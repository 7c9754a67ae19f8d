/*
 * Turns an error's kind into display text, adding the detail message or window number only for the
 * kinds that carry one.
 */
#include "zintu/capture/capture_error.h"

#include <fmt/format.h>

namespace zintu::capture {

std::string CaptureError::text() const {
  switch (kind) {
    case Kind::NotSupported: return "capture is not supported here: " + message;
    case Kind::PermissionMissing: return "Screen Recording permission has not been granted to Zintu";
    case Kind::WindowNotAvailable: return fmt::format("window {} is not owned by this process or is not on screen", window);
    case Kind::NotMainThread: return "this call must run on the main thread";
    case Kind::NativeFailed: return "native capture failed: " + message;
    case Kind::NativeTimedOut: return "native capture did not answer in time";
    case Kind::EncodeFailed: return "frame encoding failed: " + message;
    case Kind::DecodeFailed: return "frame decoding failed: " + message;
  }
  // Reached only when kind matches none of the cases above; the bare message is then the whole
  // text.
  return message;
}

}  // namespace zintu::capture
