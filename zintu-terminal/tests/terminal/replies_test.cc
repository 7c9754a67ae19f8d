/*
 * Feeds escape sequences through a vt100 parser wired to a TerminalReplies and checks the bytes
 * queued for the program that asked. Answers collect in a pending buffer, which pending shows and
 * take_pending hands over. Queries outside the accepted forms add nothing. The buffer holds at
 * most 2048 bytes, and an answer that does not fit is dropped whole.
 */
#include "zintu/terminal/replies.h"

#include <string>

#include <gtest/gtest.h>

namespace zintu::terminal::replies_test {
namespace {

struct Case {
  std::string in;
  std::string reply;
};

// Each call uses a new parser and reply buffer, so no cursor position or pending bytes leak from
// one case to the next. The wrap case relies on the default of 90 columns.
std::string reply_to(std::string_view in, TerminalColors colors = kDefaultColors, std::uint16_t rows = 30,
                     std::uint16_t cols = 90) {
  TerminalReplies replies(colors);
  vt100::Parser parser(rows, cols, 0, replies);
  parser.process_output(in);
  return replies.take_pending();
}

TEST(TerminalRepliesTest, AnswersQueries) {
  // Matching is exact: a device attributes query may have no parameter or a single 0, and a status
  // query a single plain 5 or 6. Cursor reports are one-based, so an untouched screen answers 1;1.
  const Case cases[] = {
      {"\x1b[c", "\x1b[?1;2c"},
      {"\x1b[0c", "\x1b[?1;2c"},
      {"\x1b[1c", ""},
      {"\x1b[>c", "\x1b[>0;0;0c"},
      {"\x1b[>0c", "\x1b[>0;0;0c"},
      {"\x1b[=c", ""},
      {"\x1b[?c", ""},
      {"\x1b[0;0c", ""},
      {"\x1b[5n", "\x1b[0n"},
      {"\x1b[6n", "\x1b[1;1R"},
      {"\x1b[?6n", ""},
      {"\x1b[6;1n", ""},
      {"\x1b[6:1n", ""},
      {"\x1b[5;3H\x1b[6n", "\x1b[5;3R"},
      // waiting to wrap after the last column of the fifth row
      {"\x1b[5;1H" + std::string(90, 'x') + "\x1b[6n", "\x1b[5;90R"},
      // the alternate screen's cursor, not the main one's
      {"\x1b[9;9H\x1b[?1049h\x1b[2;4H\x1b[6n", "\x1b[2;4R"},
      {"\x1b[18t\x1b[c", "\x1b[?1;2c"},
      // a burst of queries in one chunk gives one buffer with all answers in order
      {"\x1b[5n\x1b[c\x1b[>c", "\x1b[0n\x1b[?1;2c\x1b[>0;0;0c"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_to(c.in), c.reply) << c.in;
}

TEST(TerminalRepliesTest, AnswersColourQueries) {
  // Each 8-bit channel is doubled to 16 bits, so 0x29 is reported as 2929.
  const TerminalColors colors{{0x29, 0x30, 0x2e}, {0x05, 0xf6, 0xff}};
  const std::string fg = "\x1b]10;rgb:2929/3030/2e2e\x1b\\";
  const std::string bg = "\x1b]11;rgb:0505/f6f6/ffff\x1b\\";
  // Answers end in ESC backslash even when the query ended in BEL. A second question mark asks for
  // the next number, so 10;?;? yields both colours, while a list starting at 11 gets no answer at
  // all. Setting colours, clipboard access, titles and palette queries stay silent too.
  const Case cases[] = {
      {"\x1b]10;?\x07", fg},
      {"\x1b]10;?\x1b\\", fg},
      {"\x1b]11;?\x07", bg},
      {"\x1b]10;?;?\x1b\\", fg + bg},
      {"\x1b]11;?;?\x1b\\", ""},
      {"\x1b]10;#ffffff\x07", ""},
      {"\x1b]52;c;?\x07\x1b]52;c;aGVsbG8=\x07\x1b]52;;\x07", ""},
      {"\x1b]0;title\x07\x1b]2;x\x07\x1b]4;1;?\x07", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_to(c.in, colors), c.reply) << c.in;

  TerminalReplies replies(colors);
  vt100::Parser parser(4, 10, 0, replies);
  // The colours change after the parser was built, and the next answer must already use them.
  replies.set_colors(TerminalColors{{1, 2, 3}, {4, 5, 6}});
  parser.process_output("\x1b]10;?\x07");
  EXPECT_EQ(replies.take_pending(), "\x1b]10;rgb:0101/0202/0303\x1b\\");
}

TEST(TerminalRepliesTest, DropsWholeRepliesThatDoNotFit) {
  struct Fill {
    std::size_t pending;
    std::string_view query;
    std::size_t after;
  };
  // 2045 + 4 does not fit; 2044 + 4 is exactly 2048; 2041 + 7 fits.
  const Fill cases[] = {{2045, "\x1b[5n", 2045}, {2044, "\x1b[5n", 2048}, {2041, "\x1b[c", 2048}};
  for (const Fill& f : cases) {
    TerminalReplies replies(kDefaultColors);
    vt100::Parser parser(4, 10, 0, replies);
    // Status reports of 4 bytes and one primary attributes reply fill the buffer.
    std::string fill;
    // Finds how many 7-byte replies leave a remainder divisible by 4. For 2045 that is three: 2045
    // - 21 = 2024, or 506 status reports.
    std::size_t sevens = 0;
    while ((f.pending - 7 * sevens) % 4 != 0) ++sevens;
    for (std::size_t i = 0; i < sevens; ++i) fill += "\x1b[c";
    for (std::size_t i = 0; i < (f.pending - 7 * sevens) / 4; ++i) fill += "\x1b[5n";
    parser.process_output(fill);
    ASSERT_EQ(replies.pending().size(), f.pending);
    parser.process_output(f.query);
    EXPECT_EQ(replies.pending().size(), f.after) << f.pending;
  }
  // A later, shorter reply may still fit.
  TerminalReplies replies(kDefaultColors);
  vt100::Parser parser(4, 10, 0, replies);
  std::string fill;
  for (int i = 0; i < 510; ++i) fill += "\x1b[5n";  // 2040 bytes
  // The secondary attributes reply has 9 bytes, and 2040 + 9 passes the limit, so it is dropped;
  // the 4-byte report after it still fits.
  parser.process_output(fill + "\x1b[>c\x1b[5n");
  EXPECT_EQ(replies.pending().size(), 2044u);
}

}  // namespace
}  // namespace zintu::terminal::replies_test
