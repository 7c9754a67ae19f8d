/*
 * Feeds byte strings to a terminal parser and checks the screen they produce: text, cursor, cell
 * attributes, modes, scrollback and size. A small harness joins a parser to a recorder, and
 * whatever the screen does not handle itself reaches the recorder as short strings the tests can
 * compare. Most tests are tables in which every case gets a fresh terminal, so no state leaks from
 * one row to the next. The others feed one terminal in steps, and there the order of the feeds is
 * part of the test.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zintu/vt100/parser.h"
#include "zintu/vt100/screen.h"

namespace zintu::vt100::screen_test {
namespace {

// Records what the screen passes on, in a readable form: "?h 1234" for
// CSI ? 1234 h, "m 3:1" for CSI 3 J, "osc 0|title".
struct Recorder : Callbacks {
  // Both callbacks append here in order of arrival, so comparing the whole vector also checks the
  // order and that nothing extra was reported.
  std::vector<std::string> seen;
  void unhandled_sequence(const Screen&, const ControlSequence& seq) override {
    std::string s;
    if (seq.first_intermediate) s += *seq.first_intermediate;
    if (seq.second_intermediate) s += *seq.second_intermediate;
    s += seq.final_byte;
    // Semicolons separate parameters and colons separate the values within one, so `?h 12;25` and
    // `?h 1:2` stay distinct. A sequence without parameters gets no trailing space: `CSI SP q` is
    // recorded as a space followed by `q`.
    for (std::size_t i = 0; i < seq.params.size(); ++i) {
      s += i == 0 ? " " : ";";
      auto g = seq.params.group(i);
      for (std::size_t j = 0; j < g.size(); ++j) s += (j ? ":" : "") + std::to_string(g[j]);
    }
    seen.push_back(s);
  }
  void unhandled_osc(const Screen&, std::span<const std::string_view> fields) override {
    std::string s = "osc";
    for (std::size_t i = 0; i < fields.size(); ++i) s += (i ? "|" : " ") + std::string(fields[i]);
    seen.push_back(s);
  }
};

struct Term {
  // Declared before `parser` because members are built in declaration order and the parser is
  // handed a reference to it. It is also destroyed after the parser.
  Recorder rec;
  Parser parser;
  Term(std::uint16_t rows = 4, std::uint16_t cols = 10, std::size_t scrollback = 0)
      : parser(rows, cols, scrollback, rec) {}
  Term& feed(std::string_view s) {
    parser.process_output(s);
    return *this;
  }
  Screen& screen() { return parser.screen(); }
  // Dereferences the optional without a check, so the position must lie on the screen. Tests for
  // positions outside it call `cell` directly.
  CellView at(int r, int c) { return *screen().cell(static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(c)); }
};

// Counts from zero, while the escape sequences count from one: after `CSI 3;4 H` and one letter
// this gives `2,4`. The column can equal the width, as in `0,10` on a ten-column screen, when the
// last column has been filled and the wrap is still pending.
std::string cursor_text(const Screen& s) {
  return std::to_string(s.cursor().row) + "," + std::to_string(s.cursor().col);
}

TEST(ScreenTest, TextCursorAndErasing) {
  struct Case {
    std::string_view in;
    // Rows are joined by newlines, except that a wrapped row runs straight into the next.
    // Unwritten cells before text show as spaces, while those after it and the empty rows at the
    // bottom are dropped.
    std::string_view text;
    std::string_view cursor;
  };
  // Three tabs on ten columns go to 8, then stop at 9, so `b` lands in the last column. In the
  // final case rows 2 to 3 are the scroll region and positions are relative to it, so row 5 is
  // held to the region's bottom, index 2. Some literals are split after a hex escape because the
  // escape would otherwise swallow a following digit or a letter from a to f.
  const Case cases[] = {
      {"hello", "hello", "0,5"},
      {"ab\r\ncd", "ab\ncd", "1,2"},
      {"ab\ncd", "ab\n  cd", "1,4"},
      {"0123456789", "0123456789", "0,10"},  // waits at the margin
      {"0123456789x", "0123456789x", "1,1"},
      {"0123456789\r\nx", "0123456789\nx", "1,1"},
      {"a\tb", "a       b", "0,9"},
      {"\t\t\tb", "         b", "0,10"},
      {"abc\bX", "abX", "0,3"},
      {"abc\x1b[2DX", "aXc", "0,2"},
      {"\x1b[3;4Hx", "\n\n   x", "2,4"},
      {"\x1b[99;99Hx", "\n\n\n         x", "3,10"},
      {"abcdef\x1b[3G\x1b[K", "ab", "0,2"},
      {"abcdef\x1b[3G\x1b[1K", "   def", "0,2"},
      {"abcdef\x1b[3G\x1b[2K", "", "0,2"},
      {"ab\r\ncd\r\nef\x1b[2;2H\x1b[J", "ab\nc", "1,1"},
      {"ab\r\ncd\r\nef\x1b[2;2H\x1b[1J", "\n\nef", "1,1"},
      {"ab\r\ncd\r\nef\x1b[2;2H\x1b[?1J", "\n\nef", "1,1"},
      {"ab\r\ncd\x1b[2J", "", "1,2"},
      {"abcdef\x1b[1;2H\x1b[2@", "a  bcdef", "0,1"},
      {"abcdef\x1b[1;2H\x1b[2P", "adef", "0,1"},
      {"abcdef\x1b[1;2H\x1b[2X", "a  def", "0,1"},
      {"a\r\nb\r\nc\x1b[1;1H\x1b[L", "\na\nb\nc", "0,0"},
      {"a\r\nb\r\nc\x1b[1;1H\x1b[M", "b\nc", "0,0"},
      {"a\x1b" "7\x1b[3;3Hb\x1b" "8c", "ac\n\n  b", "0,2"},
      {"x\x1b[3b", "xxxx", "0,4"},
      {"\x1b(0lqk\x1b(Bq", "┌─┐q", "0,4"},
      {"\x0elq\x0fq", "lqq", "0,3"},  // G1 is ASCII until designated
      {"\x1b)0\x0elq\x0fq", "┌─q", "0,3"},
      {"a\xff" "b", "a\uFFFDb", "0,3"},
      {"a\xe2\x82" "b", "a\uFFFDb", "0,3"},
      {"a\xed\xa0\x80" "b", "a\uFFFD\uFFFD\uFFFDb", "0,5"},  // no surrogates
      {"\xe4\xb8\xad" "x", "中x", "0,3"},
      {"e\xcc\x81" "x", "e\u0301x", "0,2"},
      {"a\x1b]0;title\x07" "b", "ab", "0,2"},
      {"a\x1bP1$qm\x1b\\b", "ab", "0,2"},
      {"a\x1b[1\x18" "b", "ab", "0,2"},
      {"\x1b[2;3r\x1b[?6h\x1b[5;1Hx", "\n\nx", "2,1"},
  };
  for (const Case& c : cases) {
    Term t;
    t.feed(c.in);
    EXPECT_EQ(t.screen().screen_contents(), c.text) << c.in;
    EXPECT_EQ(cursor_text(t.screen()), c.cursor) << c.in;
  }
}

TEST(ScreenTest, OutputSplitAnywhereGivesTheSameScreen) {
  const std::string stream =
      "\x1b[1;31mred\x1b[0m \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81\r\n"
      "\x1b[38;2;10;20;30mrgb\x1b[48:5:200mbg\x1b[m\x1b]10;?\x07\x1b[?2004h"
      "\x1b[2;5H\x1b[Kwrapping text that runs past the edge\x1b[6n\x1b(0qq\x1b(B";
  Term whole(5, 12, 10);
  whole.feed(stream);
  Term split(5, 12, 10);
  // Each call sees one byte, so characters, escape sequences and OSC strings are all cut in the
  // middle. The view points at the loop variable, which is gone by the next byte, so the parser
  // has to keep unfinished input itself.
  for (char c : stream) split.feed(std::string_view(&c, 1));
  EXPECT_EQ(split.screen().screen_contents(), whole.screen().screen_contents());
  EXPECT_EQ(split.rec.seen, whole.rec.seen);
  EXPECT_EQ(split.screen().modes(), whole.screen().modes());
  // The text comparison above says nothing about colours or flags, so the cells are compared one
  // by one.
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 12; ++c) {
      CellView a = whole.at(r, c), b = split.at(r, c);
      EXPECT_EQ(a.text, b.text) << r << "," << c;
      EXPECT_EQ(a.fg, b.fg) << r << "," << c;
      EXPECT_EQ(a.bg, b.bg) << r << "," << c;
      EXPECT_EQ(a.flags, b.flags) << r << "," << c;
    }
  }
}

TEST(ScreenTest, WrappingMarksRows) {
  Term t(3, 5);
  // With five columns, `abcde` fills row 0 and `fgh` runs on into row 1, so row 0 is marked. Row 1
  // ends with an explicit line break and is not.
  t.feed("abcdefgh\r\nxy");
  EXPECT_TRUE(t.screen().row_wrapped(0));
  EXPECT_FALSE(t.screen().row_wrapped(1));
  EXPECT_EQ(t.screen().screen_contents(), "abcdefgh\nxy");
  // Erasing the whole line clears its wrapped mark.
  t.feed("\x1b[1;1H\x1b[2K");
  EXPECT_FALSE(t.screen().row_wrapped(0));
}

TEST(ScreenTest, WideCharacters) {
  Term t(2, 6);
  t.feed("ab\xe4\xb8\xad");  // U+4E2D
  EXPECT_EQ(t.at(0, 2).text, "中");
  EXPECT_TRUE(t.at(0, 2).wide);
  EXPECT_TRUE(t.at(0, 3).wide_continuation);
  EXPECT_EQ(t.at(0, 3).text, "");
  // Overwriting the right half blanks the left half.
  t.feed("\x1b[1;4Hx");
  EXPECT_EQ(t.at(0, 2).text, "");
  EXPECT_FALSE(t.at(0, 2).wide);
  EXPECT_EQ(t.screen().screen_contents(), "ab x");
  // A wide character that does not fit in the last column starts the next row.
  Term u(2, 3);
  // `ab` leaves one free column, too few for two cells. That column stays blank, row 0 is marked
  // as wrapped, and the character takes columns 0 and 1 of the next row.
  u.feed("ab\xe4\xb8\xad");
  EXPECT_TRUE(u.screen().row_wrapped(0));
  EXPECT_EQ(u.at(1, 0).text, "中");
  EXPECT_EQ(cursor_text(u.screen()), "1,2");
}

TEST(ScreenTest, ErasedCellsTakeTheCurrentAttributes) {
  const std::string_view erasers[] = {"\x1b[2J", "\x1b[J", "\x1b[1J", "\x1b[K", "\x1b[1K", "\x1b[2K"};
  for (std::string_view e : erasers) {
    Term t;
    // The cursor is put on row 1, column 2 because all six erasers include the cursor's own cell,
    // so one position serves for every case. The attributes must be set before the erase; 41
    // selects palette colour 1 as background.
    t.feed("\x1b[2;3H\x1b[4;41m").feed(e);
    CellView c = t.at(1, 2);
    EXPECT_EQ(c.bg, Color::indexed(1)) << e;
    EXPECT_EQ(c.flags, attr::kUnderline) << e;
    EXPECT_EQ(c.text, "") << e;
  }
}

TEST(ScreenTest, SelectGraphicRendition) {
  struct Case {
    std::string_view in;
    Color fg;
    Color bg;
    std::uint8_t flags;
    int unhandled;  // how many times the sequence went to the callbacks
  };
  const Color def{};
  // Bold and dim replace each other, and 22 clears either. A palette index or component that is
  // out of range, as in `38;5;300;1`, silently drops the rest of the sequence, so bold is not set.
  // An unknown colour kind, `38;7;1`, drops the rest too but is reported. An unsupported parameter
  // that stands alone or in a colon group is reported once and skipped, so `9;53;1` gives two
  // reports and still sets bold.
  const Case cases[] = {
      {"\x1b[1;3;4;7m\x1b[m", def, def, 0, 0},
      {"\x1b[1;3;4;7m\x1b[0m", def, def, 0, 0},
      {"\x1b[1;2m", def, def, attr::kDim, 0},
      {"\x1b[2;1m", def, def, attr::kBold, 0},
      {"\x1b[2;22m", def, def, 0, 0},
      {"\x1b[3;4;7m", def, def, attr::kItalic | attr::kUnderline | attr::kInverse, 0},
      {"\x1b[3;4;7;23;24;27m", def, def, 0, 0},
      {"\x1b[31;42m", Color::indexed(1), Color::indexed(2), 0, 0},
      {"\x1b[97;107m", Color::indexed(15), Color::indexed(15), 0, 0},
      {"\x1b[31;42;39;49m", def, def, 0, 0},
      {"\x1b[38;5;9;1m", Color::indexed(9), def, attr::kBold, 0},
      {"\x1b[38;5;300;1m", def, def, 0, 0},
      {"\x1b[48;2;1;2;3m", def, Color::rgb(1, 2, 3), 0, 0},
      {"\x1b[48;2;1;2m", def, def, 0, 0},
      {"\x1b[38;2;1;256;3;1m", def, def, 0, 0},
      {"\x1b[38:2:10:20:30m", Color::rgb(10, 20, 30), def, 0, 0},
      {"\x1b[48:5:200m", def, Color::indexed(200), 0, 0},
      {"\x1b[38:5:256;1m", def, def, 0, 0},
      {"\x1b[38;7;1m", def, def, 0, 1},
      {"\x1b[38:2:0:1:2:3;1m", def, def, attr::kBold, 1},  // colour-space form
      {"\x1b[4:3;1m", def, def, attr::kBold, 1},
      {"\x1b[5;1m", def, def, attr::kBold, 1},
      {"\x1b[9;53;1m", def, def, attr::kBold, 2},
  };
  for (const Case& c : cases) {
    Term t;
    t.feed(c.in);
    // Nothing has been printed yet, so this reads the attributes the next character would get. The
    // block after the loop checks that a printed cell receives them.
    const Attrs& a = t.screen().attrs();
    EXPECT_EQ(a.fg, c.fg) << c.in;
    EXPECT_EQ(a.bg, c.bg) << c.in;
    EXPECT_EQ(a.flags, c.flags) << c.in;
    EXPECT_EQ(static_cast<int>(t.rec.seen.size()), c.unhandled) << c.in;
  }
  // Printed text carries the attributes.
  Term t;
  t.feed("\x1b[1;38;2;255;128;0mx");
  EXPECT_EQ(t.at(0, 0).fg, Color::rgb(255, 128, 0));
  EXPECT_EQ(t.at(0, 0).flags, attr::kBold);
}

TEST(ScreenTest, PrivateModes) {
  struct Case {
    std::string_view in;
    std::uint8_t modes;
    MouseMode mouse;
    MouseEncoding encoding;
    std::vector<std::string> unhandled;
  };
  using MM = MouseMode;
  using ME = MouseEncoding;
  // Resetting a mouse mode or encoding works only if it is the active one: `?1000l` leaves button
  // motion on and `?1005l` leaves Sgr on. One unknown mode gets the entire sequence reported, so
  // `?12;25h` is recorded with the 25 as well. Mode numbers without the `?` are not private modes
  // and go to the callbacks.
  const Case cases[] = {
      {"\x1b[?1h", mode::kApplicationCursor, MM::Off, ME::Legacy, {}},
      {"\x1b[?1h\x1b[?1l", 0, MM::Off, ME::Legacy, {}},
      {"\x1b[?25l", mode::kHideCursor, MM::Off, ME::Legacy, {}},
      {"\x1b[?25l\x1b[?25h", 0, MM::Off, ME::Legacy, {}},
      {"\x1b[?2004h", mode::kBracketedPaste, MM::Off, ME::Legacy, {}},
      {"\x1b[?1;2004h", mode::kApplicationCursor | mode::kBracketedPaste, MM::Off, ME::Legacy, {}},
      {"\x1b[?47h", mode::kAlternateScreen, MM::Off, ME::Legacy, {}},
      {"\x1b[?1049h", mode::kAlternateScreen, MM::Off, ME::Legacy, {}},
      {"\x1b[?1049h\x1b[?1049l", 0, MM::Off, ME::Legacy, {}},
      {"\x1b[?9h", 0, MM::Press, ME::Legacy, {}},
      {"\x1b[?1000h", 0, MM::PressRelease, ME::Legacy, {}},
      {"\x1b[?1002h\x1b[?1000l", 0, MM::ButtonMotion, ME::Legacy, {}},
      {"\x1b[?1003h\x1b[?1003l", 0, MM::Off, ME::Legacy, {}},
      {"\x1b[?1006h", 0, MM::Off, ME::Sgr, {}},
      {"\x1b[?1006h\x1b[?1005l", 0, MM::Off, ME::Sgr, {}},
      {"\x1b[?1005h\x1b[?1005l", 0, MM::Off, ME::Legacy, {}},
      {"\x1b[?7l\x1b[?12;25h", 0, MM::Off, ME::Legacy, {"?l 7", "?h 12;25"}},
      {"\x1b[?1:2h", 0, MM::Off, ME::Legacy, {"?h 1:2"}},
      {"\x1b[4h\x1b[3J\x1b[>1c", 0, MM::Off, ME::Legacy, {"h 4", "J 3", ">c 1"}},
      {"\x1b[?5W\x1b[ q", 0, MM::Off, ME::Legacy, {"?W 5", " q"}},
  };
  for (const Case& c : cases) {
    Term t;
    t.feed(c.in);
    EXPECT_EQ(t.screen().modes(), c.modes) << c.in;
    EXPECT_EQ(t.screen().mouse_mode(), c.mouse) << c.in;
    EXPECT_EQ(t.screen().mouse_encoding(), c.encoding) << c.in;
    EXPECT_EQ(t.rec.seen, c.unhandled) << c.in;
  }
}

TEST(ScreenTest, OperatingSystemCommandsGoToTheCallbacks) {
  Term t;
  // Both BEL and `ESC \` end a command. The byte 0x9c does not: it stays in the last field, and
  // the BEL after it is what ends the command.
  t.feed("\x1b]0;a title\x07\x1b]10;?\x1b\\\x1b]52;c;?\x07\x1b]11;?;?\x9c\x07");
  EXPECT_EQ(t.rec.seen, (std::vector<std::string>{"osc 0|a title", "osc 10|?", "osc 52|c|?", "osc 11|?|?\x9c"}));
}

TEST(ScreenTest, AlternateScreen) {
  Term t(3, 10, 100);
  // Leaves the cursor at `1,2` with a red foreground, the state that switching to the alternate
  // screen must save and switching back must restore.
  t.feed("main\r\n\x1b[2;3H\x1b[31m");
  t.feed("\x1b[?1049h");
  EXPECT_TRUE(t.screen().alternate_active());
  EXPECT_EQ(t.screen().screen_contents(), "");
  EXPECT_EQ(cursor_text(t.screen()), "0,0");
  // The eleven letters of the first line wrap at ten columns, which makes six rows in all. Three
  // scroll off the top and `2`, `3`, `4` remain, which the mode 47 check below relies on.
  t.feed("\x1b[0mfull screen\r\n1\r\n2\r\n3\r\n4");
  EXPECT_EQ(t.screen().scrollback_len(), 0u);  // the alternate screen keeps none
  t.feed("\x1b[?1049l");
  EXPECT_EQ(t.screen().screen_contents(), "main");
  EXPECT_EQ(cursor_text(t.screen()), "1,2");
  EXPECT_EQ(t.screen().attrs().fg, Color::indexed(1));  // restored with the cursor
  // Mode 47 keeps the alternate screen's contents.
  t.feed("\x1b[?47h");
  EXPECT_EQ(t.screen().screen_contents(), "2\n3\n4");
  t.feed("\x1b[?47l");
  EXPECT_EQ(t.screen().screen_contents(), "main");
}

TEST(ScreenTest, Scrollback) {
  Term t(3, 8, 5);
  for (int i = 1; i <= 10; ++i) t.feed("line " + std::to_string(i) + (i < 10 ? "\r\n" : ""));
  Screen& s = t.screen();
  EXPECT_EQ(s.screen_contents(), "line 8\nline 9\nline 10");
  EXPECT_EQ(s.scrollback_len(), 5u);  // lines 3 to 7; the older ones are gone
  // An offset beyond the history is clamped to its length, 5. The view is still three rows high,
  // so an offset of 2 shows two history lines and then the top screen row.
  s.set_scroll_offset(100);
  EXPECT_EQ(s.scroll_offset(), 5u);
  EXPECT_EQ(s.screen_contents(), "line 3\nline 4\nline 5");
  s.set_scroll_offset(2);
  EXPECT_EQ(s.screen_contents(), "line 6\nline 7\nline 8");
  s.set_scroll_offset(0);
  EXPECT_EQ(s.screen_contents(), "line 8\nline 9\nline 10");
  // Lines scrolled out of a region that does not start at the top are lost.
  Term r(3, 8, 5);
  // The region is rows 2 to 3, so `c` pushes out `a` and `d` pushes out `b` while `top` stays in
  // place.
  r.feed("top\x1b[2;3r\x1b[2;1Ha\r\nb\r\nc\r\nd");
  EXPECT_EQ(r.screen().scrollback_len(), 0u);
  EXPECT_EQ(r.screen().screen_contents(), "top\nc\nd");
}

TEST(ScreenTest, ResizeKeepsTheCursorRowAndClampsTheCursor) {
  Term t(4, 10, 10);
  t.feed("a\r\nb\r\nc\r\nd");
  // The cursor is on the last of four rows, so shrinking to two moves the top two rows into
  // scrollback and the cursor from row 3 to row 1. Dropping rows from the bottom would have lost
  // the line being written.
  t.screen().set_size(2, 5);
  EXPECT_EQ(t.screen().screen_contents(), "c\nd");
  EXPECT_EQ(t.screen().scrollback_len(), 2u);
  EXPECT_EQ(cursor_text(t.screen()), "1,1");
  t.screen().set_size(3, 20);
  EXPECT_EQ(t.screen().rows(), 3);
  EXPECT_EQ(t.screen().cols(), 20);
  // Writing to the new bottom right corner shows that the added rows and columns are usable. The
  // two calls below step one past each edge and must give an empty optional.
  t.feed("\x1b[3;20Hz");
  EXPECT_EQ(t.at(2, 19).text, "z");
  EXPECT_FALSE(t.screen().cell(3, 0).has_value());
  EXPECT_FALSE(t.screen().cell(0, 20).has_value());
}

}  // namespace
}  // namespace zintu::vt100::screen_test
