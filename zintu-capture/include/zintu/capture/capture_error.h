#pragma once
// CaptureError: the failure of every operation of the capture library. On
// Linux only NotSupported, EncodeFailed and DecodeFailed occur; the others
// belong to the macOS capture path. Plain values; any thread.

#include <cstdint>
#include <string>

namespace zintu::capture {

struct CaptureError {
  enum class Kind : std::uint8_t {
    NotSupported,
    PermissionMissing,
    WindowNotAvailable,
    NotMainThread,
    NativeFailed,
    NativeTimedOut,
    EncodeFailed,
    DecodeFailed,
  };
  Kind kind = Kind::NativeFailed;
  //! NotSupported, NativeFailed, EncodeFailed, DecodeFailed: what happened.
  std::string message;
  //! WindowNotAvailable: the window number.
  std::uint32_t window = 0;

  static CaptureError of(Kind kind, std::string message) { return CaptureError{kind, std::move(message), 0}; }

  //! "capture is not supported here: {}", "Screen Recording permission has
  //! not been granted to Zintu", "window {} is not owned by this process or is
  //! not on screen", "this call must run on the main thread", "native capture
  //! failed: {}", "native capture did not answer in time", "frame encoding
  //! failed: {}", "frame decoding failed: {}".
  std::string text() const;

  friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

}  // namespace zintu::capture
