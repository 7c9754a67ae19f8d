// The JSON forms of bindings, registered folders and the copy store's
// records: what the readers accept and refuse, and the values the host
// embeds in its answers.
#include "host_projects/json_forms.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host_projects/bindings.h"
#include "host_projects/folders.h"
#include "zintu/json/writer.h"

namespace zintu::host_projects::json_forms_test {
namespace {

constexpr std::string_view kAgent = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kDesktop = "11111111-1111-4111-8111-111111111111";

// The seven keys without which a binding is not read here. The extra text must start with a comma,
// since it is put between the status and the closing brace. Doubled braces are fmt's escape for a
// single one.
std::string seven_keys(std::string_view extra = "") {
  return fmt::format(
      R"({{"id":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","agent":"{}","desktop":"{}","source":"/srv/src",)"
      R"("workspace":"/d/project-work/aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","goal":"g","status":"Ready"{}}})",
      kAgent, kDesktop, extra);
}

// The seventeen values of the array form, up to `error`.
std::string array_values(int count) {
  // Holds 21 values: the twenty fields in key order and one null too many for the overlong case.
  // The count passed in must therefore not exceed 21.
  const std::string values[] = {
      R"("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa")", fmt::format(R"("{}")", kAgent), fmt::format(R"("{}")", kDesktop),
      "null", "null", R"("/s")", R"("/w")", R"("")", R"("b")", R"("")", R"("Legacy")", "false", "0",
      R"("Initialized")", R"("g")", R"("Ready")", "null", "null", R"("LocalFolder")", "null", "null"};
  std::string out = "[";
  // No comma goes before the first value, so a count of zero would give an empty array.
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + values[i];
  return out + "]";
}

// Gives "ok" or the error text, so that accepted and refused texts fit in one table.
std::string read_error(std::string_view text) {
  auto read = json::from_text<ProjectBinding>(text);
  return read ? "ok" : read.error().message();
}

TEST(BindingJson, AbsentKeysTakeTheirDefaults) {
  auto read = json::from_text<ProjectBinding>(seven_keys());
  ASSERT_TRUE(read) << read.error().report();
  // Fields not set here keep the defaults of the struct, and the comparison covers the whole
  // record. A key that is absent from the text must therefore leave its field at that default.
  ProjectBinding want;
  want.id = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  want.agent = Uuid::parse(kAgent).value();
  want.desktop = Uuid::parse(kDesktop).value();
  want.source = "/srv/src";
  want.workspace = "/d/project-work/aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  want.goal = "g";
  want.status = BindingStatus::Ready;
  EXPECT_EQ(*read, want);
  // Spelled out although the whole record was compared above. That comparison would still pass if
  // the struct's own defaults changed, while these three lines would not.
  EXPECT_EQ(read->backing, projects::Backing{projects::Backing::Legacy{}});
  EXPECT_EQ(read->repo, projects::RepoOrigin{projects::RepoOrigin::Initialized{}});
  EXPECT_EQ(read->origin, BindingOrigin{BindingOrigin::LocalFolder{}});

  // Written again, every one of the twenty keys is there.
  EXPECT_EQ(write_binding_record(*read).value(),
            fmt::format(R"({{"id":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","agent":"{}","desktop":"{}","task":null,)"
                        R"("copy_id":null,"source":"/srv/src","workspace":"/d/project-work/)"
                        R"(aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","cwd":"","branch":"","base":"","backing":"Legacy",)"
                        R"("uses_lfs":false,"elapsed_ms":0,"repo":"Initialized","goal":"g","status":"Ready",)"
                        R"("error":null,"parent_binding":null,"origin":"LocalFolder","folder":null}})",
                        kAgent, kDesktop));
}

