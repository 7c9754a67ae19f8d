#pragma once
// The check every screenshot passes before an agent receives it as image
// content: bounded base64 text, a PNG or JPEG MIME type, strict base64, the
// decoded bytes an image of the declared type whose header (read by libpng or
// libjpeg; no pixels are decoded) gives a width and height of 1 to 4096.
// Pure; any thread may call it.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::computer {

inline constexpr std::size_t kScreenshotTextLimit = 2097152;
inline constexpr std::uint32_t kScreenshotSideLimit = 4096;

//! The image content block {"type": "image", "data", "mimeType"} holding the
//! base64 text as received, or the refusal: "Screenshot exceeds limits",
//! "Unsupported screenshot type", "Invalid screenshot encoding" (the decoder's
//! text as its cause), "Screenshot type mismatch", "Screenshot dimensions
//! exceed limits", or the image library's own message.
[[nodiscard]] std::expected<json::Object, AppError> screenshot_image_content(std::string_view base64, std::string_view mime_type);

}  // namespace zintu::computer
