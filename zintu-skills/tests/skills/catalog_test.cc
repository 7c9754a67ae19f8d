/*
 * Pins the exact messages and limits of catalogue reading, from raw JSON text to a checked
 * Marketplace. Small builders make documents that are valid by default, so a table row changes one
 * part and names the outcome it expects. text_of folds a result into one string, "ok" for success
 * or the error's display text, which lets accepted and refused inputs share a table. The later
 * tests cover cached marketplaces, plugin identities and catalogue files on disk, and share no
 * changing state.
 */
#include "zintu/skills/catalog.h"

#include <gtest/gtest.h>

#include "skills/test_support.h"
#include "zintu/skills/names.h"

namespace zintu::skills::catalog_test {
namespace {

using testing::TempDir;
using testing::text_of;

// Forty lowercase hex digits, the form a catalogue ref must have; 39 of them, or forty capitals,
// are refused below.
const std::string kCommit(40, 'a');

// Arguments are spliced in without JSON escaping, so a caller passes escapes already written out.
// Text in extra must start with its own comma, because it follows the closing brace of source.
std::string entry_json(std::string id, std::string name = "pdf", std::string description = "d",
                       std::string ref = kCommit, std::string extra = "") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","description":")" + description +
         R"(","source":{"owner":"o","repository":"r","git_ref":")" + ref + R"(","subdirectory":"s"})" + extra + "}";
}

// version goes in without quotes, so it has to be a JSON number.
std::string catalog(std::string entries, std::string name = "C", std::string version = "1") {
  return R"({"schema_version":)" + version + R"(,"name":")" + name + R"(","entries":[)" + entries + "]}";
}

TEST(BuiltinCatalog, ReadsAsAnyCatalogue) {
  const std::string_view text = builtin_catalog_text();
  // The built-in text is pinned by length, by its ending and by the order of its entries, so an
  // edit to it must be matched here.
  EXPECT_EQ(text.size(), 2425u);
  EXPECT_TRUE(text.ends_with("}\n"));
  auto m = parse_catalog(text, MarketplaceSource{}, ResourceLimits{});
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->manifest.name, "Zintu selected Anthropic skills");
  // The digest covers the raw text, final newline included, and not the parsed manifest.
  EXPECT_EQ(m->manifest_sha256, sha256_hex(text));
  EXPECT_TRUE(m->plugins.empty());
  std::vector<std::string> ids;
  for (const CatalogEntry& e : m->manifest.entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"anthropic-frontend-design", "anthropic-brand-guidelines",
                                           "anthropic-doc-coauthoring", "anthropic-pdf", "anthropic-webapp-testing",
                                           "anthropic-skill-creator"}));
  EXPECT_EQ(m->manifest.entries[0].content_sha256, std::string(kFrontendDesignDigest));
  EXPECT_FALSE(m->manifest.entries[1].content_sha256);
  EXPECT_EQ(m->manifest.entries[3].source,
            (GitHubSource{"anthropics", "skills", "41bbe19d1a1a7eaab5e7bb9050a417e5c6cffc8f", "skills/pdf"}));
  // The result points into m's own entries and not at a copy, so it is good only while m lives and
  // its entries stay in place. IDs match case-sensitively.
  EXPECT_EQ(find_catalog_entry(*m, "anthropic-pdf"), &m->manifest.entries[3]);
  EXPECT_EQ(find_catalog_entry(*m, "Anthropic-pdf"), nullptr);
}

