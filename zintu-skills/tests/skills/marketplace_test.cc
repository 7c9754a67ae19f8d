#include "zintu/skills/marketplace.h"

#include <cstdio>
#include <gtest/gtest.h>

#include "skills/test_support.h"
#include "zintu/skills/catalog.h"
#include "zintu/skills/names.h"
#include "zintu/skills_testing/github_stand_in.h"

namespace zintu::skills::marketplace_test {
namespace {

using testing::text_of;

std::string skill_md(std::string_view name) {
  // The text length depends only on the name, so files made with the same name have equal size.
  // The discovery byte limit below is computed from that.
  return "---\nname: " + std::string(name) + "\ndescription: The " + std::string(name) + " skill.\n---\n";
}

const GitHubSource kRepo{"o", "r", std::string(40, 'c'), ""};

// The folders of the discovered entries, or the error.
std::string discover(const ArchiveFiles& files, std::string_view folder, const json::Value* skills, bool whole,
                     const ResourceLimits& limits = {}) {
  auto r = discover_skill_packages(kRepo, files, folder, skills, "plugin", whole, limits);
  if (!r) return r.error().display();
  std::string out;
  // The repository root has an empty subdirectory, so it appears as nothing between commas: a
  // leading comma means the root came first, and two commas in a row mean it sits in the middle.
  for (std::size_t i = 0; i < r->size(); ++i) out += (i ? "," : "") + (*r)[i].source.subdirectory;
  return out;
}

TEST(DiscoverSkillPackages, Selection) {
  ArchiveFiles files;
  // P/skillset and P/ab are there to catch plain prefix matching: they begin like P/skills and P/a
  // but are different folders.
  for (const char* p : {"SKILL.md", "skills/x/SKILL.md", "tools/SKILL.md", "P/SKILL.md", "P/skills/a/SKILL.md",
                        "P/tools/SKILL.md", "P/skillset/SKILL.md", "P/a/SKILL.md", "P/a/b/SKILL.md", "P/ab/SKILL.md",
                        "Q/SKILL.md"}) {
    files[p] = skill_md("s");
  }
  files["P/notes.md"] = "";
  // With no skills value and whole set to false, only the folder's own SKILL.md and those below
  // its skills/ folder count. P/tools, P/a and P/skillset are therefore left out.
  EXPECT_EQ(discover(files, "P", nullptr, false), "P,P/skills/a");
  EXPECT_EQ(discover(files, "", nullptr, false), ",skills/x");
  // Byte order: Q/SKILL.md comes before the root SKILL.md.
  EXPECT_EQ(discover(files, "", nullptr, true), "P,P/a,P/a/b,P/ab,P/skills/a,P/skillset,P/tools,Q,,skills/x,tools");
  // A default-constructed value is not the same as a null pointer. The pointer means that no
  // skills setting was given, while a pointer to this value is a setting of the wrong type and is
  // rejected.
  const json::Value dot("."), a("a"), none, number(1);
  const json::Value empty{json::Array{}};
  const json::Value bad_element{json::Array{json::Value(1)}};
  // A dot selects everything under the plugin folder, including P/tools, which the default
  // selection skips.
  EXPECT_EQ(discover(files, "P", &dot, false), "P,P/a,P/a/b,P/ab,P/skills/a,P/skillset,P/tools");
  // Paths match by whole segments: "a" takes in P/a and the nested P/a/b, but not P/ab.
  EXPECT_EQ(discover(files, "P", &a, false), "P/a,P/a/b");
  // An empty list is a valid choice of no skills. It does not fall back to the default selection
  // that a null pointer gives.
  EXPECT_EQ(discover(files, "P", &empty, false), "");
  EXPECT_EQ(discover(files, "P", &bad_element, false), "invalid skill: plugin skill path must be text");
  EXPECT_EQ(discover(files, "P", &none, false), "invalid skill: plugin skills must be relative paths");
  EXPECT_EQ(discover(files, "P", &number, false), "invalid skill: plugin skills must be relative paths");
  const json::Value absolute("/x");
  EXPECT_EQ(discover(files, "P", &absolute, false),
            "unsafe skill input: plugin paths must be relative to their repository");
}

TEST(DiscoverSkillPackages, CapsAndIds) {
  ArchiveFiles files;
  for (int i = 0; i < 4; ++i) files["s" + std::to_string(i) + "/SKILL.md"] = skill_md("s");
  ResourceLimits limits;
  // Two limits guard the number of discovered skills and give the same message, so each is set to
  // 3 in turn while the other is high enough. Both are inclusive: four skills pass once both are
  // 4.
  limits.max_plugin_skills = 3;
  EXPECT_EQ(discover(files, "", nullptr, true, limits), "skill resource limit exceeded: discovered skills");
  limits.max_plugin_skills = 4;
  limits.max_catalog_entries = 3;
  EXPECT_EQ(discover(files, "", nullptr, true, limits), "skill resource limit exceeded: discovered skills");
  limits.max_catalog_entries = 4;
  EXPECT_EQ(discover(files, "", nullptr, true, limits), "s0,s1,s2,s3");
  // The four files are equally long, so room for three makes the fourth exceed the total.
  limits.max_discovery_bytes = 3 * skill_md("s").size();
  EXPECT_EQ(discover(files, "", nullptr, true, limits), "skill resource limit exceeded: skill discovery bytes");
  // The path limit counts list items as written, so five copies of one path exceed a limit of 4
  // even though they name a single folder.
  json::Array many(5, json::Value("a"));
  const json::Value paths{many};
  // Restores the defaults first, because the small byte limit set above would otherwise still
  // apply.
  limits = ResourceLimits{};
  limits.max_plugin_skills = 4;
  EXPECT_EQ(discover(files, "", &paths, false, limits), "skill resource limit exceeded: plugin skill paths");

  auto first = discover_skill_packages(kRepo, files, "", nullptr, "plugin", true, ResourceLimits{});
  GitHubSource other_commit = kRepo;
  // Only the commit differs here. The id must stay the same across commits, but change with the
  // plugin name.
  other_commit.git_ref = std::string(40, 'd');
  auto second = discover_skill_packages(other_commit, files, "", nullptr, "plugin", true, ResourceLimits{});
  auto other_name = discover_skill_packages(kRepo, files, "", nullptr, "other", true, ResourceLimits{});
  ASSERT_TRUE(first && second && other_name);
  EXPECT_EQ((*first)[0].id, (*second)[0].id);
  EXPECT_NE((*first)[0].id, (*other_name)[0].id);
  std::string identity = "plugin";
  // The zero byte separates the plugin name from the path. It is appended by itself because a
  // string literal converted to std::string would stop at it.
  identity.push_back('\0');
  identity += "o/r/s0/SKILL.md";
  // The id keeps the first 24 hex digits of the hash, and the hashed path holds owner, repository
  // and file but no commit.
  EXPECT_EQ((*first)[0].id, "skill-" + sha256_hex(identity).substr(0, 24));
  EXPECT_EQ((*first)[0].source, (GitHubSource{"o", "r", std::string(40, 'c'), "s0"}));
  // Discovery leaves the content hash unset.
  EXPECT_FALSE((*first)[0].content_sha256);
}

class LoadMarketplace : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.ok()); }

  // Makes a repository with real git and serves its archive by HEAD and by commit.
  std::string serve_repository(const std::vector<std::pair<std::string, std::string>>& files) {
    // A second call within one test would commit on top of the same repo folder, so the earlier
    // files would remain in the new archive.
    for (const auto& [path, data] : files) testing::write_file(tmp_ / ("repo/" + path), data);
    // The identity is passed on the command line so that the commit works on a machine with no git
    // user configured.
    const std::string git = "git -C '" + (tmp_ / "repo") + "' -c user.name=t -c user.email=t@t ";
    EXPECT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm init").c_str()), 0);
    std::string commit(40, '\0');
    FILE* rev = ::popen((git + "rev-parse HEAD").c_str(), "r");
    // Reads exactly the 40 hex digits and leaves the trailing newline behind. The checks in this
    // method are EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(std::fread(commit.data(), 1, 40, rev), 40u);
    ::pclose(rev);
    const std::string out = tmp_ / "a.tar.gz";
    // The files are placed under one top folder named after the commit. gzip -n leaves the file
    // name and time out of the header.
    EXPECT_EQ(std::system((git + "archive --format=tar --prefix=r-" + commit + "/ " + commit + " | gzip -n > '" + out +
                           "'")
                              .c_str()),
              0);
    const std::string archive = testing::read_file(out);
    fake_.serve("archive", "o/r/tar.gz/HEAD", archive);
    fake_.serve("archive", "o/r/tar.gz/" + commit, archive);
    return commit;
  }
  MarketplaceSource https(const std::string& role, const std::string& path) const {
    return MarketplaceSource{MarketplaceSource::Https{"https://" + fake_.authority(role) + "/" + path}};
  }

  testing::TempDir tmp_;
  test_support::SkillsGitHubFake fake_;
};

