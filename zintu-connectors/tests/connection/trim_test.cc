// The trimming of a message as it arrives: what is kept of each string, and
// that the trimmed text stays the JSON it was, whatever the pieces it came in.
#include "connection/trim.h"

#include <gtest/gtest.h>

#include <optional>

#include "zintu/json/reader.h"

namespace zintu::connection::trim_test {
namespace {

using detail::MessageTrimmer;

// The limit counts decoded bytes. A string that passes it keeps the character that crosses it, so
// it is still longer than the limit afterwards: with a limit of 4, "abcdefgh" becomes "abcde".
TEST(MessageTrimmer, CutsEachStringJustPastItsLimitNeverInsideACharacter) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::string_view in;
    std::string_view out;
  };
  // Some rows traced: "\n" counts 1, so a limit of 2 keeps three of them. In the surrogate row "a"
  // uses up the limit of 1, the pair is the one character more and stays whole, and "b" goes. In
  // the quote row a, the escaped quote and b make 3, and c is the one more.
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
      // The other two limits are far larger than these inputs, so only the string limit can cut.
      MessageTrimmer trimmer(detail::TrimLimits{.string_limit = c.limit, .content_limit = 1024, .text_limit = 1024});
      // In pieces of one byte, escapes, surrogate pairs and two-byte characters are split between
      // calls, so the trimmer has to carry its state from one feed to the next. The result must
      // not depend on where the pieces end.
      for (std::size_t i = 0; i < c.in.size(); i += step) ASSERT_TRUE(trimmer.feed(c.in.substr(i, step))) << c.name;
      const std::string out = trimmer.take();
      EXPECT_EQ(out, c.out) << c.name << " (pieces of " << step << ")";
      // The row that isn't JSON is left out of the parse check; its output only has to lose its
      // spaces.
      if (c.out.front() == '[' || c.out.front() == '{') {
        EXPECT_TRUE(json::parse_value(out)) << c.name;
      }
    }
  }
}

TEST(MessageTrimmer, AMessagePastItsBoundIsReadToItsEndForItsIdAndTheNextStartsClean) {
  // The first piece is 17 bytes and fits under 20; the second crosses the bound, and feed turns
  // false there.
  MessageTrimmer trimmer(detail::TrimLimits{.string_limit = 1024, .content_limit = 1024, .text_limit = 20});
  // The id after the result, as servers commonly send it.
  EXPECT_TRUE(trimmer.feed(R"({"result":[1,2,3,)"));
  EXPECT_FALSE(trimmer.feed(R"(4,5,6,7,8],"jsonrpc":"2.0","id":42})"));
  EXPECT_EQ(trimmer.refusal(), detail::Refusal::TooLarge);
  EXPECT_EQ(trimmer.id(), std::optional<std::int64_t>(42));
  // Taking the text is also what resets the trimmer: the refusal and the id are cleared with it.
  // Without this call the next message would still count as refused.
  trimmer.take();
  EXPECT_EQ(trimmer.refusal(), detail::Refusal::None);
  EXPECT_EQ(trimmer.id(), std::nullopt);
  EXPECT_TRUE(trimmer.feed("[\"ab\"]"));
  EXPECT_EQ(trimmer.take(), "[\"ab\"]");
  // The server's own request answers none of ours, whatever its number.
  EXPECT_FALSE(trimmer.feed(R"({"id":42,"method":"ping","params":[1,2,3,4,5]})"));
  // The id 42 comes before the "method" key here, so it can't be reported as soon as it is read;
  // the method that follows rules it out.
  EXPECT_EQ(trimmer.id(), std::nullopt);
  trimmer.take();
  // The id can be asked for before take, once the message has been fed.
  EXPECT_TRUE(trimmer.feed(R"({"id":43})"));
  EXPECT_EQ(trimmer.id(), std::optional<std::int64_t>(43));
}

