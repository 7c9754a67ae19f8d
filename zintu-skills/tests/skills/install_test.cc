#include "zintu/skills/install.h"

#include <cstdio>
#include <gtest/gtest.h>

#include "skills/test_support.h"
#include "zintu/skills/catalog.h"
#include "zintu/skills_testing/github_stand_in.h"

namespace zintu::skills::install_test {
namespace {

using testing::text_of;

// The order fixes the entry indexes: alpha is entry 0, the one the tests below alter.
const std::vector<std::string> kSkills = {"alpha", "beta", "gamma", "delta", "eps", "zeta"};

class CatalogInstalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    for (const std::string& s : kSkills) {
      testing::write_file(tmp_ / ("repo/skills/" + s + "/SKILL.md"),
                          "---\nname: " + s + "\ndescription: The " + s + " skill.\n---\nBody.\n");
    }
    // A second folder whose package is also called alpha. It gives a plugin two different entries
    // with the same skill name.
    testing::write_file(tmp_ / "repo/skills/twin/SKILL.md", "---\nname: alpha\ndescription: Another alpha.\n---\n");
    const std::string git = "git -C '" + (tmp_ / "repo") + "' -c user.name=t -c user.email=t@t ";
    ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm init").c_str()), 0);
    commit_.resize(40);
    FILE* rev = ::popen((git + "rev-parse HEAD").c_str(), "r");
    ASSERT_EQ(std::fread(commit_.data(), 1, 40, rev), 40u);
    ::pclose(rev);
    const std::string out = tmp_ / "a.tar.gz";
    ASSERT_EQ(std::system((git + "archive --format=tar --prefix=r-" + commit_ + "/ " + commit_ + " | gzip -n > '" +
                           out + "'")
                              .c_str()),
              0);
    archive_ = testing::read_file(out);
    // Served only under the commit. No API answer is registered, so entries have to carry the full
    // hash as their ref.
    fake_.serve("archive", "o/r/tar.gz/" + commit_, archive_);
    limits_.network_seconds = 5;
    market_.source = MarketplaceSource{MarketplaceSource::Https{"https://example.org/m.json"}};
    market_.manifest.schema_version = 1;
    market_.manifest.name = "M";
    // Ids differ from names by a suffix, so a lookup that matched names by mistake would show up.
    for (const std::string& s : kSkills) market_.manifest.entries.push_back(entry(s + "-id", s, "skills/" + s));
    market_.manifest.entries.push_back(entry("twin-id", "alpha", "skills/twin"));
    market_.manifest_sha256 = std::string(64, 'a');
  }

  // The content hash is left unset, so nothing is compared with the package until a test sets one.
  CatalogEntry entry(std::string id, std::string name, std::string sub) {
    return CatalogEntry{std::move(id), std::move(name), "d", GitHubSource{"o", "r", commit_, std::move(sub)}, {}};
  }
  void add_plugin(std::string name, std::vector<std::string> ids, std::optional<std::string> problem = {}) {
    market_.plugins.push_back(CatalogPlugin{std::move(name), "market", "desc", std::move(ids), {"n"}, problem});
  }
  std::size_t archive_downloads() const {
    const std::string log = fake_.log();
    std::size_t n = 0;
    for (std::size_t at = log.find("/o/r/tar.gz/"); at != std::string::npos; at = log.find("/o/r/tar.gz/", at + 1)) ++n;
    return n;
  }

  testing::TempDir tmp_;
  test_support::SkillsGitHubFake fake_;
  std::string commit_;
  std::string archive_;
  ResourceLimits limits_;
  Marketplace market_;
};

TEST_F(CatalogInstalls, ExactIdAndItsChecks) {
  add_plugin("bundle", {"beta-id"});
  auto alpha = resolve_catalog_entry(market_, "alpha-id", limits_);
  ASSERT_TRUE(alpha) << alpha.error().display();
  EXPECT_FALSE(alpha->plugin);
  auto beta = resolve_catalog_entry(market_, "beta-id", limits_);
  ASSERT_TRUE(beta);
  // Resolving a single entry that a plugin lists attaches that plugin's identity, including the
  // marketplace source. Alpha above is in no plugin and gets none.
  EXPECT_EQ(beta->plugin, (PluginIdentity{"market", "bundle", market_.source}));
  EXPECT_EQ(text_of(resolve_catalog_entry(market_, "alpha", limits_)), "invalid skill: unknown exact catalog ID: alpha");
  market_.manifest.entries[0].name = "other";
  EXPECT_EQ(text_of(resolve_catalog_entry(market_, "alpha-id", limits_)),
            "managed skill integrity check failed: catalog skill name differs from package");
  market_.manifest.entries[0].name = "alpha";
  market_.manifest.entries[0].content_sha256 = std::string(64, 'b');
  EXPECT_EQ(text_of(resolve_catalog_entry(market_, "alpha-id", limits_)),
            "managed skill integrity check failed: catalog package hash");
  // The hash computed by the first, unpinned resolve is accepted as the pin, so the two sides hash
  // the same content.
  market_.manifest.entries[0].content_sha256 = alpha->content_sha256;
  EXPECT_TRUE(resolve_catalog_entry(market_, "alpha-id", limits_));
}

