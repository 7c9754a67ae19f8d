#pragma once
// The whole visible state of a terminal session at one instant: every cell of
// the rows in view, the cursor, the modes a viewer needs to send correct input,
// the scrollback position, the session's counters and its exit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zintu/terminal/replies.h"
#include "zintu/vt100/screen.h"

namespace zintu::terminal {

using Color = vt100::Color;

struct Style {
  bool bold = false;
  bool dim = false;
  bool italic = false;
  bool underline = false;
  bool inverse = false;
  friend bool operator==(const Style&, const Style&) = default;
};

struct Cell {
  std::string text;  // empty for a blank cell
  Color fg;
  Color bg;
  Style style;
  std::uint8_t width = 1;  // 2: first cell of a wide character, 0: its continuation
  friend bool operator==(const Cell&, const Cell&) = default;
};

struct Line {
  std::vector<Cell> cells;
  bool wrapped = false;
  friend bool operator==(const Line&, const Line&) = default;
};

struct Cursor {
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  bool visible = false;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

enum class MouseEncoding : std::uint8_t { Legacy = 0, Utf8 = 1, Sgr = 2 };

struct TerminalSnapshot {
  std::optional<TerminalColors> colors;
  std::uint64_t revision = 0;
  std::uint64_t output_generation = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::vector<Line> lines;
  Cursor cursor;
  std::string plain_text;
  bool alternate_screen = false;
  bool application_cursor = false;
  std::optional<MouseEncoding> mouse_encoding;  // only while mouse reporting is on
  bool bracketed_paste = false;
  std::uint64_t scrollback_lines = 0;
  std::uint64_t scroll_offset = 0;
  std::optional<std::int32_t> exit;
  friend bool operator==(const TerminalSnapshot&, const TerminalSnapshot&) = default;
};

//! Reads `screen` viewed `offset` lines back into its scrollback and leaves it
//! viewing offset 0 again; the caller fills the counters, colours and exit.
TerminalSnapshot snapshot_screen(vt100::Screen& screen, std::uint64_t offset);

}  // namespace zintu::terminal
