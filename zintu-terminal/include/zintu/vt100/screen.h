#pragma once
// The terminal screen model: a main screen with a bounded scrollback and an
// alternate screen without one, each with its own cursor, saved cursor, scroll
// region and origin mode, plus the modes and drawing attributes a program sets.
//
// The Parser (parser.h) drives a Screen from program output; readers ask it for
// cells, wrapped marks, the plain text and the mode state of the rows in view.
// Not thread-safe: the owner (a terminal session) guards it with its own lock.
//
// Coordinates are 0-based. The cursor column may equal the number of columns:
// the cursor then waits at the right margin and the next printed character
// wraps to the following row.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zintu::vt100 {

//! A cell colour: the terminal's default, a palette index or a true colour.
struct Color {
  enum class Kind : std::uint8_t { Default = 0, Indexed = 1, Rgb = 2 };
  Kind kind = Kind::Default;
  std::uint8_t r = 0;  // the palette index for Indexed
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  static constexpr Color indexed(std::uint8_t i) { return {Kind::Indexed, i, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {Kind::Rgb, r, g, b};
  }
  friend bool operator==(const Color&, const Color&) = default;
};

//! Attribute flag bits: bits 0-1 intensity, then italic, underline, inverse.
namespace attr {
inline constexpr std::uint8_t kIntensityMask = 0x03;
inline constexpr std::uint8_t kBold = 0x01;
inline constexpr std::uint8_t kDim = 0x02;
inline constexpr std::uint8_t kItalic = 0x04;
inline constexpr std::uint8_t kUnderline = 0x08;
inline constexpr std::uint8_t kInverse = 0x10;
}  // namespace attr

//! The drawing attributes used for new text and for erased cells.
struct Attrs {
  Color fg;
  Color bg;
  std::uint8_t flags = 0;
  friend bool operator==(const Attrs&, const Attrs&) = default;
};

//! Mode flag bits of ScreenState::modes.
namespace mode {
inline constexpr std::uint8_t kApplicationCursor = 1u << 1;
inline constexpr std::uint8_t kHideCursor = 1u << 2;
inline constexpr std::uint8_t kAlternateScreen = 1u << 3;
inline constexpr std::uint8_t kBracketedPaste = 1u << 4;
}  // namespace mode

//! Mouse reporting: 0 off, 1 X10 presses, 2 presses and releases, 3 button
//! motion, 4 any motion. Encoding: 0 legacy, 1 UTF-8, 2 SGR.
enum class MouseMode : std::uint8_t { Off = 0, Press = 1, PressRelease = 2, ButtonMotion = 3, AnyMotion = 4 };
enum class MouseEncoding : std::uint8_t { Legacy = 0, Utf8 = 1, Sgr = 2 };

struct Position {
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct SavedCursor {
  Position pos;
  Attrs attrs;
};

//! One cell as a reader sees it.
struct CellView {
  std::string text;  // UTF-8; empty for a blank cell
  Color fg;
  Color bg;
  std::uint8_t flags = 0;
  bool wide = false;               // first cell of a two-column character
  bool wide_continuation = false;  // the cell a wide character continues into
};

//! What a session reads of the screen besides its cells.
struct ScreenState {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  Position cursor;  // of the active screen
  std::uint8_t modes = 0;
  MouseMode mouse_mode = MouseMode::Off;
  MouseEncoding mouse_encoding = MouseEncoding::Legacy;
  Attrs attrs;
  SavedCursor saved_cursor;  // of the active screen
};

//! One stored cell. `ch` is 0 for a blank cell; kContinuation marks the right
//! half of a wide character. Combining marks live beside the row (Row::marks).
struct Cell {
  char32_t ch = 0;
  Color fg;
  Color bg;
  std::uint8_t flags = 0;
  std::uint8_t kind = 0;  // kNarrow, kWide, kContinuation; | kHasMarks
  // Explicit, so that a cell is copied as two whole words: copying through
  // padding made the compiler stall on partial loads.
  std::uint16_t reserved = 0;

  static constexpr std::uint8_t kNarrow = 0;
  static constexpr std::uint8_t kWide = 1;
  static constexpr std::uint8_t kContinuation = 2;
  static constexpr std::uint8_t kWidthMask = 3;
  static constexpr std::uint8_t kHasMarks = 4;
};

struct Row {
  std::vector<Cell> cells;
  bool wrapped = false;
  // Cells from here on are blank with default attributes, so clearing a
  // reused row touches only what was written.
  std::uint16_t used = 0;
  // Combining marks of cells flagged kHasMarks, by column; entries of cells
  // overwritten since are stale and dropped when the row is cleared.
  std::vector<std::pair<std::uint16_t, std::u32string>> marks;

  void reset(std::uint16_t cols, const Attrs& attrs);
};

class Screen {
 public:
  //! A screen of `rows` by `cols` (both at least 1) whose main screen keeps up
  //! to `scrollback` lines that scroll off its top.
  Screen(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback);

  // --- reading (the view: the active screen, `scroll_offset()` lines back) ---

