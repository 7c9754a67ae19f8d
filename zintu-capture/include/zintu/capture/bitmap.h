#pragma once
// Bitmap: an uncompressed picture of BGRA pixels, and how a picture is fitted
// into the size a viewer asked for (never enlarged) and scaled down to it.
// Pure; any thread.

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "zintu/capture/capture_error.h"

namespace zintu::capture {

//! Pixels of 4 bytes (blue, green, red, alpha), rows from top to bottom,
//! no padding between rows: `pixels` holds width × height × 4 bytes.
struct Bitmap {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const Bitmap&, const Bitmap&) = default;
};

//! A bitmap of `pixels` (taken over, not copied); DecodeFailed "bitmap of
//! {w}x{h} needs {n} bytes, got {m}" when a side is 0 or the count differs
//! (needed 0 when the product does not fit in 64 bits).
[[nodiscard]] std::expected<Bitmap, CaptureError> new_bitmap(std::uint32_t width, std::uint32_t height,
                                               std::vector<std::uint8_t> pixels);

//! The size `width` × `height` takes within `max_width` × `max_height`, the
//! aspect kept, rounded to the nearest pixel, never enlarged and never 0 on a
//! side. A side of 0 is returned as 1 and nothing is scaled; a bound of 0
//! counts as 1.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t max_width, std::uint32_t max_height);

//! The bitmap scaled to fit_within() of the bounds with a separable triangle
//! filter on each of the four channels; a copy when it already fits. The
//! bitmap holds at least width × height × 4 bytes (new_bitmap's always do).
Bitmap downscale_to_fit(const Bitmap& bitmap, std::uint32_t max_width, std::uint32_t max_height);

}  // namespace zintu::capture