TEST_F(LoadMarketplace, BuiltInAndLocalFiles) {
  auto m = load_marketplace(MarketplaceSource{}, ResourceLimits{});
  ASSERT_TRUE(m);
  // A default-constructed source means the built-in catalogue, and loading it must equal parsing
  // its text directly.
  EXPECT_EQ(*m, *parse_catalog(builtin_catalog_text(), MarketplaceSource{}, ResourceLimits{}));
  EXPECT_EQ(m->manifest.entries.size(), 6u);
  testing::write_file(tmp_ / "c.json", builtin_catalog_text());
  const MarketplaceSource local{MarketplaceSource::LocalFile{tmp_ / "c.json"}};
  EXPECT_TRUE(load_marketplace(local, ResourceLimits{}));
  ::unlink((tmp_ / "c.json").c_str());
  // The same source loaded a moment ago, so this shows that the file is read again on each load.
  EXPECT_EQ(text_of(load_marketplace(local, ResourceLimits{})),
            "invalid skill: the catalog file is missing; choose it again or open the built-in catalog");
}

TEST_F(LoadMarketplace, HttpsCatalogueAndGitHubCatalogueFile) {
  fake_.serve("plain", "c.json", builtin_catalog_text());
  auto plain = load_marketplace(https("plain", "c.json"), ResourceLimits{});
  ASSERT_TRUE(plain) << plain.error().display();
  // For a catalogue file the hash covers the text exactly as served.
  EXPECT_EQ(plain->manifest_sha256, sha256_hex(builtin_catalog_text()));
  fake_.serve("raw", "o/r/main/catalog.json", builtin_catalog_text());
  auto linked = load_marketplace(https("web", "o/r/blob/main/catalog.json"), ResourceLimits{});
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_EQ(linked->manifest.name, "Zintu selected Anthropic skills");
  // A link to a single file must be answered by the raw host alone, without downloading the
  // repository archive.
  EXPECT_EQ(fake_.log().find(R"("role": "archive")"), std::string::npos);
}

