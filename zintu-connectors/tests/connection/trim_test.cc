// The trimming of a message as it arrives: what is kept of each string, and
// that the trimmed text stays the JSON it was, whatever the pieces it came in.
#include "connection/trim.h"

#include <gtest/gtest.h>

#include "zintu/json/reader.h"

namespace zintu::connection::trim_test {
namespace {

using detail::MessageTrimmer;

TEST(MessageTrimmer, CutsEachStringJustPastItsLimitNeverInsideACharacter) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::string_view in;
    std::string_view out;
  };
  const Case kCases[] = {
      {"white space between tokens goes", 8, "{ \"a\" :\t[1, true,\r\n null] }", R"({"a":[1,true,null]})"},
      {"a string of exactly the limit stays whole", 4, R"(["abcd"])", R"(["abcd"])"},
      {"a longer one keeps one character more", 4, R"(["abcdefgh","xy"])", R"(["abcde","xy"])"},
      {"keys are strings too", 2, R"({"long-key":1})", R"({"lon":1})"},
      {"a character is kept or dropped whole", 4, "[\"abcd\u00e9\u00e9\"]", "[\"abcd\u00e9\"]"},
      {"an escape counts what it stands for", 2, R"(["\n\n\n\n"])", R"(["\n\n\n"])"},
      {"a \\u escape too", 1, R"(["\u00e9\u00e9"])", R"(["\u00e9"])"},
      {"a surrogate pair is never split", 1, R"(["a\ud83d\ude00b"])", R"(["a\ud83d\ude00"])"},
      {"a quote inside a string ends nothing", 3, R"(["a\"bcdef"])", R"(["a\"bc"])"},
      {"what is not JSON passes", 100, "not json at all", "notjsonatall"},
  };
  for (const Case& c : kCases) {
    // Whole, and byte by byte.
    for (const std::size_t step : {c.in.size(), std::size_t{1}}) {
      MessageTrimmer trimmer(c.limit, 1024);
      for (std::size_t i = 0; i < c.in.size(); i += step) ASSERT_TRUE(trimmer.feed(c.in.substr(i, step))) << c.name;
      const std::string out = trimmer.take();
      EXPECT_EQ(out, c.out) << c.name << " (pieces of " << step << ")";
      if (c.out.front() == '[' || c.out.front() == '{') {
        EXPECT_TRUE(json::parse_value(out)) << c.name;
      }
    }
  }
}

TEST(MessageTrimmer, AMessagePastItsBoundIsRefusedAndTheNextStartsClean) {
  MessageTrimmer trimmer(1024, 8);
  EXPECT_TRUE(trimmer.feed("[1,2,3,"));
  EXPECT_FALSE(trimmer.feed("4,5]"));
  EXPECT_TRUE(trimmer.overflowed());
  trimmer.take();
  EXPECT_FALSE(trimmer.overflowed());
  EXPECT_TRUE(trimmer.feed("[\"ab\"]"));
  EXPECT_EQ(trimmer.take(), "[\"ab\"]");
}

}  // namespace
}  // namespace zintu::connection::trim_test
