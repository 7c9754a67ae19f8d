// Marketplace plugins against a real host: the private library on real
// folders, selection records committed through the host's command execution
// (with production rules that a test can make refuse one commit), receipts
// as real files, and a plugin marketplace served by the loopback GitHub
// stand-in.
#include "executor/startup.h"
#include "host_skills/plugins.h"

#include "host_skills/host_skills_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_skills/receipts.h"
#include "zintu/skills/marketplace.h"
#include "zintu/skills/names.h"
#include "zintu/test_support/forwarding_rules.h"
#include "zintu/skills_testing/github_stand_in.h"

namespace zintu::host_skills::plugins_test {

using skills::install_skill;
using skills::load_marketplace;
using skills::ManagedSkill;
using skills::Marketplace;
using skills::MarketplaceSource;
using skills::PluginIdentity;
using skills::remove_skill;
using skills::ResolvedPlugin;
using skills::SkillFile;
using skills::SkillPackage;
using skills::validate_skill_name;

namespace {

using host::testing::outcome_message;
using testing::HostSkills;
using testing::local_skill_package;

// The production command rules, with a hook that may refuse an action
// before it is applied.
class PluginFaultRules final : public test_support::ForwardingRules {
 public:
  using Hook = std::function<std::expected<void, AppError>(const commands::Action&)>;
  // Empty means that nothing is refused. A hook sees each action that reaches these rules,
  // including those that undo earlier work, so it must pick out the ones it wants to refuse.
  mutable Hook before_apply;

  std::expected<commands::Receipt, AppError> apply_action(domain::AppState& s, const domain::Principal& p,
                                                          const commands::CommandEnvelope& e) const override {
    // The hook runs before the state is passed on, so a refused action leaves `s` as it was and
    // the caller sees an ordinary command failure.
    if (before_apply) {
      if (auto ok = before_apply(e.action); !ok) return std::unexpected(std::move(ok.error()));
    }
    return ForwardingRules::apply_action(s, p, e);
  }
};

// The default identity of the helpers below. Tests that leave the argument out all act on this one
// plugin.
PluginIdentity tools_docs() {
  return PluginIdentity{"tools", "docs", MarketplaceSource{MarketplaceSource::Https{"https://example.org/m.json"}}};
}

ResolvedPlugin plugin_of(const std::vector<std::string>& skills, const PluginIdentity& identity = tools_docs()) {
  return testing::local_plugin(skills, identity);
}

// Asks the production function for the name, so the tests need not repeat its digest. value()
// throws if the identity or skill cannot be turned into a name.
std::string install_name_of(std::string_view skill, const PluginIdentity& identity = tools_docs()) {
  return plugin_skill_install_name(identity, skill).value();
}

class PluginsTest : public HostSkills {
 protected:
  void SetUp() override {
    HostSkills::SetUp();
    // The same data directory, reopened with rules the test can make refuse.
    host_.reset();
    // service_ holds the host too, so both references have to go before the same directory is
    // opened a second time.
    service_ = {};
    auto opened = executor::open_host(tmp_.path() / "data", rules_);
    ASSERT_TRUE(opened) << opened.error().report();
    service_ = std::move(*opened);
    host_ = service_.host;
    // Comes after the reopening because service_ was replaced, and anything set on the earlier one
    // went with it.
    use_workflows(testing::builtin_skill_package("review"), testing::builtin_skill_package("tdd"));
  }
  //! Refuses the `nth` (1-based) UpsertSkill from now on with "refused in test",
  //! after running `at_refusal`.
  void refuse_upsert(int nth, std::function<void()> at_refusal = {}) {
    // The count lives in the closure, hence `mutable`, and starts again with each call of
    // refuse_upsert. Upserts made before this call are therefore not counted.
    rules_->before_apply = [count = 0, nth, at_refusal](const commands::Action& a) mutable
        -> std::expected<void, AppError> {
      // Other actions return before the count is raised. With nth = 2 the first upsert passes, the
      // second is refused and the third passes again, so a rollback that writes records back is
      // not refused as well.
      if (!std::holds_alternative<commands::Action::UpsertSkill>(a.v) || ++count != nth) return {};
      // Runs while the operation is still under way, so the callback can look at, or change, what
      // is on disk before any rollback starts.
      if (at_refusal) at_refusal();
      return fail("refused in test");
    };
  }
  std::string install_plugin_of(const ResolvedPlugin& plugin, bool enable = false) {
    return outcome_message(install_plugin(service(), *host_, plugin, enable));
  }
  std::string set_enabled(bool on, const PluginIdentity& identity = tools_docs()) {
    return outcome_message(set_plugin_enabled(service(), *host_, identity, on));
  }
  std::string remove(const PluginIdentity& identity = tools_docs()) {
    return outcome_message(remove_plugin(service(), *host_, identity));
  }
  // A failed read is reported and yields an empty list; the report keeps a test that expects no
  // receipts from passing because of an unreadable file.
  std::vector<PluginReceipt> receipts() {
    auto r = read_plugin_receipts(service());
    EXPECT_TRUE(r) << r.error().report();
    return r ? *r : std::vector<PluginReceipt>{};
  }
  //! The library's skill folders, in name order.
  std::vector<std::string> folders() {
    std::vector<std::string> out;
    const auto root = data() / "skills";
    // No folder exists until something has opened the library, and a directory_iterator on a
    // missing path would throw.
    if (!std::filesystem::exists(root)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      const std::string name = entry.path().filename().native();
      // Names with a leading dot are not counted as skills, so the library may keep entries of its
      // own there.
      if (!name.starts_with('.')) out.push_back(name);
    }
    // Directory iteration has no defined order, and the tests compare whole lists.
    std::ranges::sort(out);
    return out;
  }
  //! "name:enabled" of every selection record, in state order.
  std::vector<std::string> record_lines() {
    std::vector<std::string> out;
    for (const domain::Skill& s : records()) out.push_back(s.name + (s.enabled ? ":on" : ":off"));
    return out;
  }
  // Tests compare this number before and after a call: if it is the same, no change was committed,
  // which is stricter than finding equal records.
  std::uint64_t revision() { return host::load_app_state(*host_).value().revision; }
  //! Puts `package` into the library under `name` without any record.
  void plant_package(const SkillPackage& package, const std::string& name) {
    auto lib = library();
    auto installed = install_skill(lib, package, name);
    ASSERT_TRUE(installed) << installed.error().display();
  }

