#pragma once
// JPEG coding of bitmaps over libjpeg-turbo, with the bounds of what a viewer
// decodes: input of at most 8 MiB, at most 4,096 × 4,096 pixels and 64 MiB of
// decoder memory, so that a hostile picture cannot make it allocate without
// limit. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zintu/capture/bitmap.h"

namespace zintu::capture {

inline constexpr std::size_t kMaxJpegBytes = 8'388'608;
inline constexpr std::uint32_t kMaxDecodedSide = 4'096;
inline constexpr std::size_t kMaxDecoderMemory = 67'108'864;

//! A baseline JPEG of the bitmap's colours (alpha dropped) at `quality`,
//! 0 taken as 1 and above 100 as 100; EncodeFailed with the encoder's text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CaptureError> encode_jpeg(const Bitmap& bitmap, std::uint8_t quality);

//! The picture of a JPEG as BGRA with alpha 255 (grey and CMYK pictures
//! converted); DecodeFailed "JPEG exceeds wire bound" above kMaxJpegBytes
//! before anything is decoded, else with the decoder's text.
[[nodiscard]] std::expected<Bitmap, CaptureError> decode_jpeg(std::span<const std::uint8_t> bytes);

}  // namespace zintu::capture