TEST_F(LoadMarketplace, RepositoryWithSkillFolders) {
  const std::string commit = serve_repository({{"a/SKILL.md", skill_md("alpha")}, {"b/c/SKILL.md", skill_md("beta")}});
  auto m = load_marketplace(https("web", "o/r"), ResourceLimits{});
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->manifest.name, "o/r");
  ASSERT_EQ(m->manifest.entries.size(), 2u);
  EXPECT_EQ(m->manifest.entries[1].name, "beta");
  // The link named no commit, yet the entry is pinned to the actual one. Its name comes from the
  // SKILL.md header, not from the folder b/c.
  EXPECT_EQ(m->manifest.entries[1].source, (GitHubSource{"o", "r", commit, "b/c"}));
  // There is no manifest file to hash in this case, so the hash is taken over the JSON of the
  // generated manifest.
  EXPECT_EQ(m->manifest_sha256, sha256_hex(json::to_json(m->manifest)));
  EXPECT_TRUE(m->plugins.empty());
}

TEST_F(LoadMarketplace, RepositoryMarketplaceFiles) {
  // A catalogue is also accepted at this path. The repository holds no SKILL.md, so the six
  // entries can only come from the file.
  serve_repository({{".claude-plugin/marketplace.json", std::string(builtin_catalog_text())}});
  auto m = load_marketplace(https("web", "o/r"), ResourceLimits{});
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->manifest.entries.size(), 6u);
}

TEST_F(LoadMarketplace, EmptyRepository) {
  serve_repository({{"README.md", "r"}});
  EXPECT_EQ(text_of(load_marketplace(https("web", "o/r"), ResourceLimits{})),
            "invalid skill: no SKILL.md packages were found in this repository");
}

}  // namespace
}  // namespace zintu::skills::marketplace_test

