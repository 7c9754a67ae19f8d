// Terminal grids of real pseudo-terminals, as native panes carry them: the
// snapshot's JSON form inside a pane, the grid check, the grid wrapper and
// the compressed frame, each read back to the same snapshot.
#include <gtest/gtest.h>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/terminal/session.h"
#include "zintu/terminal/snapshot_json.h"
#include "zintu/terminal_snapshot_codec/codec.h"
#include "zintu/test_support/eventually.h"
#include "zintu/wire/native.h"
#include "zintu/wire/terminal_grid.h"

namespace zintu::wire::terminal_pty_test {
namespace {

using json::Value;
using terminal::TerminalSession;
using terminal::TerminalSnapshot;

Uuid id(std::uint8_t n) {
  Uuid u;
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  u.bytes[15] = n;
  return u;
}

TerminalSession open(std::string script, std::uint16_t rows, std::uint16_t cols) {
  auto session = terminal::spawn_terminal_session(
      terminal::CommandSpec{"/bin/sh", {"-c", std::move(script)}, "/", {}, {}}, rows, cols, terminal::kDefaultColors);
  if (!session) throw std::runtime_error(session.error().report());
  return std::move(*session);
}

// The snapshot once `needle` is on screen.
TerminalSnapshot snapshot_showing(TerminalSession& session, std::string_view needle) {
  TerminalSnapshot snapshot;
  const bool shown = test_support::eventually(
      [&] {
        snapshot = session.snapshot();
        return snapshot.plain_text.find(needle) != std::string::npos;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(shown) << "no \"" << needle << "\" on screen:\n" << snapshot.plain_text;
  return snapshot;
}

const Value& cell_at(const Value& grid, std::size_t row, std::size_t col) {
  return grid.as_object().find("lines")->as_array()[row].as_object().find("cells")->as_array()[col];
}

Value parsed(std::string_view text) { return json::parse_value(text).value(); }

// What a viewer does with a received pane: unwrap the grid and read it.
TerminalSnapshot read_back(const Value& carried) {
  auto plain = terminal_snapshot_codec::decode_terminal_snapshot(carried);
  EXPECT_TRUE(plain) << plain.error();
  auto snapshot = terminal::terminal_snapshot_from_value(*plain);
  EXPECT_TRUE(snapshot) << snapshot.error().report();
  return *snapshot;
}

TEST(RealTerminalGrid, TravelsInANativePaneAndReadsBackTheSame) {
  // Palette blue, a true colour, bold, two wide characters, a line that
  // wraps, then the program waits for a line and exits with 3.
  TerminalSession session = open(
      "printf 'plain \\033[34mblue\\033[0m \\033[38;2;255;128;0morange\\033[0m \\033[1mbold\\033[0m "
      "\\344\\270\\255\\346\\226\\207\\n'; printf '%0100d\\n' 0; printf 'ready'; read line; exit 3",
      24, 80);
  const TerminalSnapshot snapshot = snapshot_showing(session, "ready");
  const Value grid = terminal::terminal_snapshot_to_value(snapshot).value();

  // The snapshot's form: colours first (a session always has them), the
  // mouse encoding and the exit null while the program runs.
  const json::Object& keys = grid.as_object();
  ASSERT_EQ(keys.size(), 15u);
  EXPECT_EQ(keys.begin()->key, "colors");
  EXPECT_EQ(*keys.find("colors"), parsed(R"({"foreground":[220,231,232],"background":[17,22,25]})"));
  EXPECT_TRUE(keys.find("mouse_encoding")->is_null());
  EXPECT_TRUE(keys.find("exit")->is_null());
  EXPECT_EQ(cell_at(grid, 0, 0), parsed(R"({"text":"p","fg":"Default","bg":"Default","style":)"
                                        R"({"bold":false,"dim":false,"italic":false,"underline":false,)"
                                        R"("inverse":false},"width":1})"));
  EXPECT_EQ(*cell_at(grid, 0, 6).as_object().find("fg"), parsed(R"({"Indexed":4})"));
  EXPECT_EQ(*cell_at(grid, 0, 11).as_object().find("fg"), parsed(R"({"Rgb":[255,128,0]})"));
  EXPECT_EQ(*cell_at(grid, 0, 18).as_object().find("style")->as_object().find("bold"), Value(true));
  EXPECT_EQ(*cell_at(grid, 0, 23).as_object().find("width"), Value(std::uint64_t{2}));
  EXPECT_EQ(*cell_at(grid, 0, 24).as_object().find("width"), Value(std::uint64_t{0}));
  EXPECT_EQ(*grid.as_object().find("lines")->as_array()[1].as_object().find("wrapped"), Value(true));

  // A full screen of cells is far beyond the plain limit: it travels wrapped,
  // and both forms pass the grid check.
  EXPECT_GT(json::to_text(grid).size(), terminal_snapshot_codec::kPlainLimit);
  EXPECT_EQ(validate_terminal_grid(grid), std::nullopt);
  const Value wrapped = terminal_snapshot_codec::encode_terminal_snapshot(grid).value();
  ASSERT_NE(wrapped.as_object().find("zlib_json"), nullptr);
  EXPECT_EQ(validate_terminal_grid(wrapped), std::nullopt);
  EXPECT_EQ(read_back(wrapped), snapshot);

  // In a frame: the pane passes its check, and the compressed frame text
  // gives back the same frame and grid.
  const NativeTerminalRequest watch{id(1), id(2), 7};
  const NativeDesktopFrame frame{id(1), 1, {}, {{id(2), 7, {NativePaneContent::Terminal{wrapped}}}}};
  EXPECT_EQ(validate_watched_terminal_frame(watch, frame), std::nullopt);
  auto text = encode_compressed_native_frame(frame);
  ASSERT_TRUE(text) << text.error();
  auto received = decode_compressed_native_frame(*text);
  ASSERT_TRUE(received) << received.error();
  ASSERT_EQ(*received, frame);
  const auto& pane = std::get<NativePaneContent::Terminal>(received->panes[0].content.v);
  EXPECT_EQ(read_back(pane.snapshot), snapshot);

  // The program's exit status is in the next snapshot.
  ASSERT_TRUE(session.write_terminal_input("\n"));
  ASSERT_EQ(session.wait_for_exit(std::chrono::seconds(60)), std::optional<std::int32_t>(3));
  const TerminalSnapshot ended = session.snapshot();
  const Value ended_grid = terminal::terminal_snapshot_to_value(ended).value();
  EXPECT_EQ(*ended_grid.as_object().find("exit"), Value(std::int64_t{3}));
  EXPECT_EQ(read_back(terminal_snapshot_codec::encode_terminal_snapshot(ended_grid).value()), ended);
}

TEST(RealTerminalGrid, TheLargestScreenTravelsOnlyWrapped) {
  // 128 rows of 256 columns, every cell written.
  TerminalSession session = open(
      "i=1; while [ $i -lt 128 ]; do printf '%0256d' $i; i=$((i+1)); done; printf 'last'; read line", 128, 256);
  const TerminalSnapshot snapshot = snapshot_showing(session, "last");
  ASSERT_EQ(snapshot.rows, 128u);
  ASSERT_EQ(snapshot.cols, 256u);
  const Value grid = terminal::terminal_snapshot_to_value(snapshot).value();
  EXPECT_EQ(validate_terminal_grid(grid), std::nullopt);

  // Plain, its JSON is over what a pane may carry; wrapped, it fits.
  const NativePaneFrame plain{id(2), 1, {NativePaneContent::Terminal{grid}}};
  EXPECT_EQ(validate_native_pane(plain), std::optional<std::string>("terminal grid exceeds limits"));
  const Value wrapped = terminal_snapshot_codec::encode_terminal_snapshot(grid).value();
  EXPECT_EQ(validate_terminal_grid(wrapped), std::nullopt);
  const NativePaneFrame compact{id(2), 1, {NativePaneContent::Terminal{wrapped}}};
  EXPECT_EQ(validate_native_pane(compact), std::nullopt);
  EXPECT_EQ(read_back(wrapped), snapshot);
}

}  // namespace
}  // namespace zintu::wire::terminal_pty_test
