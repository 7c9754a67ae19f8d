/*
 * Screenshots pass through one chain here: screenshot_image_content checks the text, decodes it,
 * sniffs the first bytes and then has image_dimensions read the header with the matching library.
 * Both libraries report fatal errors through callbacks that must not return, so each callback
 * stores its message in a caller-owned struct and jumps back into the header function, which frees
 * the decoder and returns false. The cheap checks run first, so a library only sees bytes that
 * already carry its own signature.
 */
#include "computer/screenshot.h"

#include <png.h>
// jpeglib.h needs the standard I/O types declared first.
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

#include "zintu/os/base64.h"

namespace zintu::computer {
namespace {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Other };

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The format a file's first bytes announce; the formats we do not take are
// named only so that the refusal can say what was found.
ImageFormat sniff(std::string_view bytes) {
  static constexpr unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static constexpr unsigned char kJpeg[] = {0xFF, 0xD8, 0xFF};
  if (bytes.size() >= sizeof kPng && std::memcmp(bytes.data(), kPng, sizeof kPng) == 0) return ImageFormat::Png;
  if (bytes.size() >= sizeof kJpeg && std::memcmp(bytes.data(), kJpeg, sizeof kJpeg) == 0) return ImageFormat::Jpeg;
  return ImageFormat::Other;
}

// Tells a recognised but unaccepted format, which ends as a type mismatch, from bytes that match
// nothing, which get a message of their own.
bool known_other_format(std::string_view bytes) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded NULs: as a plain C string, "\0\0\1\0" would be an empty
  // prefix and match any input. WebP has its mark at bytes 8 to 11, after "RIFF" and a four-byte
  // size, hence the minimum of 12.
  return bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv) || bytes.starts_with("BM"sv) ||
         (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) ||
         bytes.starts_with("II*\0"sv) || bytes.starts_with("MM\0*"sv) || bytes.starts_with("\0\0\1\0"sv);
}

// ----- PNG header through libpng -----

struct PngInput {
  std::string_view bytes;
  std::size_t at = 0;
  char message[200] = {};
  std::jmp_buf jump;
};

// libpng requires that its error handler does not return; the text is cut to 199 characters and a
// terminator.
void png_error_exit(png_structp png, png_const_charp text) {
  auto* in = static_cast<PngInput*>(png_get_error_ptr(png));
  std::snprintf(in->message, sizeof in->message, "%s", text);
  std::longjmp(in->jump, 1);
}

void png_warning_ignored(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  // `at` never passes the size, so the subtraction cannot wrap, as `at + n` could for a huge n.
  // png_error does not return, so the copy below runs only when n bytes are left.
  if (in->bytes.size() - in->at < n) png_error(png, "Unexpected end of file");
  std::memcpy(out, in->bytes.data() + in->at, n);
  in->at += n;
}

// No object with a destructor lives in this frame: the library's errors
// return here by longjmp.
bool png_header(PngInput& in, Dimensions& out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, &png_error_exit, &png_warning_ignored);
  if (png == nullptr) {
    std::snprintf(in.message, sizeof in.message, "%s", "Cannot start the PNG decoder");
    return false;
  }
  // Set before setjmp and not changed between it and a longjmp, so `png` and `info` still hold
  // their values in the cleanup branch.
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(in.jump) != 0) {
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    // No error callback has run when only the info struct failed, so the message is still empty.
    if (in.message[0] == '\0') std::snprintf(in.message, sizeof in.message, "%s", "Cannot start the PNG decoder");
    return false;
  }
  png_set_read_fn(png, &in, &png_read_memory);
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// ----- JPEG header through libjpeg -----

struct JpegErrors {
  // Must stay the first member: jpeg_error_exit casts the library's pointer to it back to the
  // whole struct.
  jpeg_error_mgr base;
  char message[JMSG_LENGTH_MAX] = {};
  std::jmp_buf jump;
};

void jpeg_error_exit(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  info->err->format_message(info, errors->message);
  std::longjmp(errors->jump, 1);
}

void jpeg_message_ignored(j_common_ptr) {}

bool jpeg_header(std::string_view bytes, JpegErrors& errors, Dimensions& out) {
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&errors.base);
  // Set after jpeg_std_error, which fills in every handler and would overwrite these. The default
  // error_exit ends the process.
  errors.base.error_exit = &jpeg_error_exit;
  errors.base.output_message = &jpeg_message_ignored;
  // Armed before the decoder is created, since creating it can already raise an error.
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  // The source reads `bytes` in place, so they must outlive `info`.
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  out.width = info.image_width;
  out.height = info.image_height;
  jpeg_destroy_decompress(&info);
  return true;
}

[[nodiscard]] std::expected<Dimensions, AppError> image_dimensions(std::string_view bytes, ImageFormat format) {
  Dimensions d;
  if (format == ImageFormat::Png) {
    PngInput in{bytes};
    if (!png_header(in, d)) return fail(in.message);
  } else {
    JpegErrors errors{};
    if (!jpeg_header(bytes, errors, d)) return fail(errors.message);
  }
  return d;
}

}  // namespace

[[nodiscard]] std::expected<json::Object, AppError> screenshot_image_content(std::string_view base64, std::string_view mime_type) {
  // Checked before decoding, so at most 1572864 bytes (three quarters of the limit) are ever
  // decoded.
  if (base64.size() > kScreenshotTextLimit) return fail("Screenshot exceeds limits");
  ImageFormat expected;
  if (mime_type == "image/png") {
    expected = ImageFormat::Png;
  } else if (mime_type == "image/jpeg") {
    expected = ImageFormat::Jpeg;
  } else {
    return fail("Unsupported screenshot type");
  }
  auto bytes = os::decode_base64_strict(base64);
  if (!bytes) {
    return std::unexpected(AppError::wrap(AppError::from_text(bytes.error().message()), "Invalid screenshot encoding"));
  }
  const ImageFormat found = sniff(*bytes);
  if (found == ImageFormat::Other && !known_other_format(*bytes)) {
    return fail("The image format could not be determined");
  }
  // A JPEG declared as image/png stops here, as does a GIF under either type. Past this line the
  // format is Png or Jpeg, which lets image_dimensions treat anything but Png as JPEG.
  if (found != expected) return fail("Screenshot type mismatch");
  auto size = image_dimensions(*bytes, expected);
  if (!size) return std::unexpected(std::move(size.error()));
  if (size->width == 0 || size->height == 0 || size->width > kScreenshotSideLimit ||
      size->height > kScreenshotSideLimit) {
    return fail("Screenshot dimensions exceed limits");
  }
  json::Object block;
  block.push_back("type", "image");
  block.push_back("data", std::string(base64));
  block.push_back("mimeType", std::string(mime_type));
  return block;
}

}  // namespace zintu::computer