namespace zintu::skills::marketplace_test {
namespace {

TEST_F(LoadMarketplace, PluginMarketplaceInTheRepository) {
  // Apart from the first and "lenient", each entry breaks a different rule. One bad entry must not
  // stop the load or shift the others, so results are compared by position.
  const std::string manifest = R"({"name":"market","owner":{"name":"x"},"plugins":[
    {"name":"alpha","source":"./plugins/alpha","commands":[]},
    "just text",
    {"name":"bad name","source":"./"},
    {"name":"nosource"},
    {"name":"nullsource","source":null},
    {"name":"alpha","source":"./plugins/alpha"},
    {"name":"absolute","source":"/x"},
    {"name":"sha","source":{"source":"github","repo":"o/r","sha":"ABCDEF0123456789abcdef0123456789abcdef01"}},
    {"name":"empty","source":"./plugins/alpha","skills":[]},
    {"name":"strict","source":"./plugins/strict"},
    {"name":"lenient","source":"./plugins/strict","strict":false,"mcpServers":""},
    {"name":"subdir","source":{"source":"git-subdir","url":"https://example.org/o/r"}}
  ]})";
  serve_repository({{".claude-plugin/marketplace.json", manifest},
                    {"plugins/alpha/skills/a/SKILL.md", skill_md("alpha-a")},
                    {"plugins/alpha/commands/run.md", "c"},
                    {"plugins/strict/.claude-plugin/plugin.json", R"({"name":"other","description":"From the manifest."})"},
                    {"plugins/strict/SKILL.md", skill_md("strict-s")}});
  auto m = load_marketplace(https("web", "o/r"), ResourceLimits{});
  ASSERT_TRUE(m) << m.error().display();
  std::vector<std::string> got;
  for (const CatalogPlugin& p : m->plugins) {
    // Each plugin becomes name|number of skills|problem|first notice, with "-" for no problem.
    // Only the first notice is compared.
    got.push_back(p.name + "|" + std::to_string(p.entry_ids.size()) + "|" + p.problem.value_or("-") + "|" +
                  (p.notices.empty() ? "" : p.notices[0]));
  }
  const std::string commands = "Plugin slash commands are not enabled in Zintu; only compatible skills are installed.";
  // An entry without a usable name is called by its position counted from one, so the second
  // becomes unavailable-2. The commands notice also appears for the repeated "alpha" and for
  // "empty", which declare no commands: it comes from the commands folder in the repository.
  const std::vector<std::string> want = {
      "alpha|1|-|" + commands,
      "unavailable-2|0|invalid skill: plugin entry needs a name and a supported source|",
      "bad name|0|invalid skill: marketplace or plugin name must contain only letters, numbers, hyphens, underscores, "
      "or dots|",
      "nosource|0|invalid skill: plugin entry needs a name and a supported source|",
      "nullsource|0|invalid skill: this plugin source is not supported; use a public GitHub repository source|",
      "alpha|0|This marketplace repeats the same plugin name|" + commands,
      "absolute|0|unsafe skill input: plugin paths must be relative to their repository|",
      "sha|0|invalid skill: plugin commit must be a full lowercase commit ID|",
      "empty|0|invalid skill: this plugin has no compatible SKILL.md packages|" + commands,
      "strict|0|invalid skill: plugin manifest name differs from its marketplace entry|",
      "lenient|1|-|Plugin MCP servers are not enabled in Zintu; only compatible skills are installed.",
      "subdir|0|invalid skill: this plugin source is not supported; use a public GitHub repository source|",
  };
  EXPECT_EQ(got, want);
  // Only "alpha" and "lenient" contribute a skill; plugins with a problem add nothing to the
  // manifest.
  ASSERT_EQ(m->manifest.entries.size(), 2u);
  EXPECT_EQ(m->plugins[0].entry_ids[0], m->manifest.entries[0].id);
  // Index 10 is "lenient". With strict off, the differing name in plugin.json is tolerated, but
  // its description is still used.
  EXPECT_EQ(m->plugins[10].description, "From the manifest.");
  EXPECT_EQ(m->plugins[0].description, "Reusable skills from this plugin");
  // The hash covers the plugins as well as the manifest, so a changed problem or notice changes it
  // too. The second load below must reproduce it.
  EXPECT_EQ(m->manifest_sha256,
            sha256_hex("[" + json::to_json(m->manifest) + "," + json::to_json(m->plugins) + "]"));
  auto again = load_marketplace(https("web", "o/r"), ResourceLimits{});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->manifest_sha256, m->manifest_sha256);
}

