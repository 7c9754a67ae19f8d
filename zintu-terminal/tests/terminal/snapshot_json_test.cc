/*
 * Checks that a terminal snapshot survives being written as JSON and read back by two routes,
 * through a parsed JSON value and straight from text. A small hand-built snapshot is paired with
 * its exact expected text, which the refusal test edits to make bad input, while a second snapshot
 * comes from a parser fed with escape sequences. Another test runs two text readers over the same
 * lines of cells and demands equal results or equal error messages. The last tests fix what may be
 * left out, what is ignored and how refusals are worded. The tests share only constants, so they
 * can run in any order.
 */
#include "zintu/terminal/snapshot_json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zintu/json/reader.h"

#include "zintu/vt100/parser.h"

namespace zintu::terminal::snapshot_json_test {
namespace {

// Must stay in step with `kTinyBody`, which spells out the same snapshot as text. The two cells
// cover all three colour forms: default, palette index 4 and an RGB triple. The second cell also
// has empty text and the bold and underline flags. Colours, mouse encoding and exit stay unset
// here so that the unset forms are tested first.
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

// The opening brace is left out but the closing one is kept, so callers write `"{" + kTinyBody`.
// An unset `colors` has no key at all, whereas an unset `mouse_encoding` or `exit` is written as
// null. The text is compared as a whole, so key order and spacing matter.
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

  // Three members change but the key count rises only from 14 to 15: `mouse_encoding` and `exit`
  // already had keys holding null, while `colors` adds a new one, ahead of `revision`.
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
  // The move gives the value tree to the decoder, so `v` must not be read afterwards. The check
  // below starts again from `text`.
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
  // The first row mixes bold red, a two-column character and an RGB background. The 24 letters and
  // spaces after it fill exactly two rows of 12, so the snapshot holds a wrapped row. The last
  // sequence turns on mouse reporting.
  parser.process_output("\x1b[1;31mred\x1b[0m \xe4\xb8\xad \x1b[48;2;1;2;3mrgb\x1b[m\r\nwrapping beyond the edge\x1b[?1000h");
  TerminalSnapshot s = snapshot_screen(parser.screen(), 0);
  // Set by hand after the snapshot is taken, so that the optional members also carry values
  // through both routes.
  s.colors = kDefaultColors;
  s.exit = 143;
  auto v = terminal_snapshot_to_value(s);
  ASSERT_TRUE(v);
  auto back = terminal_snapshot_from_value(std::move(*v));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  auto read = terminal_snapshot_from_json(terminal_snapshot_to_json(s));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, s) << "from the text as from its value";
}

// A line read by the generic record reader alone, cell by cell.
[[nodiscard]] std::expected<Line, std::string> generic_line(std::string_view text) {
  // The description is built here instead of being taken from `json_description`, so a change to
  // the one registered for `Line` cannot shift this baseline as well.
  static constexpr json::Field kFields[] = {json::field<&Line::cells>("cells"), json::field<&Line::wrapped>("wrapped")};
  static constexpr json::Record kRecord = json::record("Line", kFields, json::UnknownKeys::Skip);
  json::TextReader r(text);
  Line line;
  // `finish` runs only if the record was read, and it refuses text left over after the record.
  // Either failure leaves its error in the reader, so one `take_error` serves both.
  if (!json::read_record_text(r, &line, kRecord) || !r.finish()) return std::unexpected(r.take_error().message());
  return line;
}

[[nodiscard]] std::expected<Line, std::string> read_line(std::string_view text) {
  json::TextReader r(text);
  Line line;
  // The only difference from `generic_line` is the record description, here the one `Line` itself
  // provides. A mismatch between the two functions therefore comes from that description and what
  // it makes the reader do.
  if (!json::read_record_text(r, &line, json_description(json::Tag<Line>{})) || !r.finish()) {
    return std::unexpected(r.take_error().message());
  }
  return line;
}

