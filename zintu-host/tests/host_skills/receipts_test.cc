// The plugin and update receipt files on real files in a private data
// directory, and their JSON forms.
#include "host_skills/receipts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "workflows/builtin.h"

namespace zintu::host_skills::receipts_test {

using skills::MarketplaceSource;
using skills::PluginIdentity;

namespace {

using host::testing::mode_of;
using host::testing::outcome_message;
using host::testing::read_file;
using host::testing::write_file;

// Sixty-four lower-case hex digits, the shape the receipt rules accept as a content hash. Its
// first digit is '0', which the list-rules test swaps for 'A' to break the letter case and nothing
// else.
constexpr std::string_view kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a receipt that passes validation unless the caller passes a bad name or no members. The
// marketplace name is fixed and the skills share one hash, so two receipts differ just by plugin
// name, member names, source and the complete flag.
PluginReceipt receipt_of(std::string plugin, std::vector<std::string> members, bool complete = true,
                         MarketplaceSource source = MarketplaceSource{MarketplaceSource::BuiltIn{}}) {
  PluginReceipt r{PluginIdentity{"market", std::move(plugin), std::move(source)}, {}, complete};
  for (std::string& m : members) r.skills.push_back(ReceiptSkill{std::move(m), std::string(kHash)});
  return r;
}

// Each test gets its own temporary directory and a service over the data folder inside it, with
// neither receipt file present at the start. The tests plant or inspect files directly through the
// two path helpers and go through the service for reads and writes, so both sides must agree on
// the same data folder.
class ReceiptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(data_.c_str(), 0700);
    // The service is built after the directory exists, because the tests go on to write receipts
    // through it into that directory.
    service_ = new_skills_service(data_, workflows::host_builtin_workflows());
  }
  std::filesystem::path plugin_file() const { return data_ / kPluginReceiptsFile; }
  std::filesystem::path update_file() const { return data_ / kUpdateReceiptsFile; }

  host::testing::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it. Members are destroyed in reverse
  // order, which also lets go of the fixture's service pointer before the temporary directory
  // goes.
  std::filesystem::path data_ = tmp_.path() / "data";
  std::shared_ptr<SkillsService> service_;
};

TEST_F(ReceiptFiles, PluginReceiptsWriteReadAndRewrite) {
  // A receipt file that does not exist yet reads as an empty list and is not an error.
  auto none = read_plugin_receipts(*service_);
  ASSERT_TRUE(none) << none.error().report();
  EXPECT_TRUE(none->empty());

  // One incomplete and one complete receipt, so the round trip would show a flag that is dropped
  // or always written the same.
  const std::vector<PluginReceipt> two = {receipt_of("one", {"alpha", "beta"}, false),
                                          receipt_of("two", {"gamma"}, true)};
  ASSERT_EQ(outcome_message(write_plugin_receipts(*service_, two)), "ok");
  EXPECT_EQ(mode_of(plugin_file()), 0600u);
  // The whole text is compared, which fixes the key order, the list order, the compact spacing and
  // the absence of a trailing newline. A change to any of these changes the stored format.
  EXPECT_EQ(read_file(plugin_file()),
            "{\"schema_version\":1,\"plugins\":[{\"identity\":{\"marketplace\":\"market\",\"name\":\"one\",\"source\":{"
            "\"kind\":\"built_in\"}},\"skills\":[{\"name\":\"alpha\",\"content_sha256\":\"" +
                std::string(kHash) + "\"},{\"name\":\"beta\",\"content_sha256\":\"" + std::string(kHash) +
                "\"}],\"complete\":false},{\"identity\":{\"marketplace\":\"market\",\"name\":\"two\",\"source\":{"
                "\"kind\":\"built_in\"}},\"skills\":[{\"name\":\"gamma\",\"content_sha256\":\"" +
                std::string(kHash) + "\"}],\"complete\":true}]}");
  auto back = read_plugin_receipts(*service_);
  ASSERT_TRUE(back) << back.error().report();
  EXPECT_EQ(*back, two);

  // 129 receipts are refused and the file stays as it was.
  const std::string before = read_file(plugin_file());
  std::vector<PluginReceipt> many;
  // Plugin names p0 to p128 and skill names s0 to s128 are all distinct, so the rules against
  // repeats cannot be what refuses this list; the count is.
  for (int i = 0; i < 129; ++i) many.push_back(receipt_of("p" + std::to_string(i), {"s" + std::to_string(i)}));
  EXPECT_EQ(outcome_message(write_plugin_receipts(*service_, many)), "Too many installed plugin receipts");
  EXPECT_EQ(read_file(plugin_file()), before);
}

