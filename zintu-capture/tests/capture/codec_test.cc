// Bitmaps, fitting, downscaling and JPEG coding, against libjpeg-turbo.
#include <gtest/gtest.h>

// jpeglib.h needs the standard I/O types declared first.
#include <cstdio>
#include <jpeglib.h>

#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "zintu/capture/jpeg.h"
#include "zintu/capture/window_capture.h"

namespace zintu::capture::codec_test {
namespace {

// A picture of one colour in BGRA.
Bitmap plain(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g, std::uint8_t r,
             std::uint8_t a = 255) {
  // Widening width first makes the whole product std::size_t, so large sides do not wrap at 32
  // bits.
  Bitmap bitmap{std::vector<std::uint8_t>(std::size_t{width} * height * 4), width, height};
  for (std::size_t i = 0; i < bitmap.pixels.size(); i += 4) {
    bitmap.pixels[i] = b;
    bitmap.pixels[i + 1] = g;
    bitmap.pixels[i + 2] = r;
    bitmap.pixels[i + 3] = a;
  }
  return bitmap;
}

// A JPEG made directly with libjpeg, for the forms encode_jpeg() does not
// write: `components` 1 (grey), 3 (RGB, optionally progressive) or 4 (CMYK,
// with the Adobe marker) of one value each.
std::vector<std::uint8_t> reference_jpeg(std::uint32_t width, std::uint32_t height, int components,
                                         const std::uint8_t* value, bool progressive = false) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  // The standard handler ends the process on a fatal error, so this helper suits only parameters
  // that libjpeg accepts.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 the library allocates the output itself and grows it as needed;
  // it stays ours to free after the compressor is destroyed.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  // For CMYK input, jpeg_set_defaults() below also turns on the Adobe marker, which decode_jpeg()
  // reads as "stored inverted".
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  if (components == 3) {
    // No chroma subsampling: the decoder keeps every plane whole.
    for (int c = 0; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  }
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(std::size_t{width} * components);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = value[i % components];
  while (info.next_scanline < info.image_height) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&info, &p, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // out and size are final only once jpeg_finish_compress() has flushed the destination, so the
  // copy has to come after it.
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

// Gives the size on success and the error text otherwise, so one string comparison covers both
// outcomes and a mismatch shows what really happened.
std::string failure(const std::expected<Bitmap, CaptureError>& r) {
  return r ? fmt::format("{}x{}", r->width, r->height) : r.error().text();
}

// Covers rounding and the lower limit of one pixel: 4x5 into 2x100 scales by 0.5 to 2x2.5, which
// becomes 2x3, and 1001x1 into 500x500 would give a height of about 0.4995, which becomes 1. Zero
// sides and zero bounds also end at 1, and the last row takes the largest 32-bit side through
// unchanged.
TEST(Bitmap, FitsWithinBoundsWithoutEnlarging) {
  struct Case {
    std::uint32_t w, h, max_w, max_h, want_w, want_h;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 1280, 1280, 720},  {3840, 2160, 1920, 1200, 1920, 1080},
      {1280, 800, 1920, 1200, 1280, 800},   {4, 5, 2, 100, 2, 3},
      {1001, 1, 500, 500, 500, 1},          {0, 7, 10, 10, 1, 7},
      {0, 0, 10, 10, 1, 1},                 {640, 480, 0, 0, 1, 1},
      {4'294'967'295, 1, 4'294'967'295, 4'294'967'295, 4'294'967'295, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_within(c.w, c.h, c.max_w, c.max_h), std::pair(c.want_w, c.want_h))
        << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
  }
}

TEST(Bitmap, NeedsExactlyFourBytesPerPixel) {
  EXPECT_EQ(failure(new_bitmap(2, 2, std::vector<std::uint8_t>(15))),
            "frame decoding failed: bitmap of 2x2 needs 16 bytes, got 15");
  // A zero side is refused even though the byte count matches.
  EXPECT_EQ(failure(new_bitmap(0, 5, {})), "frame decoding failed: bitmap of 0x5 needs 0 bytes, got 0");
  // Four times this product does not fit in 64 bits. The bitmap must be refused, with the needed
  // size given as 0, and not accepted through a wrapped count.
  EXPECT_EQ(failure(new_bitmap(4'294'967'295, 4'294'967'295, {})),
            "frame decoding failed: bitmap of 4294967295x4294967295 needs 0 bytes, got 0");
  std::vector<std::uint8_t> bytes(16, 7);
  // Taken before the move, since bytes no longer owns the buffer afterwards.
  const std::uint8_t* data = bytes.data();
  auto made = new_bitmap(2, 2, std::move(bytes));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->pixels.data(), data) << "the pixels are taken over, not copied";
}

TEST(Bitmap, DownscalesWithATriangleFilterPerChannel) {
  // A row of 0, 100, 200, 255 in every channel halves to the triangle's
  // weighted means (a box filter would give 50 and 228).
  Bitmap row{{}, 4, 1};
  for (std::uint8_t v : {0, 100, 200, 255}) row.pixels.insert(row.pixels.end(), {v, v, v, v});
  // Halving widens the triangle to two source pixels on each side. The first output pixel weighs
  // 0, 100 and 200 by 0.75, 0.75 and 0.25: 125 / 1.75 = 71.4, so 71. The second weighs 100, 200
  // and 255 by 0.25, 0.75 and 0.75: 366.25 / 1.75 = 209.3, so 209. Dividing by 1.75 makes up for
  // the weight that falls outside the row.
  const Bitmap half = downscale_to_fit(row, 2, 2);
  EXPECT_EQ(half.width, 2u);
  EXPECT_EQ(half.height, 1u);
  EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{71, 71, 71, 71, 209, 209, 209, 209}));

  // One colour stays that colour, channel by channel; the size is fit_within's.
  const Bitmap screen = plain(400, 300, 10, 20, 30, 40);
  const Bitmap small = downscale_to_fit(screen, 200, 200);
  // Alpha 40 has to come back with the colours untouched, so the filter may not multiply them by
  // alpha.
  EXPECT_EQ(small, plain(200, 150, 10, 20, 30, 40));
  // What fits already is copied unchanged.
  EXPECT_EQ(downscale_to_fit(row, 4, 4), row);
}

