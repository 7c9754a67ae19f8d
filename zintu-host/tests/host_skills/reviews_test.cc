// Cloud reviews against a real host: a catalogue of standalone skills and a
// plugin marketplace served by the loopback GitHub stand-in, the review store
// on the skills component's manual clock, and installation into the private
// library with selection records committed through the host.
#include "host_skills/reviews.h"

#include "host_skills/host_skills_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/state.h"
#include "host_skills/marketplaces.h"
#include "host_skills/plugins.h"
#include "host_skills/receipts.h"
#include "zintu/json/writer.h"
#include "zintu/skills/names.h"
#include "zintu/test_support/files.h"

namespace zintu::host_skills::reviews_test {

using skills::load_marketplace;
using skills::MarketplaceSource;
using skills::read_skill_manifest;
using skills::SkillPackage;

namespace {

using host::testing::outcome_message;
using os::sha256_hex;

// Setup builds a Git repository on disk, commits it, serves its archive from the fake server and
// saves two marketplaces: a catalogue whose entries point into the repository, and the repository
// itself as a plugin marketplace. Tests then review a selection, take the digest from the result
// and pass that digest back to look up, page through or install what was reviewed. Changing a file
// takes a write followed by commit_and_serve before a new review can see it.
class ReviewsTest : public testing::MarketplaceSkills {
 protected:
  void SetUp() override {
    MarketplaceSkills::SetUp();
    ASSERT_TRUE(fake_.ok());
    repo_ = (tmp_.path() / "repo").native();
    // The body is 512 bytes long, and the digest test expects it back whole with no truncation
    // mark.
    write("skills/pdf-tools/SKILL.md", skill_md("pdf-tools", "Tools for Pdf files.", std::string(512, 'b')));
    write("skills/notes/SKILL.md", skill_md("notes", "Notes.", "Body.\n"));
    // Fifteen text files, f00 to f14, plus SKILL.md make the 16 files the paging test counts.
    for (int i = 0; i < 15; ++i) write(fmt::format("skills/notes/f{:02}.txt", i), "text\n");
    write("skills/raw/SKILL.md", skill_md("raw", "Raw files.", "Body.\n"));
    // These two bytes are not valid UTF-8, so the file can be reviewed but has no text to show.
    // The next file, at 40,000 bytes, is longer than the 32,768 a single read returns.
    write("skills/raw/bad.bin", "\xff\xfe");
    write("skills/raw/big.txt", std::string(40000, 't'));
    write(".claude-plugin/marketplace.json",
          R"({"name":"tools","plugins":[{"name":"docs","source":"./plugins/docs"}]})");
    write("plugins/docs/skills/a/SKILL.md", skill_md("a", "Plugin skill a.", "A.\n"));
    write("plugins/docs/skills/b/SKILL.md", skill_md("b", "Plugin skill b.", "B.\n"));
    // Has to run before the catalogue text is made, because entry() puts commit_ into each git_ref
    // and commit_ is empty until the first commit.
    commit_and_serve();
    const std::string catalogue = fmt::format(
        R"({{"schema_version":1,"name":"Team","entries":[{},{},{}]}})", entry("pdf-id", "pdf-tools"),
        entry("notes-id", "notes"), entry("raw-id", "raw"));
    fake_.serve("plain", "c.json", catalogue);
    save(https("c.json"));
    // The snapshot test counts on the plugin marketplace being the selected one after setup, as it
    // makes no selection of its own before its first snapshot.
    save(plugins_source());
  }