  // Shared with the host opened in SetUp, so a hook set here in the middle of a test takes effect
  // on the next command without reopening.
  std::shared_ptr<PluginFaultRules> rules_ = std::make_shared<PluginFaultRules>();
};

TEST(PluginInstallNames, DigestOfIdentityAndSkillWithASlugOfBoundedLength) {
  const PluginIdentity builtin{"tools", "docs", MarketplaceSource{}};
  // The only name written out in full. It pins the digits, since hashing anything else would give
  // skills that are already installed different names from the ones looked up later.
  EXPECT_EQ(install_name_of("PDF Tools", builtin), "plugin-docs-pdf-tools-d135ad1b24a6cfcc");
  struct Case {
    std::string skill;
    std::string prefix;  // the install name without its 16 digits
  };
  // Characters other than ASCII letters and digits become dashes, and dashes at either end are
  // dropped. The slug is cut to fit: "plugin-docs-" is 12 characters, and 12 + 35 + 1 + 16 = 64.
  // Thirty-four x's and "-yy" are cut after the dash, which is then dropped, leaving 34.
  const Case kCases[] = {
      {"a.b", "plugin-docs-a-b-"},
      {"a b", "plugin-docs-a-b-"},
      {"--Ünïcode--", "plugin-docs-n-code-"},
      {std::string(80, 'x'), "plugin-docs-" + std::string(35, 'x') + "-"},
      {std::string(34, 'x') + "-yy", "plugin-docs-" + std::string(34, 'x') + "-"},
  };
  std::vector<std::string> names;
  for (const Case& c : kCases) {
    const std::string name = install_name_of(c.skill);
    ASSERT_EQ(name.size(), c.prefix.size() + 16) << c.skill;
    EXPECT_EQ(name.substr(0, c.prefix.size()), c.prefix) << c.skill;
    EXPECT_TRUE(validate_skill_name(name)) << name;
    names.push_back(name);
  }
  // "a.b" and "a b" share the slug "a-b", so only the digits keep the two skills from claiming one
  // folder.
  EXPECT_NE(names[0], names[1]) << "punctuation changes the digits";
  EXPECT_LE(names[3].size(), 64u);
  const PluginIdentity bad_path{"tools", "docs", MarketplaceSource{MarketplaceSource::LocalFile{"/m/\xff.json"}}};
  EXPECT_EQ(outcome_message(plugin_skill_install_name(bad_path, "a")), "path contains invalid UTF-8 characters");
}

// ----- a marketplace served by the stand-in -----

class ServedPluginTest : public PluginsTest {
 protected:
  // A repository whose marketplace names the plugin "docs" with `count`
  // skills, served by the stand-in and loaded as a marketplace.
  Marketplace serve_marketplace(int count) {
    const std::string repo = (tmp_.path() / "repo").native();
    test_support::write_file(repo + "/.claude-plugin/marketplace.json",
                             R"({"name":"tools","plugins":[{"name":"docs","source":"./plugins/docs"}]})");
    for (int i = 0; i < count; ++i) {
      // Three digits with leading zeros make name order equal to number order, so s005 is found at
      // index 5 later on.
      const std::string name = fmt::format("s{:03}", i);
      test_support::write_file(repo + "/plugins/docs/skills/" + name + "/SKILL.md",
                               "---\nname: " + name + "\ndescription: The " + name + " skill.\n---\nBody.\n");
    }
    // The name and address are given on the command line because a machine that runs the tests may
    // have no git identity, and the commit would then fail.
    const std::string git = "git -C '" + repo + "' -c user.name=t -c user.email=t@t ";
    EXPECT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm init").c_str()), 0);
    // Room for the 40 hexadecimal digits of the commit. Reading exactly 40 leaves out the newline
    // that git prints after them.
    std::string commit(40, '\0');
    FILE* rev = ::popen((git + "rev-parse HEAD").c_str(), "r");
    EXPECT_EQ(std::fread(commit.data(), 1, 40, rev), 40u);
    ::pclose(rev);
    // The prefix puts all files under one top folder named after the commit, as in the archives
    // GitHub serves.
    const std::string archive = (tmp_.path() / "a.tar.gz").native();
    EXPECT_EQ(std::system((git + "archive --format=tar --prefix=r-" + commit + "/ " + commit + " | gzip -n > '" +
                           archive + "'")
                              .c_str()),
              0);
    const std::string bytes = host::testing::read_file(archive);
    // The same bytes are served for HEAD and for the commit itself, so a request by either name
    // gets the same files.
    fake_.serve("archive", "o/r/tar.gz/HEAD", bytes);
    fake_.serve("archive", "o/r/tar.gz/" + commit, bytes);
    auto market = load_marketplace(
        MarketplaceSource{MarketplaceSource::Https{"https://" + fake_.authority("web") + "/o/r"}}, host_skill_limits());
    EXPECT_TRUE(market) << market.error().display();
    return market ? std::move(*market) : Marketplace{};
  }
  test_support::SkillsGitHubFake fake_;
};

TEST_F(ServedPluginTest, ReviewedPluginOf128SkillsInstallsDisabledAndOneMoreIsRefused) {
  ASSERT_TRUE(fake_.ok());
  const Marketplace market = serve_marketplace(128);
  EXPECT_EQ(outcome_message(fetch_plugin_for_review(market, "absent")), "Could not download and inspect this plugin");
  auto reviewed = fetch_plugin_for_review(market, "docs");
  ASSERT_TRUE(reviewed) << reviewed.error().report();
  ASSERT_EQ(reviewed->packages.size(), 128u);

  // The 129th package repeats the last one, yet the error is about the number: the limit is
  // checked before repeated names are looked for.
  ResolvedPlugin too_many = *reviewed;
  too_many.packages.push_back(too_many.packages.back());
  EXPECT_EQ(install_plugin_of(too_many), "This plugin contains too many skills");
  EXPECT_FALSE(std::filesystem::exists(data() / "skills")) << "refused before the library is opened";

  // Enabling 128 custom skills is refused after a complete installation.
  auto installed = install_plugin(service(), *host_, *reviewed, true);
  // Installing and enabling are separate steps. The error reports only the second, so the checks
  // that follow find a complete receipt, all packages and all records, with every skill off.
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().report(),
            std::string(kPluginNotEnabled) +
                "\n\nCaused by:\n    This plugin would exceed the limit of enabled custom skills; disable other "
                "skills before enabling it");
  const std::vector<PluginReceipt> stored = receipts();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].complete);
  EXPECT_EQ(stored[0].identity, reviewed->identity);
  ASSERT_EQ(stored[0].skills.size(), 128u);
  EXPECT_EQ(stored[0].skills[5], (ReceiptSkill{install_name_of("s005", reviewed->identity),
                                               reviewed->packages[5].content_sha256}));
  const std::vector<domain::Skill> recorded = records();
  ASSERT_EQ(recorded.size(), 128u);
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    // Records are made in receipt order, which lets the two lists be compared index by index.
    EXPECT_EQ(recorded[i].name, stored[0].skills[i].name);
    EXPECT_FALSE(recorded[i].enabled) << recorded[i].name;
  }
  EXPECT_EQ(folders().size(), 128u);
  // Being disabled does not make the installation replaceable: its receipt alone blocks a second
  // one.
  EXPECT_EQ(install_plugin_of(*reviewed), "This plugin already has an installation; remove it before reinstalling");

  // Removal works for an installation that was never enabled, and takes away packages, records and
  // the receipt together.
  ASSERT_EQ(remove(reviewed->identity), "ok");
  EXPECT_TRUE(folders().empty());
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(receipts().empty());
}

