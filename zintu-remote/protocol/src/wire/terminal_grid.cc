#include "zintu/wire/terminal_grid.h"

#include <cstdint>

#include "zintu/terminal_snapshot_codec/codec.h"

namespace zintu::wire {

namespace {

// A number written without fraction or exponent and not negative.
std::optional<std::uint64_t> natural(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* n = v->if_u64()) return *n;
  return std::nullopt;
}

const json::Array* array(const json::Value* v) { return v ? v->if_array() : nullptr; }

bool string_within(const json::Value* v, std::size_t limit) {
  return v && v->is_string() && v->as_string().size() <= limit;
}

bool grid_ok(const json::Value& grid, std::uint64_t cell_bound) {
  const auto rows = natural(member(grid, "rows"));
  const auto cols = natural(member(grid, "cols"));
  if (!rows || !cols || *rows < 1 || *rows > kGridMaxSide || *cols < 1 || *cols > kGridMaxSide) return false;
  if (*rows * *cols > cell_bound) return false;
  const json::Array* lines = array(member(grid, "lines"));
  if (!lines || lines->size() != *rows) return false;
  for (const json::Value& line : *lines) {
    const json::Array* cells = array(member(line, "cells"));
    if (!cells || cells->size() != *cols) return false;
    for (const json::Value& cell : *cells) {
      if (!string_within(member(cell, "text"), kGridMaxCellText)) return false;
      const auto width = natural(member(cell, "width"));
      if (!width || *width > kGridMaxCellWidth) return false;
    }
  }
  const json::Value* cursor = member(grid, "cursor");
  if (cursor == nullptr) return false;
  const auto row = natural(member(*cursor, "row"));
  const auto col = natural(member(*cursor, "col"));
  if (!row || *row >= *rows || !col || *col > *cols) return false;
  if (!string_within(member(grid, "plain_text"), kGridMaxPlainText)) return false;
  // Only a non-negative integer offset is bounded; other forms are not looked at.
  if (const auto offset = natural(member(grid, "scroll_offset")); offset && *offset > kGridMaxScrollOffset) return false;
  return true;
}

}  // namespace

std::optional<std::string> validate_terminal_grid(const json::Value& snapshot) {
  if (member(snapshot, "zlib_json") != nullptr) {
    auto decoded = terminal_snapshot_codec::decode_terminal_snapshot(snapshot);
    if (!decoded) return std::move(decoded.error());
    if (!grid_ok(*decoded, kGridCompactCells)) return "invalid native terminal grid";
    return std::nullopt;
  }
  if (!grid_ok(snapshot, kGridPlainCells)) return "invalid native terminal grid";
  return std::nullopt;
}

}  // namespace zintu::wire
