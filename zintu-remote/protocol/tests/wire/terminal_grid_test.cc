// The terminal grid check on plain and compressed grids.
#include <gtest/gtest.h>

#include <functional>

#include "zintu/json/reader.h"
#include "zintu/terminal_snapshot_codec/codec.h"
#include "zintu/wire/terminal_grid.h"

namespace zintu::wire::terminal_grid_test {
namespace {

using json::Value;

// With its defaults this is a cell the check accepts, so a case passes an argument only for the
// property it pushes to a bound.
Value cell(std::string text = " ", std::uint64_t width = 1) {
  json::Object c;
  c.insert_or_assign("text", Value(std::move(text)));
  c.insert_or_assign("width", Value(width));
  c.insert_or_assign("fg", Value("red"));  // style keys are not looked at
  return Value(std::move(c));
}

// Builds a grid that agrees with itself: `rows` lines of `cols` cells each, with the cursor at
// 0,0. scroll_offset is left out, so the cases that set it add a key instead of replacing one.
Value grid(std::uint64_t rows, std::uint64_t cols) {
  json::Array lines;
  for (std::uint64_t r = 0; r < rows; ++r) {
    json::Array cells(cols, cell());
    json::Object line;
    line.insert_or_assign("cells", Value(std::move(cells)));
    lines.push_back(Value(std::move(line)));
  }
  json::Object cursor;
  cursor.insert_or_assign("row", Value(std::uint64_t{0}));
  cursor.insert_or_assign("col", Value(std::uint64_t{0}));
  json::Object g;
  g.insert_or_assign("rows", Value(rows));
  g.insert_or_assign("cols", Value(cols));
  g.insert_or_assign("lines", Value(std::move(lines)));
  g.insert_or_assign("cursor", Value(std::move(cursor)));
  g.insert_or_assign("plain_text", Value(""));
  g.insert_or_assign("modes", Value(true));
  return Value(std::move(g));
}

// Expects the wrapper key in the result, so a grid that stayed plain is reported here and not
// mistaken for a test of the compressed form.
Value compact(Value g) {
  auto c = terminal_snapshot_codec::encode_terminal_snapshot(std::move(g));
  EXPECT_TRUE(c && c->as_object().find("zlib_json"));
  return std::move(*c);
}

// Takes the grid by value, so an edit touches only this copy and cannot leak into the next case.
Value changed(Value g, const std::function<void(json::Object&)>& edit) {
  edit(g.as_object());
  return g;
}

TEST(TerminalGrid, SizesShapesAndBounds) {
  // Typed as an optional so that it compares directly with the check's result and shares a type
  // with std::nullopt in the conditional of the case loop.
  const std::optional<std::string> bad("invalid native terminal grid");
  // 128 x 256 is 32768 cells and passes plain. One more row makes 33024, which fails plain but
  // passes compressed, while 400 x 201 = 80400 fails even compressed.
  EXPECT_EQ(validate_terminal_grid(grid(128, 256)), std::nullopt);
  EXPECT_EQ(validate_terminal_grid(grid(129, 256)), bad);
  EXPECT_EQ(validate_terminal_grid(compact(grid(129, 256))), std::nullopt);
  EXPECT_EQ(validate_terminal_grid(compact(grid(400, 201))), bad);

  auto set = [](std::string key, Value v) {
    // Captures by copy because the returned closure outlives the parameters of `set`.
    return [key, v](json::Object& o) { o.insert_or_assign(key, v); };
  };
  // The reference return type matters: plain `auto` would return a copy of the cells, and the
  // edits would be lost.
  auto line0 = [](json::Object& o) -> json::Array& {
    return o.find("lines")->as_array()[0].as_object().find("cells")->as_array();
  };
  // Each edit is applied to a valid grid of 3 rows and 4 columns. The cursor may stand one past
  // the last column (col 4) but not past the last row (row 3). A negative or non-numeric
  // scroll_offset is accepted; 100001 is not.
  const struct {
    const char* name;
    std::function<void(json::Object&)> edit;
    bool passes;
  } cases[] = {
      {"rows 0", set("rows", Value(std::uint64_t{0})), false},
      {"rows 513", set("rows", Value(std::uint64_t{513})), false},
      {"rows 24.0", set("rows", *json::parse_value("24.0")), false},
      {"a line too many", [](json::Object& o) { o.find("lines")->as_array().push_back(o.find("lines")->as_array()[0]); }, false},
      {"a line too few", [](json::Object& o) { o.find("lines")->as_array().pop_back(); }, false},
      {"cols + 1 cells", [&](json::Object& o) { line0(o).push_back(cell()); }, false},
      {"cell text of 256", [&](json::Object& o) { line0(o)[0] = cell(std::string(256, 'a')); }, true},
      {"cell text of 257", [&](json::Object& o) { line0(o)[0] = cell(std::string(257, 'a')); }, false},
      {"width 2", [&](json::Object& o) { line0(o)[0] = cell(" ", 2); }, true},
      {"width 3", [&](json::Object& o) { line0(o)[0] = cell(" ", 3); }, false},
      {"cell not an object", [&](json::Object& o) { line0(o)[0] = Value(1); }, false},
      {"cursor at col = cols", [](json::Object& o) { o.find("cursor")->as_object().insert_or_assign("col", Value(std::uint64_t{4})); }, true},
      {"cursor at row = rows", [](json::Object& o) { o.find("cursor")->as_object().insert_or_assign("row", Value(std::uint64_t{3})); }, false},
      {"no cursor", set("cursor", Value(nullptr)), false},
      {"plain_text of 262144", set("plain_text", Value(std::string(262144, 'p'))), true},
      {"plain_text of 262145", set("plain_text", Value(std::string(262145, 'p'))), false},
      {"no plain_text", set("plain_text", Value(1)), false},
      {"scroll_offset 100000", set("scroll_offset", Value(std::uint64_t{100000})), true},
      {"scroll_offset 100001", set("scroll_offset", Value(std::uint64_t{100001})), false},
      {"scroll_offset -5", set("scroll_offset", Value(-5)), true},
      {"scroll_offset a string", set("scroll_offset", Value("far")), true},
  };
  for (const auto& c : cases) {
    // All cases share one expectation, so the trace tells which of them failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_terminal_grid(changed(grid(3, 4), c.edit)), c.passes ? std::nullopt : bad);
  }
  EXPECT_EQ(validate_terminal_grid(Value("grid")), bad);
  // A valid grid inside an array is still refused: the top level must be an object.
  EXPECT_EQ(validate_terminal_grid(Value(json::Array{grid(1, 1)})), bad);
  // A wrapper that does not decode names the codec's fault.
  json::Object broken;
  // The object has no rows, cols or lines, yet the expected error is the codec's, so the wrapper
  // key alone sends it to decoding before any grid key is required.
  broken.insert_or_assign("zlib_json", Value("AAA"));
  EXPECT_EQ(validate_terminal_grid(Value(std::move(broken))), std::optional<std::string>("Invalid terminal encoding"));
}

}  // namespace
}  // namespace zintu::wire::terminal_grid_test