// ----- installation -----

TEST_F(PluginsTest, InstallRefusalsWriteNothing) {
  ResolvedPlugin twins = plugin_of({"alpha", "docs", "beta"});
  // "Docs" and "docs" differ only in case and still count as a repeat.
  twins.packages[0].metadata.name = "Docs";
  ResolvedPlugin foreign = plugin_of({"alpha", "beta"});
  // Only the second package names another plugin, so checking the first one would not be enough.
  foreign.packages[1].plugin->name = "other";
  const std::string taken_folder = install_name_of("gamma");
  (void)library();  // the private root, so that the leftover lies inside it
  // A folder without a record. The name must count as taken, or the installation would write into
  // files it did not make.
  std::filesystem::create_directories(data() / "skills" / taken_folder);
  std::string upper_record = install_name_of("delta");
  // The opposite case, a record without a folder, in capitals: the name is taken regardless of
  // case.
  std::ranges::transform(upper_record, upper_record.begin(), [](char c) { return std::toupper(c); });
  plant_record(upper_record, false);

  struct Case {
    ResolvedPlugin plugin;
    std::string_view error;
  };
  const Case kCases[] = {
      {plugin_of({}), "This plugin contains no compatible skills"},
      {twins, "This plugin repeats the skill name 'docs'"},
      {foreign, "A package does not belong to this reviewed plugin"},
      {plugin_of({"alpha", "gamma"}), kInstallNameTaken},
      {plugin_of({"alpha", "delta"}), kInstallNameTaken},
  };
  // Read after the leftovers are planted, so the comparison covers only the refused installations.
  const std::uint64_t before = revision();
  for (const Case& c : kCases) EXPECT_EQ(install_plugin_of(c.plugin), c.error);
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(folders(), std::vector<std::string>{taken_folder});
  EXPECT_FALSE(std::filesystem::exists(data() / kPluginReceiptsFile));

  // The 129th plugin's receipt is refused before any package is installed.
  std::vector<PluginReceipt> full;
  // The plugins p0 to p127 fill the receipt file, and none of them is tools_docs(). The refusal
  // below is therefore about the number of receipts and not about an earlier installation.
  for (int i = 0; i < 128; ++i) {
    const PluginIdentity other{"tools", fmt::format("p{}", i), tools_docs().source};
    full.push_back(PluginReceipt{other, {ReceiptSkill{install_name_of("x", other), std::string(64, 'a')}}, true});
  }
  ASSERT_TRUE(write_plugin_receipts(service(), full));
  EXPECT_EQ(install_plugin_of(plugin_of({"alpha"})), "Too many installed plugin receipts");
  EXPECT_EQ(folders(), std::vector<std::string>{taken_folder});
  EXPECT_EQ(receipts(), full);
  EXPECT_EQ(revision(), before);
}

