// The two cuts and the word split, on the lengths where they change.
#include "text/cuts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zintu/json/reader.h"

namespace zintu::text::cuts_test {
namespace {

TEST(CutsTest, CutsKeepWholeCharactersAndMarkWhatWasCut) {
  const std::string ascii513(513, 'a');
  // Bytes 511 to 513 (1-based) are one three-byte character.
  const std::string split = std::string(510, 'a') + "\u2026" + "b";
  // Exactly at the limit: nothing is cut, so no marker may appear.
  const std::string exact(512, 'a');
  struct Case {
    std::string text;
    std::size_t plain;  // bytes kept by the plain cut at 512
  };
  // For split, 512 bytes would keep two of the character's three bytes, so the cut falls back to
  // 510.
  for (const Case& c : std::vector<Case>{{ascii513, 512}, {split, 510}, {exact, 512}, {"", 0}}) {
    EXPECT_EQ(cut_at_char_boundary(c.text, 512), c.text.substr(0, c.plain));
    const std::string marked = cut_with_more_marker(c.text, 512);
    // The limit bounds the kept text, not the result: the marker comes on top of it.
    EXPECT_EQ(marked, c.text.size() <= 512 ? c.text : c.text.substr(0, c.plain) + "\n\u2026");
  }
  const std::string long_goal = cut_with_more_marker(std::string(1025, 'g'), 1024);
  // 1024 kept bytes, a newline and the three bytes of the ellipsis.
  EXPECT_EQ(long_goal.size(), 1028u);
  EXPECT_EQ(long_goal.substr(1024), "\n\u2026");
  // The first character alone exceeds the limit, so nothing can be kept.
  EXPECT_EQ(cut_at_char_boundary("\u2026", 2), "");
}

TEST(CutsTest, SearchWordsAreLongerThanTwoCharactersAndLowerCased) {
  struct Case {
    std::string text;
    std::size_t count;
    std::vector<std::string> words;
  };
  // The count caps the words delivered: of "the" and "café", 0 gives none and 1 only the first.
  // Two-letter words such as "Go" and "OK" are dropped, and underscores and hyphens separate
  // words.
  const Case cases[] = {
      {"Go to the caf\u00e9, OK", 10, {"the", "caf\u00e9"}},
      {"Go to the caf\u00e9, OK", 0, {}},
      {"Go to the caf\u00e9, OK", 1, {"the"}},
      // Characters, not bytes, are counted; digits and other scripts are words too.
      {"\u00e9t\u00e9 ab 123 \u65e5\u672c\u8a9e", 10, {"\u00e9t\u00e9", "123", "\u65e5\u672c\u8a9e"}},
      {"Fix the DB migration on db", 10, {"fix", "the", "migration"}},
      {"DIE STRA\u00dfE_zu-Hause", 10, {"die", "stra\u00dfe", "hause"}},
      // An ill-formed byte separates words.
      {"abc\xff" "def", 10, {"abc", "def"}},
      {"", 10, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    recall_words(c.text, c.count, [&](std::string_view w) {
      words.emplace_back(w);
      return true;
    });
    EXPECT_EQ(words, c.words) << c.text << " / " << c.count;
  }
}

TEST(CutsTest, WordsOfTheStringsOfAList) {
  // In the raw literal the escapes reach the JSON parser, which turns them into a tab, a no-break
  // space and an ideographic space. All three separate words, and the number 3 is skipped.
  const json::Value list = json::parse_value(R"(["git", 3, "a  b\tc", "\u00a0x\u3000y "])").value();
  std::vector<std::string> words;
  string_element_words(list.as_array(), [&](std::string_view w) {
    words.emplace_back(w);
    return true;
  });
  EXPECT_EQ(words, (std::vector<std::string>{"git", "a", "b", "c", "x", "y"}));
  words.clear();
  // Returning false stops the walk at once: after "a" there are two words, so "b" from the same
  // string is not delivered.
  string_element_words(list.as_array(), [&](std::string_view w) {
    words.emplace_back(w);
    return words.size() < 2;
  });
  EXPECT_EQ(words, (std::vector<std::string>{"git", "a"}));
}

}  // namespace
}  // namespace zintu::text::cuts_test
