/*
 * Checks node keys against published Ed25519 vectors and at the edges of what is accepted. The hex
 * helpers turn test vectors into bytes and results back into text, so that a failed comparison
 * prints something readable.
 */
#include "zintu/p2p/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zintu::p2p::keys_test {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Takes two digits at a time, so "9d" gives 157. An odd last digit is dropped, and a pair that
  // does not start with a hex digit makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High half first: 0x9d gives '9', then 'd'.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(Keys, SeedGivesTheKnownPublicKey) {
  // RFC 8032 section 7.1, TEST 1.
  auto key = SecretKey::from_seed(from_hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(to_hex(key->public_key().bytes()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(to_hex(key->seed()), "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  // A copy has to carry the whole key, so that it derives the same public key.
  SecretKey copy = *key;
  EXPECT_EQ(copy.public_key(), key->public_key());
}

TEST(Keys, GeneratedKeysDifferAndAreValid) {
  SecretKey a = SecretKey::generate();
  SecretKey b = SecretKey::generate();
  EXPECT_NE(to_hex(a.seed()), to_hex(b.seed()));
  EXPECT_NE(a.public_key(), b.public_key());
  // A derived public key must pass the same curve check as one received from outside.
  EXPECT_TRUE(PublicKey::from_bytes(a.public_key().bytes()));
}

TEST(Keys, WrongLengthsAreRefused) {
  // One byte below and one above the 32 required. The public key is refused for its length, not as
  // a bad point.
  std::vector<std::uint8_t> short_key(31, 3), long_key(33, 3);
  for (const auto& bytes : {short_key, long_key}) {
    auto seed = SecretKey::from_seed(bytes);
    ASSERT_FALSE(seed);
    EXPECT_EQ(seed.error().text(), kBadKeyLength);
    auto key = PublicKey::from_bytes(bytes);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), kBadKeyLength);
  }
}

TEST(Keys, OnlyCurvePointsArePublicKeys) {
  struct Case {
    std::string_view hex;
    bool point;
  };
  // The 32 bytes hold y in little-endian order, with the sign of x in the top bit of the last
  // byte. The prime p is 2^255 - 19, so p - 1 starts with ec and ends with 7f, and setting the
  // sign turns that 7f into ff. A zero x has no negative form, and y must be below p, so that a
  // point has one encoding only.
  const Case kCases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},   // RFC 8032 TEST 1
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", true},   // RFC 8032 TEST 2
      {"5866666666666666666666666666666666666666666666666666666666666666", true},   // the base point
      {"0100000000000000000000000000000000000000000000000000000000000000", true},   // the neutral point
      {"0300000000000000000000000000000000000000000000000000000000000000", true},   // y = 3
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // y = p - 1, x = 0
      {"0200000000000000000000000000000000000000000000000000000000000000", false},  // y = 2: no x
      {"0700000000000000000000000000000000000000000000000000000000000000", false},  // y = 7: no x
      {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0 with the sign set
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // the same at y = p - 1
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y above p
  };
  for (const Case& c : kCases) {
    auto key = PublicKey::from_bytes(from_hex(c.hex));
    EXPECT_EQ(bool(key), c.point) << c.hex;
    if (key) {
      // An accepted key gives back exactly the bytes it was made from.
      EXPECT_EQ(to_hex(key->bytes()), c.hex);
    } else {
      EXPECT_EQ(key.error().text(), kNotACurvePoint) << c.hex;
    }
  }
}

}  // namespace
}  // namespace zintu::p2p::keys_test
