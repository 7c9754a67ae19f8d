#include "skills/plugin_marketplace.h"

#include <gtest/gtest.h>

#include <chrono>

#include "skills/test_support.h"
#include "zintu/skills_testing/github_stand_in.h"

namespace zintu::skills::plugin_marketplace_test {
namespace {

using testing::text_of;

std::string skill_md(std::string_view name) {
  return "---\nname: " + std::string(name) + "\ndescription: The " + std::string(name) + " skill.\n---\n";
}

Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }

const std::string kCommit(40, 'a');

Result<Marketplace> read(std::string_view manifest, std::optional<RepositorySnapshot> repository,
                         const ResourceLimits& limits = {}) {
  return read_plugin_marketplace(manifest, MarketplaceSource{}, std::move(repository), limits, soon());
}

// One line per plugin: name, number of entries, problem and notices.
std::vector<std::string> plugin_lines(const Marketplace& m) {
  std::vector<std::string> lines;
  for (const CatalogPlugin& p : m.plugins) {
    std::string line = p.name + "|" + std::to_string(p.entry_ids.size()) + "|" + p.problem.value_or("-");
    // Only the start of a notice is kept, up to " are not enabled". A notice without those words
    // is kept whole, because substr accepts npos as a length.
    for (const std::string& notice : p.notices) line += "|" + notice.substr(0, notice.find(" are not enabled"));
    lines.push_back(line);
  }
  return lines;
}

TEST(ReadPluginMarketplace, DocumentAndPluginCountBounds) {
  ResourceLimits limits;
  limits.max_json_bytes = 64;
  limits.max_catalog_entries = 2;
  const std::string two = R"({"name":"m","plugins":["a","b"]})";
  // The document is 32 bytes long, so 32 spaces of padding bring it to exactly 64. Trailing
  // whitespace is valid JSON but still counts, which is why one more space is refused.
  const std::string exact = two + std::string(limits.max_json_bytes - two.size(), ' ');
  auto read_exact = read(exact, std::nullopt, limits);
  ASSERT_TRUE(read_exact) << read_exact.error().display();
  // Plain strings are not usable plugin entries, yet the read succeeds. Each gets a made-up name
  // numbered from 1 by its position.
  EXPECT_EQ(plugin_lines(*read_exact),
            (std::vector<std::string>{"unavailable-1|0|invalid skill: plugin entry needs a name and a supported source",
                                      "unavailable-2|0|invalid skill: plugin entry needs a name and a supported source"}));
  EXPECT_EQ(text_of(read(exact + " ", std::nullopt, limits)), "skill resource limit exceeded: marketplace bytes");
  EXPECT_EQ(text_of(read(R"({"name":"m","plugins":["a","b","c"]})", std::nullopt, limits)),
            "skill resource limit exceeded: marketplace plugins");
}

// Plugins in folders of the marketplace's own repository: nothing is read
// over the network.
TEST(ReadPluginMarketplace, StrictComponentNoticesAndSkillsFallBack) {
  // The plugins come in contrasting pairs. The text "false" does not switch strict off, so the
  // manifest name "other" is refused, while the boolean does. An empty commands list gives no
  // notice, but an empty string does. An .mcp.json counts only at the plugin's top folder. A null
  // skills value in the entry falls back to the plugin manifest, a null in that manifest is an
  // error, and an empty list means no skills, even with a SKILL.md present.
  const std::string manifest = R"({"name":"m","plugins":[
    {"name":"strict-text","source":"./a","strict":"false"},
    {"name":"strict-off","source":"./a","strict":false},
    {"name":"no-commands","source":"./b","commands":[]},
    {"name":"empty-commands","source":"./b","commands":""},
    {"name":"nested-mcp","source":"./c"},
    {"name":"top-mcp","source":"./d"},
    {"name":"entry-null","source":"./e","skills":null},
    {"name":"manifest-null","source":"./f"},
    {"name":"entry-empty","source":"./b","skills":[]}
  ]})";
  ArchiveFiles files = {
      {"a/.claude-plugin/plugin.json", R"({"name":"other"})"},
      {"a/SKILL.md", skill_md("a")},
      {"b/SKILL.md", skill_md("b")},
      {"c/sub/.mcp.json", "{}"},
      {"c/SKILL.md", skill_md("c")},
      {"d/.mcp.json", "{}"},
      {"d/SKILL.md", skill_md("d")},
      {"e/.claude-plugin/plugin.json", R"({"name":"entry-null","skills":"tools"})"},
      {"e/tools/t/SKILL.md", skill_md("t")},
      {"f/.claude-plugin/plugin.json", R"({"skills":null})"},
      {"f/SKILL.md", skill_md("f")},
  };
  auto m = read(manifest, RepositorySnapshot{GitHubSource{"o", "m", kCommit, ""}, std::move(files)});
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(plugin_lines(*m), (std::vector<std::string>{
                                  "strict-text|0|invalid skill: plugin manifest name differs from its marketplace entry",
                                  "strict-off|1|-",
                                  "no-commands|1|-",
                                  "empty-commands|1|-|Plugin slash commands",
                                  "nested-mcp|1|-",
                                  "top-mcp|1|-|Plugin MCP servers",
                                  "entry-null|1|-",
                                  "manifest-null|0|invalid skill: plugin skills must be relative paths",
                                  "entry-empty|0|invalid skill: this plugin has no compatible SKILL.md packages",
                              }));
  // Entries follow plugin order, and plugins with a problem add none. The five plugins from
  // strict-off to top-mcp take indexes 0 to 4, so entry-null has index 5.
  EXPECT_EQ(m->manifest.entries[5].source.subdirectory, "e/tools/t");
}

