/*
 * Stores custom desktop wallpapers as PNG files and hands them back as base64. An import decodes
 * the text, checks the picture by fully decoding it, encodes the pixels afresh, shrinks them until
 * they fit the size limit, writes the file and only then points the desktop at it. Reading goes
 * the other way and repeats the byte checks on the stored file. The two are tied by an identity,
 * "custom-" followed by the file's UUID, which the desktop state holds.
 */
#include "wallpapers/wallpapers.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include "host/execute.h"
#include "host/handle.h"
#include "host/state.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/base64.h"
#include "zintu/os/io.h"
#include "zintu/os/private_file.h"
#include "zintu/os/unique_fd.h"

namespace zintu::wallpapers {
namespace {

// Bounds the decoded pixels, not the file. A picture of 3840 x 2160 at 4 bytes per pixel takes
// 33,177,600 bytes, about half of this.
constexpr std::size_t kDecoderMemory = 67'108'864;
constexpr int kMostEncodings = 12;
constexpr std::string_view kIdentityPrefix = "custom-";
constexpr std::string_view kDesktopGone = "Desktop no longer exists";
constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

AppError wallpaper_os_error(int err) { return AppError::from_failure(os_failure(err)); }

// Keeps the technical cause underneath the message, so that different faults can share one message
// and still be told apart.
std::unexpected<AppError> refused_with_cause(std::string cause, std::string_view message) {
  return std::unexpected(AppError::wrap(LibraryFailure{std::move(cause), {}}, std::string(message)));
}

// Resamples one dimension with a triangle kernel widened by the reduction
// ratio: `count` lines of `length` samples of 4 channels, `stride` apart.
std::vector<float> resample(const std::vector<float>& in, std::uint32_t from, std::uint32_t to, std::uint32_t lines,
                            bool along_rows, std::uint32_t other) {
  // Example for 4 samples reduced to 3: the ratio is 1.333 and output 0 is centred at 0.667.
  // Samples 0 and 1 weigh 0.875 and 0.375, which after division by 1.25 become 0.7 and 0.3.
  const double ratio = static_cast<double>(from) / to;
  // Never below 1, so that even an enlargement would reach neighbouring samples.
  const double support = std::max(ratio, 1.0);
  std::vector<float> out(static_cast<std::size_t>(to) * lines * 4);
  for (std::uint32_t d = 0; d < to; ++d) {
    const double center = (d + 0.5) * ratio;
    const auto first = static_cast<std::int64_t>(std::floor(center - support));
    const auto last = static_cast<std::int64_t>(std::ceil(center + support));
    std::vector<std::pair<std::uint32_t, double>> weights;
    double total = 0;
    // Positions outside the picture are left out, not repeated; dividing by `total` makes up for
    // the missing weight at the edges.
    for (std::int64_t s = std::max<std::int64_t>(first, 0); s < std::min<std::int64_t>(last, from); ++s) {
      const double w = std::max(0.0, 1.0 - std::abs((s + 0.5 - center) / support));
      if (w > 0) weights.emplace_back(static_cast<std::uint32_t>(s), w), total += w;
    }
    // With no positive weight, the sample under the centre is taken alone, so the division below
    // is never by zero.
    if (total == 0) weights = {{std::min<std::uint32_t>(static_cast<std::uint32_t>(center), from - 1), 1.0}}, total = 1;
    for (std::uint32_t line = 0; line < lines; ++line) {
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (const auto& [s, w] : weights) {
          // Along rows, samples are neighbours and a line is `from` long. Along columns, they lie
          // `other` pixels apart, the row width, which is why the row pass can leave `other` at 0.
          const std::size_t at = along_rows ? (static_cast<std::size_t>(line) * from + s) : (static_cast<std::size_t>(s) * other + line);
          sum += in[at * 4 + c] * w;
        }
        const std::size_t at = along_rows ? (static_cast<std::size_t>(line) * to + d) : (static_cast<std::size_t>(d) * other + line);
        out[at * 4 + c] = static_cast<float>(sum / total);
      }
    }
  }
  return out;
}

Image scaled_to_three_quarters(const Image& image) {
  // Rounds down but never to zero: 5 x 1 becomes 3 x 1.
  const std::uint32_t width = std::max<std::uint32_t>(1, image.width * 3 / 4);
  const std::uint32_t height = std::max<std::uint32_t>(1, image.height * 3 / 4);
  std::vector<float> samples(image.rgba.begin(), image.rgba.end());
  // Rows first, so the column pass works on the reduced width; its line count and its spacing are
  // therefore both `width`, not `image.width`.
  samples = resample(samples, image.width, width, image.height, true, 0);
  samples = resample(samples, image.height, height, width, false, width);
  Image out{width, height, std::vector<std::uint8_t>(samples.size())};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Clamped before narrowing, because a value outside 0 to 255 would wrap in a byte.
    out.rgba[i] = static_cast<std::uint8_t>(std::clamp(std::lround(samples[i]), 0L, 255L));
  }
  return out;
}