TEST(BindingJson, ReadsAndRefusals) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Columns count up to where the reader stopped. The closing quote of the status is at column
  // 255, and the seven characters of `,"note"` bring the unknown key to 262. In the array form 17
  // values suffice, as the last three have defaults, while 16 are too few. An unknown key is
  // refused in the binding itself but passed over inside Copied. When seven_keys() is searched and
  // replaced in one expression, the two calls give equal strings, so the position found in one
  // fits the other; 7 is the length of "Ready" with its quotes.
  const Case cases[] = {
      {seven_keys(R"(,"note":1)"),
       "unknown field `note`, expected one of `id`, `agent`, `desktop`, `task`, `copy_id`, `source`, `workspace`, "
       "`cwd`, `branch`, `base`, `backing`, `uses_lfs`, `elapsed_ms`, `repo`, `goal`, `status`, `error`, "
       "`parent_binding`, `origin`, `folder` at line 1 column 262"},
      {array_values(17), "ok"},
      {array_values(20), "ok"},
      {array_values(16), "invalid length 16, expected struct ProjectBinding with 20 elements at line 1 column 191"},
      {array_values(21), "trailing characters at line 1 column 221"},
      {seven_keys().replace(seven_keys().find(R"("Ready")"), 7, R"({"Ready":null})"), "ok"},
      {seven_keys().replace(seven_keys().find(R"("Ready")"), 7, R"("ready")"),
       "unknown variant `ready`, expected one of `Preparing`, `Ready`, `Failed`, `Interrupted` at line 1 column 255"},
      {seven_keys(R"(,"backing":"Copied")"),
       "invalid type: unit variant, expected struct variant at line 1 column 275"},
      {seven_keys(R"(,"backing":{"Copied":{"entries":2,"bytes":1,"more":3}})"), "ok"},
      {seven_keys(R"(,"backing":{"Copied":{"bytes":1}})"), "missing field `entries` at line 1 column 287"},
      {seven_keys(R"(,"repo":{"Initialized":null})"), "ok"},
      {seven_keys(R"(,"repo":{"Reused":["abc"]})"), "ok"},
      {seven_keys(R"(,"origin":"NewFiles")"),
       "invalid type: unit variant, expected struct variant at line 1 column 276"},
      {seven_keys(R"(,"origin":{"NewFiles":{}})"), "missing field `seed` at line 1 column 279"},
      {seven_keys(R"(,"origin":{"LocalFolder":null})"), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.want) << c.text;

  // The text gives entries before bytes, but the struct takes bytes first: bytes 1 and entries 2
  // become Copied{1, 2}. Keys are matched by name and not by their place.
  auto copied = json::from_text<ProjectBinding>(seven_keys(R"(,"backing":{"Copied":{"entries":2,"bytes":1,"more":3}})"));
  EXPECT_EQ(copied->backing, (projects::Backing{projects::Backing::Copied{1, 2}}));
  // The array form of a variant fills its fields by position, so "abc" becomes the head.
  auto reused = json::from_text<ProjectBinding>(seven_keys(R"(,"repo":{"Reused":["abc"]})"));
  EXPECT_EQ(reused->repo, (projects::RepoOrigin{projects::RepoOrigin::Reused{"abc"}}));
}

TEST(FolderJson, ArrayFormHoldsEightValues) {
  // The first seven values, ending with a null volume. The eighth, removed, is added by the rows,
  // because the array form does not let it be left out.
  const std::string values = fmt::format(R"("{}","{}","n","/p",1,2,null)", kAgent, kDesktop);
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"[" + values + ",false]", "ok"},
      {"[" + values + "]", "invalid length 7, expected struct FolderRecord with 8 elements at line 1 column 97"},
      {"[" + values + ",false,1]", "trailing characters at line 1 column 104"},
  };
  for (const Case& c : cases) {
    auto read = json::from_text<FolderRecord>(c.text);
    EXPECT_EQ(read ? "ok" : read.error().message(), c.want) << c.text;
  }
  // A volume that is null and one that is absent must read as equal records.
  const std::string with_null = fmt::format(
      R"({{"id":"{}","desktop":"{}","name":"n","path":"/p","device":1,"inode":2,"volume":null,"removed":true}})",
      kAgent, kDesktop);
  const std::string without = fmt::format(
      R"({{"id":"{}","desktop":"{}","name":"n","path":"/p","device":1,"inode":2,"removed":true}})", kAgent, kDesktop);
  EXPECT_EQ(json::from_text<FolderRecord>(with_null).value(), json::from_text<FolderRecord>(without).value());
}