  //! The cell at a row and column of the view, or none outside the grid.
  std::optional<CellView> cell(std::uint16_t row, std::uint16_t col) const;
  //! Whether the row of the view continues on the next row.
  bool row_wrapped(std::uint16_t row) const;
  //! The text of the rows in view: trailing blanks cut, rows joined by "\n"
  //! unless the upper one wraps, trailing empty rows left out.
  std::string screen_contents() const;
  ScreenState state() const;
  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }
  Position cursor() const { return active().cursor; }
  bool alternate_active() const { return alt_active_; }
  //! Lines in the active screen's scrollback.
  std::size_t scrollback_len() const { return active().scrollback.size(); }

  //! Views the screen `lines` back into the scrollback, clamped.
  void set_scroll_offset(std::size_t lines);
  std::size_t scroll_offset() const { return scroll_offset_; }

  // --- changing ---

  //! Resizes both screens; rows and cols must be at least 1.
  void set_size(std::uint16_t rows, std::uint16_t cols);

  void erase_below();
  void erase_above();
  void erase_screen();
  void erase_line();
  void erase_line_left();
  void erase_line_right();
  //! Erases the whole active screen and moves its cursor to the top left.
  void clear_screen();
  void enter_alternate_screen();
  void exit_alternate_screen();
  void set_origin_mode(bool on);

  // Printing and cursor movement, used by the parser.
  void print(char32_t ch, int width);
  void print_ascii(const char* text, std::size_t len);
  void append_mark(char32_t mark);
  void carriage_return();
  void line_feed();
  void reverse_index();
  void backspace();
  void tab(int count);
  void back_tab(int count);
  void move_to(int row, int col);  // honours origin mode
  void move_to_row(int row);
  void move_to_col(int col);
  void move_by(int drow, int dcol);
  void insert_cells(int n);
  void delete_cells(int n);
  void erase_cells(int n);
  void insert_lines(int n);
  void delete_lines(int n);
  void scroll_up(int n);
  void scroll_down(int n);
  void set_scroll_region(int top, int bottom);  // 1-based inclusive, 0 = default
  void save_cursor();
  void restore_cursor();
  void reset();
  void repeat_last(int n);

  Attrs& attrs() { return attrs_; }
  const Attrs& attrs() const { return attrs_; }
  std::uint8_t modes() const { return modes_; }
  void set_mode(std::uint8_t bit, bool on) { modes_ = on ? (modes_ | bit) : (modes_ & ~bit); }
  MouseMode mouse_mode() const { return mouse_mode_; }
  void set_mouse_mode(MouseMode m) { mouse_mode_ = m; }
  MouseEncoding mouse_encoding() const { return mouse_encoding_; }
  void set_mouse_encoding(MouseEncoding e) { mouse_encoding_ = e; }

 private:
  struct Grid {
    // The visible rows as a ring: row r is ring[(head + r) % size], so that
    // scrolling the whole screen moves no rows.
    std::vector<Row> ring;
    std::size_t head = 0;
    std::deque<Row> scrollback;  // oldest first
    std::size_t scrollback_cap = 0;
    Position cursor;
    SavedCursor saved;
    bool origin = false;
    std::uint16_t top = 0;     // scroll region, inclusive
    std::uint16_t bottom = 0;  // inclusive

    Row& line(std::size_t r) {
      std::size_t i = head + r;
      if (i >= ring.size()) i -= ring.size();
      return ring[i];
    }
    const Row& line(std::size_t r) const { return const_cast<Grid*>(this)->line(r); }
    void normalize();
  };

  Grid& active() { return alt_active_ ? alt_ : main_; }
  const Grid& active() const { return alt_active_ ? alt_ : main_; }
  const Row* view_row(std::uint16_t row) const;
  void resize_grid(Grid& g, std::uint16_t rows, std::uint16_t cols);
  void scroll_region_up(Grid& g, std::uint16_t top, std::uint16_t bottom, int n, bool to_scrollback);
  void scroll_region_down(Grid& g, std::uint16_t top, std::uint16_t bottom, int n);
  void erase_range(Row& row, std::uint16_t from, std::uint16_t to);  // [from, to)
  void clear_wide_at(Row& row, std::uint16_t col);
  void wrap_if_pending();
  //! The cursor's column, the last one while it waits past the margin.
  std::uint16_t cursor_col_in_grid() const {
    return std::min<std::uint16_t>(active().cursor.col, static_cast<std::uint16_t>(cols_ - 1));
  }
  void index_down();

  std::uint16_t rows_;
  std::uint16_t cols_;
  Grid main_;
  Grid alt_;
  bool alt_active_ = false;
  Attrs attrs_;
  std::uint8_t modes_ = 0;
  MouseMode mouse_mode_ = MouseMode::Off;
  MouseEncoding mouse_encoding_ = MouseEncoding::Legacy;
  std::size_t scroll_offset_ = 0;
  char32_t last_printed_ = 0;
  int last_width_ = 1;
};

}  // namespace zintu::vt100
