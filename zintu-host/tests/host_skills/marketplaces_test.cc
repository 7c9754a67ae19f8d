// Marketplace listings on manual clocks: when a listing is fetched again,
// how the offline copy stands in, the catalogue cache's order and size, and
// adding, selecting and removing marketplaces, against catalogues served by
// the loopback GitHub stand-in.
#include "host_skills/marketplaces.h"

#include "host_skills/host_skills_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zintu/json/codec.h"
#include "zintu/skills/github.h"

namespace zintu::host_skills::marketplaces_test {

using skills::builtin_catalog_text;
using skills::github_hosts;
using skills::MarketplaceSource;
using skills::read_marketplace_cache;
using skills::read_marketplace_settings;
using skills::selected_marketplace;

namespace {

using host::testing::outcome_message;
using testing::MarketplaceSkills;

// The manual clock and the copies' checked_at count in seconds, so 7 * kHour is 25200 seconds.
constexpr std::uint64_t kHour = 3600;

// Each test sets up what is served, saved or copied, calls load, and then compares the returned
// entry with the cache, the offline copy and the fetch count. The fetch count is what tells a
// listing that was read again from one that was merely kept.
class ListingsTest : public MarketplaceSkills {
 protected:
  // Uses EXPECT because a function that returns a value cannot use ASSERT. After a failed load the
  // test is already marked as failed and goes on with an empty entry, so callers assert on listing
  // before they dereference it.
  CatalogCacheEntry load(const MarketplaceSource& source, bool auto_update) {
    auto entry = load_marketplace_listing(service(), source, auto_update);
    EXPECT_TRUE(entry) << entry.error().report();
    return entry ? std::move(*entry) : CatalogCacheEntry{};
  }
  // Copies the sources out in cache order. The front is the next to be evicted and the back is the
  // latest stored, which the eviction test relies on.
  std::vector<MarketplaceSource> cached_sources() {
    std::vector<MarketplaceSource> out;
    for (const CatalogCacheEntry& e : service().catalog_cache().entries) out.push_back(e.source);
    return out;
  }
  bool has_offline_copies() const { return std::filesystem::exists(data() / "skills" / ".zintu-marketplace-cache"); }
};

TEST_F(ListingsTest, TheBuiltInMarketplaceLoadsAtOnceAndIsNeverCopied) {
  for (bool auto_update : {false, true}) {
    // Without this the second round could be answered by the entry the first one left, and
    // auto_update = true would not be tried on an empty cache.
    service().catalog_cache().entries.clear();
    const CatalogCacheEntry entry = load(MarketplaceSource{}, auto_update);
    ASSERT_TRUE(entry.listing);
    EXPECT_EQ(entry.listing->manifest.name, "Zintu selected Anthropic skills");
    EXPECT_EQ(entry.notice, std::nullopt);
    EXPECT_EQ(entry.checked_at, clock_->unix_seconds());
    EXPECT_EQ(cached_sources().size(), 1u);
  }
  EXPECT_FALSE(has_offline_copies());
}

// The copy holds "Old team" while the server already offers "New team", so the name in the result
// shows where the listing came from.
TEST_F(ListingsTest, ASevenHourOldCopyIsFetchedOnlyWithAutoUpdate) {
  ASSERT_TRUE(fake_.ok());
  serve_catalogue("c.json", "Old team");
  save(https("c.json"));
  write_copy("c.json", clock_->unix_seconds() - 7 * kHour);
  serve_catalogue("c.json", "New team");
  // Read after the copy is written, so that only fetches made by the loads under test are counted.
  const std::size_t before = fetches("c.json");

  CatalogCacheEntry off = load(https("c.json"), false);
  ASSERT_TRUE(off.listing);
  EXPECT_EQ(off.listing->manifest.name, "Old team");
  EXPECT_EQ(off.notice, std::nullopt);
  EXPECT_EQ(fetches("c.json"), before);

  // The same source is loaded again with only the flag changed. Whatever the load above left
  // behind must not answer this one, because seven hours is too old once updates are allowed.
  CatalogCacheEntry on = load(https("c.json"), true);
  ASSERT_TRUE(on.listing);
  EXPECT_EQ(on.listing->manifest.name, "New team");
  EXPECT_EQ(on.notice, std::nullopt);
  EXPECT_EQ(on.checked_at, clock_->unix_seconds());
  EXPECT_EQ(fetches("c.json"), before + 1);
  // The new listing is the offline copy now.
  auto copy = read_marketplace_cache(library(), https("c.json"));
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ((*copy)->marketplace.manifest.name, "New team");
  EXPECT_EQ((*copy)->checked_at, clock_->unix_seconds());
  // Fresh now: no further fetch.
  load(https("c.json"), true);
  EXPECT_EQ(fetches("c.json"), before + 1);
}

// Times are counted from the failed fetch: at 120 seconds the pause still holds, at 300 seconds a
// fetch is made again. The pause has to win over the age of the copy, which is stale throughout;
// otherwise each load would repeat the failing request.
TEST_F(ListingsTest, AFailedFetchKeepsTheListingAndWaitsOutTheRetryPause) {
  ASSERT_TRUE(fake_.ok());
  serve_catalogue("c.json", "Team");
  save(https("c.json"));
  write_copy("c.json", clock_->unix_seconds() - 7 * kHour);
  break_catalogue("c.json");
  const std::size_t before = fetches("c.json");

  CatalogCacheEntry failed = load(https("c.json"), true);
  ASSERT_TRUE(failed.listing);
  EXPECT_EQ(failed.listing->manifest.name, "Team");
  ASSERT_TRUE(failed.notice);
  EXPECT_TRUE(failed.notice->starts_with("Could not check for updates. Showing saved listings: ")) << *failed.notice;
  EXPECT_EQ(fetches("c.json"), before + 1);

  // The notice must survive the pause as well, so the user still sees why the listing is old
  // although this load tried nothing.
  clock_->advance(std::chrono::seconds(120));
  CatalogCacheEntry paused = load(https("c.json"), true);
  EXPECT_EQ(paused.notice, failed.notice);
  EXPECT_EQ(fetches("c.json"), before + 1);

  // 120 + 180 = 300 seconds since the failure. The catalogue is repaired before the load, so one
  // successful fetch both replaces the listing and clears the notice.
  clock_->advance(std::chrono::seconds(180));
  serve_catalogue("c.json", "Team again");
  CatalogCacheEntry retried = load(https("c.json"), true);
  ASSERT_TRUE(retried.listing);
  EXPECT_EQ(retried.listing->manifest.name, "Team again");
  EXPECT_EQ(retried.notice, std::nullopt);
  EXPECT_EQ(fetches("c.json"), before + 2);
}

TEST_F(ListingsTest, NothingLoadedGivesTheHintOrTheLoadError) {
  ASSERT_TRUE(fake_.ok());
  break_catalogue("c.json");
  save(https("c.json"));
  // The source is saved but has neither a copy nor permission to fetch, which is no error: the
  // entry carries a hint instead of a listing. The next load may fetch, and its failure must
  // replace that hint with the reason.
  EXPECT_EQ(load(https("c.json"), false).notice, kNoSavedListings);
  const CatalogCacheEntry failed = load(https("c.json"), true);
  EXPECT_EQ(failed.listing, nullptr);
  ASSERT_TRUE(failed.notice);
  EXPECT_TRUE(failed.notice->starts_with("Could not load marketplace: ")) << *failed.notice;
}

TEST_F(ListingsTest, AClockSetBackBeforeTheCopyMakesItStale) {
  ASSERT_TRUE(fake_.ok());
  serve_catalogue("c.json", "Team");
  save(https("c.json"));
  // The copy is dated 60 seconds after the present, so its age would be negative. Taking it as
  // fresh would hold back updates until the clock caught up, so it counts as stale and is fetched
  // once.
  write_copy("c.json", clock_->unix_seconds() + 60);
  const std::size_t before = fetches("c.json");
  load(https("c.json"), true);
  EXPECT_EQ(fetches("c.json"), before + 1);
}

TEST_F(ListingsTest, AMarketplaceRemovedMeanwhileIsNotCached) {
  ASSERT_TRUE(fake_.ok());
  serve_catalogue("c.json", "Team");
  // There is no save() here, so the source is not among the saved marketplaces when the load ends.
  // The result has neither listing nor notice, and nothing enters the cache, so a late load cannot
  // bring back a marketplace the user removed.
  const CatalogCacheEntry entry = load(https("c.json"), true);
  EXPECT_EQ(entry.listing, nullptr);
  EXPECT_EQ(entry.notice, std::nullopt);
  EXPECT_TRUE(cached_sources().empty());
}

TEST_F(ListingsTest, TheCacheKeepsSixteenAndAStoreMovesItsSourceToTheEnd) {
  auto local = [](int i) { return MarketplaceSource{MarketplaceSource::LocalFile{"/m/" + std::to_string(i) + ".json"}}; };
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(insert_cache_entry(service(), CatalogCacheEntry{local(i)}));
  // The doubled and trailing slashes still name local(0). The store therefore replaces that entry
  // and puts it last: the size stays 16 and local(1) becomes the front.
  ASSERT_TRUE(insert_cache_entry(service(), CatalogCacheEntry{MarketplaceSource{MarketplaceSource::LocalFile{"/m//0.json/"}}}));
  std::vector<MarketplaceSource> sources = cached_sources();
  ASSERT_EQ(sources.size(), 16u);
  EXPECT_EQ(sources.front(), local(1)) << "the same source by components moved to the end";
  // A seventeenth distinct source pushes out the front, local(1). The order is now 2 to 15, then
  // 0, then 16.
  ASSERT_TRUE(insert_cache_entry(service(), CatalogCacheEntry{local(16)}));
  sources = cached_sources();
  ASSERT_EQ(sources.size(), 16u);
  EXPECT_EQ(sources.front(), local(2)) << "the oldest was evicted";
  EXPECT_EQ(sources.back(), local(16));
}

TEST_F(ListingsTest, AddingARelativeFileSavesItUnderTheCurrentDirectory) {
  const std::filesystem::path folder = tmp_.path() / "here";
  std::filesystem::create_directories(folder);
  // The built-in catalogue text serves as a file that is known to parse, so the test depends on
  // the path handling alone.
  host::testing::write_file(folder / "team-skills.json", std::string(builtin_catalog_text()));
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  auto added = add_marketplace(service(), MarketplaceSource{MarketplaceSource::LocalFile{"team-skills.json"}});
  // The current directory belongs to the whole process. It is put back before the first assertion,
  // since a failing ASSERT returns at once and would leave later tests inside a temporary folder.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(added) << added.error().report();
  const MarketplaceSource absolute{MarketplaceSource::LocalFile{(folder / "team-skills.json").native()}};
  EXPECT_EQ(added->source, absolute);
  // Adding appends to the saved list, selects the source, caches it and writes its offline copy.
  // All four must use the absolute path, or the marketplace would be lost as soon as the program
  // ran from another directory.
  EXPECT_EQ(read_marketplace_settings(library()).value().back(), absolute);
  EXPECT_EQ(selected_marketplace(library()).value(), absolute);
  EXPECT_EQ(cached_sources(), std::vector<MarketplaceSource>{absolute});
  auto copy = read_marketplace_cache(library(), absolute);
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ((*copy)->checked_at, clock_->unix_seconds());

  EXPECT_EQ(outcome_message(add_marketplace(service(), MarketplaceSource{MarketplaceSource::LocalFile{"/no/such.json"}})),
            "Could not open this catalog");
}

TEST_F(ListingsTest, RemovingAndSelecting) {
  ASSERT_TRUE(fake_.ok());
  serve_catalogue("c.json", "Team");
  ASSERT_TRUE(add_marketplace(service(), https("c.json")));
  // Puts the built-in marketplace into the cache beside the added one, so that the removal below
  // can be seen to drop one entry and keep the other.
  load(MarketplaceSource{}, false);
  ASSERT_EQ(cached_sources().size(), 2u);

  auto refused = remove_marketplace(service(), MarketplaceSource{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid skill: the built-in marketplace cannot be removed");
  EXPECT_EQ(cached_sources().size(), 2u);

  EXPECT_EQ(outcome_message(select_marketplace(service(), https("other.json"))), "This marketplace is not saved");
  ASSERT_TRUE(select_marketplace(service(), MarketplaceSource{}));
  EXPECT_EQ(selected_marketplace(library()).value(), MarketplaceSource{});
  // Selected again on purpose: removing the selected marketplace must move the selection to the
  // built-in one, which could not be seen if that were already selected.
  ASSERT_TRUE(select_marketplace(service(), https("c.json")));

  ASSERT_TRUE(remove_marketplace(service(), https("c.json")));
  EXPECT_EQ(cached_sources(), std::vector<MarketplaceSource>{MarketplaceSource{}});
  EXPECT_EQ(selected_marketplace(library()).value(), MarketplaceSource{});
  // value() throws if the read failed, so this also shows that the deleted copy reads as absent
  // and not as an error.
  EXPECT_EQ(read_marketplace_cache(library(), https("c.json")).value(), std::nullopt);
}

TEST(MarketplaceLabel, Table) {
  const std::string web = github_hosts()->web;
  const std::string raw = github_hosts()->raw;
  struct Case {
    MarketplaceSource source;
    std::string label;
  };
  // A local file is labelled by its last path component without the extension, and a trailing
  // slash is ignored; a name that is not UTF-8, or no name at all, gives the general label. A
  // GitHub address gives its first two path segments, so "/owner/repo/tree/main" becomes
  // "owner/repo". With one segment, or on another site, the host is the label, and text that is no
  // URL falls back to "Marketplace".
  const std::vector<Case> cases{
      {MarketplaceSource{}, "Built-in skills"},
      {MarketplaceSource{MarketplaceSource::LocalFile{"/srv/team-skills.json"}}, "team-skills"},
      {MarketplaceSource{MarketplaceSource::LocalFile{"/srv/catalogs/team"}}, "team"},
      {MarketplaceSource{MarketplaceSource::LocalFile{"/srv/catalogs/team/"}}, "team"},
      {MarketplaceSource{MarketplaceSource::LocalFile{"/srv/\xff.json"}}, "Local marketplace"},
      {MarketplaceSource{MarketplaceSource::LocalFile{"/"}}, "Local marketplace"},
      {MarketplaceSource{MarketplaceSource::Https{"https://" + web + "/owner/repo"}}, "owner/repo"},
      {MarketplaceSource{MarketplaceSource::Https{"https://www." + web + "/owner/repo/tree/main"}}, "owner/repo"},
      {MarketplaceSource{MarketplaceSource::Https{"https://" + raw + "/owner/repo/main/m.json"}}, "owner/repo"},
      {MarketplaceSource{MarketplaceSource::Https{"https://" + web + "/owner"}}, web},
      {MarketplaceSource{MarketplaceSource::Https{"https://skills.example.org/team/c.json"}}, "skills.example.org"},
      {MarketplaceSource{MarketplaceSource::Https{"not a url"}}, "Marketplace"},
  };
  for (const Case& c : cases) EXPECT_EQ(marketplace_label(c.source), c.label) << c.label;
}

TEST(NextOtherUsedSource, TheRemovedSourceIsNeverTheAnswer) {
  const MarketplaceSource builtin{};
  // The doubled slash is deliberate: one case below removes this file under a third spelling,
  // which only a comparison by path components recognises.
  const MarketplaceSource team{MarketplaceSource::LocalFile{"/srv//team.json"}};
  const MarketplaceSource web{MarketplaceSource::Https{"https://example.org/c.json"}};
  const MarketplaceSource other{MarketplaceSource::Https{"https://example.org/d.json"}};
  // The search goes through this order from the front, not onward from the removed entry. With web
  // removed and the built-in one not in use, the answer is team, which stands before web.
  const std::vector<MarketplaceSource> saved{builtin, team, web, other};
  const auto anything = [](const MarketplaceSource&) { return true; };
  const auto not_builtin = [](const MarketplaceSource& s) {
    return !std::holds_alternative<MarketplaceSource::BuiltIn>(s.v);
  };
  struct Case {
    MarketplaceSource removed;
    std::function<bool(const MarketplaceSource&)> is_used;
    std::optional<MarketplaceSource> want;
  };
  const std::vector<Case> cases{
      {builtin, anything, team},
      {web, not_builtin, team},
      // The same file by another spelling of its path is the removed one.
      {MarketplaceSource{MarketplaceSource::LocalFile{"/srv/./team.json"}}, not_builtin, web},
      {team, [&](const MarketplaceSource& s) { return s == team || s == other; }, other},
      {other, [&](const MarketplaceSource& s) { return s == other; }, std::nullopt},
      {builtin, [](const MarketplaceSource&) { return false; }, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_other_used_source(saved, c.removed, c.is_used), c.want) << json::to_json(c.removed);
  }
  // An empty list has no candidate, even when the predicate accepts everything.
  EXPECT_EQ(next_other_used_source({}, builtin, anything), std::nullopt);
}

}  // namespace
}  // namespace zintu::host_skills::marketplaces_test
