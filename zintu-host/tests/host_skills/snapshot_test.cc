// The skills snapshot against a real host: installed packages on real
// folders, selection records committed through the host, receipts as real
// files, and marketplaces on manual clocks served by the loopback GitHub
// stand-in.
#include "host_skills/snapshot.h"

#include "host_skills/host_skills_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_skills/marketplaces.h"
#include "host_skills/plugins.h"
#include "host_skills/receipts.h"

namespace zintu::host_skills::snapshot_test {

using skills::kSkillManifestName;
using skills::MarketplaceSource;
using skills::PluginIdentity;
using skills::SkillFile;
using skills::SkillManifest;
using skills::SkillMetadata;

namespace {

using testing::MarketplaceSkills;

// Installing, deriving member names and comparing results share this one identity; a difference in
// any field could make them refer to different plugins.
PluginIdentity docs_plugin() {
  return PluginIdentity{"tools", "docs", MarketplaceSource{MarketplaceSource::Https{"https://example.org/m.json"}}};
}

class SnapshotTest : public MarketplaceSkills {
 protected:
  // A failed build is recorded as a test failure and yields an empty snapshot, so callers must
  // still check sizes before indexing. EXPECT is used because ASSERT cannot return from a function
  // that has a result.
  SkillsSnapshot snapshot() {
    auto s = build_skills_snapshot(service(), *host_);
    EXPECT_TRUE(s) << s.error().report();
    return s ? std::move(*s) : SkillsSnapshot{};
  }
  // Returns a pointer into the list, or null if the name is absent. It is valid only as long as
  // the snapshot that owns the list.
  static const InstalledListing* entry(const std::vector<InstalledListing>& list, std::string_view name) {
    auto it = std::ranges::find(list, name, &InstalledListing::name);
    return it == list.end() ? nullptr : &*it;
  }
  std::vector<std::string> names(const std::vector<InstalledListing>& list) {
    std::vector<std::string> out;
    for (const InstalledListing& e : list) out.push_back(e.name);
    return out;
  }
  // The ASSERT leaves only this helper; a caller carries on after a failure here.
  void install_docs(const std::vector<std::string>& skills) {
    auto ok = install_plugin(service(), *host_, testing::local_plugin(skills, docs_plugin()), false);
    ASSERT_TRUE(ok) << ok.error().report();
  }
  // Plugin skills are installed under a name derived from the plugin identity, so the tests
  // compute it with the same function instead of spelling it out.
  std::string member(std::string_view skill) { return plugin_skill_install_name(docs_plugin(), skill).value(); }
  void write_receipts(const std::vector<PluginReceipt>& receipts) {
    auto ok = write_plugin_receipts(service(), receipts);
    ASSERT_TRUE(ok) << ok.error().report();
  }
  // Expects exactly one stored receipt. The result is tested before its size, so a failed read
  // does not get dereferenced.
  PluginReceipt stored_receipt() {
    auto r = read_plugin_receipts(service());
    EXPECT_TRUE(r && r->size() == 1);
    return r && r->size() == 1 ? r->front() : PluginReceipt{};
  }
};

// Each name stands for one state: ghost has records without a package, alpha has two records, mid
// has a record whose version differs, and zeta is in order.
TEST_F(SnapshotTest, InstalledSkillsAndTheirSelectionRecords) {
  ASSERT_EQ(install(testing::local_skill_package("zeta"), true), "ok");
  ASSERT_EQ(install(testing::local_skill_package("alpha")), "ok");
  ASSERT_EQ(install(testing::local_skill_package("mid")), "ok");
  plant_record("ghost", false);
  plant_record("ghost", true);
  plant_record("alpha", false);
  domain::Skill changed = records_named("mid").at(0);
  changed.version = std::string(64, '0');
  // Committing under the existing id replaces mid's record, so the entry shows a version mismatch
  // and not a duplicate.
  commit_record(changed);

  const SkillsSnapshot s = snapshot();
  // Entries are sorted and merged by name: zeta was installed first but comes last, and the two
  // records of ghost give one entry.
  EXPECT_EQ(names(s.installed), (std::vector<std::string>{"alpha", "ghost", "mid", "zeta"}));
  const InstalledListing* ghost = entry(s.installed, "ghost");
  // Ghost also has duplicate records, but the missing package is the problem that gets reported.
  EXPECT_EQ(ghost->problem, kMissingPackage);
  EXPECT_TRUE(ghost->enabled) << "one of its records is enabled";
  EXPECT_EQ(ghost->manifest, std::nullopt);
  EXPECT_EQ(ghost->path, data() / "skills" / "ghost");
  EXPECT_EQ(entry(s.installed, "alpha")->problem,
            "Duplicate selection records; remove this skill before reinstalling it");
  EXPECT_EQ(entry(s.installed, "mid")->problem,
            "Selection metadata for 'mid' does not match the installed package; disable and re-enable it after review");
  const InstalledListing* zeta = entry(s.installed, "zeta");
  EXPECT_EQ(zeta->problem, std::nullopt);
  EXPECT_TRUE(zeta->enabled);
  EXPECT_EQ(zeta->description, "The zeta skill.");
  EXPECT_EQ(zeta->path, data() / "skills" / "zeta");
  // Problems with records belong to their entries and do not appear among the general issues.
  EXPECT_TRUE(s.issues.empty());

  // An interrupted update overrides the entry's own problem.
  ASSERT_TRUE(write_update_receipts(service(), {"zeta"}));
  // The temporary snapshot lives until the end of this full expression, so the pointer may be used
  // here but must not be stored.
  EXPECT_EQ(entry(snapshot().installed, "zeta")->problem,
            "Skill update was interrupted; remove and reinstall it before use");
}

// Each case is a copy of the real receipt with one change, while the installed packages stay as
// they are. Any reported problem therefore comes from the receipt.
TEST_F(SnapshotTest, PluginsCheckedAgainstTheirReceipts) {
  install_docs({"alpha", "beta"});
  const PluginReceipt receipt = stored_receipt();
  {
    const SkillsSnapshot s = snapshot();
    ASSERT_EQ(s.plugins.size(), 1u);
    EXPECT_EQ(s.plugins[0].identity, docs_plugin());
    EXPECT_EQ(s.plugins[0].members.size(), 2u);
    EXPECT_EQ(s.plugins[0].problem, std::nullopt);
    EXPECT_FALSE(s.plugins[0].enabled);
  }
  struct Case {
    const char* what;
    PluginReceipt receipt;
    std::optional<std::string> problem;
    std::size_t members;
  };
  PluginReceipt incomplete = receipt;
  incomplete.complete = false;
  PluginReceipt with_missing = receipt;
  // Gamma was never installed, yet it is listed as a member because the receipt names it: two
  // packages plus one missing make three.
  with_missing.skills.push_back(ReceiptSkill{member("gamma"), std::string(64, 'a')});
  PluginReceipt other_digest = receipt;
  // Index 1 is beta, as the expected message shows; alpha's digest stays correct.
  other_digest.skills[1].content_sha256 = std::string(64, 'b');
  PluginReceipt without_beta = receipt;
  // Beta's package remains installed and its manifest still names the plugin, so the member count
  // stays at two although the receipt lists one.
  without_beta.skills.pop_back();
  const std::vector<Case> cases{
      {"incomplete", incomplete, "Plugin installation was interrupted; remove it before reinstalling", 2},
      {"member without package", with_missing, member("gamma") + ": This plugin's installed package is missing", 3},
      {"digest differs", other_digest,
       member("beta") + ": This package no longer matches the plugin installation receipt", 2},
      {"outside the receipt", without_beta,
       "This plugin has packages outside its installation receipt; remove and reinstall it before enabling", 2},
  };
  for (const Case& c : cases) {
    // This replaces the whole stored list, so no case sees the receipt of the one before.
    write_receipts({c.receipt});
    const SkillsSnapshot s = snapshot();
    ASSERT_EQ(s.plugins.size(), 1u) << c.what;
    EXPECT_EQ(s.plugins[0].problem, c.problem) << c.what;
    EXPECT_EQ(s.plugins[0].members.size(), c.members) << c.what;
  }

  // Without any receipt the packages are still grouped by their manifests.
  write_receipts({});
  const SkillsSnapshot s = snapshot();
  ASSERT_EQ(s.plugins.size(), 1u);
  EXPECT_EQ(names(s.plugins[0].members), (std::vector<std::string>{member("alpha"), member("beta")}));
  // Having no receipt at all is not a problem, unlike a receipt that leaves out an installed
  // member.
  EXPECT_EQ(s.plugins[0].problem, std::nullopt);
}

// Every field of the matching listing is filled, so a copy that lost one would fail the
// comparison.
TEST(NextMatchingListing, CopiesTheFirstAcceptedListingWhole) {
  InstalledListing pdf;
  pdf.name = "pdf";
  pdf.description = "Reads documents.";
  pdf.path = "/lib/pdf";
  pdf.problem = "broken";
  pdf.enabled = true;
  SkillManifest manifest;
  manifest.install_name = "pdf";
  manifest.metadata = SkillMetadata{"pdf", "Reads documents.", "MIT", {}};
  manifest.plugin = docs_plugin();
  manifest.revision = "r1";
  manifest.content_sha256 = std::string(64, 'c');
  manifest.files = {SkillFile{"SKILL.md", 3, std::string(64, 'a')}, SkillFile{"x.py", 5, std::string(64, 'b')}};
  // The sum of the two file sizes, 3 + 5.
  manifest.total_bytes = 8;
  pdf.manifest = manifest;
  InstalledListing placeholder;
  placeholder.name = "pdf";
  InstalledListing notes;
  notes.name = "notes";
  // The placeholder shares the name "pdf" but comes second, so returning the last match would
  // fail. Notes comes first, so the predicate has to be applied.
  const std::vector<InstalledListing> listings{notes, pdf, placeholder};

  const auto named = [](std::string name) {
    // The name is captured by value because the returned predicate outlives the parameter.
    return [name](const InstalledListing& l) { return l.name == name; };
  };
  EXPECT_EQ(next_matching_listing(listings, named("pdf")), pdf);
  EXPECT_EQ(next_matching_listing(listings, named("notes")), notes);
  EXPECT_EQ(next_matching_listing(listings, named("other")), std::nullopt);
  EXPECT_EQ(next_matching_listing({}, named("pdf")), std::nullopt);
}

TEST_F(SnapshotTest, TheBuiltInMarketplaceSelectedAndNeverLoaded) {
  const SkillsSnapshot s = snapshot();
  // A default-constructed source is the expected selection when nothing has been saved.
  EXPECT_EQ(s.source, MarketplaceSource{});
  ASSERT_TRUE(s.listing);
  EXPECT_EQ(s.listing->manifest.name, "Zintu selected Anthropic skills");
  EXPECT_EQ(s.catalog_error, std::nullopt);
  ASSERT_EQ(s.marketplaces.size(), 1u);
  // The summary has a fixed name of its own, distinct from the name in the catalogue's manifest.
  EXPECT_EQ(s.marketplaces[0].name, "Built-in skills");
  EXPECT_TRUE(s.auto_update);
}

TEST_F(SnapshotTest, ASavedMarketplaceWithoutCopyAndAutoUpdateOff) {
  ASSERT_TRUE(fake_.ok());
  serve_catalogue("c.json", "Team");
  save(https("c.json"));
  set_auto_update(false);
  // Counted after the setup, so the equality below shows that the snapshot itself fetches nothing
  // while automatic updates are off.
  const std::size_t before = fetches("c.json");
  const SkillsSnapshot s = snapshot();
  EXPECT_EQ(s.source, https("c.json"));
  EXPECT_EQ(s.listing, nullptr);
  EXPECT_EQ(s.catalog_error, kNoSavedListings);
  EXPECT_FALSE(s.auto_update);
  EXPECT_EQ(fetches("c.json"), before);
  ASSERT_EQ(s.marketplaces.size(), 2u);
  // Index 0 is the built-in marketplace. Before its catalogue is loaded, a saved one is shown by
  // host name alone, so "host:port" is cut at the colon.
  EXPECT_EQ(s.marketplaces[1].name, fake_.authority("plain").substr(0, fake_.authority("plain").find(':')));

  // Loaded, the summary takes the catalogue's own name.
  set_auto_update(true);
  // Nothing but the setting has changed; with automatic updates on, building the snapshot loads
  // the catalogue.
  const SkillsSnapshot loaded = snapshot();
  ASSERT_TRUE(loaded.listing);
  EXPECT_EQ(loaded.catalog_error, std::nullopt);
  EXPECT_EQ(loaded.marketplaces[1].name, "Team");
}

TEST_F(SnapshotTest, UnreadableFoldersAndOtherMarketplacesThatDidNotLoadAreIssues) {
  ASSERT_TRUE(fake_.ok());
  ASSERT_EQ(install(testing::local_skill_package("zeta")), "ok");
  const std::filesystem::path zeta = data() / "skills" / "zeta";
  std::filesystem::remove(zeta / kSkillManifestName);
  // A lone brace keeps the file present but makes it invalid JSON, so the folder becomes an issue
  // without failing the snapshot.
  host::testing::write_file(zeta / kSkillManifestName, "{");
  break_catalogue("a.json");
  save(https("a.json"));
  serve_catalogue("b.json", "Team B");
  save(https("b.json"));  // selected

  const SkillsSnapshot s = snapshot();
  ASSERT_EQ(s.issues.size(), 2u);
  // Folder issues come before marketplace issues, and the tests below rely on that order.
  EXPECT_TRUE(s.issues[0].starts_with(zeta.native() + ": invalid JSON: ")) << s.issues[0];
  const std::string host = fake_.authority("plain").substr(0, fake_.authority("plain").find(':'));
  EXPECT_TRUE(s.issues[1].starts_with(host + ": Could not load marketplace: ")) << s.issues[1];
  // The last saved marketplace is the selected one and it loaded. The failure of the other one is
  // therefore an issue and not a catalogue error.
  EXPECT_EQ(s.catalog_error, std::nullopt);
  EXPECT_EQ(s.listing->manifest.name, "Team B");
}

TEST(FormatIssuePairs, SubjectColonMessageInOrder) {
  // The separator is added even when both parts are empty, and a colon inside a message is left
  // alone.
  EXPECT_EQ(format_issue_pairs({{"/lib/a", "broken"}, {"", ""}, {"Team", "a: b"}}),
            (std::vector<std::string>{"/lib/a: broken", ": ", "Team: a: b"}));
  EXPECT_TRUE(format_issue_pairs({}).empty());
}

TEST_F(SnapshotTest, ASelectionChangedWhileListingsLoadShowsOnlyTheNewOne) {
  ASSERT_TRUE(fake_.ok());
  serve_catalogue("b.json", "Team B");
  save(https("b.json"));
  // The copy is dated by the manual clock's present time, so B has a current saved listing when
  // the selection moves to it.
  write_copy("b.json", clock_->unix_seconds());
  break_catalogue("a.json");
  save(https("a.json"));  // selected; its fetch fails
  // Another operation selects B while the snapshot is between its phases.
  bool selected = false;
  // The hook fires at the next clock reading, so it is set last; a reading during setup would use
  // it up before the snapshot starts.
  clock_->on_next_unix([&] { selected = select_marketplace(service(), https("b.json")).has_value(); });

  const SkillsSnapshot s = snapshot();
  // Confirms that the hook ran and the selection succeeded, without which the checks below would
  // not exercise the change.
  EXPECT_TRUE(selected);
  EXPECT_EQ(s.source, https("b.json"));
  ASSERT_TRUE(s.listing);
  EXPECT_EQ(s.listing->manifest.name, "Team B");
  // A's failed fetch must not be shown as an error for B.
  EXPECT_EQ(s.catalog_error, std::nullopt);
}

}  // namespace
}  // namespace zintu::host_skills::snapshot_test
