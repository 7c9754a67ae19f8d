/*
 * Models a terminal's display as two grids of cells, main and alternate, on which printing,
 * erasing, scrolling and cursor calls act through whichever is active. Text enters by print or
 * print_ascii, which take a pending wrap first, then write at the cursor and leave it one past the
 * text. A cursor column equal to the width means the wrap is still owed. Scrolling treats each
 * grid as a ring of rows, and rows leaving the top of the main grid pass into its scrollback.
 * Readers go through view_row, which joins scrollback and live rows by the scroll offset.
 */
#include "zintu/vt100/screen.h"

#include <algorithm>

#include "vt100/utf8.h"

namespace zintu::vt100 {
namespace {

// Marks past the sixteenth on one cell are dropped, so a stream of combining characters can't grow
// a row without bound.
constexpr std::size_t kMaxMarksPerCell = 16;

// A blank keeps colours and flags, so erased space can show the current background. Its character
// is 0, which cell() reports as empty text and screen_contents() as a space.
Cell blank(const Attrs& a) { return Cell{0, a.fg, a.bg, a.flags, Cell::kNarrow}; }

}  // namespace

// Cells from `used` on are taken to be plain blanks already, so a plain reset rewrites only the
// part before it. A coloured blank differs from that default, so such a reset fills the row and
// sets `used` to the full width. The resize also brings a recycled row, perhaps empty or of an
// older width, to the current one.
void Row::reset(std::uint16_t cols, const Attrs& attrs) {
  if (attrs == Attrs{}) {
    std::fill(cells.begin(), cells.begin() + std::min<std::size_t>(used, cells.size()), blank(attrs));
    cells.resize(cols, blank(attrs));
    used = 0;
  } else {
    cells.assign(cols, blank(attrs));
    used = cols;
  }
  wrapped = false;
  marks.clear();
}

// Rotates the ring until screen row 0 is element 0. Code that erases or appends rows on the vector
// itself needs this, because otherwise vector order and screen order differ.
void Screen::Grid::normalize() {
  std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(head), ring.end());
  head = 0;
}

// Both grids start with the whole screen as scroll region, and the scrollback limit is given to
// the main grid alone.
Screen::Screen(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback)
    : rows_(rows), cols_(cols) {
  for (Grid* g : {&main_, &alt_}) {
    g->ring.resize(rows);
    for (Row& r : g->ring) r.reset(cols, Attrs{});
    g->top = 0;
    g->bottom = static_cast<std::uint16_t>(rows - 1);
  }
  main_.scrollback_cap = scrollback;
}

// ---------------------------------------------------------------- reading

const Row* Screen::view_row(std::uint16_t row) const {
  const Grid& g = active();
  if (row >= rows_) return nullptr;
  if (scroll_offset_ == 0) return &g.line(row);
  // With 100 scrollback rows and an offset of 3, screen row 0 is index 97, and row 3 gives 100,
  // which is live row 0. The subtraction is unsigned, so the offset must not exceed the scrollback
  // size.
  std::size_t idx = g.scrollback.size() - scroll_offset_ + row;
  if (idx < g.scrollback.size()) return &g.scrollback[idx];
  return &g.line(idx - g.scrollback.size());
}

std::optional<CellView> Screen::cell(std::uint16_t row, std::uint16_t col) const {
  const Row* r = view_row(row);
  // Scrollback rows keep the width they had when they left the screen, so a row can be narrower or
  // wider than the screen and both limits are tested.
  if (r == nullptr || col >= r->cells.size() || col >= cols_) return std::nullopt;
  const Cell& c = r->cells[col];
  CellView v;
  if (c.ch != 0) append_utf8(v.text, c.ch);
  // The flag on the cell decides whether its marks count. Overwriting a cell drops the flag but
  // leaves its old entry in row.marks, and that entry must not show.
  if (c.kind & Cell::kHasMarks) {
    for (const auto& [mcol, marks] : r->marks) {
      if (mcol == col) {
        for (char32_t m : marks) append_utf8(v.text, m);
      }
    }
  }
  v.fg = c.fg;
  v.bg = c.bg;
  v.flags = c.flags;
  v.wide = (c.kind & Cell::kWidthMask) == Cell::kWide;
  v.wide_continuation = (c.kind & Cell::kWidthMask) == Cell::kContinuation;
  return v;
}

