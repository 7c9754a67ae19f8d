// Splitting input into lines: line ends, the held-bytes bound and UTF-8
// repair.

#include <gtest/gtest.h>

#include "protocol/line_reader.h"

namespace zintu::voice::protocol::line_reader_test {
namespace {

std::vector<std::string> split(std::size_t max_held, const std::vector<std::string_view>& chunks) {
  std::vector<std::string> lines;
  LineSplitter splitter(max_held);
  const auto on_line = [&](std::string line) { lines.push_back(std::move(line)); };
  for (const auto chunk : chunks) splitter.feed(chunk, on_line);
  splitter.finish(on_line);
  return lines;
}

TEST(VoiceLineSplitterTest, Lines) {
  struct Case {
    std::vector<std::string_view> chunks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"a\nb\r\n\n"}, {"a", "b", ""}},
      {{"a", "b\r", "\nc"}, {"ab", "c"}},                  // across reads; the last without a line feed
      {{"x\r\r\n"}, {"x\r"}},                              // only the carriage return right before
      {{"\xff\xfe ok \xe2\x82\n"}, {"\xEF\xBF\xBD\xEF\xBF\xBD ok \xEF\xBF\xBD"}},  // maximal subparts
      {{"\xed\xa0\x80\n"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},             // a surrogate
      {{"\xf0\x9f\x98\x80\n"}, {"\xf0\x9f\x98\x80"}},
      {{""}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(16, c.chunks), c.want) << c.chunks.front();
}

TEST(VoiceLineSplitterTest, AnOverLongLineIsCutAndTheNextReadNormally) {
  const std::string big(100, 'x');
  // Six bytes held at most: a line of five with its carriage return still
  // fits; longer ones arrive cut to six bytes, longer than any line accepted.
  EXPECT_EQ(split(6, {"12345\r\n", "123456\n", big, big, "\nnext\n", big}),
            (std::vector<std::string>{"12345", "123456", "xxxxxx", "next", "xxxxxx"}));
}

}  // namespace
}  // namespace zintu::voice::protocol::line_reader_test