TEST_F(LoadMarketplace, PluginMarketplaceWithoutRepository) {
  fake_.serve("plain", "p.json", R"({"name":"m","plugins":[{"name":"a","source":"./x"}]})");
  auto m = load_marketplace(https("plain", "p.json"), ResourceLimits{});
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_EQ(m->plugins.size(), 1u);
  // The load itself succeeds, and the missing repository is reported only on the plugin that needs
  // it.
  EXPECT_EQ(m->plugins[0].problem,
            "invalid skill: relative plugin folders require the marketplace's GitHub repository link");
  fake_.serve("plain", "bad.json", R"({"name":"bad name","plugins":[]})");
  // A bad marketplace name fails the whole load, whereas a bad plugin name only marks that plugin.
  EXPECT_EQ(text_of(load_marketplace(https("plain", "bad.json"), ResourceLimits{})),
            "invalid skill: marketplace or plugin name must contain only letters, numbers, hyphens, underscores, or "
            "dots");
  ResourceLimits one;
  // With a limit of zero, the single plugin in p.json is already too many.
  one.max_catalog_entries = 0;
  EXPECT_EQ(text_of(load_marketplace(https("plain", "p.json"), one)),
            "skill resource limit exceeded: marketplace plugins");
}

}  // namespace
}  // namespace zintu::skills::marketplace_test

namespace zintu::skills::marketplace_test {
namespace {

TEST_F(LoadMarketplace, SixteenRepositoriesAndSharedReads) {
  const std::string commit = serve_repository({{"skills/x/SKILL.md", skill_md("x")}});
  const std::string archive = testing::read_file(tmp_ / "a.tar.gz");
  std::string plugins;
  // Seventeen repositories, r0 to r16, are one more than the limit. They all serve the same
  // archive, and only under the commit, so a read of "main" would find nothing: sha must win over
  // ref.
  for (int i = 0; i < 17; ++i) {
    const std::string repo = "r" + std::to_string(i);
    fake_.serve("archive", "o/" + repo + "/tar.gz/" + commit, archive);
    plugins += (i ? "," : "") + std::string(R"({"name":"p)") + std::to_string(i) +
               R"(","source":{"source":"github","repo":"o/)" + repo + R"(","ref":"main","sha":")" + commit + R"("}})";
  }
  // A second plugin of the first repository at the same ref shares its read.
  plugins += R"(,{"name":"again","source":{"source":"url","url":"https://)" + fake_.authority("web") +
             R"(/o/r0/blob/x/m.json","sha":")" + commit + R"("}})";
  fake_.serve("plain", "p.json", R"({"name":"m","plugins":[)" + plugins + "]}");
  auto m = load_marketplace(https("plain", "p.json"), ResourceLimits{});
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_EQ(m->plugins.size(), 18u);
  EXPECT_FALSE(m->plugins[15].problem);
  // Only the seventeenth repository is refused. The entry after it still loads, because r0 has
  // already been read and needs no new place.
  EXPECT_EQ(m->plugins[16].problem, "skill resource limit exceeded: marketplace repositories (maximum 16)");
  // GoogleTest evaluates the streamed message only when the check fails, so the problem is
  // dereferenced only when there is one.
  EXPECT_FALSE(m->plugins[17].problem) << *m->plugins[17].problem;
  // Sixteen skills from p0 to p15 and one from "again". The last shares its file with p0 but
  // counts separately, since the plugin name is part of the id.
  EXPECT_EQ(m->manifest.entries.size(), 17u);
  const std::string log = fake_.log();
  std::size_t reads = 0;
  // Counts the requests for r0's archive in the log. One means that p0 and "again" shared a single
  // download.
  for (std::size_t at = log.find("/o/r0/tar.gz/"); at != std::string::npos; at = log.find("/o/r0/tar.gz/", at + 1)) {
    ++reads;
  }
  EXPECT_EQ(reads, 1u);
}

}  // namespace
}  // namespace zintu::skills::marketplace_test
