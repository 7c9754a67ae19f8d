#include "zintu/terminal/snapshot.h"

#include <limits>

namespace zintu::terminal {

TerminalSnapshot snapshot_screen(vt100::Screen& screen, std::uint64_t offset) {
  TerminalSnapshot s;
  screen.set_scroll_offset(std::numeric_limits<std::size_t>::max());
  s.scrollback_lines = screen.scroll_offset();
  screen.set_scroll_offset(static_cast<std::size_t>(std::min<std::uint64_t>(offset, s.scrollback_lines)));
  s.scroll_offset = screen.scroll_offset();
  s.rows = screen.rows();
  s.cols = screen.cols();
  s.lines.resize(s.rows);
  for (std::uint16_t r = 0; r < s.rows; ++r) {
    Line& line = s.lines[r];
    line.cells.resize(s.cols);
    for (std::uint16_t c = 0; c < s.cols; ++c) {
      Cell& out = line.cells[c];
      auto cell = screen.cell(r, c);
      if (!cell) {
        out.width = 0;
        continue;
      }
      out.text = std::move(cell->text);
      out.fg = cell->fg;
      out.bg = cell->bg;
      const std::uint8_t f = cell->flags;
      out.style = Style{(f & vt100::attr::kIntensityMask) == vt100::attr::kBold,
                        (f & vt100::attr::kIntensityMask) == vt100::attr::kDim, (f & vt100::attr::kItalic) != 0,
                        (f & vt100::attr::kUnderline) != 0, (f & vt100::attr::kInverse) != 0};
      out.width = cell->wide ? 2 : cell->wide_continuation ? 0 : 1;
    }
    line.wrapped = screen.row_wrapped(r);
  }
  const vt100::ScreenState st = screen.state();
  s.cursor = Cursor{st.cursor.row, st.cursor.col, !(st.modes & vt100::mode::kHideCursor) && s.scroll_offset == 0};
  s.plain_text = screen.screen_contents();
  s.alternate_screen = (st.modes & vt100::mode::kAlternateScreen) != 0;
  s.application_cursor = (st.modes & vt100::mode::kApplicationCursor) != 0;
  s.bracketed_paste = (st.modes & vt100::mode::kBracketedPaste) != 0;
  if (st.mouse_mode != vt100::MouseMode::Off) s.mouse_encoding = static_cast<MouseEncoding>(st.mouse_encoding);
  screen.set_scroll_offset(0);
  return s;
}

}  // namespace zintu::terminal
