#include "zintu/capture/jpeg.h"

// jpeglib.h needs the standard I/O types declared first.
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

namespace zintu::capture {
namespace {

// The library reports a fatal error by calling error_exit, which must not
// return: it keeps the text and jumps back to the frame that set `jump`.
// Frames between setjmp and the library hold nothing with a destructor.
struct JpegErrors {
  jpeg_error_mgr base;
  char message[JMSG_LENGTH_MAX];
  std::jmp_buf jump;
};

void keep_message_and_leave(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  info->err->format_message(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings (recoverable corrupt data) do not stop decoding; they are not shown.
void ignore_message(j_common_ptr) {}

void install(JpegErrors& errors, jpeg_error_mgr*& slot) {
  slot = jpeg_std_error(&errors.base);
  errors.base.error_exit = &keep_message_and_leave;
  errors.base.output_message = &ignore_message;
  errors.message[0] = '\0';
}

// Encodes `bitmap` into a buffer the library allocates (*out, *size: the
// caller frees it). False with errors.message on failure.
bool compress(const Bitmap& bitmap, int quality, JpegErrors& errors, unsigned char** out, unsigned long* size) {
  jpeg_compress_struct info;
  install(errors, info.err);
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, size);
  info.image_width = bitmap.width;
  info.image_height = bitmap.height;
  // The library reads blue, green, red and skips the fourth byte: the
  // colours of packed RGB without a copy of the picture.
  info.input_components = 4;
  info.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = std::size_t{bitmap.width} * 4;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(bitmap.pixels.data() + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// What decompress() gives back, filled before the pixels are decoded.
struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool too_large = false;
};

// Decodes into `pixels` (resized here to width × height × 4) as BGRA.
// False with errors.message, or with `too_large` for a picture over the
// side limit.
bool decompress(std::span<const std::uint8_t> bytes, JpegErrors& errors, Decoded& decoded,
                std::vector<std::uint8_t>& pixels) {
  jpeg_decompress_struct info;
  install(errors, info.err);
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = static_cast<long>(kMaxDecoderMemory);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  decoded.width = info.image_width;
  decoded.height = info.image_height;
  if (info.image_width > kMaxDecodedSide || info.image_height > kMaxDecodedSide) {
    decoded.too_large = true;
    jpeg_destroy_decompress(&info);
    return false;
  }
  // CMYK is read as stored and converted below; everything else the library
  // turns into blue, green, red and an alpha of 255.
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
  jpeg_start_decompress(&info);
  const std::size_t stride = std::size_t{info.output_width} * 4;
  pixels.resize(stride * info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + info.output_scanline * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  // Adobe's files store CMYK inverted (0 is full ink).
  if (cmyk) {
    const bool inverted = info.saw_Adobe_marker;
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      unsigned c = pixels[i], m = pixels[i + 1], y = pixels[i + 2], k = pixels[i + 3];
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      pixels[i] = static_cast<std::uint8_t>(y * k / 255);
      pixels[i + 1] = static_cast<std::uint8_t>(m * k / 255);
      pixels[i + 2] = static_cast<std::uint8_t>(c * k / 255);
      pixels[i + 3] = 255;
    }
  }
  decoded.width = info.output_width;
  decoded.height = info.output_height;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

[[nodiscard]] std::expected<std::vector<std::uint8_t>, CaptureError> encode_jpeg(const Bitmap& bitmap, std::uint8_t quality) {
  const int clamped = std::clamp<int>(quality, 1, 100);
  if (bitmap.width == 0 || bitmap.height == 0 ||
      bitmap.pixels.size() / 4 / bitmap.width < bitmap.height) {
    return std::unexpected(CaptureError::of(
        CaptureError::Kind::EncodeFailed,
        fmt::format("bitmap of {}x{} holds {} bytes", bitmap.width, bitmap.height, bitmap.pixels.size())));
  }
  JpegErrors errors;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool done = compress(bitmap, clamped, errors, &out, &size);
  std::vector<std::uint8_t> bytes;
  if (done) bytes.assign(out, out + size);
  std::free(out);
  if (!done) return std::unexpected(CaptureError::of(CaptureError::Kind::EncodeFailed, errors.message));
  return bytes;
}

[[nodiscard]] std::expected<Bitmap, CaptureError> decode_jpeg(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxJpegBytes) {
    return std::unexpected(CaptureError::of(CaptureError::Kind::DecodeFailed, "JPEG exceeds wire bound"));
  }
  JpegErrors errors;
  Decoded decoded;
  std::vector<std::uint8_t> pixels;
  if (!decompress(bytes, errors, decoded, pixels)) {
    if (decoded.too_large) {
      return std::unexpected(CaptureError::of(
          CaptureError::Kind::DecodeFailed, fmt::format("JPEG of {}x{} pixels exceeds the limit of {}x{}", decoded.width,
                                                        decoded.height, kMaxDecodedSide, kMaxDecodedSide)));
    }
    return std::unexpected(CaptureError::of(CaptureError::Kind::DecodeFailed, errors.message));
  }
  return new_bitmap(decoded.width, decoded.height, std::move(pixels));
}

}  // namespace zintu::capture