  static std::string skill_md(const std::string& name, const std::string& description, const std::string& body) {
    return "---\nname: " + name + "\ndescription: " + description + "\n---\n" + body;
  }
  void write(const std::string& path, std::string_view bytes) { test_support::write_file(repo_ + "/" + path, bytes); }
  // The author's name and address are passed on the command line, so commits work on a machine
  // with no Git configuration. The trailing space lets callers append the subcommand directly.
  std::string git() const { return "git -C '" + repo_ + "' -c user.name=t -c user.email=t@t "; }
  // Commits the repository and serves its archive at HEAD and at its commit,
  // and also at the first commit's address, so that catalogue entries pinned
  // there see the change.
  void commit_and_serve() {
    // Running init again on an existing repository does no harm, so later calls share this line. A
    // commit with nothing changed fails, so a test must write a different file before calling
    // again.
    ASSERT_EQ(std::system((git() + "init -q && " + git() + "add -A && " + git() + "commit -qm c").c_str()), 0);
    // Room for the 40 hex digits of the commit name; the newline that rev-parse prints after them
    // is left unread.
    std::string commit(40, '\0');
    FILE* rev = ::popen((git() + "rev-parse HEAD").c_str(), "r");
    ASSERT_EQ(std::fread(commit.data(), 1, 40, rev), 40u);
    ::pclose(rev);
    // Set once and kept, so catalogue entries made in setup go on naming an address that later
    // calls serve again.
    if (commit_.empty()) commit_ = commit;
    fake_.serve("archive", "o/r/tar.gz/HEAD", archive(commit));
    fake_.serve("archive", "o/r/tar.gz/" + commit, archive(commit));
    // The files are those of the current commit, while the root folder carries the first commit's
    // name, as a client asking for that address would expect. On the first call this repeats the
    // line above it.
    fake_.serve("archive", "o/r/tar.gz/" + commit_, archive(commit_));
  }
  // The current commit's files under the root folder GitHub gives `named`.
  std::string archive(const std::string& named) {
    // One scratch file is overwritten on each call and read back at once, so the returned bytes do
    // not depend on later calls. The archive is taken from HEAD, which leaves out uncommitted
    // changes.
    const std::string out = (tmp_.path() / "a.tar.gz").native();
    EXPECT_EQ(std::system((git() + "archive --format=tar --prefix=r-" + named + "/ HEAD | gzip -n > '" + out + "'")
                              .c_str()),
              0);
    return host::testing::read_file(out);
  }
  // Makes one catalogue entry pinned to commit_. Doubled braces are how fmt writes a literal
  // brace, so the four at the end close two objects.
  std::string entry(const std::string& id, const std::string& name) const {
    return fmt::format(
        R"({{"id":"{}","name":"{}","description":"The {} skill.","source":{{"owner":"o","repository":"r","git_ref":"{}","subdirectory":"skills/{}"}}}})",
        id, name, name, commit_, name);
  }
  MarketplaceSource plugins_source() const {
    return MarketplaceSource{MarketplaceSource::Https{"https://" + fake_.authority("web") + "/o/r"}};
  }
  CatalogSelection skill(const std::string& id) { return CatalogSelection{CatalogSelection::Skill{https("c.json"), id}}; }
  CatalogSelection plugin() { return CatalogSelection{CatalogSelection::Plugin{plugins_source(), "docs"}}; }
  // A failed review is recorded and gives an empty result, since ASSERT macros cannot be used in a
  // function that returns a value. The test then goes on, and its later checks fail on the empty
  // digest or members.
  CloudSkillReview review(const CatalogSelection& selection) {
    auto r = review_package(*service_.skills, *host_, selection);
    EXPECT_TRUE(r) << r.error().report();
    return r ? std::move(*r) : CloudSkillReview{};
  }

