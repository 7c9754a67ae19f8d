// Both decoders side by side on the same kinds of text, and the encoder.

#include "zintu/os/base64.h"

#include <gtest/gtest.h>

namespace zintu::os::base64_test {
namespace {

TEST(Base64, StrictDecoderNamesTheFirstFault) {
  const std::pair<std::string_view, std::string_view> good[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"aGk=", "hi"}, {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [in, want] : good) EXPECT_EQ(decode_base64_strict(in).value(), want) << in;

  const std::pair<std::string_view, std::string_view> bad[] = {
      {"aGk", "Invalid length 3"},
      {"Zm9vYg", "Invalid length 6"},
      {"aGl=", "Invalid last symbol, offset 2."},
      {"Zm9vYh==", "Invalid last symbol, offset 5."},
      {"a-k=", "Invalid symbol 45, offset 1."},  // the URL-safe alphabet is not taken
      {"-_-_", "Invalid symbol 45, offset 0."},
      {"a===", "Invalid symbol 61, offset 1."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zm9v====", "Invalid symbol 61, offset 4."},
      {"Zm 9v===", "Invalid symbol 32, offset 2."},
      {"Zm9v\nYg=", "Invalid symbol 10, offset 4."},
  };
  for (const auto& [in, want] : bad) {
    const auto r = decode_base64_strict(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), want) << in;
  }
  const auto fault = decode_base64_strict("a-k=").error();
  EXPECT_EQ(fault.kind, Base64Fault::Kind::Symbol);
  EXPECT_EQ(fault.at, 1u);
  EXPECT_EQ(fault.symbol, '-');
}

TEST(Base64, LenientDecoderTakesBothAlphabetsAndStopsAtPadding) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YWI", "ab"},                // no padding needed
      {"aGl", "hi"},                // leftover bits ignored
      {"Y", ""},                    // too short for a byte
      {"YQ==junk", "a"},            // what follows "=" is ignored
      {"=*", ""},
      {"-_-_", "\xfb\xff\xbf"},
      {"+/+/", "\xfb\xff\xbf"},
      {"+_-/", "\xfb\xff\xbf"},     // mixed
      {"YW Jj", std::nullopt},
      {"YW\nJj", std::nullopt},
      {"YW*j", std::nullopt},
      {"YW\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_base64_lenient(c.in), c.want) << testing::PrintToString(c.in);

  // A long text keeps every byte (the bit buffer never loses the ones it still needs).
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 37 % 256));
  EXPECT_EQ(decode_base64_lenient(encode_base64(bytes)), bytes);
}

TEST(Base64, EncoderIsPaddedAndRoundTrips) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {{"\xff\x00\x10", 3}, "/wAQ"},
  };
  for (const auto& [plain, want] : cases) {
    EXPECT_EQ(encode_base64(plain), want) << testing::PrintToString(plain);
    EXPECT_EQ(decode_base64_strict(want).value(), plain) << want;
  }
  // The encoder works in chunks; a text longer than one comes back whole.
  std::string large(3 * 1'048'576 + 2, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  const std::string text = encode_base64(large);
  EXPECT_EQ(text.size(), 4'194'308u);
  EXPECT_EQ(text.substr(text.size() - 4), encode_base64(large.substr(large.size() - 2)));
  EXPECT_EQ(decode_base64_strict(text).value(), large);
}

TEST(Base64, UnpaddedUrlSafeFormTakesOnlyItsOwnAlphabet) {
  const std::pair<std::string_view, std::string_view> good[] = {
      {"", ""}, {"Zg", "f"}, {"Zm8", "fo"}, {"Zm9v", "foo"}, {"-_-_", "\xfb\xff\xbf"},
  };
  for (const auto& [in, want] : good) {
    EXPECT_EQ(decode_base64_strict(in, kBase64UrlUnpadded).value(), want) << in;
    EXPECT_EQ(encode_base64(want, kBase64UrlUnpadded), in);
  }
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"Zm9vY", "Invalid length 5"},               // one character past a group holds no byte
      {"Zg==", "Invalid symbol 61, offset 2."},    // padding is refused
      {"+/+/", "Invalid symbol 43, offset 0."},    // the standard alphabet is not taken
      {"Zh", "Invalid last symbol, offset 1."},    // leftover bits must be zero
      {"Zm9", "Invalid last symbol, offset 2."},
  };
  for (const auto& [in, want] : bad) {
    const auto r = decode_base64_strict(in, kBase64UrlUnpadded);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), want) << in;
  }
}

TEST(Base64, CertificateBundleWritesOneBlockPerCertificateInOrder) {
  const std::string first(100, '\x01');
  const std::string second = "\x30\x82";
  const std::string bundle[] = {first, second, first};
  const std::string body = encode_base64(first);
  ASSERT_EQ(body.size(), 136u);
  const std::string first_block = "-----BEGIN CERTIFICATE-----\r\n" + body.substr(0, 64) + "\r\n" +
                                  body.substr(64, 64) + "\r\n" + body.substr(128) + "\r\n" +
                                  "-----END CERTIFICATE-----\r\n";
  const std::string second_block = "-----BEGIN CERTIFICATE-----\r\nMII=\r\n-----END CERTIFICATE-----\r\n";
  // A certificate given twice is written twice.
  EXPECT_EQ(pem_certificate_bundle(bundle), first_block + second_block + first_block);
  EXPECT_EQ(pem_certificate_bundle({}), "");
}

}  // namespace
}  // namespace zintu::os::base64_test
