/*
 * Checks, on values built in memory, how installed skills are tied to their sources and compared
 * with marketplace offers. The first tests turn a package origin into the source stored in a
 * selection record, then verify a record against its package and folder. The later ones build a
 * snapshot of installed skills and a set of marketplace listings, and ask which marketplaces are
 * in use and which updates are pending. The small builders fill in just the fields these decisions
 * need, and the case tables mostly change one thing at a time from a matching baseline.
 */
#include "host_skills/workflow_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_skills/updates.h"
#include "test_support.h"
#include "zintu/skills/github.h"

namespace zintu::host_skills {

using skills::CatalogEntry;
using skills::CatalogPlugin;
using skills::github_hosts;
using skills::GitHubSource;
using skills::Marketplace;
using skills::MarketplaceSource;
using skills::PluginIdentity;
using skills::SkillManifest;
using skills::SkillOrigin;
using skills::SkillPackage;

namespace {

using domain::SkillSource;

// The name is fixed to "alpha", so the records checked against this package must use that name
// too.
SkillPackage package_of(SkillOrigin origin, std::optional<std::string> revision, std::string digest = "d1") {
  SkillPackage p;
  p.metadata.name = "alpha";
  p.origin = std::move(origin);
  p.revision = std::move(revision);
  p.content_sha256 = std::move(digest);
  return p;
}

// Takes the host from the same setting as the code under test, so expected addresses follow it if
// it is changed.
std::string web(std::string_view path) { return "https://" + github_hosts()->web + std::string(path); }

TEST(SkillRecordsTest, SourceIdentityOfEachOrigin) {
  // The revision "5" does not appear in the result: a built-in skill is identified by its prefixed
  // name alone.
  EXPECT_EQ(skill_source_for_origin(SkillOrigin{SkillOrigin::BuiltIn{"tdd"}}, "5"),
            (SkillSource{SkillSource::Local{"zintu-builtin:tdd"}}));
  // Byte FF is not valid UTF-8, so it is stored as the replacement character, bytes EF BF BD.
  EXPECT_EQ(skill_source_for_origin(SkillOrigin{SkillOrigin::Local{"/skills/a\xff"}}, std::nullopt),
            (SkillSource{SkillSource::Local{"/skills/a\xef\xbf\xbd"}}));
  // Two path segments whatever the subdirectory; the reference is the package's.
  for (const std::string sub : {"", "skills/deep/alpha"}) {
    // The origin asks for "main" but the record must hold "abc", the revision passed in with the
    // package.
    EXPECT_EQ(skill_source_for_origin(SkillOrigin{SkillOrigin::GitHub{{"Owner", "Repo", "main", sub}}}, "abc"),
              (SkillSource{SkillSource::Git{web("/Owner/Repo"), "abc"}}))
        << sub;
  }
}

TEST(SkillRecordsTest, ASelectedRecordMatchesOnlyItsReviewedPackage) {
  const SkillPackage github = package_of(SkillOrigin{SkillOrigin::GitHub{{"o", "r", "main", "alpha"}}}, "abc");
  // The baseline agrees with the package in all that is checked: the version equals the digest
  // "d1", the source matches the origin and revision, and the path equals the folder.
  const domain::Skill good{new_id(), "alpha", SkillSource{SkillSource::Git{web("/o/r"), "abc"}}, "d1",
                           "/lib/alpha", true};
  struct Case {
    std::string what;
    std::function<void(domain::Skill&)> change;
    std::string folder;
    bool matches;
  };
  // A folder that is not UTF-8 cannot be held exactly as text. A record without a path is accepted
  // in that case only, and a path with the replacement character is refused, since several
  // different folders could turn into the same text.
  const std::vector<Case> cases = {
      {"as reviewed", [](domain::Skill&) {}, "/lib/alpha", true},
      {"no version", [](domain::Skill& r) { r.version.reset(); }, "/lib/alpha", false},
      {"other version", [](domain::Skill& r) { r.version = "d2"; }, "/lib/alpha", false},
      {"other path", [](domain::Skill&) {}, "/lib/beta", false},
      {"other source", [](domain::Skill& r) { r.source = SkillSource{SkillSource::Local{"/lib/alpha"}}; }, "/lib/alpha",
       false},
      {"reference absent", [](domain::Skill& r) { std::get<SkillSource::Git>(r.source.v).reference.reset(); },
       "/lib/alpha", false},
      {"no install path", [](domain::Skill& r) { r.install_path.reset(); }, "/lib/alpha", false},
      {"no install path, folder not UTF-8", [](domain::Skill& r) { r.install_path.reset(); }, "/lib/\xff", true},
      {"install path, folder not UTF-8", [](domain::Skill& r) { r.install_path = "/lib/\xef\xbf\xbd"; }, "/lib/\xff",
       false},
  };
  for (const Case& c : cases) {
    // Each change is made on a fresh copy, so a field cleared in one case is back for the next.
    domain::Skill record = good;
    c.change(record);
    const std::string got = host::testing::outcome_message(verify_selected_skill_package(record, github, c.folder));
    EXPECT_EQ(got, c.matches ? "ok" : "Selected skill 'alpha' no longer matches its reviewed package") << c.what;
  }
}

// The reference is ignored, so "main" and "other" still name the same skill. The subdirectory is
// compared exactly: "skills/a" and "skills/A" differ.
TEST(SkillRecordsTest, SameGitHubSkillIgnoresCaseOfOwnerAndRepositoryOnly) {
  const GitHubSource base{"Owner", "Repo", "main", "skills/a"};
  EXPECT_TRUE(same_github_skill(base, GitHubSource{"owner", "repo", "other", "skills/a"}));
  EXPECT_FALSE(same_github_skill(base, GitHubSource{"owner", "repo", "main", "skills/A"}));
  EXPECT_FALSE(same_github_skill(base, GitHubSource{"owner2", "repo", "main", "skills/a"}));
  EXPECT_FALSE(same_github_skill(base, GitHubSource{"owner", "repo2", "main", "skills/a"}));
}

// ----- marketplaces in use and pending updates -----

const MarketplaceSource kBuiltinMarket{MarketplaceSource::BuiltIn{}};
const MarketplaceSource kWebMarket{MarketplaceSource::Https{"https://example.test/market.json"}};

InstalledListing installed(std::string name, GitHubSource source, std::optional<std::string> revision,
                           std::string digest, std::optional<PluginIdentity> plugin = std::nullopt) {
  SkillManifest m;
  // The name is copied here and moved into the listing at the end; moving it first would leave the
  // manifest with a moved-from string.
  m.install_name = name;
  m.origin = SkillOrigin{SkillOrigin::GitHub{std::move(source)}};
  m.revision = std::move(revision);
  m.content_sha256 = std::move(digest);
  m.plugin = std::move(plugin);
  InstalledListing l;
  l.manifest = std::move(m);
  l.name = std::move(name);
  return l;
}

CatalogEntry offer(std::string id, std::string name, GitHubSource source, std::optional<std::string> digest) {
  return CatalogEntry{std::move(id), std::move(name), "", std::move(source), std::move(digest)};
}

// Without plugins, every entry in the listing counts as a standalone offer. The result is shared
// and const, as the update check takes it.
std::shared_ptr<const Marketplace> listing(MarketplaceSource source, std::vector<CatalogEntry> entries,
                                           std::vector<CatalogPlugin> plugins = {}) {
  Marketplace m;
  m.source = std::move(source);
  m.manifest.entries = std::move(entries);
  m.plugins = std::move(plugins);
  return std::make_shared<const Marketplace>(std::move(m));
}

// Joins name and entry id, so a comparison also shows which marketplace's offer was chosen.
std::vector<std::string> skill_update_names(const AvailableUpdates& u) {
  std::vector<std::string> out;
  for (const SkillUpdate& s : u.skills) out.push_back(s.name + "@" + s.entry_id);
  return out;
}

TEST(SkillUpdatesTest, AMarketplaceStaysInUseForItsPluginsOrAnyStandaloneGitHubSkill) {
  const PluginIdentity docs{"tools", "docs", kWebMarket};
  SkillsSnapshot none;
  EXPECT_FALSE(marketplace_source_in_use(kWebMarket, none));

  SkillsSnapshot with_plugin;
  // A plugin without members is enough: the marketplace in its identity decides, so the built-in
  // one is not in use.
  with_plugin.plugins.push_back(PluginListing{docs, {}, std::nullopt, false});
  EXPECT_TRUE(marketplace_source_in_use(kWebMarket, with_plugin));
  EXPECT_FALSE(marketplace_source_in_use(kBuiltinMarket, with_plugin));

  SkillsSnapshot standalone;
  // This manifest names no plugin and therefore no marketplace, so a GitHub skill keeps even the
  // built-in one in use.
  standalone.installed.push_back(installed("alpha", {"o", "r", "", "alpha"}, "c1", "d1"));
  EXPECT_TRUE(marketplace_source_in_use(kBuiltinMarket, standalone));
  // Only the origin changes; a local skill has no GitHub source that a marketplace could offer
  // again.
  standalone.installed[0].manifest->origin = SkillOrigin{SkillOrigin::Local{"/skills/alpha"}};
  EXPECT_FALSE(marketplace_source_in_use(kBuiltinMarket, standalone));
}

// An offer must match the installed name and GitHub source, differ in reference or digest, and not
// belong to a plugin. If several listings offer the skill, they have to agree.
TEST(SkillUpdatesTest, AStandaloneSkillIsOfferedAnUpdateOnlyWhenAllOffersAgree) {
  const GitHubSource src{"Owner", "Repo", "", "skills/alpha"};
  // Differs from the installed source in letter case and reference only, so it still counts as the
  // same skill.
  const GitHubSource same_lower{"owner", "repo", "c2", "skills/alpha"};
  struct Case {
    std::string what;
    std::vector<std::shared_ptr<const Marketplace>> listings;
    std::vector<std::string> want;
  };
  // The installed skill has revision "c1" and digest "d1". An offer of c2 and d2 is an update,
  // while c1 and d1 is not. When two listings agree, the first one's entry is used, hence e1 and
  // not e9; with d2 against d3 there is no telling which is right, so nothing is offered.
  const std::vector<Case> cases = {
      {"newer reference", {listing(kBuiltinMarket, {offer("e1", "alpha", same_lower, "d2")})}, {"alpha@e1"}},
      {"same content", {listing(kBuiltinMarket, {offer("e1", "alpha", {"owner", "repo", "c1", "skills/alpha"}, "d1")})}, {}},
      {"other subdirectory", {listing(kBuiltinMarket, {offer("e1", "alpha", {"owner", "repo", "c2", "alpha"}, "d2")})}, {}},
      {"other name", {listing(kBuiltinMarket, {offer("e1", "beta", same_lower, "d2")})}, {}},
      {"two agreeing listings",
       {listing(kBuiltinMarket, {offer("e1", "alpha", same_lower, "d2")}),
        listing(kWebMarket, {offer("e9", "alpha", same_lower, "d2")})},
       {"alpha@e1"}},
      {"two disagreeing listings",
       {listing(kBuiltinMarket, {offer("e1", "alpha", same_lower, "d2")}),
        listing(kWebMarket, {offer("e9", "alpha", same_lower, "d3")})},
       {}},
      {"the offer belongs to a plugin",
       {listing(kBuiltinMarket, {offer("e1", "alpha", same_lower, "d2")},
                {CatalogPlugin{"docs", "tools", "", {"e1"}, {}, std::nullopt}})},
       {}},
  };
  for (const Case& c : cases) {
    SkillsSnapshot snapshot;
    snapshot.installed.push_back(installed("alpha", src, "c1", "d1"));
    // Plugin members, skills with a problem and local skills are never offered updates.
    snapshot.installed.push_back(installed("alpha", src, "c1", "d1", PluginIdentity{"tools", "docs", kBuiltinMarket}));
    // Equal to the first entry except for the problem, so that alone is the ground for leaving it
    // out.
    InstalledListing troubled = installed("alpha", src, "c1", "d1");
    troubled.problem = "changed";
    snapshot.installed.push_back(troubled);
    EXPECT_EQ(skill_update_names(pending_skill_updates(snapshot, c.listings)), c.want) << c.what;
  }

  // Without a recorded reference, any agreeing offer is an update.
  SkillsSnapshot unpinned;
  // The offer has the same digest "d1" that gave no update above. The difference is the absent
  // revision, which cannot be compared with the offered reference.
  unpinned.installed.push_back(installed("alpha", src, std::nullopt, "d1"));
  EXPECT_EQ(skill_update_names(pending_skill_updates(
                unpinned, {listing(kBuiltinMarket, {offer("e1", "alpha", {"owner", "repo", "", "skills/alpha"}, "d1")})})),
            std::vector<std::string>{"alpha@e1"});
}

// A plugin is compared as a whole: its installed members against the entries that its catalogue
// plugin lists.
TEST(SkillUpdatesTest, APluginIsOfferedAnUpdateWhenTheListedSkillsDiffer) {
  const PluginIdentity docs{"tools", "docs", kWebMarket};
  const GitHubSource a_src{"o", "r", "c1", "a"};
  const GitHubSource b_src{"o", "r", "c1", "b"};
  // Members are taken by value, so each case works on its own copy of the installed plugin.
  auto snapshot_of = [&](std::vector<InstalledListing> members) {
    SkillsSnapshot s;
    s.plugins.push_back(PluginListing{docs, std::move(members), std::nullopt, false});
    return s;
  };
  const std::vector<InstalledListing> members = {installed("a", a_src, "c1", "da", docs),
                                                 installed("b", b_src, "c1", "db", docs)};
  // The plugin refers to its skills by entry id, "ea" and "eb", not by name, so each id has to be
  // found among the catalogue's entries.
  const CatalogPlugin plugin{"docs", "tools", "", {"ea", "eb"}, {}, std::nullopt};
  struct Case {
    std::string what;
    std::vector<CatalogEntry> entries;
    std::vector<CatalogPlugin> plugins;
    MarketplaceSource source;
    bool update;
  };
  // Digests are compared exactly, so "dB" against "db" is a change. A shorter list is an update as
  // well. In the last three cases "dA" is new but still not offered: entry eb cannot be found, the
  // plugin is listed twice, or the listing comes from a marketplace other than the plugin's own.
  const std::vector<Case> cases = {
      {"current", {offer("ea", "a", a_src, "da"), offer("eb", "b", b_src, "db")}, {plugin}, kWebMarket, false},
      {"new digest", {offer("ea", "a", a_src, "da"), offer("eb", "b", b_src, "dB")}, {plugin}, kWebMarket, true},
      {"new reference",
       {offer("ea", "a", {"o", "r", "c2", "a"}, "da"), offer("eb", "b", b_src, "db")},
       {plugin},
       kWebMarket,
       true},
      {"skill dropped",
       {offer("ea", "a", a_src, "da")},
       {CatalogPlugin{"docs", "tools", "", {"ea"}, {}, std::nullopt}},
       kWebMarket,
       true},
      {"entry missing from the catalogue", {offer("ea", "a", a_src, "dA")}, {plugin}, kWebMarket, false},
      {"plugin listed twice", {offer("ea", "a", a_src, "dA"), offer("eb", "b", b_src, "db")}, {plugin, plugin},
       kWebMarket, false},
      {"marketplace not listed", {offer("ea", "a", a_src, "dA"), offer("eb", "b", b_src, "db")}, {plugin},
       kBuiltinMarket, false},
  };
  for (const Case& c : cases) {
    const AvailableUpdates u =
        pending_skill_updates(snapshot_of(members), {listing(c.source, c.entries, c.plugins)});
    EXPECT_EQ(u.plugins.size(), c.update ? 1u : 0u) << c.what;
    // Changes to plugin members must not also be offered as updates of standalone skills.
    EXPECT_TRUE(u.skills.empty()) << c.what;
  }
  // A plugin with a problem is not checked.
  SkillsSnapshot troubled = snapshot_of(members);
  // The listing used below has both a new digest and a dropped skill, so the problem is the sole
  // reason that no update is offered.
  troubled.plugins[0].problem = "member changed";
  EXPECT_TRUE(pending_skill_updates(troubled, {listing(kWebMarket, {offer("ea", "a", a_src, "dA")},
                                                       {CatalogPlugin{"docs", "tools", "", {"ea"}, {}, std::nullopt}})})
                  .plugins.empty());
}

}  // namespace
}  // namespace zintu::host_skills
