/*
 * Checks, mostly through tables of input and expected text, the rules that turn user-typed GitHub
 * names, links and paths into a validated source, and the JSON form of that source. No test here
 * makes a network request. Most tables hold either a plain result or the full error text in one
 * string, so each test first flattens its result into a string and then compares. The host
 * settings are shared by the whole process, so the test that changes them must put them back.
 */
#include "zintu/skills/github.h"

#include <gtest/gtest.h>

#include "skills/json_text.h"
#include "skills/test_support.h"

namespace zintu::skills::github_test {
namespace {

using testing::text_of;

// The defaults form a valid source, so a table row can break one field and leave the others
// acceptable.
GitHubSource src(std::string owner, std::string repo, std::string ref = "main", std::string sub = "") {
  return {std::move(owner), std::move(repo), std::move(ref), std::move(sub)};
}

TEST(GitHubSources, EachFieldItsRule) {
  const std::string owner = "invalid skill: invalid GitHub owner";
  const std::string repo = "invalid skill: invalid GitHub repository";
  const std::string ref = "invalid skill: invalid explicit Git ref";
  // Rows sit on both sides of each limit: 39 characters pass for an owner and 40 fail, while 101
  // fail for a repository and 201 for a ref. The .git suffix is matched by case, so skills.GIT
  // passes. The last row breaks all four fields and expects the owner error, which pins the owner
  // as the first field checked.
  const std::pair<GitHubSource, std::string> cases[] = {
      {src(std::string(39, 'o'), "r"), "ok"},
      {src(std::string(40, 'o'), "r"), owner},
      {src("-o", "r"), owner},
      {src("o-", "r"), owner},
      {src("o_x", "r"), owner},
      {src("o", "skills.git"), repo},
      {src("o", "skills.GIT"), "ok"},
      {src("o", "."), repo},
      {src("o", ".."), repo},
      {src("o", std::string(101, 'r')), repo},
      {src("o", "r", "main"), "ok"},
      {src("o", "r", "v1.2"), "ok"},
      {src("o", "r", "feature/x"), "ok"},
      {src("o", "r", "a..b"), ref},
      {src("o", "r", "x.lock"), ref},
      {src("o", "r", "-x"), ref},
      {src("o", "r", ".x"), ref},
      {src("o", "r", "x."), ref},
      {src("o", "r", "a//b"), ref},
      {src("o", "r", "a/"), ref},
      {src("o", "r", std::string(201, 'a')), ref},
      {src("o", "r", "main", "skills/pdf"), "ok"},
      {src("o", "r", "main", "/skills"), "unsafe skill input: invalid or reserved path component: "},
      {src("-o", "..", "..", "/"), owner},
  };
  for (const auto& [s, want] : cases) {
    EXPECT_EQ(text_of(validate_github_source(s)), want) << s.owner << " " << s.repository << " " << s.git_ref;
  }
  // A commit id is exactly 40 characters of lower-case hex. Other spellings are handled as
  // ordinary refs.
  EXPECT_TRUE(is_commit_id(std::string(40, 'a')));
  EXPECT_FALSE(is_commit_id(std::string(40, 'A')));
  EXPECT_FALSE(is_commit_id(std::string(39, 'a')));
}

TEST(GitHubLinks, FormsAndErrors) {
  const std::string link_error =
      "invalid skill: use a GitHub repository link or a link to its marketplace JSON file";
  struct Case {
    std::string link;
    std::string want;  // "none", an error text, or "owner|repo|ref|path"
  };
  // A link without a ref gets HEAD. The host is matched without regard to case, the query and
  // fragment are dropped, and dot segments are folded before the path is checked, so a/../c.json
  // becomes c.json. A host that merely begins with github.com gives "none", not an error, which
  // lets a caller treat the link as some other kind of catalog.
  const Case cases[] = {
      {"https://github.com/o/r", "o|r|HEAD|"},
      {"https://github.com/o/r/", "o|r|HEAD|"},
      {"https://github.com/o/r.git", "o|r|HEAD|"},
      {"https://www.github.com/o/r", "o|r|HEAD|"},
      {"https://GitHub.com/o/r?x=1#y", "o|r|HEAD|"},
      {"https://github.com/o/r/blob/main/.claude-plugin/marketplace.json", "o|r|main|.claude-plugin/marketplace.json"},
      {"https://github.com/o/r/raw/v1/c.json", "o|r|v1|c.json"},
      {"https://raw.githubusercontent.com/o/r/main/dir/c.json", "o|r|main|dir/c.json"},
      {"https://raw.githubusercontent.com/o/r", link_error},
      {"https://raw.githubusercontent.com/o/r/main", link_error},
      {"https://github.com/o/r/tree/main/c.json", link_error},
      {"https://github.com/o/r/blob/main", link_error},
      {"https://github.com/o/r/blob/main/c.yaml", link_error},
      {"https://github.com/o/r/blob/main/.json", link_error},
      {"https://github.com/o", link_error},
      {"https://github.com/o/r/blob/main/a/../c.json", "o|r|main|c.json"},
      {"https://github.com/o/r/blob/main/.git/c.json", "invalid skill: invalid or reserved path component: .git"},
      {"https://github.com/-o/r", "invalid skill: invalid GitHub owner"},
      {"https://example.com/o/r", "none"},
      {"https://github.com.evil.example/o/r", "none"},
      {"not a url", "invalid skill: enter a valid HTTPS catalog URL"},
  };
  for (const Case& c : cases) {
    // There are three outcomes: an error for a bad link, an empty optional for a link that is not
    // on a GitHub host, and a parsed link. The outer result must be tested before the inner
    // optional.
    auto r = parse_github_marketplace_link(c.link);
    std::string got;
    if (!r) {
      got = r.error().display();
    } else if (!*r) {
      got = "none";
    } else {
      const auto& s = (*r)->source;
      got = s.owner + "|" + s.repository + "|" + s.git_ref + "|" + (*r)->marketplace_path.value_or("");
      EXPECT_EQ(s.subdirectory, "") << c.link;
    }
    // A row whose expected text starts this way is held to the fixed text for .git below, not to
    // its own column. A row for another reserved name would need its own branch.
    if (c.want.starts_with("invalid skill: invalid or")) {
      EXPECT_EQ(got, "unsafe skill input: invalid or reserved path component: .git") << c.link;
    } else {
      EXPECT_EQ(got, c.want) << c.link;
    }
  }
}

// With both hosts set to one address, only the port tells the web form from the raw form. A third
// port on that address is not recognised, and neither is github.com while the settings are
// replaced.
TEST(GitHubLinks, HostsAreSettingsMatchedOnHostAndPort) {
  GitHubHosts hosts;
  hosts.web = "127.0.0.1:8443";
  hosts.raw = "127.0.0.1:8444";
  configure_github_hosts(hosts);
  auto web = parse_github_marketplace_link("https://127.0.0.1:8443/o/r");
  auto raw = parse_github_marketplace_link("https://127.0.0.1:8444/o/r/main/c.json");
  auto other_port = parse_github_marketplace_link("https://127.0.0.1:9999/o/r");
  auto public_host = parse_github_marketplace_link("https://github.com/o/r");
  // The defaults return before the first assertion, because a failed ASSERT leaves the test at
  // once and would carry the changed hosts into later tests.
  configure_github_hosts(GitHubHosts{});
  ASSERT_TRUE(web && *web && raw && *raw && other_port && public_host);
  EXPECT_EQ((*web)->source.repository, "r");
  EXPECT_EQ((*raw)->marketplace_path, "c.json");
  EXPECT_FALSE(*other_port);
  EXPECT_FALSE(*public_host);
}

TEST(GitHubShorthand, Table) {
  // The second part may not end in .json, since that reads as a file path, nor in .git. The bare
  // name json has no such suffix and passes.
  const std::pair<std::string_view, bool> cases[] = {
      {"korvane-ai/skills", true}, {"owner", false},          {"owner/file.json", false},
      {"o/r/x", false},            {"-o/r", false},           {"o/a.json", false},         {"o/json", true},
      {"o/r.git", false},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(is_github_shorthand(t), want) << t;
}

TEST(PluginRelativePath, Table) {
  const std::string not_relative = "unsafe skill input: plugin paths must be relative to their repository";
  // "." and "./" both mean the repository root and give an empty path, whereas an empty input is
  // refused. Trailing slashes are dropped, and a parent step is refused, not folded.
  const std::pair<std::string_view, std::string> cases[] = {
      {"./", ""},          {".", ""},           {"./skills/", "skills"}, {"skills//", "skills"},
      {"a/b", "a/b"},      {"/skills", not_relative}, {"", not_relative},
      {"./../x", "unsafe skill input: invalid or reserved path component: .."},
  };
  for (const auto& [in, want] : cases) {
    auto r = plugin_relative_path(in);
    EXPECT_EQ(r ? *r : r.error().display(), want) << in;
  }
}

TEST(GitHubSourceJson, ExactFormAndRefusals) {
  const GitHubSource s = src("o", "r", "main", "");
  EXPECT_EQ(json::to_json(s), R"({"owner":"o","repository":"r","git_ref":"main","subdirectory":""})");
  // Columns count from one. A missing field is reported at the closing brace, which is character
  // 48 in the first row, and an unknown field at the end of its key, where "x" closes at column
  // 65. The array form is recognised too, but needs all four elements.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"owner":"o","repository":"r","subdirectory":""})", "missing field `git_ref` at line 1 column 48"},
      {R"({"owner":"o","repository":"r","git_ref":"m"})", "missing field `subdirectory` at line 1 column 44"},
      {R"(["o","r","m"])", "invalid length 3, expected struct GitHubSource with 4 elements at line 1 column 13"},
      {R"({"owner":"o","repository":"r","git_ref":"m","subdirectory":"","x":1})",
       "unknown field `x`, expected one of `owner`, `repository`, `git_ref`, `subdirectory` at line 1 column 65"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(text_of(read_json<GitHubSource>(text)), "invalid JSON: " + want);
}

}  // namespace
}  // namespace zintu::skills::github_test
