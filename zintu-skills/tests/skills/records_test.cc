/*
 * Pins the JSON form of the skill records: which inputs each type accepts, the exact message for
 * each refusal, and the text written back. Records can be read straight from text or from an
 * already parsed value, and several tables run both ways because the two differ on repeated keys,
 * on nulls and on surplus array elements. Types also differ in how they treat unknown keys: some
 * refuse them, some skip them, and skill metadata keeps them. Many expected outputs depend on
 * member order, so reordering a record's fields changes results here.
 */
#include "zintu/skills/records.h"

#include <gtest/gtest.h>

#include "skills/json_text.h"
#include "skills/test_support.h"

namespace zintu::skills::records_test {
namespace {

using testing::text_of;

// The reader's message without the position the text reader adds.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (r) return "ok";
  std::string m = r.error().text();
  // Searching from the end cuts off the position the reader appended, even if quoted input earlier
  // in the message contains the same words. A message without a position is returned whole.
  return m.substr(0, m.rfind(" at line "));
}

// Counterpart of read_error for the second route: the text is parsed into a value first, and the
// record is read from that. Errors on this route carry no position, so nothing is cut off.
template <class T>
std::string value_error(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v) return "bad text";
  auto r = json::from_value<T>(std::move(*v));
  return r ? "ok" : r.error().text();
}

constexpr std::string_view kSource = R"({"owner":"o","repository":"r","git_ref":"m","subdirectory":""})";

// The extra text goes in just before the closing brace, so it has to bring its own leading comma.
std::string entry(std::string_view extra = "") {
  return std::string(R"({"id":"pdf","name":"pdf","description":"d","source":)") + std::string(kSource) +
         std::string(extra) + "}";
}

TEST(RecordJson, CatalogEntryFromTextAndValue) {
  const std::string src(kSource);
  // Keys are case-sensitive, so Name is unknown rather than a second name. The array form goes by
  // position and may leave out the optional digest at the end: four elements pass, three do not.
  // The length in the message is the number found, and the 5 is the full member count.
  const std::pair<std::string, std::string> cases[] = {
      {entry(), "ok"},
      {entry(R"(,"content_sha256":null)"), "ok"},
      {entry(R"(,"extra":1)"),
       "unknown field `extra`, expected one of `id`, `name`, `description`, `source`, `content_sha256`"},
      {entry(R"(,"Name":"x")"),
       "unknown field `Name`, expected one of `id`, `name`, `description`, `source`, `content_sha256`"},
      {R"({})", "missing field `id`"},
      {R"({"id":"a","name":null,"description":"d","source":)" + src + "}",
       "invalid type: null, expected a string"},
      {R"(["a","b","c"])", "invalid length 3, expected struct CatalogEntry with 5 elements"},
      {R"(["a","b","c",)" + src + "]", "ok"},
      {R"(["a","b","c",)" + src + R"(,"h",1])", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct CatalogEntry"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(read_error<CatalogEntry>(text), want) << text;
    // The two routes word two refusals differently. Text reading stops at the sixth element and
    // calls it trailing characters, while a parsed array knows its full length and reports 6. A
    // null is likewise called a unit value once parsed.
    if (want == "trailing characters") {
      EXPECT_EQ(value_error<CatalogEntry>(text), "invalid length 6, expected fewer elements in array");
    } else if (want.starts_with("invalid type: null")) {
      EXPECT_EQ(value_error<CatalogEntry>(text), "invalid type: unit value, expected a string") << text;
    } else {
      EXPECT_EQ(value_error<CatalogEntry>(text), want) << text;
    }
  }
  // A repeated key: refused in text, the later value wins in a parsed document.
  const std::string twice = R"({"id":"a","id":"b","name":"n","description":"d","source":)" + src + "}";
  // Only text reading can see the repetition. Parsing into a value has already dropped the first
  // id, so that route yields "b" without an error.
  EXPECT_EQ(read_error<CatalogEntry>(twice), "duplicate field `id`");
  auto v = json::from_value<CatalogEntry>(*json::parse_value(twice));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->id, "b");
  auto four = json::from_text<CatalogEntry>(R"(["a","b","c",)" + src + "]");
  // The element left out of the array reads as absent, and the writer then omits the key instead
  // of writing null.
  EXPECT_FALSE(four->content_sha256);
  EXPECT_EQ(json::to_json(*four), R"({"id":"a","name":"b","description":"c","source":)" + src + "}");
}