bool Screen::row_wrapped(std::uint16_t row) const {
  const Row* r = view_row(row);
  return r != nullptr && r->wrapped;
}

// Returns the viewed rows as text. A wrapped row runs into the next without a newline and keeps
// its trailing spaces, since they lie inside a longer line. Newlines are held back until more text
// comes: "ab", an empty row, "cd" and an empty row give "ab\n\ncd", without the blank tail.
std::string Screen::screen_contents() const {
  std::string out;
  std::size_t pending_newlines = 0;
  std::string line;
  for (std::uint16_t row = 0; row < rows_; ++row) {
    const Row* r = view_row(row);
    line.clear();
    const std::size_t n = std::min<std::size_t>(r->cells.size(), cols_);
    for (std::size_t col = 0; col < n; ++col) {
      const Cell& c = r->cells[col];
      if ((c.kind & Cell::kWidthMask) == Cell::kContinuation) continue;
      if (c.ch == 0) {
        line.push_back(' ');
        continue;
      }
      append_utf8(line, c.ch);
      if (c.kind & Cell::kHasMarks) {
        for (const auto& [mcol, marks] : r->marks) {
          if (mcol == col) {
            for (char32_t m : marks) append_utf8(line, m);
          }
        }
      }
    }
    if (!r->wrapped) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
    }
    if (!line.empty()) {
      out.append(pending_newlines, '\n');
      pending_newlines = 0;
      out += line;
    }
    if (!r->wrapped) ++pending_newlines;
  }
  return out;
}

// The cursor is reported as stored, so its column equals `cols` while a wrap is pending.
ScreenState Screen::state() const {
  const Grid& g = active();
  ScreenState s;
  s.rows = rows_;
  s.cols = cols_;
  s.cursor = g.cursor;
  s.modes = modes_;
  s.mouse_mode = mouse_mode_;
  s.mouse_encoding = mouse_encoding_;
  s.attrs = attrs_;
  s.saved_cursor = g.saved;
  return s;
}

// The clamp keeps the subtraction in view_row from going below zero.
void Screen::set_scroll_offset(std::size_t lines) {
  scroll_offset_ = std::min(lines, active().scrollback.size());
}

// ---------------------------------------------------------------- size

void Screen::resize_grid(Grid& g, std::uint16_t rows, std::uint16_t cols) {
  const Attrs plain{};
  g.normalize();
  std::vector<Row>& lines = g.ring;
  // cols_ still holds the old width here, which is why set_size updates it after both grids. A
  // wide character whose second half is cut off is blanked, and marks beyond the new edge go.
  if (cols != cols_) {
    for (Row& r : lines) {
      r.cells.resize(cols, blank(plain));
      r.used = std::min(r.used, cols);
      if ((r.cells[cols - 1].kind & Cell::kWidthMask) == Cell::kWide) r.cells[cols - 1] = blank(plain);
      std::erase_if(r.marks, [cols](const auto& m) { return m.first >= cols; });
    }
  }
  const std::size_t old_rows = lines.size();
  if (rows < old_rows) {
    // Keep the cursor's row on screen: lines above it go to the scrollback.
    std::size_t drop_top = g.cursor.row + 1 > rows ? g.cursor.row + 1 - rows : 0;
    // Shrinking 24 rows to 10 with the cursor on row 20 gives drop_top 11. Rows 0 to 10 leave at
    // the top, the cursor becomes row 9, and the resize below drops old rows 21 to 23 from the
    // bottom. Only the main grid saves the rows that leave at the top.
    for (std::size_t i = 0; i < drop_top; ++i) {
      if (&g == &main_ && g.scrollback_cap > 0) {
        if (g.scrollback.size() == g.scrollback_cap) g.scrollback.pop_front();
        g.scrollback.push_back(std::move(lines[i]));
      }
    }
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(drop_top));
    lines.resize(rows);
    g.cursor.row = static_cast<std::uint16_t>(g.cursor.row - drop_top);
    g.saved.pos.row = std::min<std::uint16_t>(g.saved.pos.row, static_cast<std::uint16_t>(rows - 1));
  } else if (rows > old_rows) {
    lines.resize(rows);
    for (std::size_t i = old_rows; i < rows; ++i) lines[i].reset(cols, plain);
  }
  g.cursor.row = std::min<std::uint16_t>(g.cursor.row, static_cast<std::uint16_t>(rows - 1));
  g.cursor.col = std::min(g.cursor.col, cols);
  g.saved.pos.col = std::min<std::uint16_t>(g.saved.pos.col, static_cast<std::uint16_t>(cols - 1));
  // A changed size discards the old scroll region, whose bounds might no longer fit.
  g.top = 0;
  g.bottom = static_cast<std::uint16_t>(rows - 1);
}