TEST(RecordValues, WriteEveryKeyInOrder) {
  projects::WorkingCopy copy;
  copy.id = "c";
  copy.source = "/s";
  copy.workspace = "/w";
  copy.status = projects::CopyStatus::PrepareFailed;
  copy.backing.v = projects::Backing::Copied{5, 6};
  // The outcome is left unset on purpose of the expected text below: an untouched apply report
  // writes Conflict and an untouched merge report writes Interrupted, so neither starts out as a
  // success.
  projects::ApplyReport applied;
  applied.copy_id = "c";
  applied.review_id = "r";
  projects::MergeReport merged;
  merged.branch = "zintu/x";
  projects::PrivateGit git{"base", projects::PrivateGitOrigin::Reuse};
  BindingOrigin files{BindingOrigin::NewFiles{Uuid::parse(kAgent).value()}};
  AvailableFolder folder{Uuid::parse(kAgent).value(), Uuid::parse(kDesktop).value(), "n", "/p"};

  struct Case {
    // Holds the whole result rather than the value, because turning a record into a value can
    // fail, as the last check of this test shows.
    std::expected<json::Value, AppError> value;
    std::string want;
  };
  // The order of the keys is part of each expected text, and so are the nulls: unset optionals and
  // empty lists are written out. Variants with data become an object with one key, and those
  // without data a plain string.
  const Case cases[] = {
      {to_value(copy),
       R"({"id":"c","source":"/s","workspace":"/w","status":"PrepareFailed","review_id":null,"last_error":null,)"
       R"("cwd":"","backing":{"Copied":{"bytes":5,"entries":6}},"repo":"Initialized","base":"","branch":"",)"
       R"("head_at_source":null,"uses_lfs":false,"elapsed_ms":0,"git":null})"},
      {to_value(projects::Backing{projects::Backing::Clone{true}}), R"({"Clone":{"apfs":true}})"},
      {to_value(projects::RepoOrigin{projects::RepoOrigin::Reused{"h"}}), R"({"Reused":{"head":"h"}})"},
      {to_value(git), R"({"baseline":"base","origin":"Reuse"})"},
      {to_value(applied),
       R"({"copy_id":"c","review_id":"r","outcome":"Conflict","applied":[],"conflicts":[],"skipped":[],)"
       R"("remaining":[],"uncertain":null,"error":null})"},
      {to_value(merged),
       R"({"parent_copy_id":"","child_copy_id":"","outcome":"Interrupted","applied":[],"conflicts":[],)"
       R"("uncertain":null,"error":null,"review":null,"branch":"zintu/x"})"},
      {to_value(files), fmt::format(R"({{"NewFiles":{{"seed":"{}"}}}})", kAgent)},
      {to_value(BindingStatus::Interrupted), R"("Interrupted")"},
      {to_value(folder), fmt::format(R"({{"id":"{}","desktop":"{}","name":"n","path":"/p"}})", kAgent, kDesktop)},
  };
  for (const Case& c : cases) {
    // Stops the test at the first failed conversion, since the next line takes the value out.
    ASSERT_TRUE(c.value) << c.want;
    EXPECT_EQ(json::to_text(*c.value), c.want);
  }

  // The byte 0xff cannot occur in UTF-8. The copy was converted without trouble above, so the
  // changed path is the sole cause of the refusal. The conversion fails as a whole instead of
  // writing a replaced or shortened path.
  copy.workspace = "/w/\xff";
  auto refused = to_value(copy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
}

TEST(RecordValues, ABindingValueKeepsItsKeyOrder) {
  auto read = json::from_text<ProjectBinding>(seven_keys(R"(,"folder":"22222222-2222-4222-8222-222222222222")"));
  ASSERT_TRUE(read);
  auto value = to_value(*read);
  ASSERT_TRUE(value);
  // The value and the record writer are two ways to the same JSON. Comparing their texts catches a
  // key that is added, dropped or moved in one of them alone.
  EXPECT_EQ(json::to_text(*value), write_binding_record(*read).value());
  const json::Object* object = value->if_object();
  ASSERT_NE(object, nullptr);
  // Seven required keys and one folder went in, yet all twenty come out, so the value also carries
  // the defaults.
  EXPECT_EQ(object->size(), 20u);
}

}  // namespace
}  // namespace zintu::host_projects::json_forms_test
