// The compact grid writer of a pane on a real sh: frame after frame, as
// lines change, scroll, grow and shrink, its wrapper expands to exactly the
// snapshot's JSON; a small grid is the snapshot's value itself.
#include "native_panes/compact_grid.h"

#include <gtest/gtest.h>

#include "zintu/terminal/session.h"
#include "zintu/terminal/snapshot_json.h"
#include "zintu/terminal_snapshot_codec/codec.h"
#include "zintu/test_support/eventually.h"

namespace zintu::native_panes::compact_grid_test {
namespace {

using test_support::eventually;

std::shared_ptr<terminal::TerminalSession> shell(std::uint16_t rows, std::uint16_t cols) {
  auto session = terminal::spawn_terminal_session(terminal::CommandSpec{"/bin/sh", {}, "/", {}, {}}, rows, cols,
                                                  terminal::kDefaultColors);
  if (!session) throw std::runtime_error(session.error().report());
  return std::make_shared<terminal::TerminalSession>(std::move(*session));
}

// The JSON text the writer's form of `snapshot` expands to.
std::string expanded(CompactGridWriter& writer, const terminal::TerminalSnapshot& snapshot) {
  auto encoded = writer.encode(snapshot);
  if (!encoded) return "(refused: " + encoded.error() + ")";
  EXPECT_NE(json::member(*encoded, "zlib_json"), nullptr);
  auto text = terminal_snapshot_codec::decode_terminal_snapshot_text(*encoded);
  return text ? *text : "(bad wrapper: " + text.error() + ")";
}

TEST(CompactGridWriter, EachFrameExpandsToTheSnapshotsJson) {
  auto session = shell(12, 60);
  CompactGridWriter writer;
  const auto settle = [&](std::string_view mark) {
    ASSERT_TRUE(eventually([&] { return session->snapshot().plain_text.find(mark) != std::string::npos; })) << mark;
  };
  const auto same = [&](std::string_view step) {
    const terminal::TerminalSnapshot snapshot = session->snapshot();
    EXPECT_EQ(expanded(writer, snapshot), json::to_json(snapshot)) << step;
  };
  same("the first frame");
  same("the same screen again");
  // One line changes at a time, as when typing.
  // The prompt ("$ ", or "# " as root) first.
  ASSERT_TRUE(eventually([&] { return session->snapshot().cursor.col > 0; }));
  const std::uint16_t prompt = session->snapshot().cursor.col;
  const std::string command = "printf";
  for (std::size_t i = 0; i < command.size(); ++i) {
    ASSERT_TRUE(session->write_terminal_input(command.substr(i, 1)));
    ASSERT_TRUE(eventually([&] { return session->snapshot().cursor.col == prompt + i + 1; }));
    same(command.substr(0, i + 1));
  }
  // Colours, a wide character, quotes and backslashes; then the screen scrolls.
  ASSERT_TRUE(session->write_terminal_input(
      " '\\033[1;32mgreen\\033[0m \\344\\270\\226 \"q\" \\\\\\n'; for i in $(seq 1 20); do echo line-$i; done\r"));
  settle("line-20");
  same("after scrolling");
  ASSERT_TRUE(session->resize(20, 80));
  ASSERT_TRUE(session->write_terminal_input("echo taller\r"));
  settle("taller\n");
  same("more rows");
  ASSERT_TRUE(session->resize(8, 40));
  ASSERT_TRUE(session->write_terminal_input("echo shorter\r"));
  settle("shorter\n");
  same("fewer rows");
  EXPECT_EQ(expanded(writer, session->snapshot_at(5)), json::to_json(session->snapshot_at(5))) << "scrolled back";
}

TEST(CompactGridWriter, ASmallGridIsItsOwnValue) {
  auto session = shell(1, 2);
  CompactGridWriter writer;
  const terminal::TerminalSnapshot snapshot = session->snapshot();
  auto encoded = writer.encode(snapshot);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(*encoded, terminal::terminal_snapshot_to_value(snapshot).value());
}

}  // namespace
}  // namespace zintu::native_panes::compact_grid_test