void Screen::set_size(std::uint16_t rows, std::uint16_t cols) {
  // Zero is refused because the code below computes rows - 1 and cols - 1 in unsigned types and
  // indexes the last column.
  if (rows == 0 || cols == 0) return;
  resize_grid(main_, rows, cols);
  resize_grid(alt_, rows, cols);
  rows_ = rows;
  cols_ = cols;
  scroll_offset_ = std::min(scroll_offset_, active().scrollback.size());
}

// ---------------------------------------------------------------- cells

void Screen::clear_wide_at(Row& row, std::uint16_t col) {
  // Called before one half of a wide character is overwritten, so that the other half doesn't stay
  // behind alone. On a second half both cells become empty; on a first half only the right cell is
  // cleared, and the cell at `col` is left to the caller.
  if (col >= row.cells.size()) return;
  Cell& c = row.cells[col];
  const std::uint8_t kind = c.kind & Cell::kWidthMask;
  if (kind == Cell::kContinuation && col > 0) {
    Cell& left = row.cells[col - 1];
    left.ch = 0;
    left.kind = Cell::kNarrow;
    c.kind = Cell::kNarrow;
    c.ch = 0;
  } else if (kind == Cell::kWide && col + 1u < row.cells.size()) {
    Cell& right = row.cells[col + 1];
    right.ch = 0;
    right.kind = Cell::kNarrow;
  }
}

// Blanks the half-open range from `from` to `to` in the current attributes. With plain attributes
// the work stops at `used`: if that is 10, erasing 4 to 80 fills cells 4 to 9 and lowers `used` to
// 4. A coloured erase can only raise it.
void Screen::erase_range(Row& row, std::uint16_t from, std::uint16_t to) {
  to = std::min<std::uint16_t>(to, static_cast<std::uint16_t>(row.cells.size()));
  const bool plain = attrs_ == Attrs{};
  bool to_end = false;
  if (plain) {
    // Past `used` the row is blank already.
    to_end = to >= row.used;
    to = std::min(to, row.used);
  }
  if (from >= to) return;
  clear_wide_at(row, from);
  clear_wide_at(row, static_cast<std::uint16_t>(to - 1));
  const Cell b = blank(attrs_);
  std::fill(row.cells.begin() + from, row.cells.begin() + to, b);
  if (!plain) {
    row.used = std::max(row.used, to);
  } else if (to_end) {
    row.used = from;
  }
}

// Filling the last column doesn't move to the next row at once; the next character does, through
// this call. The row is flagged before index_down, since that may scroll it into the scrollback
// and the flag has to travel with it.
void Screen::wrap_if_pending() {
  Grid& g = active();
  if (g.cursor.col < cols_) return;
  g.line(g.cursor.row).wrapped = true;
  g.cursor.col = 0;
  index_down();
}

// Scrolls only when the cursor is on the region's bottom row. Below the region it moves down until
// the last screen row and then stays there.
void Screen::index_down() {
  Grid& g = active();
  if (g.cursor.row == g.bottom) {
    scroll_region_up(g, g.top, g.bottom, 1, true);
  } else if (g.cursor.row + 1 < rows_) {
    ++g.cursor.row;
  }
}