TEST(Jpeg, EncodesColoursInOrderAndClampsTheQuality) {
  // One flat colour keeps chroma subsampling from shifting any value, which allows the tolerance
  // of 1 below. Four different channel values expose a swapped order.
  const Bitmap picture = plain(16, 16, 10, 20, 30, 77);
  const auto q0 = encode_jpeg(picture, 0), q1 = encode_jpeg(picture, 1), q78 = encode_jpeg(picture, 78);
  const auto q100 = encode_jpeg(picture, 100), q200 = encode_jpeg(picture, 200);
  ASSERT_TRUE(q0 && q1 && q78 && q100 && q200);
  // Quality 0 is raised to 1 and 200 lowered to 100, so each pair must match byte for byte. The
  // comparison of 78 with 100 shows that the quality has an effect at all.
  EXPECT_EQ(*q0, *q1);
  EXPECT_EQ(*q200, *q100);
  EXPECT_NE(*q78, *q100);

  // Read back by libjpeg itself as RGB: red 30, green 20, blue 10.
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, q100->data(), q100->size());
  ASSERT_EQ(jpeg_read_header(&info, TRUE), JPEG_HEADER_OK);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  std::vector<std::uint8_t> rgb(16 * 3);
  JSAMPROW p = rgb.data();
  jpeg_read_scanlines(&info, &p, 1);
  // Only one of the 16 rows was read, and jpeg_finish_decompress() would treat the missing rows as
  // a fatal error.
  jpeg_abort_decompress(&info);
  jpeg_destroy_decompress(&info);
  EXPECT_NEAR(rgb[0], 30, 1);
  EXPECT_NEAR(rgb[1], 20, 1);
  EXPECT_NEAR(rgb[2], 10, 1);

  auto decoded = decode_jpeg(*q100);
  ASSERT_TRUE(decoded) << decoded.error().text();
  ASSERT_EQ(decoded->pixels.size(), 16u * 16 * 4);
  EXPECT_NEAR(decoded->pixels[0], 10, 1);
  EXPECT_NEAR(decoded->pixels[1], 20, 1);
  EXPECT_NEAR(decoded->pixels[2], 30, 1);
  // The source alpha of 77 is skipped by the encoder, since JPEG has no alpha here; the decoder
  // fills in 255.
  EXPECT_EQ(decoded->pixels[3], 255);
}

TEST(Jpeg, DecodesOnePixelGreyAndCmykPicturesToOpaqueBgra) {
  auto one = decode_jpeg(encode_jpeg(plain(1, 1, 200, 100, 50, 0), 90).value());
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->width, 1u);
  EXPECT_EQ(one->pixels[3], 255);

  const std::uint8_t grey[] = {128};
  // The single grey component must be spread over blue, green and red.
  auto from_grey = decode_jpeg(reference_jpeg(8, 8, 1, grey));
  ASSERT_TRUE(from_grey) << from_grey.error().text();
  EXPECT_NEAR(from_grey->pixels[0], 128, 1);
  EXPECT_NEAR(from_grey->pixels[1], 128, 1);
  EXPECT_NEAR(from_grey->pixels[2], 128, 1);
  EXPECT_EQ(from_grey->pixels[3], 255);

  // Stored inverted, as Adobe's files are: full magenta ink, no other.
  const std::uint8_t magenta[] = {255, 0, 255, 255};
  // With the Adobe marker the values are used as they are: blue = y * k / 255 = 255, green = m * k
  // / 255 = 0, red = c * k / 255 = 255. If the marker were ignored, k would flip to 0 and the
  // pixel would turn black.
  auto from_cmyk = decode_jpeg(reference_jpeg(8, 8, 4, magenta));
  ASSERT_TRUE(from_cmyk) << from_cmyk.error().text();
  EXPECT_NEAR(from_cmyk->pixels[0], 255, 2);
  EXPECT_NEAR(from_cmyk->pixels[1], 0, 2);
  EXPECT_NEAR(from_cmyk->pixels[2], 255, 2);
  EXPECT_EQ(from_cmyk->pixels[3], 255);
}