  std::string repo_;
  std::string commit_;
};

TEST_F(ReviewsTest, DigestsNameTheSelectionAndTheContent) {
  const CloudSkillReview pdf = review(skill("pdf-id"));
  EXPECT_EQ(pdf.digest.size(), 64u);
  EXPECT_EQ(pdf.name, "pdf-tools");
  EXPECT_EQ(pdf.description, "Tools for Pdf files.");
  ASSERT_EQ(pdf.members.size(), 1u);
  EXPECT_EQ(pdf.members[0].body, std::string(512, 'b'));
  EXPECT_FALSE(pdf.members[0].body_truncated);
  // Reviewing unchanged content again gives the same digest, so the digest depends on neither time
  // nor the number of reviews.
  EXPECT_EQ(review(skill("pdf-id")).digest, pdf.digest);
  EXPECT_NE(review(skill("notes-id")).digest, pdf.digest);

  // The digest's text is the compact form of selection, plugin part and members.
  auto content = find_review(*service_.skills, *host_, skill("pdf-id"), pdf.digest);
  ASSERT_TRUE(content) << content.error().report();
  const SkillPackage& package = std::get<SkillPackage>((*content)->v);
  // Rebuilds the hashed text by hand as [selection,null,[member]], where null takes the place of
  // the plugin part for a standalone skill. The digest is the SHA-256 of these exact bytes, so a
  // change to key order, field set or spacing in these JSON forms changes every digest.
  std::string text = "[" + json::to_json(skill("pdf-id")) + ",null,[" +
                     json::to_json(ReviewDigestMember{package.metadata, package.body, package.origin, std::nullopt,
                                                      package.revision, package.content_sha256, package.files,
                                                      package.total_bytes}) +
                     "]]";
  EXPECT_TRUE(text.starts_with(R"([{"kind":"skill","source":{"kind":"https","value":")")) << text;
  EXPECT_EQ(sha256_hex(text), pdf.digest);

  const CloudSkillReview docs = review(plugin());
  EXPECT_EQ(docs.name, "docs@tools");
  EXPECT_EQ(docs.members.size(), 2u);
  // The digest is in the store but was made for another selection. That is told apart from an
  // unknown digest, which reports an expired review.
  EXPECT_EQ(outcome_message(find_review(*service_.skills, *host_, skill("notes-id"), pdf.digest)),
            "This review belongs to another package");
}

TEST_F(ReviewsTest, TheStoreKeepsFourReviewsForTenMinutes) {
  const std::string first = review(skill("pdf-id")).digest;
  // An upper-case digest has an acceptable shape but matches nothing, so it is reported as
  // expired. The one cut to 63 characters below fails the shape check and gets the other message.
  std::string upper = first;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(outcome_message(find_review(*service_.skills, *host_, skill("pdf-id"), upper)),
            "This review expired. Review the package again before continuing");
  EXPECT_EQ(outcome_message(find_review(*service_.skills, *host_, skill("pdf-id"), first.substr(1))),
            "Review this package before continuing");
  review(skill("notes-id"));
  review(skill("raw-id"));
  const std::string fourth = review(plugin()).digest;
  EXPECT_TRUE(find_review(*service_.skills, *host_, skill("pdf-id"), first));
  // The notes package is already in the store, yet reviewing it again takes a further place and
  // pushes out the oldest review. The lookup of that oldest review just above did not save it, so
  // age counts from the review and not from its last use.
  review(skill("notes-id"));  // the fifth
  EXPECT_EQ(outcome_message(find_review(*service_.skills, *host_, skill("pdf-id"), first)),
            "This review expired. Review the package again before continuing");
  clock_->advance(std::chrono::seconds(599));
  EXPECT_TRUE(find_review(*service_.skills, *host_, plugin(), fourth));
  // This brings the age to 600 seconds, and a review is gone at exactly that point. The successful
  // lookup one second earlier did not extend its life.
  clock_->advance(std::chrono::seconds(1));
  EXPECT_FALSE(find_review(*service_.skills, *host_, plugin(), fourth));
}

TEST_F(ReviewsTest, FilesArePagedAndReadWithinTheirBounds) {
  const CloudSkillReview notes = review(skill("notes-id"));
  ASSERT_EQ(notes.members[0].files, 16u);
  auto page = list_review_files(*service_.skills, *host_, skill("notes-id"), notes.digest, "notes", 0);
  ASSERT_TRUE(page) << page.error().report();
  EXPECT_EQ(page->names.size(), 16u);
  EXPECT_EQ(page->total, 16u);
  // An offset equal to the total is a valid, empty last page, so a caller may step on until no
  // names come back. An offset of 17 lies beyond the 16 files and is an error.
  auto end = list_review_files(*service_.skills, *host_, skill("notes-id"), notes.digest, "notes", 16);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->names.empty());
  EXPECT_EQ(outcome_message(list_review_files(*service_.skills, *host_, skill("notes-id"), notes.digest, "notes", 17)),
            "Invalid reviewed file page");
  EXPECT_EQ(outcome_message(list_review_files(*service_.skills, *host_, skill("notes-id"), notes.digest, "other", 0)),
            "This skill is not part of the reviewed package");

  const CloudSkillReview raw = review(skill("raw-id"));
  // A file that is not text is a successful read with no text: its size is still reported and it
  // does not count as truncated.
  auto bad = read_review_file(*service_.skills, *host_, skill("raw-id"), raw.digest, "raw", "bad.bin");
  ASSERT_TRUE(bad) << bad.error().report();
  EXPECT_EQ(bad->text, std::nullopt);
  EXPECT_EQ(bad->bytes, 2u);
  EXPECT_FALSE(bad->truncated);
  auto big = read_review_file(*service_.skills, *host_, skill("raw-id"), raw.digest, "raw", "big.txt");
  ASSERT_TRUE(big) << big.error().report();
  // The text is cut at 32,768 bytes, while the byte count further down still gives the full
  // 40,000, so a caller can tell how much is left out.
  EXPECT_EQ(big->text->size(), 32768u);
  EXPECT_TRUE(big->truncated);
  EXPECT_EQ(big->bytes, 40000u);
  EXPECT_EQ(
      outcome_message(read_review_file(*service_.skills, *host_, skill("raw-id"), raw.digest, "raw", "missing.txt")),
      "This file is not part of the reviewed package");
  // A skill name of 129 characters is refused as an invalid selection, with a different message
  // from a well-formed name that the package does not contain.
  EXPECT_EQ(outcome_message(read_review_file(*service_.skills, *host_, skill("raw-id"), raw.digest,
                                             std::string(129, 'r'), "big.txt")),
            "Invalid reviewed file selection");
}

TEST_F(ReviewsTest, RefusalsBeforeAnyFetch) {
  // The entry id of a plugin's member is made by the marketplace loader, so it is taken from a
  // real load instead of being written out here.
  const std::string plugin_entry = [&] {
    auto market = load_marketplace(plugins_source(), host_skill_limits());
    EXPECT_TRUE(market && !market->plugins.empty() && !market->plugins[0].entry_ids.empty());
    return market->plugins[0].entry_ids[0];
  }();
  EXPECT_EQ(outcome_message(review_package(*service_.skills, *host_,
                                           CatalogSelection{CatalogSelection::Skill{plugins_source(), plugin_entry}})),
            "Review and install this skill through its plugin");
  // Nothing saved this address in setup, and a package is reviewed only from a marketplace that
  // has been added.
  EXPECT_EQ(outcome_message(review_package(*service_.skills, *host_,
                                           CatalogSelection{CatalogSelection::Skill{https("other.json"), "x"}})),
            "Add this marketplace to the cloud desktop before reviewing its packages");
  // "abc" does not have the shape of a digest, so the answer asks for a review and does not speak
  // of changed contents.
  EXPECT_EQ(outcome_message(install_reviewed(*service_.skills, *host_, skill("pdf-id"), "abc", false)),
            "Review this package before installing it");
}

TEST_F(ReviewsTest, InstallingByDigestInstallsWhatWasReviewed) {
  const CloudSkillReview old_review = review(skill("pdf-id"));
  write("skills/pdf-tools/SKILL.md", skill_md("pdf-tools", "Changed tools for Pdf.", "New.\n"));
  // The new files are served at the first commit's address too, so the pinned catalogue entry now
  // leads to the changed skill.
  commit_and_serve();
  const CloudSkillReview new_review = review(skill("pdf-id"));
  EXPECT_NE(new_review.digest, old_review.digest);
  // A digest made for one package cannot install another, even while its review is still in the
  // store.
  EXPECT_EQ(outcome_message(install_reviewed(*service_.skills, *host_, skill("notes-id"), old_review.digest, false)),
            "This package changed since review. Review its current contents before installing");

  // The old review is still held, so its stored package is installed although the server now
  // offers newer content. The description checked below is therefore the earlier one. The last
  // argument decides whether the new selection record is enabled.
  ASSERT_EQ(outcome_message(install_reviewed(*service_.skills, *host_, skill("pdf-id"), old_review.digest, true)),
            "ok");
  auto installed = read_skill_manifest(library(), "pdf-tools");
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(installed->metadata.description, "Tools for Pdf files.");
  ASSERT_EQ(records_named("pdf-tools").size(), 1u);
  EXPECT_TRUE(records_named("pdf-tools")[0].enabled);

  const CloudSkillReview docs = review(plugin());
  ASSERT_EQ(outcome_message(install_reviewed(*service_.skills, *host_, plugin(), docs.digest, false)), "ok");
  // Installing a plugin also leaves a receipt, and it is marked complete once the installation has
  // succeeded.
  auto receipts = read_plugin_receipts(service());
  ASSERT_TRUE(receipts && receipts->size() == 1);
  EXPECT_TRUE(receipts->front().complete);
}

TEST_F(ReviewsTest, TheCloudSnapshotOfServedMarketplacesAndInstalledPackages) {
  const CloudSkillReview docs = review(plugin());
  ASSERT_EQ(outcome_message(install_reviewed(*service_.skills, *host_, plugin(), docs.digest, false)), "ok");
  const CloudSkillReview pdf = review(skill("pdf-id"));
  ASSERT_EQ(outcome_message(install_reviewed(*service_.skills, *host_, skill("pdf-id"), pdf.digest, true)), "ok");
  const Uuid desktop = host::load_app_state(*host_).value().active_desktop;
  // Reduces a list to its names in order, so the checks below cover order as well as content. It
  // is generic because the installed, catalogue and marketplace lists hold different types.
  auto names = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.name);
    return out;
  };