void Screen::print(char32_t ch, int width) {
  // Marks return before last_printed_ is set, so repeat_last repeats the base character without
  // them.
  if (width <= 0) {
    append_mark(ch);
    return;
  }
  if (width > 1 && cols_ < 2) width = 1;
  Grid& g = active();
  wrap_if_pending();
  if (width == 2 && g.cursor.col == cols_ - 1) {
    // A wide character does not fit in the last column: it starts the next row.
    Row& row = g.line(g.cursor.row);
    clear_wide_at(row, g.cursor.col);
    row.cells[g.cursor.col] = blank(attrs_);
    g.cursor.col = cols_;
    wrap_if_pending();
  }
  // Looked up after the wraps, because they can change both the cursor row and which ring slot it
  // stands for.
  Row& row = g.line(g.cursor.row);
  const std::uint16_t col = g.cursor.col;
  clear_wide_at(row, col);
  if (width == 2) clear_wide_at(row, static_cast<std::uint16_t>(col + 1));
  row.cells[col] = Cell{ch, attrs_.fg, attrs_.bg, attrs_.flags, width == 2 ? Cell::kWide : Cell::kNarrow};
  if (width == 2) {
    row.cells[col + 1] = Cell{0, attrs_.fg, attrs_.bg, attrs_.flags, Cell::kContinuation};
  }
  g.cursor.col = static_cast<std::uint16_t>(col + width);
  row.used = std::max(row.used, g.cursor.col);
  last_printed_ = ch;
  last_width_ = width;
}

void Screen::print_ascii(const char* text, std::size_t len) {
  if (len == 0) return;
  Grid& g = active();
  const Cell proto{0, attrs_.fg, attrs_.bg, attrs_.flags, Cell::kNarrow};
  while (len > 0) {
    wrap_if_pending();
    Row& row = g.line(g.cursor.row);
    const std::uint16_t col = g.cursor.col;
    // At least 1, since the wrap leaves the cursor inside the row. On 80 columns with the cursor
    // at 78, five bytes are written as two, then a wrap, then three from column 0.
    const std::size_t n = std::min<std::size_t>(len, cols_ - col);
    clear_wide_at(row, col);
    // Only the two ends of a run can split a wide character; pairs inside it are overwritten
    // whole.
    clear_wide_at(row, static_cast<std::uint16_t>(col + n - 1));
    Cell* out = row.cells.data() + col;
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = proto;
      out[i].ch = static_cast<unsigned char>(text[i]);
    }
    g.cursor.col = static_cast<std::uint16_t>(col + n);
    row.used = std::max(row.used, g.cursor.col);
    text += n;
    len -= n;
  }
  last_printed_ = static_cast<unsigned char>(text[-1]);
  last_width_ = 1;
}

// Attaches a mark to the character left of the cursor, stepping over the second half of a wide
// one. At column 0 or beside an empty cell the mark is dropped; it never reaches back to the
// previous row.
void Screen::append_mark(char32_t mark) {
  Grid& g = active();
  std::uint16_t col = std::min<std::uint16_t>(g.cursor.col, cols_);
  if (col == 0) return;  // nothing to combine with
  --col;
  Row& row = g.line(g.cursor.row);
  if ((row.cells[col].kind & Cell::kWidthMask) == Cell::kContinuation && col > 0) --col;
  Cell& c = row.cells[col];
  if (c.ch == 0) return;
  if (!(c.kind & Cell::kHasMarks)) {
    // An entry left by an earlier character in this column would otherwise be found first and
    // shown along with the new one.
    std::erase_if(row.marks, [col](const auto& m) { return m.first == col; });
    c.kind |= Cell::kHasMarks;
    row.marks.emplace_back(col, std::u32string(1, mark));
    return;
  }
  for (auto& [mcol, marks] : row.marks) {
    if (mcol == col) {
      if (marks.size() < kMaxMarksPerCell) marks.push_back(mark);
      return;
    }
  }
}

void Screen::repeat_last(int n) {
  if (last_printed_ == 0) return;
  // Caps the count at one screenful, 1920 on 24 by 80, so a huge argument can't stall the
  // terminal. A negative count prints nothing.
  n = std::min(n, static_cast<int>(rows_) * cols_);
  for (int i = 0; i < n; ++i) print(last_printed_, last_width_);
}

// ---------------------------------------------------------------- erasing

void Screen::erase_line_right() {
  Grid& g = active();
  Row& row = g.line(g.cursor.row);
  erase_range(row, cursor_col_in_grid(), cols_);
  row.wrapped = false;
}

void Screen::erase_line_left() {
  Grid& g = active();
  // The cursor's own cell is erased too: column 5 gives the end 6. With a wrap pending on 80
  // columns, 79 + 1 gives 80, not 81.
  erase_range(g.line(g.cursor.row), 0,
              static_cast<std::uint16_t>(std::min<std::uint16_t>(g.cursor.col, cols_ - 1) + 1));
}

