/*
 * Checks how identifiers are parsed, printed, ordered and generated. Parsing is tested first with
 * accepted spellings, then with exact refusal messages, then with a bad byte at each digit. The
 * ordering test sets bytes directly and compares the result with the order of the printed text.
 * The last test swaps the random source for a fixed one inside a scope, which makes a generated
 * identifier predictable.
 */
#include "zintu/json/uuid.h"

#include <gtest/gtest.h>

#include <compare>
#include <cstring>
#include <utility>
#include <set>

namespace zintu::uuid_test {
namespace {

constexpr std::string_view kHyphenated = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// All spellings must give the same bytes as the hyphenated one, and printing goes back to lower
// case with hyphens whatever form was read.
TEST(Uuid, ReadsTheFourFormsInEitherCase) {
  auto want = Uuid::parse(kHyphenated);
  ASSERT_TRUE(want);
  for (std::string_view text : {"67e5504410b1426f9247bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
                                "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                "urn:uuid:67e55044-10b1-426F-9247-bb680e5fe0c8"}) {
    auto got = Uuid::parse(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, *want) << text;
  }
  EXPECT_EQ(want->to_string(), kHyphenated);
  auto nil = Uuid::parse("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil);
  EXPECT_TRUE(nil->is_nil());
}

// Positions are counted inside the braces: the same `g` is at 35 with and without them. Braces
// also require hyphens, so 32 plain digits within them count as one group. The "urn:uuid:" prefix
// is taken in lower case only, hence `U` at 0.
TEST(Uuid, NamesWhyATextIsRefused) {
  struct Case {
    // Owns its text because one input is built at run time; a view of that temporary would dangle.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: found 31"},
      {"", "invalid length: found 0"},
      {std::string(46, 'a'), "invalid length: found 46"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 35"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cg}", "invalid character: found `g` at 35"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", "invalid group length in group 4: expected 12, found 13"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `U` at 0"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xC3\xA9", "invalid character: found `\xC3\xA9` at 34"},
  };
  for (const Case& c : cases) {
    auto r = Uuid::parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), "UUID parsing failed: " + c.want) << c.in;
  }
}

TEST(Uuid, EveryDigitIsCheckedAndEveryByteRead) {
  // The bytes just outside the digit and letter ranges, at each digit's place
  // in both the plain and the hyphenated form.
  const std::string all_digits = "0123456789abcdefABCDEF0123456789";
  auto plain = Uuid::parse(all_digits);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->to_string(), "01234567-89ab-cdef-abcd-ef0123456789");
  // The last two are negative where `char` is signed, which would matter to code that used the
  // character as a table index.
  for (char bad : {'/', ':', '@', 'G', '`', 'g', ' ', '\x80', '\xff'}) {
    for (std::size_t i = 0; i < 32; ++i) {
      std::string text = all_digits;
      text[i] = bad;
      EXPECT_FALSE(Uuid::parse(text)) << text;
      std::string hyphenated = plain->to_string();
      // Adds one for each hyphen before digit `i`, so the hyphens are never overwritten: digit 7
      // stays at 7, digit 8 moves to 9 and digit 20 to 24.
      hyphenated[i + (i >= 8) + (i >= 12) + (i >= 16) + (i >= 20)] = bad;
      EXPECT_FALSE(Uuid::parse(hyphenated)) << hyphenated;
    }
  }
}

// 0xff against 0x100 differs in the last two bytes, 00 ff and 01 00; comparing words loaded in
// little-endian order would turn the result round.
TEST(Uuid, OrdersByBytesLikeItsText) {
  auto a = *Uuid::parse("00000000-0000-0000-0000-0000000000ff");
  auto b = *Uuid::parse("00000000-0000-0000-0000-000000000100");
  EXPECT_LT(a, b);
  EXPECT_LT(a.to_string(), b.to_string());
  // Two identifiers that differ first at each byte, by a high bit against a
  // low one and the other way round: the first differing byte decides, as
  // unsigned, in either word.
  for (std::size_t at = 0; at < 16; ++at) {
    for (const auto& [low, high] : {std::pair<std::uint8_t, std::uint8_t>{0x01, 0x80}, {0x7f, 0xff}, {0x00, 0x01}}) {
      Uuid x;
      Uuid y;
      // Gives both the same non-zero bytes before `at`, so the comparison has to get past an equal
      // start.
      for (std::size_t i = 0; i < at; ++i) x.bytes[i] = y.bytes[i] = static_cast<std::uint8_t>(0x5a + i);
      x.bytes[at] = low;
      y.bytes[at] = high;
      for (std::size_t i = at + 1; i < 16; ++i) {
        x.bytes[i] = 0xff;  // later bytes pull the other way
        y.bytes[i] = 0x00;
      }
      EXPECT_LT(x, y) << at << " " << int(low);
      EXPECT_GT(y, x) << at << " " << int(low);
      EXPECT_EQ(x <=> x, std::strong_ordering::equal) << at;
      EXPECT_LT(x.to_string(), y.to_string()) << at << " " << int(low);
    }
  }
}

TEST(Uuid, NewIdIsVersionFourFromTheInstalledSource) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid id = new_id();
    // The high four bits of byte 6 hold the version, 4, and the top two bits of byte 8 hold the
    // variant, binary 10.
    EXPECT_EQ(id.bytes[6] >> 4, 4);
    EXPECT_EQ(id.bytes[8] >> 6, 2);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);

  int calls = 0;
  {
    // With all 16 bytes set to 0xFF, only the fixed bits differ: byte 6 becomes 0x4f and byte 8
    // becomes 0xbf. The inner block ends the replacement, so the last check draws from the earlier
    // source again, and `calls` shows that one identifier took one request.
    ScopedRandomSource source(
        [](void* ctx, std::uint8_t* out) {
          ++*static_cast<int*>(ctx);
          std::memset(out, 0xFF, 16);
        },
        &calls);
    EXPECT_EQ(new_id().to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  }
  EXPECT_EQ(calls, 1);
  EXPECT_NE(new_id().to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

}  // namespace
}  // namespace zintu::uuid_test
