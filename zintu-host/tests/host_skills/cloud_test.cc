// The cloud view of the skills snapshot, built from snapshots made by hand,
// and the JSON forms of the cloud skill records.
#include "host_skills/cloud.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_skills/snapshot.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::host_skills::cloud_test {

using skills::CatalogEntry;
using skills::CatalogManifest;
using skills::CatalogPlugin;
using skills::GitHubSource;
using skills::Marketplace;
using skills::MarketplaceSource;
using skills::PluginIdentity;
using skills::SkillFile;
using skills::SkillManifest;
using skills::SkillOrigin;
using skills::SkillPackage;

namespace {

// A fixed id, because the snapshot reply test compares the whole JSON text and spells this same id
// out.
const Uuid kDesktop = json::from_text<Uuid>("\"6f1c2a3b-4d5e-4f60-8172-839405a6b7c8\"").value();

// The manifest and the listing start with the same name and description, so a test that needs them
// to differ changes one side afterwards. The manifest takes copies first and the listing moves the
// arguments last; the other way round the manifest would be left with moved-from strings.
InstalledListing installed(std::string name, std::string description = "A skill.") {
  InstalledListing l;
  SkillManifest manifest;
  manifest.install_name = name;
  manifest.metadata.name = name;
  manifest.metadata.description = description;
  l.manifest = manifest;
  l.name = std::move(name);
  l.description = std::move(description);
  return l;
}

// Every entry has the same placeholder repository, so tests must tell entries apart by id, name or
// description.
CatalogEntry catalog_entry(std::string id, std::string name, std::string description) {
  return CatalogEntry{std::move(id), std::move(name), std::move(description), GitHubSource{"o", "r", "HEAD", ""}, {}};
}

// Filled in while still mutable and handed out as pointer to const. The name "Team" is what the
// tests expect back as `catalog_name`.
std::shared_ptr<const Marketplace> listing_of(std::vector<CatalogEntry> entries, std::vector<CatalogPlugin> plugins = {}) {
  auto m = std::make_shared<Marketplace>();
  m->source = MarketplaceSource{MarketplaceSource::Https{"https://example.org/c.json"}};
  m->manifest = CatalogManifest{1, "Team", std::move(entries)};
  m->plugins = std::move(plugins);
  return m;
}

// An error is recorded as a failure and replaced by an empty snapshot. Tests that expect an error
// call `cloud_snapshot_view` themselves, as the budget test does.
CloudSkillsSnapshot view(const SkillsSnapshot& s, std::string_view query = "") {
  auto v = cloud_snapshot_view(s, kDesktop, query);
  EXPECT_TRUE(v) << v.error().report();
  return v ? std::move(*v) : CloudSkillsSnapshot{};
}

// Reducing a list to its names lets one comparison cover its length, its order and which entries
// were kept.
std::vector<std::string> names(const std::vector<CloudInstalled>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}
std::vector<std::string> names(const std::vector<CloudCatalogItem>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

TEST(CloudSnapshotView, ListsAreCutToAHundredAndCountedBeforeTheCut) {
  SkillsSnapshot s;
  // Padded to three digits, s000 to s149, so the last name kept tells exactly where the cut fell.
  for (int i = 0; i < 150; ++i) s.installed.push_back(installed(fmt::format("s{:03}", i)));
  const CloudSkillsSnapshot v = view(s);
  EXPECT_EQ(v.installed_total, 150u);
  ASSERT_EQ(v.installed.size(), 100u);
  // The first hundred are kept in their given order, s000 to s099, while the total still says 150.
  EXPECT_EQ(v.installed.back().name, "s099");
  // No listing was set, so the catalogue has no name, which is distinct from an empty one, and no
  // items.
  EXPECT_EQ(v.catalog_name, std::nullopt);
  EXPECT_TRUE(v.catalog.empty());
}

TEST(CloudSnapshotView, PluginsAndTheirMembersAreListedOnce) {
  SkillsSnapshot s;
  const PluginIdentity docs{"tools", "docs", MarketplaceSource{}};
  // Only `a` gets a short name in its metadata; `b` keeps its install name there. The expected
  // skill list {"a", "plugin-docs-b-2"} therefore shows that the names shown come from the
  // metadata, not from the install name.
  InstalledListing a = installed("plugin-docs-a-1"), b = installed("plugin-docs-b-2");
  a.manifest->metadata.name = "a";
  a.enabled = true;
  s.plugins.push_back(PluginListing{docs, {a, b}, "x: broken", true});
  // Both members also stand in the flat list, next to one standalone skill. The view has to fold
  // them into their plugin, or they would be shown twice.
  s.installed = {a, b, installed("pdf-tools", "Reads documents.")};
  // The bundle claims e1 and e3, which leaves e2 as the only entry shown by itself. Three entries
  // and one plugin thus become two items, and the total of 2 counts the items after this folding.
  s.listing = listing_of({catalog_entry("e1", "one", "First."), catalog_entry("e2", "two", "Has Pdf inside."),
                          catalog_entry("e3", "three", "Third.")},
                         {CatalogPlugin{"bundle", "tools", "A bundle.", {"e1", "e3"}, {}, std::nullopt}});
  s.source = s.listing->source;

  const CloudSkillsSnapshot v = view(s);
  EXPECT_EQ(names(v.installed), (std::vector<std::string>{"docs@tools", "pdf-tools"}));
  // The description of a plugin row is made from its marketplace name and its number of members,
  // here "tools" and 2.
  EXPECT_EQ(v.installed[0].description, "tools \u00b7 2 skills");
  EXPECT_EQ(v.installed[0].skills, (std::vector<std::string>{"a", "plugin-docs-b-2"}));
  EXPECT_EQ(v.installed[0].problem, "x: broken");
  // A plugin row selects by full identity and a standalone skill by name, so sending a row's
  // selection back addresses the right kind of thing.
  EXPECT_EQ(v.installed[0].selection, (InstalledSelection{InstalledSelection::Plugin{docs}}));
  EXPECT_EQ(v.installed[1].selection, (InstalledSelection{InstalledSelection::Skill{"pdf-tools"}}));
  EXPECT_EQ(names(v.catalog), (std::vector<std::string>{"bundle@tools", "two"}));
  EXPECT_EQ(v.catalog[0].skill_count, 2u);
  EXPECT_EQ(v.catalog[1].selection, (CatalogSelection{CatalogSelection::Skill{s.listing->source, "e2"}}));
  EXPECT_EQ(v.catalog_name, "Team");
  EXPECT_EQ(v.catalog_total, 2u);

  // The query is trimmed and matched without regard to case. It finds "pdf-tools" by its name and
  // "two" by its description, "Has Pdf inside.", so both fields are searched.
  const CloudSkillsSnapshot found = view(s, " PDF ");
  EXPECT_EQ(names(found.installed), std::vector<std::string>{"pdf-tools"});
  EXPECT_EQ(names(found.catalog), std::vector<std::string>{"two"});
  // Totals are counted after the query is applied: 1 and 1, against 2 and 2 for the unfiltered
  // view.
  EXPECT_EQ(found.installed_total, 1u);
  EXPECT_EQ(found.catalog_total, 1u);
}

TEST(CloudSnapshotView, TextsAreCutAtCharacterBoundaries) {
  SkillsSnapshot s;
  // 510 ASCII bytes, then a three-byte character over bytes 511 to 513.
  const std::string description = std::string(510, 'd') + "\u20ac" + std::string(87, 'e');
  // 510 + 3 + 87 bytes. This guards the layout, since the test only means something if byte 512
  // falls inside the three-byte character.
  ASSERT_EQ(description.size(), 600u);
  s.installed.push_back(installed("long", description));
  for (int i = 0; i < 130; ++i) s.issues.push_back(std::string(600, 'i'));
  s.catalog_error = std::string(600, 'c');
  const CloudSkillsSnapshot v = view(s);
  // A cut at 512 bytes would keep two of that character's three bytes and leave invalid UTF-8, so
  // the whole character is dropped and 510 bytes remain.
  EXPECT_EQ(v.installed[0].description, std::string(510, 'd'));
  ASSERT_EQ(v.issues.size(), 128u);
  // Pure ASCII has no such boundary to respect, so the full 512 bytes are used. The number of
  // issues has its own limit, 128 of the 130 given.
  for (const std::string& issue : v.issues) EXPECT_EQ(issue.size(), 512u);
  EXPECT_EQ(v.catalog_error->size(), 512u);
}

TEST(CloudSnapshotView, OverTheBudgetCatalogueItemsGoFirstUntilTheListsAreEqual) {
  SkillsSnapshot s;
  // An installed entry carries its name three times (selection, name and skill).
  const std::string big(50000, 'n');
  // The name is one digit and the last 16667 of the 50000 letters, 16668 bytes; three times that
  // is about 50 KB an entry. A catalogue item carries its 50001-byte name once, as its selection
  // uses the short id. Both kinds thus weigh about the same, and the outcome depends on how many
  // are left.
  for (int i = 0; i < 3; ++i) s.installed.push_back(installed(fmt::format("{}{}", i, big.substr(33333))));
  std::vector<CatalogEntry> entries;
  for (int i = 0; i < 5; ++i) entries.push_back(catalog_entry(fmt::format("e{}", i), fmt::format("{}{}", i, big), "d"));
  s.listing = listing_of(entries);
  // While the catalogue is at least as long as the installed list it gives up an item, so at a
  // tie, (3,3), the catalogue is cut. Only when it is the shorter one, at (3,2), does an installed
  // entry go. Four entries come to about 200 KB.
  const CloudSkillsSnapshot v = view(s);
  // 8 → (3,4) → (3,3) → (3,2) → (2,2), which fits.
  EXPECT_EQ(v.installed.size(), 2u);
  EXPECT_EQ(v.catalog.size(), 2u);
  // The totals keep the counts from before any cutting, so a reader can tell that entries are left
  // out.
  EXPECT_EQ(v.installed_total, 3u);
  EXPECT_EQ(v.catalog_total, 5u);
  // The budget applies to the JSON text, including keys, quotes and repeated names, not to the
  // fields added up.
  EXPECT_LE(json::to_json(v).size(), kCloudDisplayBudget);

  SkillsSnapshot hopeless;
  // This name alone uses up the whole budget, and the JSON around it goes over. Both lists are
  // empty, so nothing can be dropped to make room and the view has to fail instead of shrinking.
  hopeless.marketplaces.push_back(MarketplaceSummary{MarketplaceSource{}, std::string(kCloudDisplayBudget, 'm')});
  EXPECT_EQ(cloud_snapshot_view(hopeless, kDesktop, "").error().message(),
            "Cloud marketplace metadata exceeds its display limit");
}

TEST(CloudSnapshotView, LocalMarketplacesAreNotShown) {
  SkillsSnapshot s;
  s.marketplaces = {MarketplaceSummary{MarketplaceSource{}, "Built-in skills"},
                    MarketplaceSummary{MarketplaceSource{MarketplaceSource::LocalFile{"/m.json"}}, "m"},
                    MarketplaceSummary{MarketplaceSource{MarketplaceSource::Https{"https://x.org/c.json"}}, "x.org"}};
  const CloudSkillsSnapshot v = view(s);
  // The local file in the middle is left out and the other two keep their order, which moves the
  // HTTPS one from index 2 to index 1.
  ASSERT_EQ(v.marketplaces.size(), 2u);
  EXPECT_EQ(v.marketplaces[1].name, "x.org");
}

// ----- JSON forms -----

TEST(CloudRecords, SnapshotReplyWritesEveryKeyInOrder) {
  // Apart from the desktop nothing is set, so the text shows how empty values are written: absent
  // optionals as null and empty lists as [], with no key left out.
  CloudSkillsSnapshot v;
  v.desktop = kDesktop;
  auto value = skill_reply_to_value(SkillReply{v});
  ASSERT_TRUE(value) << value.error().report();
  EXPECT_EQ(json::to_text(*value),
            R"({"kind":"snapshot","data":{"desktop":"6f1c2a3b-4d5e-4f60-8172-839405a6b7c8","marketplaces":[],)"
            R"("installed":[],"installed_total":0,"catalog_source":{"kind":"built_in"},"catalog_name":null,)"
            R"("catalog":[],"catalog_total":0,"catalog_error":null,"issues":[]}})");
  CloudReviewFiles files{"d", "m", {"a", "b"}, 0, 2};
  EXPECT_EQ(json::to_text(skill_reply_to_value(SkillReply{files}).value()),
            R"({"kind":"files","data":{"digest":"d","member":"m","names":["a","b"],"offset":0,"total":2}})");
  // An absent text is written as null, while the size is still reported as 3 bytes.
  CloudReviewFile file{"d", "m", "p", std::nullopt, 3, false};
  EXPECT_EQ(json::to_text(skill_reply_to_value(SkillReply{file}).value()),
            R"({"kind":"file","data":{"digest":"d","member":"m","path":"p","text":null,"bytes":3,"truncated":false}})");
}

TEST(CloudRecords, SelectionsAreReadInAnyOrderAndWrittenKindFirst) {
  // The input has `id` before `source`, and the output puts `source` first. Order is free when
  // reading but fixed when writing, so equal selections give equal text.
  auto read = json::from_text<CatalogSelection>(R"({"kind":"skill","id":"e","source":{"kind":"built_in"}})");
  ASSERT_TRUE(read) << read.error().report();
  EXPECT_EQ(json::to_json(*read), R"({"kind":"skill","source":{"kind":"built_in"},"id":"e"})");
  EXPECT_EQ(json::to_json(InstalledSelection{InstalledSelection::Skill{"n"}}), R"({"kind":"skill","name":"n"})");
  const PluginIdentity identity{"m", "p", MarketplaceSource{}};
  EXPECT_EQ(json::to_json(InstalledSelection{InstalledSelection::Plugin{identity}}),
            R"({"kind":"plugin","identity":{"marketplace":"m","name":"p","source":{"kind":"built_in"}}})");
}

TEST(CloudRecords, AReviewWritesItsMembersInOrder) {
  // The description holds quotation marks, so the expected text also covers their escaping.
  CloudSkillReview review{CatalogSelection{CatalogSelection::Skill{MarketplaceSource{}, "e"}}, "d", "n", "a \"b\"", {},
                          {}};
  EXPECT_EQ(cloud_skill_review_to_json(review),
            R"({"selection":{"kind":"skill","source":{"kind":"built_in"},"id":"e"},"digest":"d","name":"n",)"
            R"("description":"a \"b\"","members":[],"notices":[]})");
  // The fields are given by position: after the empty revision come the content hash, the file
  // count 1, the file names, the 9 bytes, the body and the mark that it was cut. A change of the
  // member order in the type has to be followed here.
  review.members.push_back(CloudReviewMember{"m", "does", std::nullopt, "c", 1, {"SKILL.md"}, 9, "body", true});
  review.notices = {"careful"};
  EXPECT_EQ(cloud_skill_review_to_json(review),
            R"({"selection":{"kind":"skill","source":{"kind":"built_in"},"id":"e"},"digest":"d","name":"n",)"
            R"("description":"a \"b\"","members":[{"name":"m","description":"does","revision":null,)"
            R"("content_sha256":"c","files":1,"file_names":["SKILL.md"],"bytes":9,"body":"body",)"
            R"("body_truncated":true}],"notices":["careful"]})");
}

TEST(CloudRecords, RequestsDecodeWithEveryKeyOfTheirAction) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The third text lacks `enabled` and the fourth has the extra key `force`; both are refused, so
  // a missing key gets no default and an unknown one is not ignored.
  const Case kCases[] = {
      {R"({"action":"snapshot"})", true},
      {R"({"action":"install","selection":{"kind":"skill","source":{"kind":"built_in"},"id":"e"},"review":"r","enabled":true})",
       true},
      {R"({"action":"install","selection":{"kind":"skill","source":{"kind":"built_in"},"id":"e"},"review":"r"})", false},
      {R"({"action":"install","selection":{"kind":"skill","source":{"kind":"built_in"},"id":"e"},"review":"r","enabled":true,"force":true})",
       false},
  };
  for (const Case& c : kCases) EXPECT_EQ(json::from_text<SkillRequest>(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(json::from_text<SkillRequest>(R"({"action":"snapshot"})").value(), SkillRequest{SkillRequest::Snapshot{}});
}

TEST(CloudRecords, ReviewMembers) {
  SkillPackage package;
  package.metadata.name = "n";
  package.metadata.description = "D";
  package.body = std::string(512, 'b');
  package.content_sha256 = std::string(64, 'c');
  package.origin = SkillOrigin{SkillOrigin::Local{"/src"}};
  package.files = {SkillFile{"SKILL.md", 9, std::string(64, 'f')}};
  package.total_bytes = 9;
  // The body is exactly 512 bytes here, the longest that is shown whole, so it comes back
  // unchanged and unmarked.
  const CloudReviewMember member = review_member_for_skill(package);
  EXPECT_EQ(member.body, package.body);
  EXPECT_FALSE(member.body_truncated);
  EXPECT_EQ(member.file_names, std::vector<std::string>{"SKILL.md"});
  package.body += "b";
  // One more byte makes 513: the body is cut back to 512 and the mark is set.
  EXPECT_TRUE(review_member_for_skill(package).body_truncated);
  EXPECT_EQ(review_member_for_skill(package).body.size(), 512u);

  // Of the two empty optionals in the middle only the revision appears in the text, as null; the
  // other leaves no key at all. The expected text pins this difference as well as the key order.
  const ReviewDigestMember digest{package.metadata, "B",  package.origin, std::nullopt, std::nullopt,
                                  "c",              {},   9};
  EXPECT_EQ(json::to_json(digest),
            R"({"metadata":{"name":"n","description":"D"},"body":"B","origin":{"kind":"local","directory":"/src"},)"
            R"("revision":null,"content_sha256":"c","files":[],"total_bytes":9})");
}

}  // namespace
}  // namespace zintu::host_skills::cloud_test