void Screen::erase_line() {
  Grid& g = active();
  Row& row = g.line(g.cursor.row);
  erase_range(row, 0, cols_);
  row.marks.clear();
  row.wrapped = false;
}

void Screen::erase_below() {
  Grid& g = active();
  erase_line_right();
  for (std::size_t r = g.cursor.row + 1u; r < rows_; ++r) {
    g.line(r).reset(cols_, attrs_);
  }
}

void Screen::erase_above() {
  Grid& g = active();
  for (std::size_t r = 0; r < g.cursor.row; ++r) g.line(r).reset(cols_, attrs_);
  erase_line_left();
}

// Unlike clear_screen, this uses the current attributes and leaves the cursor where it is.
void Screen::erase_screen() {
  for (Row& r : active().ring) r.reset(cols_, attrs_);
}

void Screen::clear_screen() {
  Grid& g = active();
  for (Row& r : g.ring) r.reset(cols_, Attrs{});
  g.cursor = Position{};
}

void Screen::erase_cells(int n) {
  Grid& g = active();
  const std::uint16_t col = cursor_col_in_grid();
  erase_range(g.line(g.cursor.row), col, static_cast<std::uint16_t>(std::min(col + n, int{cols_})));
}

void Screen::insert_cells(int n) {
  Grid& g = active();
  Row& row = g.line(g.cursor.row);
  const std::uint16_t col = cursor_col_in_grid();
  n = std::min(n, cols_ - col);
  clear_wide_at(row, col);
  row.used = cols_;
  // On 10 columns, inserting 2 at column 3 moves cells 3 to 7 into 5 to 9 and loses cells 8 and 9.
  // A wide character whose first half lands in column 9 has lost its second, so it is blanked.
  std::move_backward(row.cells.begin() + col, row.cells.end() - n, row.cells.end());
  std::fill(row.cells.begin() + col, row.cells.begin() + col + n, blank(attrs_));
  if ((row.cells[cols_ - 1].kind & Cell::kWidthMask) == Cell::kWide) row.cells[cols_ - 1] = blank(attrs_);
  for (auto& m : row.marks) {
    if (m.first >= col) m.first = static_cast<std::uint16_t>(m.first + n);
  }
  std::erase_if(row.marks, [this](const auto& m) { return m.first >= cols_; });
}

void Screen::delete_cells(int n) {
  Grid& g = active();
  Row& row = g.line(g.cursor.row);
  const std::uint16_t col = cursor_col_in_grid();
  n = std::min(n, cols_ - col);
  clear_wide_at(row, col);
  clear_wide_at(row, static_cast<std::uint16_t>(col + n));
  row.used = cols_;
  std::move(row.cells.begin() + col + n, row.cells.end(), row.cells.begin() + col);
  std::fill(row.cells.end() - n, row.cells.end(), blank(attrs_));
  // Marks of the deleted cells must go before the others shift. Deleting 2 at column 3 moves a
  // mark from 5 to 3, where a later erase would remove it as well.
  std::erase_if(row.marks, [col, n](const auto& m) { return m.first >= col && m.first < col + n; });
  for (auto& m : row.marks) {
    if (m.first >= col + n) m.first = static_cast<std::uint16_t>(m.first - n);
  }
}

// ---------------------------------------------------------------- scrolling