TEST(ParseCatalog, Table) {
  ResourceLimits small;
  small.max_json_bytes = 200;
  // catalog("", "C") is 44 bytes, so 156 trailing spaces bring it to exactly 200. That passes and
  // one more space fails: the bound is inclusive and counts whitespace.
  const std::string fits = catalog("", "C") + std::string(200 - catalog("", "C").size(), ' ');
  // Positions in the JSON messages count from one: on the second line of the `"a" 1}` case, the 1
  // that stands where a colon belongs is the fifth character.
  const std::pair<std::string, std::string> cases[] = {
      {fits, "ok"},
      {fits + " ", "skill resource limit exceeded: catalog bytes"},
      {"  <html>", "invalid skill: this link returned a web page; use a GitHub repository link or a direct JSON "
                   "manifest URL"},
      {"{", "invalid skill: the catalog is not valid JSON (line 1, column 1)"},
      {"{\n\"a\" 1}", "invalid skill: the catalog is not valid JSON (line 2, column 5)"},
      {R"({"plugins":[]})", "invalid skill: this plugin marketplace needs its GitHub repository; paste "
                            "owner/repository or a GitHub marketplace link"},
      {R"({"schema_version":1,"name":"C","entries":[],"x":1})",
       "invalid skill: expected a Zintu catalog or a GitHub skills repository: unknown field `x`, expected one of "
       "`schema_version`, `name`, `entries`"},
      {R"({"schema_version":1,"name":"C"})",
       "invalid skill: expected a Zintu catalog or a GitHub skills repository: missing field `entries`"},
      {catalog("", "C", "2"), "invalid skill: catalog version or name"},
      {catalog("", "   "), "invalid skill: catalog version or name"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(text_of(parse_catalog(text, MarketplaceSource{}, small)), want) << text;
  }
  ResourceLimits bad;
  bad.max_depth = 0;
  // The limits are checked before the content: "{}" lacks the required fields, yet the error is
  // about the limits.
  EXPECT_EQ(text_of(parse_catalog("{}", MarketplaceSource{}, bad)), "invalid skill: invalid resource limits");
}

TEST(ValidateCatalogManifest, Table) {
  const std::string desc8192(8192, 'd');
  // Lengths are inclusive, 200 for the catalogue name and 8192 for a description, and a
  // description of only blanks and newlines is refused like a missing one. Refs fail in two ways:
  // "a..b" is no legal Git ref at all, while 39 hex digits are a legal ref but not a full commit
  // ID. The repeated ID is refused even though the two names differ.
  const std::pair<std::string, std::string> cases[] = {
      {catalog(""), "ok"},
      {catalog("", std::string(200, 'n')), "ok"},
      {catalog("", std::string(201, 'n')), "invalid skill: catalog version or name"},
      {catalog(entry_json("a", "pdf", desc8192)), "ok"},
      {catalog(entry_json("a", "pdf", desc8192 + "d")), "invalid skill: catalog entry description"},
      {catalog(entry_json("a", "pdf", " \\n ")), "invalid skill: catalog entry description"},
      {catalog(entry_json("a") + "," + entry_json("a", "other")), "invalid skill: duplicate catalog ID"},
      {catalog(entry_json("A")), "invalid skill: invalid skill name: A"},
      {catalog(entry_json("a", "Pdf")), "invalid skill: invalid skill name: Pdf"},
      {catalog(entry_json("a", "pdf", "d", std::string(40, 'A'))),
       "invalid skill: catalog refs must be full lowercase commit IDs"},
      {catalog(entry_json("a", "pdf", "d", std::string(39, 'a'))),
       "invalid skill: catalog refs must be full lowercase commit IDs"},
      {catalog(entry_json("a", "pdf", "d", "a..b")), "invalid skill: invalid explicit Git ref"},
      {catalog(entry_json("a", "pdf", "d", kCommit, R"(,"content_sha256":")" + std::string(64, 'A') + "\"")),
       "invalid skill: catalog SHA-256"},
      {catalog(entry_json("a", "pdf", "d", kCommit, R"(,"content_sha256":")" + std::string(64, 'a') + "\"")), "ok"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(text_of(parse_catalog(text, MarketplaceSource{}, ResourceLimits{})), want) << text.substr(0, 120);
  }
  ResourceLimits one;
  one.max_catalog_entries = 1;
  // Both entries are valid by themselves, so only their number can break the limit of one.
  EXPECT_EQ(text_of(parse_catalog(catalog(entry_json("a") + "," + entry_json("b")), MarketplaceSource{}, one)),
            "skill resource limit exceeded: catalog entries");
  // A key repeated inside one entry object: the later value is used.
  auto m = parse_catalog(catalog(R"({"id":"x","id":"b","name":"pdf","description":"d","source":{"owner":"o",)"
                                 R"("repository":"r","git_ref":")" +
                                 kCommit + R"(","subdirectory":""}})"),
                         MarketplaceSource{}, ResourceLimits{});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->manifest.entries[0].id, "b");
}

