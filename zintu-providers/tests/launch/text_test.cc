#include "zintu/launch/effort.h"
#include "zintu/launch/text.h"

#include <gtest/gtest.h>

namespace zintu::providers::text_test {
namespace {

TEST(TextTest, SplitsAtEveryUnicodeWhiteSpace) {
  const std::string_view spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000",
                                     "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view space : spaces) {
    const std::string text = std::string(space) + "a" + std::string(space) + std::string(space) + "b";
    EXPECT_EQ(split_white_space(text), (std::vector<std::string_view>{"a", "b"})) << text;
  }
  // Not white space: zero-width space, the byte-order mark, an invalid byte.
  EXPECT_EQ(split_white_space("a\u200Bb\uFEFFc\xff" "d"), (std::vector<std::string_view>{"a\u200Bb\uFEFFc\xff" "d"}));
}

TEST(TextTest, TomlKey) {
  struct Case {
    std::string_view key;
    std::string_view want;
  };
  const Case cases[] = {
      {"model_providers", "model_providers"}, {"my-server_2", "my-server_2"}, {"a.b", "\"a.b\""},
      {"two words", "\"two words\""},         {"café", "\"café\""},           {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(toml_key(c.key), c.want) << c.key;
}

TEST(TextTest, TomlQuoteString) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a\tb\"c\\d", R"("a\tb\"c\\d")"},
      {"\b\n\f\r", R"("\b\n\f\r")"},
      {"\x07", R"("\u0007")"},
      {"\x0B", R"("\u000B")"},
      {"\x7F", R"("\u007F")"},
      {"\u0085", R"("\u0085")"},
      {"\u009F", R"("\u009F")"},
      {"\u00A0", "\"\u00A0\""},
      {"\U0001F600 ok", "\"\U0001F600 ok\""},
      {std::string_view("a\0b", 3), R"("a\u0000b")"},
  };
  for (const Case& c : cases) EXPECT_EQ(toml_quote_string(c.text), c.want) << c.text;
}

TEST(TextTest, TomlInlineTableAndArray) {
  EXPECT_EQ(toml_inline_table({}), "{}");
  EXPECT_EQ(toml_inline_table({{"a", "1"}, {"b c", "2"}}), R"({a = "1", "b c" = "2"})");
  EXPECT_EQ(toml_inline_table({{"b", "x"}, {"a", "y"}, {"B", "z"}}), R"({B = "z", a = "y", b = "x"})");
  EXPECT_EQ(toml_string_array({}), "[]");
  EXPECT_EQ(toml_string_array({"a", "b\"c"}), R"(["a", "b\"c"])");
}

TEST(TextTest, OpencodeModelSelector) {
  EXPECT_EQ(opencode_model_selector("a/b", EffortLevel::XHigh), "a/b#xhigh");
  EXPECT_EQ(opencode_model_selector("a/b#max", std::nullopt), "a/b#max");
  EXPECT_EQ(opencode_model_selector("provider/model#high", EffortLevel::Low), "provider/model#low");
  EXPECT_EQ(opencode_model_selector("a#b#c", EffortLevel::Minimal), "a#minimal");
}

TEST(TextTest, MajorVersion) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"1.2.3", 1},
      {"opencode 2.0.1", 2},
      {"v1.4.0-beta.2", 1},
      {"vv7.0.0", 7},
      {"1.2.3+build.5", 1},
      {"+3.0.0", 3},
      {"1.2.3.4", 1},
      {"1.2", std::nullopt},
      {"version 1.2", std::nullopt},
      {"1.2.-1", std::nullopt},
      {"1.x.3 2.0.0", 2},
      {"-1.0.0", std::nullopt},
      {"+.0.0", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"18446744073709551615.0.0", UINT64_MAX},
      {"18446744073709551616.0.0", std::nullopt},
      {"codex-cli\u00A04.5.6\n", 4},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(major_version(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zintu::providers::text_test