// As deep as the host's reader reads, a message is kept; one level more and
// it is refused there, read on to its end with only its levels counted, its
// id still found after them.
TEST(MessageTrimmer, AMessageNestedDeeperThanTheReaderReadsIsRefusedAndReadToItsEnd) {
  // Wraps the inner text in the given number of arrays. The object around it in the rows is one
  // more level, so 126 arrays make 127 levels, the deepest that is kept, and 127 arrays make 128.
  const auto nested = [](std::size_t levels, std::string_view inner) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
  };
  struct Case {
    const char* name;
    std::string in;
    detail::Refusal refusal;
    std::optional<std::int64_t> id;
  };
  // The deep rows contain decoys: brackets inside a string, which must not count as levels, and an
  // "id" of 1 and of 2 in inner objects, which must not be taken for the message's own 8. A
  // notification has no id, so none is reported.
  const Case kCases[] = {
      {"as deep as the reader reads", R"({"result":)" + nested(126, "1") + R"(,"id":7})", detail::Refusal::None, 7},
      {"one level deeper", R"({"result":)" + nested(127, "1") + R"(,"id":7})", detail::Refusal::TooDeep, 7},
      {"millions of levels, objects and strings among them, the id after them",
       R"({"jsonrpc":"2.0","result":{"structuredContent":{"d":)" + nested(1000000, R"({"id":1,"k":["]}"]})") +
           R"(},"more":{"id":2}},"id":8})",
       detail::Refusal::TooDeep, 8},
      {"a notification", R"({"method":"notifications/message","params":)" + nested(1000000, "") + "}",
       detail::Refusal::TooDeep, std::nullopt},
  };
  for (const Case& c : kCases) {
    // The two short rows fit in one piece either way; the ones with a million levels are split
    // into several hundred.
    for (const std::size_t step : {c.in.size(), std::size_t{4093}}) {
      MessageTrimmer trimmer(detail::TrimLimits{});
      // The result of feed is not checked here, because it turns false in the refused rows and the
      // remaining pieces must be fed all the same to reach the id.
      for (std::size_t i = 0; i < c.in.size(); i += step) trimmer.feed(std::string_view(c.in).substr(i, step));
      EXPECT_EQ(trimmer.refusal(), c.refusal) << c.name;
      EXPECT_EQ(trimmer.id(), c.id) << c.name;
      const std::string out = trimmer.take();
      if (c.refusal == detail::Refusal::None) {
        EXPECT_EQ(out, c.in) << c.name;
        EXPECT_TRUE(json::parse_value(out)) << c.name;
      } else {
        // A refused message yields no text at all, not the part read before the refusal.
        EXPECT_EQ(out, "") << c.name;
      }
      // The next message starts clean.
      EXPECT_TRUE(trimmer.feed(R"({"id":9,"result":[]})")) << c.name;
      // An id or a level count left over from the message before would show here.
      EXPECT_EQ(trimmer.id(), std::optional<std::int64_t>(9)) << c.name;
      EXPECT_EQ(trimmer.take(), R"({"id":9,"result":[]})") << c.name;
    }
  }
}

// The items of a result's content are kept while their budgeted bytes fit;
// the first past the budget stays for the result bound to cut; the rest go.
TEST(MessageTrimmer, ContentItemsPastTheBudgetAreDroppedAsTheyArrive) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  // With a budget of 5: "abc" and "de" fill it exactly and stay. "abcd" leaves 1, so "efg" crosses
  // it and is kept whole, and "h" goes while isError after the array is still copied. In the mixed
  // row the text takes 3, the link 0 and the image's data 4, so the image is the last item kept.
  const Case kCases[] = {
      {"items that fit stay", R"({"result":{"content":[{"type":"text","text":"abc"},{"type":"text","text":"de"}]}})",
       R"({"result":{"content":[{"type":"text","text":"abc"},{"type":"text","text":"de"}]}})"},
      {"the first past the budget stays, the rest go",
       R"({"id":3,"result":{"content":[{"type":"text","text":"abcd"},{"type":"text","text":"efg"},{"type":"text","text":"h"}],"isError":false}})",
       R"({"id":3,"result":{"content":[{"type":"text","text":"abcd"},{"type":"text","text":"efg"}],"isError":false}})"},
      {"an escape counts what it stands for",
       R"({"result":{"content":[{"type":"text","text":"\n\n\n\n\n\n"},{"type":"text","text":"x"}]}})",
       R"({"result":{"content":[{"type":"text","text":"\n\n\n\n\n\n"}]}})"},
      {"the type may follow the text; an image counts its data, a link nothing",
       R"({"result":{"content":[{"text":"abc","type":"text"},{"type":"resource_link","uri":"file:///long/uri","name":"n"},{"type":"image","data":"QUJD","mimeType":"image/png"},{"type":"text","text":"z"}]}})",
       R"({"result":{"content":[{"text":"abc","type":"text"},{"type":"resource_link","uri":"file:///long/uri","name":"n"},{"type":"image","data":"QUJD","mimeType":"image/png"}]}})"},
      {"an embedded resource counts its text",
       R"({"result":{"content":[{"type":"resource","resource":{"uri":"u","text":"abcdef"}},{"type":"text","text":"z"}]}})",
       R"({"result":{"content":[{"type":"resource","resource":{"uri":"u","text":"abcdef"}}]}})"},
      {"content elsewhere than a result's is not budgeted",
       R"({"params":{"content":[{"type":"text","text":"abcdef"},{"type":"text","text":"ghi"}]}})",
       R"({"params":{"content":[{"type":"text","text":"abcdef"},{"type":"text","text":"ghi"}]}})"},
  };
  for (const Case& c : kCases) {
    for (const std::size_t step : {c.in.size(), std::size_t{1}}) {
      // Strings and the whole text have ample room, so what disappears here is due to the content
      // budget.
      MessageTrimmer trimmer(detail::TrimLimits{.string_limit = 1024, .content_limit = 5, .text_limit = 1024});
      for (std::size_t i = 0; i < c.in.size(); i += step) ASSERT_TRUE(trimmer.feed(c.in.substr(i, step))) << c.name;
      const std::string out = trimmer.take();
      EXPECT_EQ(out, c.out) << c.name << " (pieces of " << step << ")";
      // A dropped item must take its comma with it; a comma left behind would make the text
      // unparsable.
      EXPECT_TRUE(json::parse_value(out)) << c.name;
    }
  }
}

