/*
 * Runs the UTF-8 helpers over tables of byte strings written as hex escapes: finding the first
 * fault, replacing faults, cutting at a character boundary and encoding code points. The fault
 * table also holds the yes-or-no check to the same answers as the fault finder. The lossy table
 * depends on the same fault lengths, because one fault becomes one replacement character. The
 * tests share no state and may run in any order.
 */
#include "zintu/os/utf8.h"

#include <gtest/gtest.h>

namespace zintu::os::utf8_test {
namespace {

struct FaultCase {
  std::string_view bytes;
  std::optional<std::size_t> index;  // none: valid
  // Counts the bytes from index on that still begin a character: in ab E2 82 z the fault is at 2
  // with length 2, since E2 82 is a good start that z breaks off.
  std::size_t length = 0;
  bool truncated = false;
};

TEST(Utf8, FindsTheFirstFaultWithTheLengthOfItsValidStart) {
  // A literal is split where a hex digit follows an escape, since the escape would otherwise take
  // that digit in as well.
  const FaultCase cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},  // é € 😀
      {"\xF4\x8F\xBF\xBF", std::nullopt},                       // U+10FFFF
      {"a\x80", 1, 1},                                          // lone continuation
      {"\xC0\xAF", 0, 1},                                       // overlong lead
      {"\xE0\x9F\x80", 0, 1},                                   // overlong three-byte form
      {"\xED\xA0\x80", 0, 1},                                   // surrogate
      {"\xF4\x90\x80\x80", 0, 1},                               // past U+10FFFF
      {"\xF5\x80", 0, 1},                                       // no such lead
      {"ab\xE2\x82z", 2, 2},                                    // third byte missing
      {"\xF0\x9F\x98z", 0, 3},
      {"x\xE2\x82", 1, 2, true},  // ends inside the character
      {"\xF0", 0, 1, true},
      // Past the first eight bytes, on and off their boundaries.
      {"01234567\xC3\xA9" "abcdefgh", std::nullopt},
      {"0123456\xE2\x82\xAC" "89abcdef", std::nullopt},
      {"0123456789abcdef\x80", 16, 1},
      {"0123456789abcde\xC3", 15, 1, true},
      {"012345678\xED\xA0\x80", 9, 1},
      // Past the first 32 bytes, in each of their words, and across their end.
      {"0123456789abcdef0123456789abcdef\x80", 32, 1},
      {"0123456789abcdef0123456\xC3\xA9" "789abcdef0123456789", std::nullopt},
      {"0123456789abcdef0123456789abcde\xE2\x82\xAC" "0123456789abcdef", std::nullopt},
      {"0123456789abcdef0123456789abcde\xE2\x82" "0123456789abcdef", 31, 2},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\xF0\x9F\x98", 64, 3, true},
      {"0123456789abcdef0123456789abcdef01234567\xED\xA0\x80" "0123456789abcdef0123456789abcdef", 40, 1},
  };
  for (const FaultCase& c : cases) {
    const auto fault = first_utf8_fault(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.index.has_value()) << testing::PrintToString(c.bytes);
    if (!c.index) {
      EXPECT_FALSE(fault) << testing::PrintToString(c.bytes);
      continue;
    }
    // Ends the test when no fault was found, as the lines below dereference it.
    ASSERT_TRUE(fault) << testing::PrintToString(c.bytes);
    EXPECT_EQ(fault->index, *c.index) << testing::PrintToString(c.bytes);
    EXPECT_EQ(fault->sequence.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(fault->sequence.truncated, c.truncated) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidStartOnce) {
  // ED may only be followed by 80 to 9F, so in ED A0 80 the fault is ED alone, and A0 and 80 are
  // then faults of their own; E2 82 is one good start and gives one replacement.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"a\xE2\x82" "b", "a\uFFFD" "b"},                        // one start, one replacement
      {"a\xED\xA0\x80" "b", "a\uFFFD\uFFFD\uFFFD" "b"},        // a surrogate is three faults
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xFF" "caf\xC3\xA9 ok \xC3\xA9\xFE", "\uFFFD" "caf\xC3\xA9 ok \xC3\xA9\uFFFD"},  // faults at both ends
      {"\xC3\xA9\xC3" "a\x80\x80z", "\xC3\xA9\uFFFD" "a\uFFFD\uFFFD" "z"},                   // runs between faults
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want) << testing::PrintToString(in);
}

TEST(Utf8, FloorStepsBackToACharacterBoundary) {
  const std::string_view text = "a\xE2\x82\xAC" "b";  // a € b
  // The euro sign fills bytes 1 to 3, so limits 2 and 3 step back to 1, while 4 is already a
  // boundary; 6 is past the end and gives the size, 5.
  const std::size_t want[] = {0, 1, 1, 1, 4, 5, 5};
  for (std::size_t limit = 0; limit < std::size(want); ++limit) {
    EXPECT_EQ(utf8_floor(text, limit), want[limit]) << limit;
  }
}

TEST(Utf8, AppendsEveryEncodedLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace zintu::os::utf8_test