TEST_F(CatalogInstalls, PluginOfSixEntriesDownloadsOnce) {
  std::vector<std::string> ids;
  // Ids go in reverse order, so the checks below can tell that packages follow the plugin's list
  // and not the catalog's, which starts with alpha.
  for (auto it = kSkills.rbegin(); it != kSkills.rend(); ++it) ids.push_back(*it + "-id");
  add_plugin("bundle", ids);
  auto plugin = resolve_plugin(market_, "bundle", limits_);
  ASSERT_TRUE(plugin) << plugin.error().display();
  ASSERT_EQ(plugin->packages.size(), 6u);
  EXPECT_EQ(plugin->packages[0].metadata.name, "zeta");
  EXPECT_EQ(plugin->packages[5].metadata.name, "alpha");
  EXPECT_EQ(plugin->packages[0].plugin, plugin->identity);
  EXPECT_EQ(plugin->notices, std::vector<std::string>{"n"});
  EXPECT_EQ(archive_downloads(), 1u);

  ResourceLimits tight = limits_;
  // A budget of exactly one archive is enough for six entries, because a shared archive is charged
  // once and the bound is inclusive.
  tight.max_download_bytes = archive_.size();
  EXPECT_TRUE(resolve_plugin(market_, "bundle", tight));
  // The SKILL.md files are 52 to 56 bytes long, so each package fits in twice the first one's
  // size, but the six together do not. That leaves the combined total as the check that refuses.
  tight.max_package_bytes = plugin->packages[0].total_bytes * 2;
  EXPECT_EQ(text_of(resolve_plugin(market_, "bundle", tight)),
            "skill resource limit exceeded: combined plugin package bytes");
}

TEST_F(CatalogInstalls, PluginRefusals) {
  add_plugin("twins", {"alpha-id", "twin-id"});
  add_plugin("broken", {"alpha-id"}, "this plugin is broken");
  add_plugin("empty", {});
  add_plugin("missing", {"nope"});
  // One id above the 128 that the last test shows to be accepted. Too many entries give the same
  // error as none at all.
  std::vector<std::string> many(129, "alpha-id");
  add_plugin("many", many);
  // The broken plugin lists a valid entry, yet its recorded problem text becomes the error.
  const std::pair<std::string, std::string> cases[] = {
      {"twins", "invalid skill: this plugin contains duplicate skill names"},
      {"broken", "invalid skill: this plugin is broken"},
      {"empty", "invalid skill: this plugin has no compatible skill packages"},
      {"many", "invalid skill: this plugin has no compatible skill packages"},
      {"missing", "invalid skill: plugin refers to a missing skill"},
      {"absent", "invalid skill: unknown plugin in this marketplace"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(text_of(resolve_plugin(market_, name, limits_)), want) << name;
  // Plugin 0 is reduced to a single entry, which removes the duplicate name and lets resolving go
  // on to the hash comparison.
  market_.plugins[0].entry_ids = {"alpha-id"};
  market_.manifest.entries[0].content_sha256 = std::string(64, 'c');
  EXPECT_EQ(text_of(resolve_plugin(market_, "twins", limits_)),
            "managed skill integrity check failed: plugin skill differs from its catalog entry");
  ResourceLimits small = limits_;
  small.max_download_bytes = archive_.size() - 1;
  // The wrong hash is cleared so that the download bound, one byte below the archive's size, is
  // the only remaining reason to refuse.
  market_.manifest.entries[0].content_sha256.reset();
  // The download bound stops the answer before its body.
  EXPECT_EQ(text_of(resolve_plugin(market_, "twins", small)), "skill resource limit exceeded: HTTP response bytes");
}

TEST_F(CatalogInstalls, CombinedDownloadBudget) {
  // The same bytes under a second repository name cannot share a download, so the plugin costs two
  // archives.
  fake_.serve("archive", "o/r2/tar.gz/" + commit_, archive_);
  CatalogEntry other = entry("other-id", "beta", "skills/beta");
  other.source.repository = "r2";
  market_.manifest.entries.push_back(other);
  add_plugin("two", {"alpha-id", "other-id"});
  ResourceLimits tight = limits_;
  // Each archive fits this limit by itself; the sum misses it by one byte. Exactly twice the size
  // then passes.
  tight.max_download_bytes = archive_.size() * 2 - 1;
  EXPECT_EQ(text_of(resolve_plugin(market_, "two", tight)),
            "skill resource limit exceeded: combined plugin download bytes");
  tight.max_download_bytes = archive_.size() * 2;
  EXPECT_TRUE(resolve_plugin(market_, "two", tight));
}

TEST_F(CatalogInstalls, PluginOf128Entries) {
  market_.manifest.entries.clear();
  std::vector<std::string> ids;
  for (int i = 0; i < 128; ++i) {
    ids.push_back("e" + std::to_string(i));
    // Every entry points at the alpha package, but only entry 0 carries its name. The others have
    // distinct names, so the duplicate check does not answer first.
    market_.manifest.entries.push_back(entry(ids.back(), i == 0 ? "alpha" : "x" + std::to_string(i), "skills/alpha"));
  }
  add_plugin("big", ids);
  // All 128 pass the count check; the second entry then differs from its package.
  EXPECT_EQ(text_of(resolve_plugin(market_, "big", limits_)),
            "managed skill integrity check failed: plugin skill differs from its catalog entry");
}

}  // namespace
}  // namespace zintu::skills::install_test