// The number of items bounds them too, however little each holds: past the
// item bound the first stays for the result bound to drop, the rest go.
TEST(MessageTrimmer, ContentItemsPastTheirNumberAreDroppedAsTheyArrive) {
  const std::string item = R"({"type":"text","text":""})";
  // Builds a result with the given number of empty texts, so that input and expected output differ
  // only in their count. The comma goes before every item but the first.
  const auto message = [&](int items) {
    std::string content;
    for (int i = 0; i < items; ++i) content += (i ? "," : "") + item;
    return R"({"id":1,"result":{"content":[)" + content + "]}}";
  };
  // The texts are empty and cost no content bytes, and a hundred of them stay below 4096 bytes of
  // message, so the item bound of 3 is the one that acts: three items and the first past it make
  // message(4).
  MessageTrimmer trimmer(
      detail::TrimLimits{.string_limit = 1024, .content_limit = 1024, .item_limit = 3, .text_limit = 4096});
  ASSERT_TRUE(trimmer.feed(message(100)));
  EXPECT_EQ(trimmer.take(), message(4));
  ASSERT_TRUE(trimmer.feed(message(3)));
  EXPECT_EQ(trimmer.take(), message(3)) << "the count starts again with each message";
}

// What the counted strings of the content weigh written bounds them too: a
// string is cut just past the weight, and the items after it go; strings
// the result bound does not count are not weighed.
TEST(MessageTrimmer, ContentIsBoundedByWhatItWeighsWritten) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  const Case kCases[] = {
      {"a control character weighs 6: the one past the weight is the last kept",
       R"({"result":{"content":[{"type":"text","text":"\u0001\u0001\u0001\u0001\u0001"},{"type":"text","text":"z"}]}})",
       R"({"result":{"content":[{"type":"text","text":"\u0001\u0001\u0001"}]}})"},
      {"past the cut, escaped quotes and backslashes end nothing",
       R"({"result":{"content":[{"type":"text","text":"\u0001\u0001\u0001\u0001\"\\\"x\\"},{"type":"text","text":"z"}],"isError":false}})",
       R"({"result":{"content":[{"type":"text","text":"\u0001\u0001\u0001"}],"isError":false}})"},
      {"the weight runs on over the items",
       R"({"result":{"content":[{"type":"text","text":"ab\n"},{"type":"text","text":"\u001b\u001b\u001b"}]}})",
       R"({"result":{"content":[{"type":"text","text":"ab\n"},{"type":"text","text":"\u001b\u001b"}]}})"},
      {"an escaped letter weighs what the host writes for it",
       R"({"result":{"content":[{"type":"text","text":"\u0061\u0062\u0063\u0064\u0065\u0066\u0067"}]}})",
       R"({"result":{"content":[{"type":"text","text":"\u0061\u0062\u0063\u0064\u0065\u0066\u0067"}]}})"},
      {"an image's data and a resource's blob are weighed",
       R"({"result":{"content":[{"type":"resource","resource":{"uri":"u","blob":"\"\"\"\"\"\"\"\""}},{"type":"text","text":"z"}]}})",
       R"({"result":{"content":[{"type":"resource","resource":{"uri":"u","blob":"\"\"\"\"\"\"\""}}]}})"},
      {"other strings are not",
       R"({"result":{"content":[{"type":"resource_link","uri":"\u0001\u0001\u0001\u0001","name":"n"}]}})",
       R"({"result":{"content":[{"type":"resource_link","uri":"\u0001\u0001\u0001\u0001","name":"n"}]}})"},
  };
  for (const Case& c : kCases) {
    for (const std::size_t step : {c.in.size(), std::size_t{1}}) {
      MessageTrimmer trimmer(
          detail::TrimLimits{.string_limit = 1024, .content_limit = 1024, .weight_limit = 12, .text_limit = 1024});
      // After a cut the trimmer still has to follow the escapes in what it skips, or an escaped
      // quote would end the string early. Pieces of one byte also separate the backslash from the
      // character after it.
      for (std::size_t i = 0; i < c.in.size(); i += step) ASSERT_TRUE(trimmer.feed(c.in.substr(i, step))) << c.name;
      const std::string out = trimmer.take();
      EXPECT_EQ(out, c.out) << c.name << " (pieces of " << step << ")";
      // A cut string must still get its closing quote, and the item and array around it their
      // ends.
      EXPECT_TRUE(json::parse_value(out)) << c.name;
    }
  }
}

}  // namespace
}  // namespace zintu::connection::trim_test