TEST_F(ReceiptFiles, PluginReceiptListRules) {
  // Gives two receipts a file source whose path spelling can differ while the marketplace and
  // plugin names stay equal.
  const auto local = [](std::string path) { return MarketplaceSource{MarketplaceSource::LocalFile{std::move(path)}}; };
  PluginReceipt upper = receipt_of("one", {"alpha"});
  // The hash keeps its length and is still made of hex digits, so the letter case is the one thing
  // left to refuse.
  upper.skills[0].content_sha256[0] = 'A';
  PluginReceipt empty = receipt_of("one", {});
  PluginReceipt bad_identity = receipt_of("one", {"alpha"});
  bad_identity.identity.name = "no spaces";
  struct Case {
    std::string what;
    std::vector<PluginReceipt> list;
    std::string want;
  };
  // Each refused list breaks one rule and keeps the others, so the expected message shows which
  // check fired. Skill names must be unique across plugins, as "alpha" under both "one" and "two"
  // shows. The paths "/m/market.json" and "/m//market.json/" count as the same source, so those
  // two receipts collide although their skills differ. The last list is the control that passes.
  const std::vector<Case> cases = {
      {"upper-case hash", {upper}, "Invalid plugin receipt content hash"},
      {"repeated install name", {receipt_of("one", {"alpha"}), receipt_of("two", {"alpha"})},
       "Invalid or repeated plugin receipt skill name"},
      {"bad install name", {receipt_of("one", {"Alpha"})}, "Invalid or repeated plugin receipt skill name"},
      {"no member", {empty}, "Invalid plugin receipt membership"},
      {"trailing separator",
       {receipt_of("one", {"alpha"}, true, local("/m/market.json")),
        receipt_of("one", {"beta"}, true, local("/m//market.json/"))},
       "Duplicate plugin installation receipts"},
      {"identity", {bad_identity},
       "invalid skill: marketplace or plugin name must contain only letters, numbers, hyphens, underscores, or dots"},
      {"distinct", {receipt_of("one", {"alpha"}), receipt_of("two", {"beta"})}, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_message(validate_plugin_receipts(c.list)), c.want) << c.what;
}

TEST_F(ReceiptFiles, PluginReceiptFilesThatAreRefused) {
  // This text is 33 bytes long. The size cases pad it with spaces, which JSON allows after the
  // value, so 1,048,543 of them give exactly 1 MiB and one more goes over, with the content valid
  // both times.
  const std::string valid = R"({"schema_version":1,"plugins":[]})";
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [&] {
         // The target holds a valid store, so following the link would have succeeded. The
         // expected refusal therefore comes from the link itself.
         write_file(data_ / "elsewhere", valid);
         std::filesystem::create_symlink(data_ / "elsewhere", plugin_file());
       },
       "Plugin installation receipts could not be opened"},
      {"mode 0644", [&] { write_file(plugin_file(), valid, 0644); }, "Invalid plugin installation receipt file"},
      {"second link",
       [&] {
         write_file(plugin_file(), valid);
         // The content is valid, but the file now has two names. A receipt file must have a single
         // link, since it could otherwise be changed through the other name.
         std::filesystem::create_hard_link(plugin_file(), data_ / "again");
       },
       "Invalid plugin installation receipt file"},
      {"one byte over 1 MiB", [&] { write_file(plugin_file(), valid + std::string((1 << 20) + 1 - valid.size(), ' ')); },
       "Invalid plugin installation receipt file"},
      {"exactly 1 MiB", [&] { write_file(plugin_file(), valid + std::string((1 << 20) - valid.size(), ' ')); }, "ok"},
      {"version 2", [&] { write_file(plugin_file(), R"({"plugins":[],"schema_version":2})"); },
       "Unsupported plugin installation receipt version"},
      {"further store key", [&] { write_file(plugin_file(), R"({"schema_version":1,"plugins":[],"more":1})"); },
       "Plugin installation receipts could not be read"},
      {"unknown member",
       [&] {
         write_file(plugin_file(), R"({"schema_version":1,"plugins":[{"identity":{"marketplace":"m","name":"p",)"
                                   R"("source":{"kind":"built_in"}},"skills":[],"complete":true,"extra":1}]})");
       },
       "Plugin installation receipts could not be read"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left. Removing a symbolic link deletes the link and not its
    // target, so the next case writes a fresh file instead of writing through to "elsewhere".
    // Removing a path that is absent does nothing.
    std::filesystem::remove(plugin_file());
    std::filesystem::remove(data_ / "again");
    c.plant();
    EXPECT_EQ(outcome_message(read_plugin_receipts(*service_)), c.want) << c.what;
    // The accepted case stops here, because a write over a readable file would succeed and the
    // check below expects a refusal.
    if (c.want == "ok") continue;
    // A current file that does not read blocks every write.
    EXPECT_EQ(outcome_message(write_plugin_receipts(*service_, {receipt_of("one", {"alpha"})})), c.want) << c.what;
  }
  write_file(plugin_file(), R"({"schema_version":1,"plugins":[{"identity":{"marketplace":"m","name":"p",)"
                            R"("source":{"kind":"built_in"}},"skills":[],"complete":true,"extra":1}]})");
  auto unread = read_plugin_receipts(*service_);
  ASSERT_FALSE(unread);
  // The reader's own message is generic, and the parser's detail is kept among the causes. Column
  // 138 is the closing quote of the key "extra", counted from 1.
  EXPECT_EQ(unread.error().causes(),
            std::vector<std::string>{
                "unknown field `extra`, expected one of `identity`, `skills`, `complete` at line 1 column 138"});
}