TEST(RecordJson, IntegerWidths) {
  // The largest 32-bit value passes and one more is refused. Out-of-range integers are reported as
  // invalid values, while 1.0 and "1" are invalid types, so neither is converted even though it
  // stands for a whole number. When several members are missing, the first in declared order is
  // named: the document with just a name also lacks entries, but schema_version is reported.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"schema_version":4294967295,"name":"n","entries":[]})", "ok"},
      {R"({"schema_version":4294967296,"name":"n","entries":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema_version":-1,"name":"n","entries":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema_version":1.0,"name":"n","entries":[]})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"schema_version":"1","name":"n","entries":[]})", "invalid type: string \"1\", expected u32"},
      {R"({"name":"n"})", "missing field `schema_version`"},
      {R"({"schema_version":1,"name":"n","entries":[],"x":0})",
       "unknown field `x`, expected one of `schema_version`, `name`, `entries`"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_error<CatalogManifest>(text), want) << text;
  // The byte count is 64 bits wide, and this is its largest value.
  EXPECT_EQ(read_error<SkillFile>(R"({"path":"a","bytes":18446744073709551615,"sha256":"s"})"), "ok");
  EXPECT_EQ(read_error<SkillFile>(R"({})"), "missing field `path`");
  EXPECT_EQ(read_error<SkillFile>(R"({"path":null,"bytes":1,"sha256":"s"})"), "invalid type: null, expected a string");
  auto empty = json::from_text<CatalogManifest>(R"({"schema_version":1,"name":"n","entries":[]})");
  EXPECT_EQ(json::to_json(*empty), R"({"schema_version":1,"name":"n","entries":[]})");
}

TEST(RecordJson, CatalogPluginSkipsUnknownKeysAndWritesProblemAsNull) {
  auto p = json::from_text<CatalogPlugin>(
      R"({"name":"p","marketplace":"m","description":"","entry_ids":["a"],"notices":[],"more":{"x":[1]}})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->problem);
  // The unknown key more is dropped when the record is written, while the absent problem comes out
  // as an explicit null. In a catalog entry an absent digest is left out instead.
  EXPECT_EQ(json::to_json(*p),
            R"({"name":"p","marketplace":"m","description":"","entry_ids":["a"],"notices":[],"problem":null})");
  // By key the problem may be missing, but in the array form its place must be filled, if only
  // with null. The optional digest at the end of a catalog entry is more lenient.
  EXPECT_EQ(read_error<CatalogPlugin>(R"(["p","m","d",[],[]])"),
            "invalid length 5, expected struct CatalogPlugin with 6 elements");
  EXPECT_EQ(read_error<CatalogPlugin>(R"(["p","m","d",[],[],null])"), "ok");
}

TEST(RecordJson, SkillMetadata) {
  // Unknown keys are kept and written after the known members in key order, so b before a in the
  // input comes out as a, then b. Inside such a value the order is left alone, as k before j
  // shows. A repeated unknown key keeps its later value, but a repeated known key is refused, even
  // when the first license was null. A null license is dropped on writing. Unlike the other
  // records, metadata has no array form.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"name":"n","description":"d","license":null})", R"({"name":"n","description":"d"})"},
      {R"({"b":1,"name":"n","a":[true],"description":"d"})", R"({"name":"n","description":"d","a":[true],"b":1})"},
      {R"({"name":"n","description":"d","license":"MIT","version":2})",
       R"({"name":"n","description":"d","license":"MIT","version":2})"},
      {R"({"name":"n","description":"d","x":1,"x":{"k":2,"j":1}})", R"({"name":"n","description":"d","x":{"k":2,"j":1}})"},
      {R"({"name":"n","description":"d","Name":"N"})", R"({"name":"n","description":"d","Name":"N"})"},
      {R"({"name":"n","name":"m","description":"d"})", "duplicate field `name`"},
      {R"({"name":"n","description":"d","license":null,"license":"x"})", "duplicate field `license`"},
      {R"({})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `description`"},
      {R"(["n","d"])", "invalid type: sequence, expected struct SkillMetadata"},
  };
  for (const auto& [text, want] : cases) {
    auto m = json::from_text<SkillMetadata>(text);
    std::string got = m ? json::to_json(*m) : m.error().text();
    if (!m) got = got.substr(0, got.rfind(" at line "));
    EXPECT_EQ(got, want) << text;
  }
}

