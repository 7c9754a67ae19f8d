#pragma once
// Custom desktop wallpapers: the owner imports a picture, which the host
// re-encodes as a PNG of its own of at most 2 MiB (scaled down until it fits)
// and keeps under a fresh identifier in the private `wallpapers` directory;
// the desktop then names it "custom-{uuid}" through SetDesktopWallpaper.
// Viewers read the current one back. Pictures travel as padded standard
// base64 inside JSON.
//
// The operations hold no lock of their own (the state is read through the
// store lock); any thread. A file is written once and never changed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
}

namespace zintu::wallpapers {

//! The largest stored or sent wallpaper, and its base64 length.
inline constexpr std::size_t kWallpaperLimit = 2'097'152;
inline constexpr std::size_t kWallpaperBase64Limit = 2'796'204;
//! The largest picture the decoder accepts.
inline constexpr std::uint32_t kMaxWidth = 3840;
inline constexpr std::uint32_t kMaxHeight = 2160;

//! A decoded picture: 8-bit RGBA rows, top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

//! The standard alphabet with "=" padding, no white space and zero unused
//! low bits; "Invalid wallpaper encoding" otherwise, the fault as its cause.
[[nodiscard]] std::expected<std::string, AppError> decode_base64(std::string_view text);

//! "Wallpaper must be a normalized PNG" without the PNG signature; "Wallpaper
//! image could not be read" when it does not decode within 3840 x 2160 pixels
//! and 64 MiB.
[[nodiscard]] std::expected<Image, AppError> check_wallpaper_png(std::string_view bytes);
//! "Wallpaper exceeds 2 MiB" for no bytes or more than 2 MiB; then the PNG check.
[[nodiscard]] std::expected<Image, AppError> check_wallpaper_bytes(std::string_view bytes);

//! The picture as the host's own PNG of at most 2 MiB: encoded with the
//! codec's defaults, and scaled to three quarters (linear filter) after each
//! encoding that is too large; at most 12 encodings ("Wallpaper cannot fit
//! the transfer limit"); "Wallpaper could not be encoded" when encoding fails.
[[nodiscard]] std::expected<std::string, AppError> normalize_wallpaper(Image image);

//! `wallpapers` in the data directory: created when missing, "Invalid
//! wallpaper directory" when something else stands there (a link included),
//! made mode 0700 each time.
[[nodiscard]] std::expected<std::filesystem::path, AppError> wallpapers_dir(const std::filesystem::path& data_dir);

//! The owner operations: {"wallpaper": identity} and {"wallpaper", "content"}.
[[nodiscard]] std::expected<json::Value, AppError> import_wallpaper(host::Host& host, const Uuid& desktop, std::string_view content);
[[nodiscard]] std::expected<json::Value, AppError> read_wallpaper(host::Host& host, const Uuid& desktop, std::string_view identity);

}  // namespace zintu::wallpapers