TEST_F(PluginsTest, AFailedRecordRollsBackEverythingTheInstallationMade) {
  std::vector<PluginReceipt> seen;
  // alpha's record is committed, beta's is refused and gamma's is not reached. The rollback thus
  // has one record to take back as well as packages and a receipt.
  refuse_upsert(2, [&] { seen = receipts(); });
  auto failed = install_plugin(service(), *host_, plugin_of({"alpha", "beta", "gamma"}), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().report(), std::string(kPluginInstallRolledBack) + "\n\nCaused by:\n    refused in test");
  // While it recorded, the receipt was on disk, incomplete, with every member.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].complete);
  EXPECT_EQ(seen[0].skills.size(), 3u);
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(folders().empty());
  EXPECT_TRUE(receipts().empty());

  // A package changed under the installation cannot be proven its own: it
  // stays, and so does the incomplete receipt, until removal.
  const std::string alpha = install_name_of("alpha");
  // The second upsert is beta's, so alpha is already installed and recorded when its file is
  // overwritten. The rollback deletes what still matches and keeps alpha's folder, though its
  // record goes.
  refuse_upsert(2, [&] { host::testing::write_file(data() / "skills" / alpha / "SKILL.md", "changed"); });
  EXPECT_EQ(install_plugin_of(plugin_of({"alpha", "beta", "gamma"})), kPluginInstallLeftovers);
  EXPECT_EQ(folders(), std::vector<std::string>{alpha});
  EXPECT_TRUE(records().empty());
  ASSERT_EQ(receipts().size(), 1u);
  EXPECT_FALSE(receipts()[0].complete);
  // With the hook gone, the messages that follow come from the state left behind and not from a
  // refusal made by the test.
  rules_->before_apply = nullptr;
  EXPECT_EQ(install_plugin_of(plugin_of({"alpha"})),
            "This plugin already has an installation; remove it before reinstalling");
  EXPECT_EQ(set_enabled(true), "Plugin installation was interrupted; remove it before reinstalling");
  EXPECT_EQ(remove(), fmt::format("Plugin removal stopped at '{}': the package could not be verified; it remains "
                                  "disabled for review",
                                  alpha));
  // Once the doubtful folder has been deleted by hand, nothing is left to verify. A missing
  // package does not stop a removal, so the incomplete receipt can go too.
  std::filesystem::remove_all(data() / "skills" / alpha);
  EXPECT_EQ(remove(), "ok");
  EXPECT_TRUE(receipts().empty());
}