TEST(RecordJson, SkillOrigin) {
  // The kind may stand anywhere in the object, since directory before kind is accepted, but it is
  // written first. Members are checked against the chosen variant: a local origin refuses name,
  // although a built-in one requires it. An empty array lacks its first element, the tag, and is
  // therefore reported as a missing kind.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"kind":"built_in","name":"x"})", R"({"kind":"built_in","name":"x"})"},
      {R"({"directory":"/d","kind":"local"})", R"({"kind":"local","directory":"/d"})"},
      {R"({"kind":"github","source":{"owner":"o","repository":"r","git_ref":"m","subdirectory":""}})",
       R"({"kind":"github","source":{"owner":"o","repository":"r","git_ref":"m","subdirectory":""}})"},
      {R"(["local","/d"])", R"({"kind":"local","directory":"/d"})"},
      {R"({"kind":"local","directory":"/d","name":"x"})", "unknown field `name`, expected `directory`"},
      {R"({"kind":"github"})", "missing field `source`"},
      {R"({"kind":"Local","directory":"/d"})", "unknown variant `Local`, expected one of `built_in`, `local`, `github`"},
      {R"({"directory":"/d"})", "missing field `kind`"},
      {R"({"kind":"local","kind":"local","directory":"/d"})", "duplicate field `kind`"},
      {R"({"kind":"local","directory":"/d","directory":"/e"})", "duplicate field `directory`"},
      {R"({"kind":"github","source":{"owner":"o","repository":"r","git_ref":"m"}})", "missing field `subdirectory`"},
      {R"(1)", "invalid type: integer `1`, expected internally tagged enum SkillOrigin"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":1,"directory":"/d"})", "invalid type: integer `1`, expected variant identifier"},
  };
  for (const auto& [text, want] : cases) {
    auto o = json::from_text<SkillOrigin>(text);
    // A successful read is written out again and compared, so each accepted row checks reader and
    // writer together.
    std::string got = o ? json::to_json(*o) : o.error().text();
    if (!o) got = got.substr(0, got.rfind(" at line "));
    EXPECT_EQ(got, want) << text;
    // A parsed value reads the same, with the same refusals (it holds each
    // key once, so it has no repeated keys to refuse).
    if (want.starts_with("duplicate field")) continue;
    auto parsed = json::parse_value(text);
    ASSERT_TRUE(parsed) << text;
    auto v = json::from_value<SkillOrigin>(std::move(*parsed));
    EXPECT_EQ(v ? json::to_json(*v) : v.error().text(), want) << text;
  }
  // Every variant is written with its tag first and its members after, and
  // the array form holds the tag and then the members by position.
  const std::pair<SkillOrigin, std::string_view> written[] = {
      {SkillOrigin{SkillOrigin::BuiltIn{"tdd"}}, R"({"kind":"built_in","name":"tdd"})"},
      {SkillOrigin{SkillOrigin::Local{"/src/a \"b\""}}, R"({"kind":"local","directory":"/src/a \"b\""})"},
      {SkillOrigin{SkillOrigin::GitHub{GitHubSource{"o", "r", "m", "skills/x"}}},
       R"({"kind":"github","source":{"owner":"o","repository":"r","git_ref":"m","subdirectory":"skills/x"}})"},
  };
  for (const auto& [origin, text] : written) {
    EXPECT_EQ(json::to_json(origin), text);
    // Reading back what was written must give an equal origin. On a failed read, value() throws,
    // which fails the test.
    EXPECT_EQ(json::from_text<SkillOrigin>(text).value(), origin) << text;
  }
  EXPECT_EQ(json::from_text<SkillOrigin>(R"(["built_in","tdd"])").value(), written[0].first);
  EXPECT_EQ(json::from_text<SkillOrigin>(R"(["github",{"owner":"o","repository":"r","git_ref":"m","subdirectory":"skills/x"}])")
                .value(),
            written[2].first);
  // A local directory is a path and may hold bytes that are not UTF-8. JSON text cannot carry
  // them, so writing returns an error instead of altering the path.
  EXPECT_EQ(text_of(compact_json(SkillOrigin{SkillOrigin::Local{"/a\xff"}})),
            "invalid JSON: path contains invalid UTF-8 characters");
}

