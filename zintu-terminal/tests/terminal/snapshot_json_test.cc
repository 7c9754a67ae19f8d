#include "zintu/terminal/snapshot_json.h"

#include <gtest/gtest.h>

#include "zintu/vt100/parser.h"

namespace zintu::terminal::snapshot_json_test {
namespace {

TerminalSnapshot tiny() {
  TerminalSnapshot s;
  s.revision = 7;
  s.output_generation = 3;
  s.rows = 1;
  s.cols = 2;
  s.lines = {Line{{Cell{"a", Color{}, Color::indexed(4), Style{}, 1},
                   Cell{"", Color::rgb(255, 128, 0), Color{}, Style{true, false, false, true, false}, 1}},
                  false}};
  s.cursor = Cursor{0, 1, true};
  s.plain_text = "a";
  s.scrollback_lines = 5;
  return s;
}

const std::string kTinyBody =
    "\"revision\":7,\"output_generation\":3,\"rows\":1,\"cols\":2,\"lines\":[{\"cells\":["
    "{\"text\":\"a\",\"fg\":\"Default\",\"bg\":{\"Indexed\":4},"
    "\"style\":{\"bold\":false,\"dim\":false,\"italic\":false,\"underline\":false,\"inverse\":false},\"width\":1},"
    "{\"text\":\"\",\"fg\":{\"Rgb\":[255,128,0]},\"bg\":\"Default\","
    "\"style\":{\"bold\":true,\"dim\":false,\"italic\":false,\"underline\":true,\"inverse\":false},\"width\":1}],"
    "\"wrapped\":false}],\"cursor\":{\"row\":0,\"col\":1,\"visible\":true},\"plain_text\":\"a\","
    "\"alternate_screen\":false,\"application_cursor\":false,\"mouse_encoding\":null,\"bracketed_paste\":false,"
    "\"scrollback_lines\":5,\"scroll_offset\":0,\"exit\":null}";

TEST(SnapshotJsonTest, WritesKeysInOrder) {
  TerminalSnapshot s = tiny();
  EXPECT_EQ(terminal_snapshot_to_json(s), "{" + kTinyBody);
  auto v = terminal_snapshot_to_value(s);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->as_object().size(), 14u);
  EXPECT_EQ(v->as_object().members().front().key, "revision");

  s.colors = TerminalColors{{1, 2, 3}, {4, 5, 6}};
  s.mouse_encoding = MouseEncoding::Sgr;
  s.exit = -1;
  std::string text = terminal_snapshot_to_json(s);
  EXPECT_TRUE(text.starts_with("{\"colors\":{\"foreground\":[1,2,3],\"background\":[4,5,6]},\"revision\":7,")) << text;
  EXPECT_NE(text.find("\"mouse_encoding\":\"Sgr\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"exit\":-1}"));
  v = terminal_snapshot_to_value(s);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().size(), 15u);
  auto back = terminal_snapshot_from_value(std::move(*v));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  auto read = terminal_snapshot_from_json(text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, s) << "from the text as from its value";
}

TEST(SnapshotJsonTest, RoundTripsAScreen) {
  TerminalReplies replies(kDefaultColors);
  vt100::Parser parser(4, 12, 10, replies);
  parser.process_output("\x1b[1;31mred\x1b[0m \xe4\xb8\xad \x1b[48;2;1;2;3mrgb\x1b[m\r\nwrapping beyond the edge\x1b[?1000h");
  TerminalSnapshot s = snapshot_screen(parser.screen(), 0);
  s.colors = kDefaultColors;
  s.exit = 143;
  auto v = terminal_snapshot_to_value(s);
  ASSERT_TRUE(v);
  auto back = terminal_snapshot_from_value(std::move(*v));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(SnapshotJsonTest, ReadsDefaultsUnknownAndRepeatedKeys) {
  const std::string minimal =
      "{\"revision\":1,\"revision\":9,\"rows\":0,\"cols\":0,\"lines\":[],\"cursor\":{\"row\":0,\"col\":0,"
      "\"visible\":false,\"blink\":true},\"plain_text\":\"\",\"alternate_screen\":true,\"bracketed_paste\":true,"
      "\"scrollback_lines\":0,\"scroll_offset\":0,\"future\":[1,{\"x\":null}]}";
  auto v = json::parse_value(minimal);
  ASSERT_TRUE(v);
  auto s = terminal_snapshot_from_value(std::move(*v));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->revision, 9u);
  EXPECT_EQ(s->output_generation, 0u);
  EXPECT_FALSE(s->application_cursor);
  EXPECT_FALSE(s->colors);
  EXPECT_FALSE(s->mouse_encoding);
  EXPECT_FALSE(s->exit);
  EXPECT_TRUE(s->alternate_screen);

  // Decoding a data-less variant from a one-member object with null.
  auto c = color_from_value(*json::parse_value("{\"Default\":null}"));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, Color{});
  auto m = mouse_encoding_from_value(*json::parse_value("{\"Utf8\":null}"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, MouseEncoding::Utf8);
}

TEST(SnapshotJsonTest, Refusals) {
  auto with = [](std::string_view from, std::string_view to) {
    std::string text = "{" + kTinyBody;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {with("\"rows\":1,\"cols\":2,\"lines\":[", "\"cols\":2,\"ignored\":["), "missing field `rows`"},
      {with("\"exit\":null", "\"exit\":2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {with("\"rows\":1", "\"rows\":65536"), "invalid value: integer `65536`, expected u16"},
      {with("\"revision\":7", "\"revision\":-7"), "invalid value: integer `-7`, expected u64"},
      {with("\"width\":1}],", "\"width\":256}],"), "invalid value: integer `256`, expected u8"},
      {with("\"width\":1}],", "\"width\":1.5}],"), "invalid type: floating point `1.5`, expected u8"},
      {with("{\"Indexed\":4}", "{\"Indexed\":300}"), "invalid value: integer `300`, expected u8"},
      {with("{\"Indexed\":4}", "\"Rgb\""), "invalid type: unit variant, expected newtype variant"},
      {with("{\"Indexed\":4}", "\"Indexed\""), "invalid type: unit variant, expected newtype variant"},
      {with("{\"Indexed\":4}", "{\"Rgb\":[1,2]}"), "invalid length 2, expected an array of length 3"},
      {with("{\"Indexed\":4}", "{\"Rgb\":[1,2,3,4]}"), "invalid length 4, expected fewer elements in array"},
      {with("{\"Indexed\":4}", "\"Red\""), "unknown variant `Red`, expected one of `Default`, `Indexed`, `Rgb`"},
      {with("\"mouse_encoding\":null", "\"mouse_encoding\":\"X10\""),
       "unknown variant `X10`, expected one of `Legacy`, `Utf8`, `Sgr`"},
      {with("\"bold\":false", "\"bold\":0"), "invalid type: integer `0`, expected a boolean"},
      {with("\"mouse_encoding\":null", "\"colors\":{\"foreground\":[1,2,3,4],\"background\":[0,0,0]}"),
       "invalid length 4, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    auto v = json::parse_value(c.text);
    ASSERT_TRUE(v) << c.text;
    auto s = terminal_snapshot_from_value(std::move(*v));
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), c.error) << c.text;
    // From the text the same refusal, with where it was met.
    auto read = terminal_snapshot_from_json(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().message().starts_with(c.error)) << read.error().message();
  }
}

}  // namespace
}  // namespace zintu::terminal::snapshot_json_test
