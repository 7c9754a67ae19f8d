// White space at the ends of a text: the Unicode and the ASCII meaning side by side.
#include "zintu/os/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zintu::os::text_test {
namespace {

TEST(TrimText, UnicodeAndAsciiDifferWhereTheyShould) {
  struct Case {
    std::string_view in;
    std::string_view unicode;
    std::string_view ascii;
  };
  constexpr Case kCases[] = {
      {"plain", "plain", "plain"},
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {" a b \n", "a b", "a b"},
      // No-break, ideographic and em spaces, next line, line separator: Unicode only.
      {"\u00a0 a b \u2003\n", "a b", "\u00a0 a b \u2003"},
      {" \u3000 ", "", "\u3000"},
      {"\u0085x\u2028", "x", "\u0085x\u2028"},
      // The zero-width space is no white space in either meaning.
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      // Broken UTF-8 is kept, an overlong form of a space too.
      {" \xff ", "\xff", "\xff"},
      {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
      {"x \xe3\x80", "x \xe3\x80", "x \xe3\x80"},
      {"\u00e9", "\u00e9", "\u00e9"},
      // White space at one end only; the separators below the space are none.
      {"x \t", "x", "x"},
      {"\n x", "x", "x"},
      {"\x1cx\x1f", "\x1cx\x1f", "\x1cx\x1f"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(trim_white_space(c.in), c.unicode) << c.in;
    EXPECT_EQ(trim_ascii_space(c.in), c.ascii) << c.in;
  }
  // Every character of Unicode White_Space goes at either end, and only there.
  const std::string_view spaces[] = {"\t",     "\n",     "\v",     "\f",     "\r",     " ",       "\u0085", "\u00A0",
                                     "\u1680", "\u2000", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view space : spaces) {
    const std::string text = std::string(space) + "a" + std::string(space) + "b" + std::string(space);
    EXPECT_EQ(trim_white_space(text), text.substr(space.size(), text.size() - 2 * space.size())) << text;
  }
}

}  // namespace
}  // namespace zintu::os::text_test

namespace zintu::os::text_test {
namespace {

TEST(CleanText, PrintablePrefixDropsControlsAndCountsKeptCharacters) {
  struct Case {
    std::string in;
    std::size_t count;
    std::string out;
  };
  const Case kCases[] = {
      {"a\tb\nc", 512, "abc"},
      {std::string(600, 'q'), 512, std::string(512, 'q')},
      {"\x01\x1f\x7f\u0085\u009f", 512, ""},
      // U+0085 is dropped and not counted; U+00A0 and above stay.
      {"\u00e9\u0085xyz", 2, "\u00e9x"},
      {"a\nb\tc\x1b" "d", 2, "ab"},
      {"\u0085\u00e9\u009f\u00fc\u00a0", 5, "\u00e9\u00fc\u00a0"},
      {"abc", 0, ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(printable_prefix(c.in, c.count), c.out) << c.in;
}

TEST(CleanText, TerminalControlsAreRemoved) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case kCases[] = {
      // Colours around a tool's error, as a terminal program prints them.
      {"\x1b[91m\x1b[1mError: \x1b[0m\x1b[93mModel not found\x1b[0m", "Error: Model not found"},
      {"a\x1b[38;2;255;0;0mred\x1b[m b", "ared b"},
      // A window title (OSC) ended by BEL and by ESC \, a hyperlink.
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]8;;https://x.example\x1b\\link\x1b]8;;\x1b\\", "link"},
      // Other escapes: a charset choice, a keypad mode; a C1 CSI.
      {"\x1b(Bplain\x1b=", "plain"},
      {"\u009b31mred", "red"},
      // Line feeds and tabs stay; carriage returns, bells and backspaces go.
      {"one\r\ntwo\tthree\x07\x08", "one\ntwo\tthree"},
      // Sequences cut off by the end of the text.
      {"cut\x1b[12", "cut"},
      {"cut\x1b]0;never ended", "cut"},
      {"cut\x1b", "cut"},
      // Text with no controls, other scripts and ill-formed bytes included.
      {"caf\u00e9 [1m] \xff", "caf\u00e9 [1m] \xff"},
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(without_terminal_controls(c.in), c.out) << c.in;
}

TEST(CleanText, SlugPrefixMapsEveryByteTaken) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const Case kCases[] = {
      {"Hello World!", 48, "hello-world-"},
      {std::string(60, 'Q'), 48, std::string(48, 'q')},
      // Both bytes of the e-acute become "-"; so does a character cut in two.
      {"Caf\u00e9", 48, "caf--"},
      {"Caf\u00e9", 4, "caf-"},
      {"--A--", 48, "--a--"},
      {"", 48, ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(slug_prefix(c.in, c.limit), c.out) << c.in;
}

}  // namespace
}  // namespace zintu::os::text_test