TEST(SnapshotJsonTest, CellsReadFromTextAsTheGenericReaderReadsThem) {
  const std::string style = R"("style":{"bold":false,"dim":false,"italic":false,"underline":false,"inverse":false})";
  // Every argument is pasted in as raw JSON, so string values must bring their own quotes. That
  // also lets a row hold malformed numbers such as `01`, which a typed argument could not express.
  // The doubled braces are how fmt writes a literal brace.
  const auto cell = [&](std::string_view text, std::string_view fg, std::string_view bg, std::string_view width) {
    return fmt::format(R"({{"text":{},"fg":{},"bg":{},{},"width":{}}})", text, fg, bg, style, width);
  };
  // Also used as the second cell after every row, so a reader that stops at the wrong place in the
  // row under test goes wrong on a cell known to be good.
  const std::string plain = cell(R"("a")", R"("Default")", R"("Default")", "1");
  // Each row stands as the first of two cells, then alone at the end of a
  // cut text; both readers must agree on the line or on the refusal and
  // where it was met.
  const std::string rows[] = {
      plain,
      cell(R"("")", R"({"Indexed":0})", R"({"Indexed":255})", "0"),
      cell(R"("x")", R"({"Rgb":[255,128,0]})", R"({"Rgb":[0,7,10]})", "2"),
      R"({"text":"b","fg":"Default","bg":"Default","style":{"bold":true,"dim":true,"italic":true,"underline":true,"inverse":true},"width":1})",
      cell("\"\xe4\xb8\xad\"", R"("Default")", R"("Default")", "2"),
      cell(R"("\u00e9")", R"("Default")", R"("Default")", "1"),
      cell(R"("\"")", R"("Default")", R"("Default")", "1"),
      cell(R"("\\")", R"("Default")", R"("Default")", "1"),
      cell(R"("\u0041")", R"("Default")", R"("Default")", "1"),
      cell("\"\x7f\"", R"("Default")", R"("Default")", "1"),
      cell(R"("a")", R"("Default")", R"({"Indexed":3})", "1"),
      cell(R"("a")", R"("Default")", R"("Default")", "12"),
      // Other forms the generic reader takes.
      " " + plain,
      R"({ "text":"a","fg":"Default","bg":"Default",)" + style + R"(,"width":1})",
      R"({"width":1,"text":"a","fg":"Default","bg":"Default",)" + style + "}",
      R"({"text":"a","fg":"Default","bg":"Default",)" + style + R"(,"width":1,"blink":true})",
      R"({"text":"a","fg":{"Default":null},"bg":"Default",)" + style + R"(,"width":1})",
      R"(["a","Default","Default",[false,false,false,false,false],1])",
      // Refusals.
      R"({"text":"a","fg":"Default","bg":"Default",)" + style + "}",
      R"({"text":"a","text":"b","fg":"Default","bg":"Default",)" + style + R"(,"width":1})",
      cell(R"("a")", R"("Default")", R"("Default")", "256"),
      cell(R"("a")", R"("Default")", R"("Default")", "01"),
      cell(R"("a")", R"("Default")", R"("Default")", "-1"),
      cell(R"("a")", R"("Default")", R"("Default")", "1.5"),
      cell(R"("a")", R"("Default")", R"("Default")", "1e0"),
      cell(R"("a")", R"({"Indexed":256})", R"("Default")", "1"),
      cell(R"("a")", R"({"Indexed":007})", R"("Default")", "1"),
      cell(R"("a")", R"({"Rgb":[1,2]})", R"("Default")", "1"),
      cell(R"("a")", R"({"Rgb":[1,2,3,4]})", R"("Default")", "1"),
      cell(R"("a")", R"("Red")", R"("Default")", "1"),
      cell(R"("a")", R"({"Indexed":1,"Rgb":[1,2,3]})", R"("Default")", "1"),
      cell("\"\xff\"", R"("Default")", R"("Default")", "1"),
      // An escaped quote: the text goes on past it, so the rest is no cell.
      cell(R"("\")", R"("Default")", R"("Default")", "1"),
      cell("\"\x01\"", R"("Default")", R"("Default")", "1"),
      cell(R"(7)", R"("Default")", R"("Default")", "1"),
      R"({"text":"a","fg":"Default","bg":"Default","style":{"bold":0,"dim":false,"italic":false,"underline":false,"inverse":false},"width":1})",
      R"({"text":"a","fg":"Default","bg":"Default","style":{"bold":false,"dim":false,"italic":false,"underline":false,"inverse":false,"blink":true},"width":1})",
  };
  for (const std::string& row : rows) {
    const std::string both = R"({"cells":[)" + row + "," + plain + R"(],"wrapped":true})";
    std::vector<std::string> texts = {both};
    // Cuts after 1, 8, 15 and so on bytes, always short of the full row. The closing brackets are
    // missing too, so the input ends inside a token or between two, and the readers must report
    // the same error there.
    for (std::size_t cut = 1; cut < row.size(); cut += 7) texts.push_back(R"({"cells":[)" + row.substr(0, cut));
    for (const std::string& text : texts) {
      const auto want = generic_line(text);
      const auto got = read_line(text);
      // Has to be fatal, because the branches below dereference one side on the strength of the
      // other. The message is evaluated only on a mismatch, when exactly one side holds an error,
      // and the conditional picks that side.
      ASSERT_EQ(got.has_value(), want.has_value()) << text << "\n" << (got ? want.error() : got.error());
      if (want) {
        EXPECT_EQ(*got, *want) << text;
      } else {
        EXPECT_EQ(got.error(), want.error()) << text;
      }
    }
  }
}

TEST(SnapshotJsonTest, ReadsDefaultsUnknownAndRepeatedKeys) {
  // `revision` appears twice and the later 9 wins. `output_generation`, `application_cursor`,
  // `colors`, `mouse_encoding` and `exit` are missing and take their defaults. The unknown keys,
  // `blink` inside the cursor and `future` at the top, are skipped whatever they hold.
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
  // Replaces the first match only, so the pattern must be long enough to pick its target:
  // `"width":1}],` finds the second cell, since the first cell's width is followed by `},`. A
  // pattern that is not found is reported by name, and `replace` then throws because the position
  // is past the end.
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
  // The numbers sit just past their type's limit where there is one: 65536 for u16, 256 for u8,
  // 2147483648 for i32. The first case removes both `rows` and `lines`, and the error names
  // `rows`. The last swaps the null `mouse_encoding` for a `colors` key, which is allowed because
  // a missing encoding is no error.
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
    // Every edited text must still be well-formed JSON, so that the refusal comes from decoding
    // the snapshot and not from parsing.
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