[[nodiscard]] std::expected<std::string, AppError> encode_png(const Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  // The largest size the PNG can take, so a single write suffices. The call sets `size` to the
  // bytes really written, and the buffer is cut to that.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    std::string cause = png.message;
    png_image_free(&png);
    return refused_with_cause(std::move(cause), "Wallpaper could not be encoded");
  }
  out.resize(size);
  return out;
}

[[nodiscard]] std::expected<std::filesystem::path, AppError> wallpaper_file(const std::filesystem::path& data_dir, const Uuid& id) {
  auto dir = wallpapers_dir(data_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The name is built from a parsed UUID, never from text a caller sent, so it cannot contain a
  // path separator.
  return *dir / (id.to_string() + ".png");
}

}  // namespace

[[nodiscard]] std::expected<std::string, AppError> decode_base64(std::string_view text) {
  using Kind = os::Base64Fault::Kind;
  auto bytes = os::decode_base64_strict(text);
  if (bytes) return std::move(*bytes);
  std::string cause;
  switch (bytes.error().kind) {
    case Kind::Length:
      cause = "base64 length is not a multiple of 4";
      break;
    case Kind::Symbol:
      cause = "invalid base64 symbol at offset " + std::to_string(bytes.error().at);
      break;
    case Kind::LastBits:
      cause = "base64 carries bits after its last byte";
      break;
  }
  return refused_with_cause(std::move(cause), "Invalid wallpaper encoding");
}

[[nodiscard]] std::expected<Image, AppError> check_wallpaper_png(std::string_view bytes) {
  // The length is tested first, as the comparison reads eight bytes.
  if (bytes.size() < kPngSignature.size() ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), reinterpret_cast<const unsigned char*>(bytes.data()))) {
    return fail("Wallpaper must be a normalized PNG");
  }
  constexpr std::string_view kUnreadable = "Wallpaper image could not be read";
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  // Reads only the header, so the dimensions can be refused before memory for the pixels is
  // allocated.
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    return refused_with_cause(png.message, kUnreadable);
  }
  if (png.width > kMaxWidth || png.height > kMaxHeight) {
    png_image_free(&png);
    return refused_with_cause("image exceeds 3840 x 2160 pixels", kUnreadable);
  }
  // Must be set before the size is computed, since PNG_IMAGE_SIZE depends on the format.
  png.format = PNG_FORMAT_RGBA;
  if (PNG_IMAGE_SIZE(png) > kDecoderMemory) {
    png_image_free(&png);
    return refused_with_cause("image exceeds the decoder's memory", kUnreadable);
  }
  Image image{png.width, png.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png))};
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    std::string cause = png.message;
    png_image_free(&png);
    return refused_with_cause(std::move(cause), kUnreadable);
  }
  return image;
}

[[nodiscard]] std::expected<Image, AppError> check_wallpaper_bytes(std::string_view bytes) {
  // Limits the compressed bytes before any decoding; empty input gets the same message.
  if (bytes.empty() || bytes.size() > kWallpaperLimit) return fail("Wallpaper exceeds 2 MiB");
  return check_wallpaper_png(bytes);
}

[[nodiscard]] std::expected<std::string, AppError> normalize_wallpaper(Image image) {
  // A picture is encoded at least once even if the upload was small enough, since the new encoding
  // can be larger. The 12 encodings allow 11 reductions: a width of 3840 goes through 2880, 2160
  // and 1620 down to 162 before giving up.
  for (int encoding = 1;; ++encoding) {
    auto png = encode_png(image);
    if (!png) return png;
    if (png->size() <= kWallpaperLimit) return png;
    if (encoding == kMostEncodings) return fail("Wallpaper cannot fit the transfer limit");
    image = scaled_to_three_quarters(image);
  }
}