TEST(RecordJson, PluginIdentity) {
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"marketplace":"m","name":"p"})", "missing field `source`"},
      {R"({"marketplace":"m","name":"p","source":{"kind":"built_in"},"version":1})",
       "unknown field `version`, expected one of `marketplace`, `name`, `source`"},
      {R"({"marketplace":"m","name":"p","source":{"kind":"BuiltIn"}})",
       "unknown variant `BuiltIn`, expected one of `built_in`, `local_file`, `https`"},
      {R"({"marketplace":"m","name":"p","source":{"kind":"https","value":"u"}})", "ok"},
  };
  // None of these refusals depends on the route, so text and parsed value must give the same
  // message.
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(read_error<PluginIdentity>(text), want) << text;
    EXPECT_EQ(value_error<PluginIdentity>(text), want) << text;
  }
  // Index 3 is the one accepted row. Adding a row above it means changing this number.
  auto a = json::from_text<PluginIdentity>(std::get<0>(cases[3]));
  auto b = json::from_value<PluginIdentity>(*json::parse_value(std::get<0>(cases[3])));
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(json::to_json(*a), R"({"marketplace":"m","name":"p","source":{"kind":"https","value":"u"}})");
}

TEST(RecordJson, SkillManifestFormsAndWriter) {
  SkillManifest m;
  m.install_name = "pdf";
  // The extra member version is written directly inside metadata, next to name and description,
  // not under a key of its own.
  m.metadata = {"pdf", "Work with PDF files.", std::nullopt, {{"version", json::Value(2)}}};
  m.origin.v = SkillOrigin::Local{"/src/pdf"};
  m.content_sha256 = "c";
  m.total_bytes = 0;
  auto text = write_skill_manifest(m);
  ASSERT_TRUE(text);
  // The text is compared byte for byte: two-space indent, an empty list on one line and no newline
  // at the end. An absent plugin leaves no key at all, while an absent revision is written as
  // null. The schema version was not set above, so the 1 comes from the record's default.
  EXPECT_EQ(*text, R"({
  "schema_version": 1,
  "install_name": "pdf",
  "metadata": {
    "name": "pdf",
    "description": "Work with PDF files.",
    "version": 2
  },
  "origin": {
    "kind": "local",
    "directory": "/src/pdf"
  },
  "revision": null,
  "content_sha256": "c",
  "files": [],
  "total_bytes": 0
})");
  // The absent plugin and revision survive the round trip. The second round trip below sets both
  // and adds a file.
  EXPECT_EQ(*read_skill_manifest(*text), m);
  m.plugin = PluginIdentity{"m", "p", MarketplaceSource{}};
  m.revision = "r1";
  m.files = {{"SKILL.md", 3, "s"}};
  EXPECT_EQ(*read_skill_manifest(*write_skill_manifest(m)), m);

  const std::string meta = R"({"name":"n","description":"d"})";
  const std::string origin = R"({"kind":"built_in","name":"n"})";
  // The head has no closing brace, so each case can insert members between head and tail or after
  // the tail, and then closes the object itself.
  const std::string head = R"({"schema_version":1,"install_name":"n","metadata":)" + meta + R"(,"origin":)" + origin;
  const std::string tail = R"(,"content_sha256":"c","files":[],"total_bytes":0)";
  const std::string all_members =
      "`schema_version`, `install_name`, `metadata`, `origin`, `plugin`, `revision`, `content_sha256`, `files`, "
      "`total_bytes`";
  // By key, plugin and revision may both be left out. By position only plugin may: with four
  // elements the reader passes over the absent plugin at index 4 and stops at revision, index 5,
  // hence "invalid length 5". With three elements it stops at origin, index 3. The full form has
  // all nine places, with null for the two optional ones.
  const std::pair<std::string, std::string> cases[] = {
      {head + tail + "}", "ok"},
      {head + R"(,"plugin":null,"revision":null)" + tail + "}", "ok"},
      {head + R"(,"plugin":null,"plugin":null)" + tail + "}", "duplicate field `plugin`"},
      {head + tail + R"(,"notes":1})", "unknown field `notes`, expected one of " + all_members},
      {head + R"(,"content_sha256":"c","total_bytes":0})", "missing field `files`"},
      {"[1,\"n\"," + meta + "," + origin + "]", "invalid length 5, expected struct SkillManifest with 9 elements"},
      {"[1,\"n\"," + meta + "]", "invalid length 3, expected struct SkillManifest with 9 elements"},
      {"[1,\"n\"," + meta + "," + origin + R"(,null,null,"c",[],0])", "ok"},
  };
  for (const auto& [t, want] : cases) {
    auto r = read_skill_manifest(t);
    std::string got = r ? "ok" : r.error().display();
    if (!r) got = got.substr(0, got.rfind(" at line "));
    // The manifest reader puts "invalid JSON: " before the record's own message, so the table
    // lists just the part after it.
    EXPECT_EQ(got, want == "ok" ? "ok" : "invalid JSON: " + want) << t;
  }
}