TEST(ReadPluginMarketplace, SixteenRepositoriesCountTheMarketplaceOwn) {
  testing::TempDir tmp;
  test_support::SkillsGitHubFake fake;
  ASSERT_TRUE(fake.ok());
  // Any archive of one skill serves every other repository; the reader only
  // looks at the files inside.
  const std::string repo = tmp / "repo";
  testing::write_file(repo + "/skills/x/SKILL.md", skill_md("x"));
  // The identity is given on the command line so that the commit works on a machine without a git
  // configuration.
  const std::string git = "git -C '" + repo + "' -c user.name=t -c user.email=t@t ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm init").c_str()), 0);
  const std::string archive_path = tmp / "a.tar.gz";
  // The prefix puts all files under a single top folder, the layout of GitHub's own archives.
  ASSERT_EQ(std::system((git + "archive --format=tar --prefix=r-" + kCommit + "/ HEAD | gzip -n > '" + archive_path +
                         "'")
                            .c_str()),
            0);
  const std::string archive = testing::read_file(archive_path);
  std::string plugins = R"({"name":"own","source":"./"})";
  // All sixteen archives are served, including the one for r15, so its refusal cannot come from a
  // missing download. The marketplace's own repository takes one of the 16 places, leaving room
  // for r0 to r14.
  for (int i = 0; i < 16; ++i) {
    const std::string name = "r" + std::to_string(i);
    fake.serve("archive", "o/" + name + "/tar.gz/" + kCommit, archive);
    plugins += R"(,{"name":"p)" + std::to_string(i) + R"(","source":{"source":"github","repo":"o/)" + name +
               R"(","sha":")" + kCommit + R"("}})";
  }
  ArchiveFiles own = {{"SKILL.md", skill_md("own")}};
  auto m = read(R"({"name":"m","plugins":[)" + plugins + "]}",
                RepositorySnapshot{GitHubSource{"o", "m", kCommit, ""}, std::move(own)});
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_EQ(m->plugins.size(), 17u);
  // The message reads problem only when the expectation has failed, and then the optional holds a
  // value.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_FALSE(m->plugins[i].problem) << i << ": " << *m->plugins[i].problem;
  EXPECT_EQ(m->plugins[16].problem, "skill resource limit exceeded: marketplace repositories (maximum 16)");
  // The limit is applied before any request is made for the repository over it.
  EXPECT_EQ(fake.log().find("/o/r15/"), std::string::npos);
}

}  // namespace
}  // namespace zintu::skills::plugin_marketplace_test