// ----- enabling and disabling -----

TEST_F(PluginsTest, EnablingAndDisablingAsAWhole) {
  // Without a receipt there is no list of members to check, so switching off is refused just like
  // switching on.
  EXPECT_EQ(set_enabled(true), "Reinstall this plugin to verify its complete set of skills");
  EXPECT_EQ(set_enabled(false), "Reinstall this plugin to verify its complete set of skills");
  ASSERT_EQ(install_plugin_of(plugin_of({"alpha", "beta", "gamma"}), true), "ok");
  const std::vector<std::string> on = {install_name_of("alpha") + ":on", install_name_of("beta") + ":on",
                                       install_name_of("gamma") + ":on"};
  EXPECT_EQ(record_lines(), on);
  // Enabling what is already enabled must succeed without a commit, which an unchanged revision
  // shows.
  const std::uint64_t before = revision();
  EXPECT_EQ(set_enabled(true), "ok");
  EXPECT_EQ(revision(), before) << "all enabled already: nothing changes";
  ASSERT_EQ(set_enabled(false), "ok");
  for (const std::string& line : record_lines()) EXPECT_TRUE(line.ends_with(":off")) << line;
  ASSERT_EQ(set_enabled(true), "ok");
  EXPECT_EQ(record_lines(), on);
}

