#pragma once
// The check both sides run on the free JSON of a terminal pane before
// drawing or sending it: a grid of sane size and shape, plain or in its
// compressed wrapper. Only the keys it bounds are read; the rest are
// ignored. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zintu/json/value.h"

namespace zintu::wire {

//! The bounds of the check, for a writer that checks its grid before it is
//! JSON: rows and columns each 1 to kGridMaxSide, at most kGridPlainCells
//! cells (kGridCompactCells inside the wrapper), one line of `cols` cells per
//! row, a cell's text up to kGridMaxCellText bytes and its width up to
//! kGridMaxCellWidth, the cursor's row inside the grid and its column at
//! most `cols`, `plain_text` up to kGridMaxPlainText bytes, and an integer
//! `scroll_offset` up to kGridMaxScrollOffset.
inline constexpr std::uint64_t kGridMaxSide = 512;
inline constexpr std::uint64_t kGridPlainCells = 32768;
inline constexpr std::uint64_t kGridCompactCells = 80000;
inline constexpr std::size_t kGridMaxCellText = 256;
inline constexpr std::uint64_t kGridMaxCellWidth = 2;
inline constexpr std::size_t kGridMaxPlainText = 262144;
inline constexpr std::uint64_t kGridMaxScrollOffset = 100000;

//! Nothing, or the wrapper codec's text, or "invalid native terminal grid".
std::optional<std::string> validate_terminal_grid(const json::Value& snapshot);

}  // namespace zintu::wire