TEST_F(ReceiptFiles, UpdateReceiptsReadRulesAndFiles) {
  auto none = read_update_receipts(*service_);
  ASSERT_TRUE(none) << none.error().report();
  EXPECT_TRUE(none->empty());

  // Repeated and unordered names in the file are accepted and merged into a set, unlike plugin
  // receipts, where a repeated skill name is an error.
  write_file(update_file(), R"({"version":1,"names":["beta","alpha","beta"]})");
  auto two = read_update_receipts(*service_);
  ASSERT_TRUE(two) << two.error().report();
  EXPECT_EQ(*two, (std::set<std::string>{"alpha", "beta"}));

  // This text is 24 bytes long, so 131,048 trailing spaces bring it to exactly 128 KiB and one
  // more goes over the limit.
  const std::string valid = R"({"version":1,"names":[]})";
  struct Case {
    std::string what;
    std::string text;
    mode_t mode;
    std::string want;
  };
  // A name starts with a lower-case letter, has no doubled or trailing hyphen and is at most 64
  // bytes. A digit may still follow a hyphen: "a-1-" plus 60 letters is 64 bytes and passes. The
  // array form reaches the same version check as the object form. For an unknown key the parser's
  // message is the outcome itself, whereas plugin receipts put it under a generic one.
  const std::vector<Case> cases = {
      {"mode 0644", valid, 0644, "Invalid skill update receipt file"},
      {"version 2", R"({"names":[],"version":2})", 0600, "Unsupported skill update receipt version"},
      {"version 2, array form", R"([2,[]])", 0600, "Unsupported skill update receipt version"},
      {"upper-case", R"({"version":1,"names":["Alpha"]})", 0600, "Invalid skill update receipt name"},
      {"leading digit", R"({"version":1,"names":["1a"]})", 0600, "Invalid skill update receipt name"},
      {"trailing hyphen", R"({"version":1,"names":["a-"]})", 0600, "Invalid skill update receipt name"},
      {"double hyphen", R"({"version":1,"names":["a--b"]})", 0600, "Invalid skill update receipt name"},
      {"65 bytes", R"({"version":1,"names":[")" + std::string(65, 'a') + "\"]}", 0600,
       "Invalid skill update receipt name"},
      {"64 bytes", R"({"version":1,"names":["a-1-)" + std::string(60, 'b') + "\"]}", 0600, "ok"},
      {"third member", R"({"version":1,"names":[],"more":true})", 0600,
       "unknown field `more`, expected `version` or `names` at line 1 column 30"},
      {"exactly 128 KiB", valid + std::string((128 << 10) - valid.size(), ' '), 0600, "ok"},
      {"one byte over", valid + std::string((128 << 10) + 1 - valid.size(), ' '), 0600,
       "Invalid skill update receipt file"},
  };
  for (const Case& c : cases) {
    // The same path is rewritten for each case, which relies on write_file applying the mode to an
    // existing file too: the first case leaves 0644 and the next must get past the mode check.
    write_file(update_file(), c.text, c.mode);
    EXPECT_EQ(outcome_message(read_update_receipts(*service_)), c.want) << c.what;
  }

  std::filesystem::remove(update_file());
  // The link points at nothing. It has to be reported as a failure and not be taken for a missing
  // file, which would read as an empty set.
  std::filesystem::create_symlink(data_ / "nowhere", update_file());
  EXPECT_EQ(outcome_message(read_update_receipts(*service_)), "Could not read skill update receipts");
  std::filesystem::remove(update_file());
  write_file(update_file(), valid);
  std::filesystem::create_hard_link(update_file(), data_ / "again");
  EXPECT_EQ(outcome_message(read_update_receipts(*service_)), "Invalid skill update receipt file");
  // A write checks the current file first, so it fails with the same message as the read and does
  // not replace a file it would refuse to read.
  EXPECT_EQ(outcome_message(write_update_receipts(*service_, {"alpha"})), "Invalid skill update receipt file");
  // Dropping the second name brings the link count back to one, without which the write below
  // would be refused again.
  std::filesystem::remove(data_ / "again");

  ASSERT_EQ(outcome_message(write_update_receipts(*service_, {"beta", "alpha", "beta"})), "ok");
  // The stored names are sorted and free of repeats, so the same set gives the same bytes whatever
  // order the caller used.
  EXPECT_EQ(read_file(update_file()), R"({"version":1,"names":["alpha","beta"]})");
  EXPECT_EQ(mode_of(update_file()), 0600u);
}