TEST_F(PluginsTest, EnablingRefusesPackagesThatNoLongerMatch) {
  ASSERT_EQ(install_plugin_of(plugin_of({"alpha", "beta"})), "ok");
  const std::string beta = install_name_of("beta");
  // Another version of beta's package under its name.
  SkillPackage edited = local_skill_package("beta", "Edited.\n");
  // The edited package still names the plugin, so its content hash is the only thing that differs
  // from the receipt.
  edited.plugin = tools_docs();
  {
    // The block ends this use of the library before plant_package opens it again.
    auto lib = library();
    ASSERT_TRUE(remove_skill(lib, beta));
  }
  plant_package(edited, beta);
  EXPECT_EQ(set_enabled(true), fmt::format("Plugin skill '{}' no longer matches its installation receipt", beta));

  // A further skill that names the plugin.
  SkillPackage extra = local_skill_package("extra");
  // The extra skill claims the plugin but is not in the receipt. beta is still edited here, yet
  // the message changes: the set of members is compared before the single hashes.
  extra.plugin = tools_docs();
  plant_package(extra, "extra");
  EXPECT_EQ(set_enabled(true), "Some plugin packages are missing or changed; remove and reinstall the plugin");
  for (const std::string& line : record_lines()) EXPECT_TRUE(line.ends_with(":off")) << line;
}

TEST_F(PluginsTest, EnablingWithinTheCustomSkillLimitChangesNothingWhenRefused) {
  // Eight enabled skills fill the limit. Installing alpha disabled still works; enabling it would
  // make nine and is refused.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(install(local_skill_package(fmt::format("own{}", i)), true), "ok");
  ASSERT_EQ(install_plugin_of(plugin_of({"alpha"})), "ok");
  const std::vector<domain::Skill> before = records();
  EXPECT_EQ(set_enabled(true),
            "This plugin would exceed the limit of enabled custom skills; disable other skills before enabling it");
  EXPECT_EQ(records(), before);
}

TEST_F(PluginsTest, AFailedCommitWhileEnablingPutsTheEarlierRecordsBack) {
  ASSERT_EQ(install_plugin_of(plugin_of({"alpha", "beta", "gamma"})), "ok");
  const std::vector<domain::Skill> before = records();
  // Set after the installation, so its own upserts are not counted. alpha and beta are switched
  // on, gamma is refused, and the two earlier records are put back; those later upserts pass
  // because only the third is refused.
  refuse_upsert(3);
  auto enabled = set_plugin_enabled(service(), *host_, tools_docs(), true);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().report(), "Plugin selections were restored\n\nCaused by:\n    refused in test");
  EXPECT_EQ(records(), before);
}

// ----- removal -----

TEST_F(PluginsTest, RemovingAnInstallationStoppedAfterTwoOfFivePackages) {
  const ResolvedPlugin plugin = plugin_of({"a", "b", "c", "d", "e"});
  // Builds by hand what a stopped installation leaves: a receipt that lists all five members and
  // is not marked complete.
  PluginReceipt receipt{tools_docs(), {}, false};
  for (const SkillPackage& p : plugin.packages) {
    // The receipt's hashes need not be the packages': the manifests' count.
    receipt.skills.push_back(ReceiptSkill{install_name_of(p.metadata.name), std::string(64, 'f')});
  }
  ASSERT_TRUE(write_plugin_receipts(service(), {receipt}));
  plant_package(plugin.packages[0], receipt.skills[0].name);
  plant_package(plugin.packages[1], receipt.skills[1].name);
  // Three situations meet in one removal: the first member has a package and a record, the second
  // only a package, and the other three exist only in the receipt. None of them may stop it.
  plant_record(receipt.skills[0].name, false);

  EXPECT_EQ(remove(), "ok");
  EXPECT_TRUE(folders().empty());
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(receipts().empty());
}

