/*
 * Validates raw pixel buffers, works out reduced sizes and resamples pictures to them. Scaling
 * asks fit_within for the target size, then has triangle_taps work out, once per axis, which
 * source pixels feed each target pixel and how strongly. The horizontal pass writes floats, the
 * vertical pass blends those rows, and only its result is rounded to bytes. No state is kept
 * between calls.
 */
#include "zintu/capture/bitmap.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace zintu::capture {
namespace {

// The source pixels one target pixel of an axis is made of, and their
// weights (summing to 1).
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// A triangle (linear) filter of support 1 at unit scale, widened by the
// reduction factor, each target pixel centred over its source span; taps
// outside the picture are left out and the rest renormalised.
std::vector<Taps> triangle_taps(std::uint32_t from, std::uint32_t to) {
  // For 4 pixels reduced to 2, ratio and widen are 2 and the first centre is 1.0. Pixels 0, 1 and
  // 2 get raw weights 0.75, 0.75 and 0.25, which become 3/7, 3/7 and 1/7.
  std::vector<Taps> taps(to);
  const double ratio = static_cast<double>(from) / to;
  const double widen = std::max(ratio, 1.0);
  for (std::uint32_t x = 0; x < to; ++x) {
    const double centre = (x + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(std::clamp(std::floor(centre - widen), 0.0, from - 1.0));
    // The lower limit left + 1 guarantees at least one tap, and the upper limit keeps first +
    // weights.size() within the axis, which the unchecked reads in downscale_to_fit rely on.
    const auto right = static_cast<std::int64_t>(
        std::clamp(std::ceil(centre + widen), static_cast<double>(left + 1), static_cast<double>(from)));
    Taps& t = taps[x];
    t.first = static_cast<std::uint32_t>(left);
    double sum = 0;
    std::vector<double> raw;
    for (std::int64_t i = left; i < right; ++i) {
      const double w = std::max(0.0, 1.0 - std::abs((i + 0.5 - centre) / widen));
      raw.push_back(w);
      sum += w;
    }
    for (double w : raw) t.weights.push_back(static_cast<float>(sum > 0 ? w / sum : 0));
  }
  return taps;
}

std::uint8_t to_channel(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

[[nodiscard]] std::expected<Bitmap, CaptureError> new_bitmap(std::uint32_t width, std::uint32_t height,
                                               std::vector<std::uint8_t> pixels) {
  std::uint64_t needed = 0;
  // Two 32-bit sides always multiply within 64 bits, but the factor 4 can overflow: 2^31 x 2^31
  // pixels would need 2^64 bytes.
  const bool fits = !__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &needed) &&
                    !__builtin_mul_overflow(needed, std::uint64_t{4}, &needed);
  if (!fits) needed = 0;
  if (width == 0 || height == 0 || !fits || pixels.size() != needed) {
    return std::unexpected(CaptureError::of(
        CaptureError::Kind::DecodeFailed,
        fmt::format("bitmap of {}x{} needs {} bytes, got {}", width, height, needed, pixels.size())));
  }
  return Bitmap{std::move(pixels), width, height};
}

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t max_width, std::uint32_t max_height) {
  if (width == 0 || height == 0) return {std::max(width, 1u), std::max(height, 1u)};
  const double bound_w = std::max(max_width, 1u), bound_h = std::max(max_height, 1u);
  // The tighter bound decides for both sides: 1000x500 within 300x300 gives 0.3, hence 300x150.
  // The 1.0 prevents enlargement.
  const double scale = std::min({bound_w / width, bound_h / height, 1.0});
  auto side = [](double v) {
    // A thin picture can round to nothing: 1000x1 within 100x100 scales its height to 0.1, which
    // is raised to 1.
    return static_cast<std::uint32_t>(
        std::clamp(std::round(v), 1.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
  };
  return {side(width * scale), side(scale * height)};
}

Bitmap downscale_to_fit(const Bitmap& bitmap, std::uint32_t max_width, std::uint32_t max_height) {
  const auto [to_w, to_h] = fit_within(bitmap.width, bitmap.height, max_width, max_height);
  // Past this point at least one side shrinks. A side that keeps its size gets weight 1 on its own
  // pixel and 0 on the neighbours, so its pass changes nothing.
  if (to_w == bitmap.width && to_h == bitmap.height) return bitmap;
  const std::size_t from_w = bitmap.width, from_h = bitmap.height;

  // Rows first, into floats, then columns.
  const std::vector<Taps> across = triangle_taps(bitmap.width, to_w);
  // Already the target width but still the source height. Widening to size_t first keeps the
  // product from wrapping at 32 bits.
  std::vector<float> rows(std::size_t{to_w} * from_h * 4);
  for (std::size_t y = 0; y < from_h; ++y) {
    const std::uint8_t* in = bitmap.pixels.data() + y * from_w * 4;
    float* out = rows.data() + y * to_w * 4;
    for (std::size_t x = 0; x < to_w; ++x) {
      const Taps& t = across[x];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* p = in + (t.first + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
      }
      std::copy(acc, acc + 4, out + x * 4);
    }
  }
  const std::vector<Taps> down = triangle_taps(bitmap.height, to_h);
  Bitmap result{std::vector<std::uint8_t>(std::size_t{to_w} * to_h * 4), to_w, to_h};
  const std::size_t row_floats = std::size_t{to_w} * 4;
  std::vector<float> acc(row_floats);
  // Each output row is a weighted sum of whole intermediate rows, so channels need no separate
  // handling here.
  for (std::size_t y = 0; y < to_h; ++y) {
    const Taps& t = down[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const float* in = rows.data() + (t.first + k) * row_floats;
      for (std::size_t x = 0; x < row_floats; ++x) acc[x] += w * in[x];
    }
    std::uint8_t* out = result.pixels.data() + y * row_floats;
    for (std::size_t x = 0; x < row_floats; ++x) out[x] = to_channel(acc[x]);
  }
  return result;
}

}  // namespace zintu::capture