TEST(RecordJson, SettingsCommitAndPluginManifest) {
  // Missing sources default to an empty list and a missing auto_update to true. The array form
  // applies the same defaults to places left off the end, so two or three elements are enough.
  // Writing spells the defaults out.
  auto s = json::from_text<MarketplaceSettings>(R"({"schema_version":2,"source":{"kind":"built_in"}})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->sources.empty());
  EXPECT_TRUE(s->auto_update);
  auto a = json::from_text<MarketplaceSettings>(R"([2,{"kind":"built_in"}])");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *s);
  EXPECT_TRUE(json::from_text<MarketplaceSettings>(R"([2,{"kind":"built_in"},[]])")->auto_update);
  EXPECT_EQ(json::to_json(*s), R"({"schema_version":2,"source":{"kind":"built_in"},"sources":[],"auto_update":true})");
  // A default covers a missing key only. An explicit null is refused for both defaulted members,
  // and 1 is not taken as true.
  const std::pair<std::string_view, std::string> bad[] = {
      {R"({"schema_version":2,"source":{"kind":"built_in"},"sources":null})", "invalid type: null, expected a sequence"},
      {R"({"schema_version":2,"source":{"kind":"built_in"},"auto_update":null})", "invalid type: null, expected a boolean"},
      {R"({"schema_version":2,"source":{"kind":"built_in"},"auto_update":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({})", "missing field `schema_version`"},
      {R"({"schema_version":2,"source":{"kind":"built_in"},"x":1})",
       "unknown field `x`, expected one of `schema_version`, `source`, `sources`, `auto_update`"},
      {R"(true)", "invalid type: boolean `true`, expected struct MarketplaceSettings"},
  };
  for (const auto& [text, want] : bad) EXPECT_EQ(read_error<MarketplaceSettings>(text), want) << text;

  // Members other than sha are skipped, nested ones included, and whitespace after the document is
  // allowed. A repeated sha, or other text after the closing brace, is still refused.
  auto c = json::from_text<Commit>(R"({"url":"x","sha":"abc","commit":{"author":{"n":[1,2]}},"parents":[]} )");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sha, "abc");
  EXPECT_EQ(read_error<Commit>(R"({"sha":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(read_error<Commit>(R"({})"), "missing field `sha`");
  EXPECT_EQ(read_error<Commit>(R"({"sha":"a","sha":"b"})"), "duplicate field `sha`");
  EXPECT_EQ(read_error<Commit>(R"({"sha":"a"} x)"), "trailing characters");

  // Plugins stay raw JSON values, so a number, a string and a null all pass here and keep their
  // positions. Judging each one is left to the marketplace reader, which can then report a bad
  // entry without losing the rest.
  auto pm = json::from_text<PluginMarketplaceManifest>(R"({"owner":{},"name":"m","plugins":[1,"s",null,{}]})");
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->plugins.size(), 4u);
  EXPECT_TRUE(pm->plugins[2].is_null());
  EXPECT_EQ(read_error<PluginMarketplaceManifest>(R"({"name":"m"})"), "missing field `plugins`");
}

}  // namespace
}  // namespace zintu::skills::records_test
