// Custom wallpapers: the strict base64 of their transfer, the PNG checks and
// the re-encoding that makes them fit, and the two owner operations on a real
// host with real files.
#include "wallpapers/wallpapers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "host/state.h"
#include "owner/process_store.h"
#include "zintu/json/writer.h"
#include "zintu/os/base64.h"

namespace zintu::wallpapers::wallpapers_test {
namespace {

using host::testing::mode_of;
using host::testing::read_file;
using os::encode_base64;

// Four bytes a pixel, all 0x80. The width is widened to size_t before multiplying, so the product
// is not computed in 32 bits.
Image flat_image(std::uint32_t width, std::uint32_t height) {
  return Image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0x80)};
}

// value() throws when normalising fails, so a picture that cannot be encoded ends the test here
// instead of passing on an empty string.
std::string png_of(Image image) { return normalize_wallpaper(std::move(image)).value(); }

std::string wallpaper_error(const std::expected<Image, AppError>& r) { return r ? "ok" : r.error().message(); }

TEST(WallpaperTransfer, Base64IsStrictAndPadded) {
  // The lengths cover the padding cases: "f" needs two padding signs, "fo" one and "foo" none,
  // while the empty string encodes to nothing.
  for (std::string_view plain : {"", "f", "fo", "foo", "foob", "\xff\x00\x10"}) {
    EXPECT_EQ(decode_base64(encode_base64(plain)).value(), plain) << plain;
  }
  EXPECT_EQ(encode_base64("foob"), "Zm9vYg==");
  // These break different rules: missing padding, a newline or space inside, a symbol after
  // padding, a group of nothing but padding, and leftover bits. In "Zm9vYh==" the final h is 33,
  // binary 100001; its last four bits lie beyond the final byte and must be zero, as they are in
  // g, 32.
  for (std::string_view bad : {"Zm9vYg", "Zm9v\nYg==", "Zm9vYh==", "Zm9=", "Zg=a", "Zm 9v", "Zm9v===="}) {
    auto decoded = decode_base64(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(decoded.error().message(), "Invalid wallpaper encoding") << bad;
  }
  // The decoder's fault is carried as the cause.
  const std::pair<std::string_view, std::string_view> causes[] = {
      {"Zm9vYg", "base64 length is not a multiple of 4"},
      {"Zg=a", "invalid base64 symbol at offset 2"},
      {"Zm9vYh==", "base64 carries bits after its last byte"},
  };
  for (const auto& [bad, cause] : causes) {
    EXPECT_EQ(decode_base64(bad).error().causes(), std::vector<std::string>{std::string(cause)}) << bad;
  }
}

TEST(WallpaperTransfer, OnlyAPngWithinItsLimitsIsAWallpaper) {
  // Empty input shares the message of oversized input, so that text does not prove that too many
  // bytes were sent.
  EXPECT_EQ(wallpaper_error(check_wallpaper_bytes("")), "Wallpaper exceeds 2 MiB");
  EXPECT_EQ(wallpaper_error(check_wallpaper_bytes(std::string(kWallpaperLimit + 1, 'x'))), "Wallpaper exceeds 2 MiB");
  EXPECT_EQ(wallpaper_error(check_wallpaper_bytes("\xff\xd8\xff\xe0\x00\x10JFIF\x00")),
            "Wallpaper must be a normalized PNG");
  std::string truncated = png_of(flat_image(4, 4));
  // Half of the file still begins as a PNG, so it passes the format check and fails in decoding,
  // with a different message.
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(wallpaper_error(check_wallpaper_bytes(truncated)), "Wallpaper image could not be read");
  // png_of succeeds for this picture, so normalising does not enforce the side limits; the check
  // of the bytes does. One side is just over its limit and the other small, to test each bound
  // alone.
  EXPECT_EQ(wallpaper_error(check_wallpaper_bytes(png_of(flat_image(3841, 100)))), "Wallpaper image could not be read");
  EXPECT_EQ(wallpaper_error(check_wallpaper_bytes(png_of(flat_image(100, 2161)))), "Wallpaper image could not be read");
  // Both sides at their maximum together must pass, which shows that the limits are inclusive.
  auto largest = check_wallpaper_bytes(png_of(flat_image(kMaxWidth, kMaxHeight)));
  ASSERT_TRUE(largest) << largest.error().report();
  EXPECT_EQ(largest->width, kMaxWidth);
}

TEST(WallpaperTransfer, APictureTooLargeToSendIsScaledByQuartersUntilItFits) {
  Image noise{1600, 1200, std::vector<std::uint8_t>(std::size_t{1600} * 1200 * 4)};
  // The fixed seed gives the same noise on every run, since the standard defines this generator's
  // sequence. Noise hardly compresses, so 1600 x 1200 x 4, or 7,680,000 bytes, stays far above 2
  // MiB.
  std::mt19937 random(7);
  for (std::uint8_t& byte : noise.rgba) byte = static_cast<std::uint8_t>(random());
  auto png = normalize_wallpaper(std::move(noise));
  ASSERT_TRUE(png) << png.error().report();
  EXPECT_LE(png->size(), kWallpaperLimit);
  auto stored = check_wallpaper_bytes(*png);
  ASSERT_TRUE(stored) << stored.error().report();
  // Noise of 1600 x 1200 and its first scaling to 1200 x 900 are too large;
  // the next, 900 x 675, is smoothed enough to fit.
  EXPECT_EQ(stored->width, 900u);
  EXPECT_EQ(stored->height, 675u);
}

class WallpaperOperations : public owner::testing::OwnerHostTest {
 protected:
  // Success and failure become one string, with "error: " in front of a failure, so a test can
  // compare either with a single expectation.
  std::string reply_text(const std::string& request) {
    auto r = owner_reply(request);
    return r ? json::to_text(*r) : "error: " + r.error().message();
  }
  // The content goes into the JSON text without escaping, so it must hold no quotes or
  // backslashes; base64 has neither.
  std::string import(const Uuid& desktop, const std::string& content) {
    return reply_text(fmt::format(R"({{"operation":"import_wallpaper","desktop":"{}","content":"{}"}})",
                                  desktop.to_string(), content));
  }
  std::string read(const Uuid& desktop, std::string_view identity) {
    return reply_text(fmt::format(R"({{"operation":"read_wallpaper","desktop":"{}","wallpaper":"{}"}})",
                                  desktop.to_string(), identity));
  }
  // Loads the state from the host on each call, so a test sees what an import has committed and
  // not an older copy.
  domain::Desktop desktop() { return host::load_app_state(*host_).value().desktops.front(); }
  // Drops the seven characters of "custom-"; the rest of the identity is the file's name. A
  // shorter identity would make substr throw.
  std::filesystem::path file_of(std::string_view identity) {
    return host_->data_dir / "wallpapers" / (std::string(identity.substr(7)) + ".png");
  }
};

TEST_F(WallpaperOperations, AnImportedWallpaperIsStoredShownAndReadBack) {
  const Uuid id = desktop().id;
  const std::string picture = encode_base64(png_of(flat_image(64, 48)));
  const std::string answer = import(id, picture);
  ASSERT_TRUE(answer.starts_with(R"({"wallpaper":"custom-)")) << answer;
  // The text before the identity, {"wallpaper":", is 14 characters long. The identity has 43:
  // seven for "custom-" and 36 more, the length of a hyphenated UUID.
  const std::string identity = answer.substr(14, 43);
  EXPECT_EQ(desktop().wallpaper, identity);
  EXPECT_EQ(mode_of(host_->data_dir / "wallpapers"), 0700);
  EXPECT_EQ(mode_of(file_of(identity)), 0600);
  EXPECT_EQ(read(id, identity), fmt::format(R"({{"wallpaper":"{}","content":"{}"}})", identity,
                                            encode_base64(read_file(file_of(identity)))));

  // Identities are checked before anything is read.
  std::string upper = identity;
  // The prefix is left in lower case, so the refusal concerns the letters of the id itself.
  std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7, ::toupper);
  EXPECT_EQ(read(id, upper), "error: Invalid wallpaper identity");
  // 32 letters without hyphens are not the 36-character form that an import hands out.
  EXPECT_EQ(read(id, "custom-" + std::string(32, 'a')), "error: Invalid wallpaper identity");
  EXPECT_EQ(read(id, "builtin-dunes"), "error: Choose a custom wallpaper");
  EXPECT_EQ(read(new_id(), identity), "error: Desktop no longer exists");

  // A file with a second link, or a link in its place, is not read.
  const std::filesystem::path file = file_of(identity);
  // The hard link raises the file's link count to two and also keeps the picture alive when the
  // first name is removed below.
  ASSERT_EQ(::link(file.c_str(), (tmp_.path() / "second").c_str()), 0);
  EXPECT_EQ(read(id, identity), "error: Invalid wallpaper file");
  std::filesystem::remove(file);
  // The link leads to an intact picture whose link count is back to one, so the refusal can come
  // from nothing but the symbolic link.
  ASSERT_EQ(::symlink((tmp_.path() / "second").c_str(), file.c_str()), 0);
  EXPECT_EQ(read(id, identity), "error: Saved wallpaper is unavailable");

  // A newer import replaces the one the desktop shows.
  const std::string newer = import(id, picture);
  ASSERT_TRUE(newer.starts_with(R"({"wallpaper":"custom-)")) << newer;
  // The old name still holds the symbolic link, which gave another error above, so the desktop's
  // current wallpaper is compared before the file is opened.
  EXPECT_EQ(read(id, identity), "error: Desktop wallpaper changed; refresh before reading it");
}

TEST_F(WallpaperOperations, ImportsAreRefusedInTheirOrder) {
  const Uuid id = desktop().id;
  // "x" is not valid base64 either, but the missing desktop is reported first. The following
  // requests each get one check further.
  EXPECT_EQ(import(new_id(), "x"), "error: Desktop no longer exists");
  EXPECT_EQ(import(id, std::string(kWallpaperBase64Limit + 1, 'A')), "error: Wallpaper exceeds limits");
  EXPECT_EQ(import(id, ""), "error: Wallpaper exceeds 2 MiB");
  EXPECT_EQ(import(id, "iVBORw0KGgo"), "error: Invalid wallpaper encoding");
  EXPECT_EQ(import(id, encode_base64("GIF89a......")), "error: Wallpaper must be a normalized PNG");
  EXPECT_FALSE(desktop().wallpaper);

  const std::filesystem::path elsewhere = tmp_.path() / "pictures";
  std::filesystem::create_directory(elsewhere);
  // symlink fails if the name exists, so this also shows that the refused imports above did not
  // create the directory.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (host_->data_dir / "wallpapers").c_str()), 0);
  EXPECT_EQ(import(id, encode_base64(png_of(flat_image(2, 2)))), "error: Invalid wallpaper directory");
  // The import must not write through the link into the folder it leads to.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

}  // namespace
}  // namespace zintu::wallpapers::wallpapers_test