TEST(ValidateCachedMarketplace, PluginRules) {
  auto base = parse_catalog(catalog(entry_json("a") + "," + entry_json("b")), MarketplaceSource{}, ResourceLimits{});
  ASSERT_TRUE(base);
  const auto with = [&](std::vector<CatalogPlugin> plugins) {
    // Each case works on a fresh copy of base, so the plugins are the only thing that differs
    // between cases.
    Marketplace m = *base;
    m.plugins = std::move(plugins);
    return text_of(validate_cached_marketplace(m, ResourceLimits{}));
  };
  const auto plugin = [](std::string name, std::vector<std::string> ids) {
    return CatalogPlugin{std::move(name), "market", "", std::move(ids), {}, std::nullopt};
  };
  // A repeated plugin name passes when the second one lists no skills and fails when both list
  // some.
  EXPECT_EQ(with({plugin("p", {"a"}), plugin("p", {})}), "ok");
  EXPECT_EQ(with({plugin("p", {"a"}), plugin("p", {"b"})}), "invalid skill: cached plugin metadata");
  // A skill ID may belong to one plugin only, and the next case shows that it must also be the ID
  // of an entry in the manifest.
  EXPECT_EQ(with({plugin("p", {"a"}), plugin("q", {"a"})}), "invalid skill: cached plugin skill membership");
  EXPECT_EQ(with({plugin("p", {"z"})}), "invalid skill: cached plugin skill membership");
  EXPECT_EQ(with({plugin("p q", {})}),
            "invalid skill: marketplace or plugin name must contain only letters, numbers, hyphens, underscores, or "
            "dots");
  // Length is refused with the same message as a bad character: all 129 characters here are
  // allowed ones.
  EXPECT_EQ(with({plugin(std::string(129, 'p'), {})}),
            "invalid skill: marketplace or plugin name must contain only letters, numbers, hyphens, underscores, or "
            "dots");
  CatalogPlugin noisy = plugin("p", {});
  noisy.notices.assign(33, "n");
  EXPECT_EQ(with({noisy}), "invalid skill: cached plugin metadata");
  // Notices and problem fail with the same message, so the notices are cleared first to leave the
  // 8193-byte problem as the sole cause.
  noisy.notices.clear();
  noisy.problem = std::string(8193, 'x');
  EXPECT_EQ(with({noisy}), "invalid skill: cached plugin metadata");

  Marketplace upper = *base;
  // Capitals are accepted in the manifest digest, unlike in an entry's content_sha256. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper.manifest_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(text_of(validate_cached_marketplace(upper, ResourceLimits{})), "ok");
  upper.manifest_sha256.pop_back();
  EXPECT_EQ(text_of(validate_cached_marketplace(upper, ResourceLimits{})), "invalid skill: cached marketplace metadata");
  Marketplace empty = *base;
  empty.manifest.entries.clear();
  // With no entries left, "a" is unknown, so membership is checked for an empty manifest too.
  empty.plugins = {plugin("p", {"a"})};
  EXPECT_EQ(text_of(validate_cached_marketplace(empty, ResourceLimits{})),
            "invalid skill: cached plugin skill membership");
}

TEST(ValidatePluginIdentity, Table) {
  EXPECT_EQ(text_of(validate_plugin_identity({"m", "p", MarketplaceSource{}})), "ok");
  EXPECT_EQ(text_of(validate_plugin_identity({"", "p", MarketplaceSource{}})),
            "invalid skill: marketplace or plugin name must contain only letters, numbers, hyphens, underscores, or "
            "dots");
  // The names are valid here, so the refusal comes from the source: its path is relative.
  EXPECT_EQ(text_of(validate_plugin_identity({"m", "p", MarketplaceSource{MarketplaceSource::LocalFile{"rel"}}})),
            "invalid skill: catalog file must be an absolute path without parent traversal");
}

TEST(ReadLocalCatalog, ThroughConfinedReads) {
  TempDir tmp;
  testing::write_file(tmp / "c.json", "{}");
  // The file holds two bytes, so a bound of two passes and a bound of one fails. The limit message
  // gives only the filename, not the whole path.
  EXPECT_EQ(*read_local_catalog(tmp / "c.json", 2), "{}");
  EXPECT_EQ(text_of(read_local_catalog(tmp / "c.json", 1)), "skill resource limit exceeded: file bytes: c.json");
  // The path is split into a parent and a filename: "/" has no parent, and ".." is not accepted as
  // a filename.
  EXPECT_EQ(text_of(read_local_catalog("/", 10)), "invalid skill: marketplace path needs a parent");
  EXPECT_EQ(text_of(read_local_catalog(tmp / "..", 10)), "invalid skill: invalid marketplace filename");
  EXPECT_EQ(read_local_catalog(tmp / "missing.json", 10).error().os_error(), ENOENT);
}

}  // namespace
}  // namespace zintu::skills::catalog_test