  // The plugin marketplace is selected: its members are listed once, under
  // the plugin, and its catalogue entries only count in the plugin.
  auto all = build_cloud_snapshot(service(), *host_, desktop, "");
  ASSERT_TRUE(all) << all.error().report();
  EXPECT_EQ(all->desktop, desktop);
  EXPECT_EQ(names(all->installed), (std::vector<std::string>{"docs@tools", "pdf-tools"}));
  // The plugin is one installed entry that carries its member skills, so the total below is 2 and
  // not 3.
  EXPECT_EQ(all->installed[0].skills, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(all->installed[0].enabled);
  EXPECT_TRUE(all->installed[1].enabled);
  EXPECT_EQ(all->installed_total, 2u);
  EXPECT_EQ(all->catalog_source, plugins_source());
  EXPECT_EQ(all->catalog_name, "tools");
  EXPECT_EQ(names(all->catalog), std::vector<std::string>{"docs@tools"});
  EXPECT_EQ(all->catalog[0].skill_count, 2u);
  EXPECT_EQ(all->catalog[0].selection, plugin());
  // The built-in skills are listed as a marketplace next to the two saved in setup.
  EXPECT_EQ(names(all->marketplaces), (std::vector<std::string>{"Built-in skills", "Team", "tools"}));
  // The streamed front() is evaluated only when the check fails, which is when the list has an
  // element.
  EXPECT_TRUE(all->issues.empty()) << all->issues.front();

  // With the catalogue of standalone skills selected, a search finds the
  // installed skill and the catalogue entry by either case.
  ASSERT_TRUE(select_marketplace(service(), https("c.json")));
  // Neither letter case nor the spaces around the query may count: the catalogue describes the
  // entry as "The pdf-tools skill.", which nowhere has "pdf" between two spaces.
  auto found = build_cloud_snapshot(service(), *host_, desktop, " PDF ");
  ASSERT_TRUE(found) << found.error().report();
  EXPECT_EQ(names(found->installed), std::vector<std::string>{"pdf-tools"});
  // Totals count what matches the search: two packages are installed and the catalogue has three
  // entries, but each total is 1 here.
  EXPECT_EQ(found->installed_total, 1u);
  EXPECT_EQ(found->catalog_name, "Team");
  EXPECT_EQ(names(found->catalog), std::vector<std::string>{"pdf-tools"});
  EXPECT_EQ(found->catalog[0].selection, skill("pdf-id"));
  EXPECT_EQ(found->catalog_total, 1u);
}

}  // namespace
}  // namespace zintu::host_skills::reviews_test