void Screen::scroll_region_up(Grid& g, std::uint16_t top, std::uint16_t bottom, int n, bool to_scrollback) {
  const int height = bottom - top + 1;
  n = std::clamp(n, 0, height);
  if (n == 0) return;
  // Rows are saved only from the main grid and only when the region starts at the top of the
  // screen.
  const bool keep = to_scrollback && &g == &main_ && top == 0 && g.scrollback_cap > 0;
  // The rows leaving the region, oldest first, go to the scrollback; recycled
  // rows from its far end take their places.
  for (int k = 0; k < n; ++k) {
    Row& leaving = g.line(static_cast<std::size_t>(top + k));
    if (!keep) continue;
    Row recycled;
    if (g.scrollback.size() == g.scrollback_cap) {
      recycled = std::move(g.scrollback.front());
      g.scrollback.pop_front();
    }
    g.scrollback.push_back(std::move(leaving));
    leaving = std::move(recycled);
  }
  // For a full-screen scroll no rows move. The top n are cleared and `head` steps past them, which
  // makes them the bottom n, so the cost doesn't grow with the screen height.
  if (top == 0 && bottom == rows_ - 1) {
    for (int k = 0; k < n; ++k) g.line(static_cast<std::size_t>(k)).reset(cols_, Attrs{});
    g.head = (g.head + static_cast<std::size_t>(n)) % g.ring.size();
    return;
  }
  // The swaps carry the leaving rows to the bottom, where they are cleared and their storage is
  // reused. For region 2 to 5 and n = 2, rows 2 and 4 swap, then 3 and 5, and rows 4 and 5 are
  // reset.
  for (int i = top; i + n <= bottom; ++i) std::swap(g.line(static_cast<std::size_t>(i)), g.line(static_cast<std::size_t>(i + n)));
  for (int i = bottom - n + 1; i <= bottom; ++i) g.line(static_cast<std::size_t>(i)).reset(cols_, Attrs{});
}

void Screen::scroll_region_down(Grid& g, std::uint16_t top, std::uint16_t bottom, int n) {
  const int height = bottom - top + 1;
  n = std::clamp(n, 0, height);
  if (n == 0) return;
  for (int i = bottom; i - n >= top; --i) std::swap(g.line(static_cast<std::size_t>(i)), g.line(static_cast<std::size_t>(i - n)));
  for (int i = top; i < top + n; ++i) g.line(static_cast<std::size_t>(i)).reset(cols_, Attrs{});
}

void Screen::scroll_up(int n) {
  Grid& g = active();
  scroll_region_up(g, g.top, g.bottom, n, true);
}

void Screen::scroll_down(int n) {
  Grid& g = active();
  scroll_region_down(g, g.top, g.bottom, n);
}

void Screen::insert_lines(int n) {
  Grid& g = active();
  // With the cursor outside the scroll region the call does nothing, and the column stays too.
  if (g.cursor.row < g.top || g.cursor.row > g.bottom) return;
  scroll_region_down(g, g.cursor.row, g.bottom, n);
  g.cursor.col = 0;
}

void Screen::delete_lines(int n) {
  Grid& g = active();
  if (g.cursor.row < g.top || g.cursor.row > g.bottom) return;
  scroll_region_up(g, g.cursor.row, g.bottom, n, false);  // deleted lines never reach the scrollback
  g.cursor.col = 0;
}

// Bounds are 1-based and inclusive, and zero or less means the screen's edge: (0, 0) on 24 rows
// gives rows 0 to 23. A region needs two rows, otherwise the old one stays. The move comes last
// because in origin mode it goes to the new top.
void Screen::set_scroll_region(int top, int bottom) {
  Grid& g = active();
  if (top <= 0) top = 1;
  if (bottom <= 0 || bottom > rows_) bottom = rows_;
  if (top >= bottom) return;
  g.top = static_cast<std::uint16_t>(top - 1);
  g.bottom = static_cast<std::uint16_t>(bottom - 1);
  move_to(0, 0);
}

// ---------------------------------------------------------------- cursor

void Screen::carriage_return() { active().cursor.col = 0; }

void Screen::line_feed() {
  Grid& g = active();
  g.cursor.col = cursor_col_in_grid();
  index_down();
}

// Mirror of index_down: at the region's top the region scrolls down, and a cursor above it stops
// at row 0.
void Screen::reverse_index() {
  Grid& g = active();
  if (g.cursor.row == g.top) {
    scroll_region_down(g, g.top, g.bottom, 1);
  } else if (g.cursor.row > 0) {
    --g.cursor.row;
  }
}

void Screen::backspace() {
  Grid& g = active();
  g.cursor.col = cursor_col_in_grid();
  if (g.cursor.col > 0) --g.cursor.col;
}

// Stops lie at every eighth column and the last column ends the row: 7 goes to 8, 8 to 16, and on
// 80 columns 75 goes to 79.
void Screen::tab(int count) {
  Grid& g = active();
  int col = std::min<int>(g.cursor.col, cols_ - 1);
  for (int i = 0; i < count && col < cols_ - 1; ++i) col = std::min((col / 8 + 1) * 8, cols_ - 1);
  g.cursor.col = static_cast<std::uint16_t>(col);
}