TEST(Jpeg, DecodingIsBounded) {
  // The wire bound: exactly 8 MiB reaches the decoder (which stops at the
  // picture's end), one byte more does not.
  std::vector<std::uint8_t> padded = encode_jpeg(plain(8, 8, 1, 2, 3), 80).value();
  // The zeros follow the end-of-image marker, so they change the input's length but not the
  // picture.
  padded.resize(kMaxJpegBytes, 0);
  EXPECT_EQ(failure(decode_jpeg(padded)), "8x8");
  padded.push_back(0);
  EXPECT_EQ(failure(decode_jpeg(padded)), "frame decoding failed: JPEG exceeds wire bound");

  // The side limit is inclusive, and width and height are tested separately: 4096 passes, while
  // 4097 on either side is refused from the header alone, before pixels are allocated.
  EXPECT_EQ(failure(decode_jpeg(encode_jpeg(plain(4096, 10, 1, 2, 3), 50).value())), "4096x10");
  EXPECT_EQ(failure(decode_jpeg(encode_jpeg(plain(4097, 10, 1, 2, 3), 50).value())),
            "frame decoding failed: JPEG of 4097x10 pixels exceeds the limit of 4096x4096");
  EXPECT_EQ(failure(decode_jpeg(encode_jpeg(plain(10, 4097, 1, 2, 3), 50).value())),
            "frame decoding failed: JPEG of 10x4097 pixels exceeds the limit of 4096x4096");

  // A progressive picture keeps all its coefficients while it decodes: 4096 ×
  // 3000 pixels in three whole planes need more than 64 MiB.
  const std::uint8_t rgb[] = {1, 2, 3};
  auto progressive = decode_jpeg(reference_jpeg(4096, 3000, 3, rgb, true));
  // Both sides are within 4096, so it is the memory limit that refuses this one. At two bytes a
  // coefficient, 4096 * 3000 * 3 * 2 is about 70 MiB; the 2000-row picture below needs about 47
  // MiB and passes.
  EXPECT_EQ(failure(progressive), "frame decoding failed: Backing store not supported");
  EXPECT_EQ(failure(decode_jpeg(reference_jpeg(4096, 2000, 3, rgb, true))), "4096x2000");

  const std::uint8_t garbage[] = {0, 1, 2, 3};
  auto refused = decode_jpeg(garbage);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CaptureError::Kind::DecodeFailed);
  // Empty input passes the size check, and libjpeg raises the error itself, so this also covers
  // the jump out of error_exit.
  EXPECT_EQ(failure(decode_jpeg({})), "frame decoding failed: Empty input file");
}

TEST(Jpeg, EncoderFailuresAreReported) {
  // This bitmap has all its bytes and passes encode_jpeg()'s own check; the text is the library's,
  // carried out through JpegErrors.
  EXPECT_EQ(encode_jpeg(plain(65'501, 1, 0, 0, 0), 78).error().text(),
            "frame encoding failed: Maximum supported image dimension is 65500 pixels");
  Bitmap short_bitmap = plain(2, 2, 0, 0, 0);
  // One byte short is caught before libjpeg runs, by whole divisions: 15 / 4 = 3 pixels, 3 / 2 = 1
  // full row, fewer than the 2 needed.
  short_bitmap.pixels.resize(15);
  EXPECT_EQ(encode_jpeg(short_bitmap, 78).error().text(), "frame encoding failed: bitmap of 2x2 holds 15 bytes");
}

TEST(CaptureErrors, DisplayTextsAndWindowCaptureHere) {
  using Kind = CaptureError::Kind;
  // The window case is built with braces because it has to set the window number, which its text
  // prints.
  const std::pair<CaptureError, std::string_view> cases[] = {
      {CaptureError::of(Kind::NotSupported, "x"), "capture is not supported here: x"},
      {CaptureError::of(Kind::PermissionMissing, ""), "Screen Recording permission has not been granted to Zintu"},
      {CaptureError{Kind::WindowNotAvailable, "", 42}, "window 42 is not owned by this process or is not on screen"},
      {CaptureError::of(Kind::NotMainThread, ""), "this call must run on the main thread"},
      {CaptureError::of(Kind::NativeFailed, "x"), "native capture failed: x"},
      {CaptureError::of(Kind::NativeTimedOut, ""), "native capture did not answer in time"},
      {CaptureError::of(Kind::EncodeFailed, "x"), "frame encoding failed: x"},
      {CaptureError::of(Kind::DecodeFailed, "x"), "frame decoding failed: x"},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(error.text(), want);

  const std::string_view mac_only = "capture is not supported here: native window capture is only implemented for macOS";
  auto captured = capture_window(7, 1920, 1200);
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().kind, Kind::NotSupported);
  EXPECT_EQ(captured.error().text(), mac_only);
  // A well-formed earlier capture makes no difference: recapturing is refused with the same text
  // as a first capture.
  EXPECT_EQ(recapture_window(WindowCapture{7, plain(1, 1, 0, 0, 0)}).error().text(), mac_only);
}

}  // namespace
}  // namespace zintu::capture::codec_test