// The JSON forms as the files are read, apart from the checks around them.
TEST(ReceiptJson, FormsOfTheReceiptRecords) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string identity = R"({"marketplace":"m","name":"p","source":{"kind":"built_in"}})";
  // Parsing checks shape and number range, not meaning: version 2 parses here although the file
  // reader refuses it. Records may also be given as arrays in field order. The number 4294967296
  // is one more than the largest u32. Columns count from 1 and point at the last byte read, so -1
  // after the 18 bytes of `{"schema_version":` is reported at column 20.
  const std::vector<Case> store_cases = {
      {R"({"schema_version":1,"plugins":[]})", "ok"},
      {R"({"schema_version":2,"plugins":[]})", "ok"},
      {R"({"schema_version":1})", "missing field `plugins` at line 1 column 20"},
      {R"([1])", "invalid length 1, expected struct ReceiptStore with 2 elements at line 1 column 3"},
      {R"({"schema_version":4294967296,"plugins":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"schema_version":-1,"plugins":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"schema_version":1,"plugins":[{"identity":)" + identity +
           R"(,"skills":[],"complete":true,"x":1}]})",
       "unknown field `x`, expected one of `identity`, `skills`, `complete` at line 1 column 134"},
      {R"({"schema_version":1,"plugins":[[["m","p",{"kind":"built_in"}],[{"name":"a","content_sha256":""}],false]]})",
       "ok"},
      {R"({"schema_version":1,"plugins":[{"identity":)" + identity +
           R"(,"skills":[{"name":"a","content_sha256":"","name":"b"}],"complete":true}]})",
       "duplicate field `name` at line 1 column 151"},
      {R"({"schema_version":1,"plugins":7})",
       "invalid type: integer `7`, expected a sequence at line 1 column 31"},
      {R"({"schema_version":1,"plugins":[true]})",
       "invalid type: boolean `true`, expected struct PluginReceipt at line 1 column 35"},
  };
  for (const Case& c : store_cases) {
    auto r = json::from_text<ReceiptStore>(c.text);
    EXPECT_EQ(outcome_message(r), c.want) << c.text;
  }
  // Index 7 is the case written wholly as arrays. A case added before it shifts the index, and
  // this block would then check the wrong text.
  auto arrays = json::from_text<ReceiptStore>(store_cases[7].text);
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->plugins[0].identity.name, "p");
  EXPECT_EQ(arrays->plugins[0].skills[0].content_sha256, "");
  EXPECT_FALSE(arrays->plugins[0].complete);

  // A quoted number is not converted, so the string "1" is refused where a u32 is expected.
  auto names = json::from_text<UpdateReceipts>(R"(["1", ["b","a","b"]])");
  EXPECT_EQ(outcome_message(names), "invalid type: string \"1\", expected u32 at line 1 column 4");
  names = json::from_text<UpdateReceipts>(R"([1, ["b","a","b"]])");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->names, (std::set<std::string>{"a", "b"}));
  // Output uses the object form even when the value was read from an array, with the names in set
  // order.
  EXPECT_EQ(json::to_json(*names), R"({"version":1,"names":["a","b"]})");
}

}  // namespace
}  // namespace zintu::host_skills::receipts_test