[[nodiscard]] std::expected<std::filesystem::path, AppError> wallpapers_dir(const std::filesystem::path& data_dir) {
  std::filesystem::path dir = data_dir / "wallpapers";
  struct stat st {};
  // Looks at the entry itself, so a symbolic link is refused even when it leads to a directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(wallpaper_os_error(errno));
    if (auto made = os::make_private_directory_at(AT_FDCWD, dir.c_str()); !made) {
      return std::unexpected(wallpaper_os_error(made.error()));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return fail("Invalid wallpaper directory");
  }
  // Also applied to a directory that already existed, so wider permissions are narrowed on each
  // use.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(wallpaper_os_error(errno));
  return dir;
}

[[nodiscard]] std::expected<json::Value, AppError> import_wallpaper(host::Host& host, const Uuid& desktop, std::string_view content) {
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  if (state->desktop(desktop) == nullptr) return fail(kDesktopGone);
  // The text length is checked before decoding, so an oversized upload costs no decoding work.
  if (content.size() > kWallpaperBase64Limit) return fail("Wallpaper exceeds limits");
  auto bytes = decode_base64(content);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto image = check_wallpaper_bytes(*bytes);
  if (!image) return std::unexpected(std::move(image.error()));
  auto png = normalize_wallpaper(std::move(*image));
  if (!png) return std::unexpected(std::move(png.error()));

  const Uuid id = new_id();
  auto file = wallpaper_file(host::data_dir_of(host), id);
  if (!file) return std::unexpected(std::move(file.error()));
  // The file comes before the state change, so the desktop never names a wallpaper that has not
  // been written. The fresh id means that no earlier wallpaper is overwritten.
  if (auto written = os::write_file_atomically(*file, *png, {.temporary_name = os::dot_tmp_name, .mode = 0600});
      !written) {
    if (std::string_view(written.error().call) == "rename") return fail("Wallpaper could not be saved");
    return std::unexpected(wallpaper_os_error(written.error().code));
  }
  const std::string identity = std::string(kIdentityPrefix) + id.to_string();
  auto receipt = host::execute_action(
      host, commands::Action{commands::Action::SetDesktopWallpaper{.desktop = desktop, .wallpaper = identity}});
  // If the action is refused, no desktop refers to the new file, so it is removed again; a failed
  // removal is ignored in favour of the action's error.
  if (!receipt) {
    ::unlink(file->c_str());
    return std::unexpected(std::move(receipt.error()));
  }
  json::Object answer;
  answer.push_back("wallpaper", json::Value(identity));
  return json::Value(std::move(answer));
}

[[nodiscard]] std::expected<json::Value, AppError> read_wallpaper(host::Host& host, const Uuid& desktop, std::string_view identity) {
  if (!identity.starts_with(kIdentityPrefix)) return fail("Choose a custom wallpaper");
  const std::string_view rest = identity.substr(kIdentityPrefix.size());
  auto id = Uuid::parse(rest);
  // The text must equal the UUID's own spelling, so that each file has exactly one valid identity.
  if (!id || id->to_string() != rest) return fail("Invalid wallpaper identity");
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const domain::Desktop* shown = state->desktop(desktop);
  if (shown == nullptr) return fail(kDesktopGone);
  // Only the wallpaper the desktop shows now can be read, not an earlier one whose file may still
  // exist.
  if (shown->wallpaper != identity) return fail("Desktop wallpaper changed; refresh before reading it");

  auto file = wallpaper_file(host::data_dir_of(host), *id);
  if (!file) return std::unexpected(std::move(file.error()));
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
  // waiting on a FIFO. The checks below use the descriptor, so they concern the very file that is
  // read.
  UniqueFd fd(os::retry_eintr([&] { return ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd.valid()) return std::unexpected(AppError::wrap(os_failure(errno), "Saved wallpaper is unavailable"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(wallpaper_os_error(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || static_cast<std::uint64_t>(st.st_size) > kWallpaperLimit) {
    return fail("Invalid wallpaper file");
  }
  // Bounded again, as the file may have grown since its size was checked.
  auto bytes = os::read_bounded(fd.get(), kWallpaperLimit);
  if (!bytes) return std::unexpected(wallpaper_os_error(bytes.error()));
  // The decoded pixels are dropped; the stored bytes are sent unchanged.
  if (auto checked = check_wallpaper_bytes(*bytes); !checked) return std::unexpected(std::move(checked.error()));
  json::Object answer;
  answer.push_back("wallpaper", json::Value(std::string(identity)));
  answer.push_back("content", json::Value(os::encode_base64(*bytes)));
  return json::Value(std::move(answer));
}

}  // namespace zintu::wallpapers