void Screen::back_tab(int count) {
  Grid& g = active();
  int col = std::min<int>(g.cursor.col, cols_ - 1);
  // Subtracting 1 first makes a cursor already on a stop go to the one before: 9 goes to 8, but 8
  // goes to 0.
  for (int i = 0; i < count && col > 0; ++i) col = ((col - 1) / 8) * 8;
  g.cursor.col = static_cast<std::uint16_t>(col);
}

// Both arguments are 0-based. In origin mode the row counts from the region's top and can't leave
// the region.
void Screen::move_to(int row, int col) {
  Grid& g = active();
  if (g.origin) {
    row = std::clamp(row + g.top, int{g.top}, int{g.bottom});
  } else {
    row = std::clamp(row, 0, rows_ - 1);
  }
  g.cursor.row = static_cast<std::uint16_t>(row);
  g.cursor.col = static_cast<std::uint16_t>(std::clamp(col, 0, cols_ - 1));
}

void Screen::move_to_row(int row) { move_to(row, active().cursor.col); }

void Screen::move_to_col(int col) {
  Grid& g = active();
  g.cursor.col = static_cast<std::uint16_t>(std::clamp(col, 0, cols_ - 1));
}

// A cursor inside the region stops at its edges, while one outside can cross the whole screen. A
// pending wrap counts as the last column, so one step left from it on 80 columns ends at 78.
void Screen::move_by(int drow, int dcol) {
  Grid& g = active();
  int row = g.cursor.row;
  if (drow != 0) {
    const bool inside = g.cursor.row >= g.top && g.cursor.row <= g.bottom;
    const int lo = inside ? g.top : 0;
    const int hi = inside ? g.bottom : rows_ - 1;
    row = std::clamp(row + drow, lo, hi);
  }
  int col = std::min<int>(g.cursor.col, cols_ - 1);
  col = std::clamp(col + dcol, 0, cols_ - 1);
  g.cursor.row = static_cast<std::uint16_t>(row);
  g.cursor.col = static_cast<std::uint16_t>(col);
}

void Screen::save_cursor() {
  Grid& g = active();
  g.saved = SavedCursor{g.cursor, attrs_};
}

// The position is clamped, so a wrap pending at the time of saving comes back as the last column.
// Each grid has its own saved cursor, but the attributes restored are shared by both.
void Screen::restore_cursor() {
  Grid& g = active();
  g.cursor.row = std::min<std::uint16_t>(g.saved.pos.row, static_cast<std::uint16_t>(rows_ - 1));
  g.cursor.col = std::min<std::uint16_t>(g.saved.pos.col, static_cast<std::uint16_t>(cols_ - 1));
  attrs_ = g.saved.attrs;
}

void Screen::set_origin_mode(bool on) {
  active().origin = on;
  move_to(0, 0);
}

// Switches grids without clearing the alternate one or moving its cursor. The offset must return
// to 0, because it counts into the active grid's scrollback and only the main grid collects rows.
void Screen::enter_alternate_screen() {
  alt_active_ = true;
  modes_ |= mode::kAlternateScreen;
  scroll_offset_ = 0;
}

void Screen::exit_alternate_screen() {
  alt_active_ = false;
  modes_ &= static_cast<std::uint8_t>(~mode::kAlternateScreen);
  scroll_offset_ = 0;
}

// Restores the starting state of both grids at the current size, but keeps the scrollback. Zeroing
// last_printed_ leaves repeat_last nothing to repeat.
void Screen::reset() {
  attrs_ = Attrs{};
  for (Grid* g : {&main_, &alt_}) {
    for (Row& r : g->ring) r.reset(cols_, Attrs{});
    g->cursor = Position{};
    g->saved = SavedCursor{};
    g->origin = false;
    g->top = 0;
    g->bottom = static_cast<std::uint16_t>(rows_ - 1);
  }
  alt_active_ = false;
  modes_ = 0;
  mouse_mode_ = MouseMode::Off;
  mouse_encoding_ = MouseEncoding::Legacy;
  scroll_offset_ = 0;
  last_printed_ = 0;
}

}  // namespace zintu::vt100
