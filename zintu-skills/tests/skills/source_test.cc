/*
 * Checks how a marketplace source is parsed from typed text, validated, compared, and written to
 * and read from JSON. Most tests are tables whose rows pair an input with the expected text.
 * describe and text_of flatten a result to one string, so successes and errors share a table and
 * error wording is compared exactly. The JSON tests also tie the cache file name to the written
 * form, and run the same inputs through the text reader and the value reader.
 */
#include "zintu/skills/source.h"

#include <gtest/gtest.h>

#include "skills/json_text.h"
#include "skills/test_support.h"
#include "zintu/skills/names.h"

namespace zintu::skills::source_test {
namespace {

using testing::text_of;
using Source = MarketplaceSource;

// The error is handled first because r-> needs a value. std::get throws on any alternative but
// Https, so the two checks before it must cover the others.
std::string describe(const Result<Source>& r) {
  if (!r) return r.error().display();
  if (std::holds_alternative<Source::BuiltIn>(r->v)) return "built_in";
  if (const auto* l = std::get_if<Source::LocalFile>(&r->v)) return "local_file " + l->path;
  return "https " + std::get<Source::Https>(r->v).url;
}

TEST(ParseMarketplaceSource, Table) {
  const std::string unrecognised =
      "invalid skill: enter a GitHub repository such as korvane-ai/skills, an HTTPS manifest URL, or choose a local "
      "JSON file";
  const std::string not_https = "invalid skill: catalog URL must be HTTPS without credentials or fragment";
  const std::string too_long = "invalid skill: catalog source is too long or invalid";
  // One slash and 4095 letters make 4096 bytes, the longest text accepted. One more byte is
  // refused, while the row padded with three spaces and a newline (4100 bytes) passes, so the
  // limit applies after trimming.
  std::string long4096 = "/" + std::string(4095, 'a');
  // A bare owner/name pair becomes a github.com URL, but a pair ending in .json is refused as
  // ambiguous with a file. A path needs a leading "/" or "./" to count as local here: "catalog"
  // alone is unrecognised. The NUL row passes its length 3 explicitly, since a string built from
  // the bare literal would stop at "a".
  const std::pair<std::string, std::string> cases[] = {
      {"", "built_in"},
      {" \t ", "built_in"},
      {"korvane-ai/skills", "https https://github.com/korvane-ai/skills"},
      {"  github.com/korvane-ai/skills ", "https https://github.com/korvane-ai/skills"},
      {"korvane-ai/skills.json", unrecognised},
      {"/home/u/skills.json", "local_file /home/u/skills.json"},
      {"./catalog.json", "local_file ./catalog.json"},
      {"catalog", unrecognised},
      {"http://example.com/c.json", not_https},
      {"https://user@example.com/c.json", not_https},
      {"https://user:pw@example.com/c.json", not_https},
      {"https://example.com/c.json#top", not_https},
      {"https://example.com/c.json?x=1", "https https://example.com/c.json?x=1"},
      {"https://github.com/o/r/tree/main", "invalid skill: use a GitHub repository link or a link to its marketplace JSON file"},
      {"https://GitHub.com/o/r", "https https://GitHub.com/o/r"},
      {std::string("a\0b", 3), too_long},
      {long4096, "local_file " + long4096},
      {long4096 + "a", too_long},
      {"   " + long4096 + "\n", "local_file " + long4096},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(describe(parse_marketplace_source(text)), want) << text;
}

TEST(ValidateMarketplaceSource, Table) {
  const std::string bad_file = "invalid skill: catalog file must be an absolute path without parent traversal";
  // Validation is stricter than parsing: "./catalog.json" parses as a local file but fails here
  // because it is not absolute. The long row is 1 + 4096 = 4097 bytes and gets the same path error
  // rather than the parser's "too long" text.
  const std::pair<Source, std::string> cases[] = {
      {Source{}, "ok"},
      {Source{Source::LocalFile{"/a/b.json"}}, "ok"},
      {Source{Source::LocalFile{"./catalog.json"}}, bad_file},
      {Source{Source::LocalFile{"/a/../b.json"}}, bad_file},
      {Source{Source::LocalFile{std::string("/a\0b", 4)}}, bad_file},
      {Source{Source::LocalFile{"/" + std::string(4096, 'a')}}, bad_file},
      {Source{Source::Https{"https://example.com/c.json"}}, "ok"},
      {Source{Source::Https{"ftp://example.com/c.json"}},
       "invalid skill: catalog URL must be HTTPS without credentials or fragment"},
      {Source{Source::Https{"no url"}}, "invalid skill: Bad scheme"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(text_of(validate_marketplace_source(s)), want) << want;
}

// Repeated slashes, a trailing slash and "." components do not count, so "/a//./b" equals "/a/b".
// ".." is not folded away, since through a symbolic link "/a/.." need not be "/". The last check
// holds the same text in two alternatives, which must differ.
TEST(MarketplaceSourceEq, PathsByComponentsUrlsByBytes) {
  const auto local = [](std::string p) { return Source{Source::LocalFile{std::move(p)}}; };
  const auto https = [](std::string u) { return Source{Source::Https{std::move(u)}}; };
  EXPECT_TRUE(marketplace_source_eq(Source{}, Source{}));
  EXPECT_TRUE(marketplace_source_eq(local("/a/b/"), local("/a/b")));
  EXPECT_TRUE(marketplace_source_eq(local("/a//./b"), local("/a/b")));
  EXPECT_FALSE(marketplace_source_eq(local("/a/../b"), local("/b")));
  EXPECT_FALSE(marketplace_source_eq(local("/a/b"), local("a/b")));
  EXPECT_FALSE(marketplace_source_eq(https("https://x.org/A"), https("https://x.org/a")));
  EXPECT_FALSE(marketplace_source_eq(local("/a"), https("/a")));
}

// A blob link to a JSON file counts as GitHub, while a tree link does not, in line with its
// refusal in the parsing table.
TEST(GitHubMarketplaceSource, OnlyGitHubRepositoryLinks) {
  EXPECT_TRUE(github_marketplace_source("korvane-ai/skills"));
  EXPECT_TRUE(github_marketplace_source("https://github.com/o/r/blob/main/m.json"));
  EXPECT_FALSE(github_marketplace_source("https://example.com/c.json"));
  EXPECT_FALSE(github_marketplace_source("/tmp/c.json"));
  EXPECT_FALSE(github_marketplace_source(""));
  EXPECT_FALSE(github_marketplace_source("https://github.com/o/r/tree/x"));
}

TEST(MarketplaceSourceJson, Writes) {
  EXPECT_EQ(json::to_json(Source{}), R"({"kind":"built_in"})");
  EXPECT_EQ(json::to_json(Source{Source::LocalFile{"/a"}}), R"({"kind":"local_file","value":"/a"})");
  EXPECT_EQ(json::to_json(Source{Source::Https{"https://x"}}), R"({"kind":"https","value":"https://x"})");
  // The byte 0xff never occurs in UTF-8, so such a path has no JSON form and the writer reports an
  // error.
  EXPECT_EQ(text_of(compact_json(Source{Source::LocalFile{"/a\xff"}})),
            "invalid JSON: path contains invalid UTF-8 characters");
  auto name = marketplace_cache_file_name(Source{});
  ASSERT_TRUE(name);
  // The name hashes the exact compact JSON, so a change of key order, spacing or kind spelling
  // would give existing sources new cache names.
  EXPECT_EQ(*name, sha256_hex(R"({"kind":"built_in"})") + ".json");
  EXPECT_EQ(std::string_view(R"({"kind":"built_in"})").size(), 19u);
  EXPECT_EQ(text_of(marketplace_cache_file_name(Source{Source::LocalFile{"/\xff"}})),
            "invalid JSON: path contains invalid UTF-8 characters");
}

TEST(MarketplaceSourceJson, ReadsFromTextAndFromValue) {
  const std::string unknown = "unknown variant `BuiltIn`, expected one of `built_in`, `local_file`, `https`";
  // Keys may come in either order, so a value can arrive before the kind that decides its type.
  // Unknown keys are skipped, and the array form is kind then value, with null for built_in.
  // Reading does not validate: "u" is accepted as an https value.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"kind":"built_in"})", "built_in"},
      {R"({"kind":"built_in","value":null})", "built_in"},
      {R"({"value":null,"kind":"built_in"})", "built_in"},
      {R"({"value":"/p","kind":"local_file"})", "local_file /p"},
      {R"({"kind":"https","value":"https://x","other":[1,{"a":2}]})", "https https://x"},
      {R"({"extra":1,"kind":"https","value":"u"})", "https u"},
      {R"(["local_file","/p"])", "local_file /p"},
      {R"(["built_in",null])", "built_in"},
      {R"({"kind":"built_in","value":{}})", "invalid type: map, expected unit variant MarketplaceSource::BuiltIn"},
      {R"({"kind":"local_file"})", "missing field `value`"},
      {R"({"kind":"https"})", "missing field `value`"},
      {R"({})", "missing field `kind`"},
      {R"({"value":"x"})", "missing field `kind`"},
      {R"({"kind":"https","kind":"https","value":"u"})", "duplicate field `kind`"},
      {R"({"kind":"https","value":"u","value":"v"})", "duplicate field `value`"},
      {R"({"kind":"BuiltIn"})", unknown},
      {R"({"kind":"local_file","value":1})", "invalid type: integer `1`, expected path string"},
      {R"({"kind":"https","value":null})", "invalid type: null, expected a string"},
      {R"(["built_in"])", "invalid length 1, expected adjacently tagged enum MarketplaceSource"},
      {R"([])", "invalid length 0, expected adjacently tagged enum MarketplaceSource"},
      {R"("built_in")", "invalid type: string \"built_in\", expected adjacently tagged enum MarketplaceSource"},
  };
  for (const auto& [text, want] : cases) {
    auto from_text = json::from_text<Source>(text);
    std::string got = from_text ? describe(*from_text) : from_text.error().text();
    if (!from_text) got = got.substr(0, got.rfind(" at line "));
    EXPECT_EQ(got, want) << text;
    // A parsed value keeps one member per key, so repeats are a text matter.
    if (want.starts_with("duplicate")) continue;
    auto value = json::parse_value(text);
    ASSERT_TRUE(value) << text;
    auto from_value = json::from_value<Source>(std::move(*value));
    std::string got_value = from_value ? describe(*from_value) : from_value.error().text();
    // The buffered reader names a value by its buffered description.
    if (want.starts_with("invalid type: null")) {
      EXPECT_EQ(got_value, "invalid type: unit value, expected a string") << text;
    } else {
      EXPECT_EQ(got_value, want) << text;
    }
  }
  // An array with more than two elements is refused.
  EXPECT_EQ(json::from_text<Source>(R"(["https","u",1])").error().text(), "trailing characters at line 1 column 14");
}

}  // namespace
}  // namespace zintu::skills::source_test