TEST_F(PluginsTest, RemovalStopsAtAPackageThatChanged) {
  ASSERT_EQ(install_plugin_of(plugin_of({"alpha", "beta", "gamma"}), true), "ok");
  const std::string alpha = install_name_of("alpha"), beta = install_name_of("beta"), gamma = install_name_of("gamma");
  {
    auto lib = library();
    ASSERT_TRUE(remove_skill(lib, beta));
  }
  plant_package(local_skill_package("beta"), beta);  // the same files, but no plugin

  EXPECT_EQ(remove(),
            fmt::format("Plugin removal stopped at '{}': the package changed; it remains disabled for review", beta));
  EXPECT_EQ(folders(), (std::vector<std::string>{beta, gamma}));
  // gamma was not reached but is off as well: all members are disabled before the first package is
  // deleted, so a removal that stops halfway leaves no part of the plugin running.
  EXPECT_EQ(record_lines(), (std::vector<std::string>{beta + ":off", gamma + ":off"}));
  ASSERT_EQ(receipts().size(), 1u);
  // The receipt still lists alpha, whose package is already gone. Keeping it whole allows a later
  // removal to pick up again, since missing members are skipped.
  EXPECT_EQ(receipts()[0].skills.size(), 3u);
}

TEST_F(PluginsTest, RemovingWithoutAReceiptTakesTheSkillsThatNameThePlugin) {
  EXPECT_EQ(remove(), "This plugin has no verified installed skills");
  SkillPackage loose = local_skill_package("loose");
  // Only the identity stored in the package ties "loose" to the plugin; its folder name does not
  // follow the install name pattern. "mine" carries no identity and must stay.
  loose.plugin = tools_docs();
  plant_package(loose, "loose");
  plant_package(local_skill_package("mine"), "mine");
  // Same marketplace and source, other plugin name: all parts of the identity must match, so this
  // receipt has to come through the removal unchanged.
  const PluginIdentity other{"tools", "other", tools_docs().source};
  const std::vector<PluginReceipt> kept = {
      PluginReceipt{other, {ReceiptSkill{install_name_of("x", other), std::string(64, 'a')}}, true}};
  ASSERT_TRUE(write_plugin_receipts(service(), kept));

  EXPECT_EQ(remove(), "ok");
  EXPECT_EQ(folders(), std::vector<std::string>{"mine"});
  EXPECT_EQ(receipts(), kept);
}

TEST(PluginMembers, ListingPartsAreTheInstallNameAndHashInOrder) {
  std::vector<ManagedSkill> listed(2);
  listed[0].manifest.install_name = "plugin-docs-b-1";
  listed[0].manifest.content_sha256 = std::string(64, 'b');
  // The file hash differs from the content hash, so taking the wrong one of the two would show in
  // the result.
  listed[0].manifest.files = {SkillFile{"SKILL.md", 3, std::string(64, 'f')}};
  listed[0].path = "/lib/plugin-docs-b-1";
  listed[1].manifest.install_name = "plugin-docs-a-2";
  listed[1].manifest.content_sha256 = std::string(64, 'a');
  // The "b" entry stays before the "a" entry, which shows that the listing is passed on in its own
  // order and not sorted by name.
  EXPECT_EQ(take_listing_parts(std::move(listed)),
            (std::vector<ReceiptSkill>{{"plugin-docs-b-1", std::string(64, 'b')},
                                       {"plugin-docs-a-2", std::string(64, 'a')}}));
  EXPECT_TRUE(take_listing_parts({}).empty());
}

}  // namespace
}  // namespace zintu::host_skills::plugins_test
