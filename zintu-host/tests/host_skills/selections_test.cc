// The skills component against a real host: the private library on real
// folders, selection records committed through the host's command execution,
// receipts as real files.
#include "host_skills/selections.h"

#include "host_skills/host_skills_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "host_skills/receipts.h"

namespace zintu::host_skills::selections_test {

using skills::install_skill;
using skills::MarketplaceSource;
using skills::PluginIdentity;
using skills::remove_skill;
using skills::SkillPackage;

namespace {

using host::testing::outcome_message;
using host::testing::read_file;
using host::testing::write_file;
using testing::builtin_skill_package;
using testing::HostSkills;
using testing::local_skill_package;

// Installing through the service leaves one disabled record that holds the package digest as its
// version and the real folder as its install path. Enabling must flip the flag on that record
// instead of adding another, which the later id comparison shows.
TEST_F(HostSkills, InstallingRecordsADisabledSelectionAndEnablingKeepsItsId) {
  const SkillPackage alpha = local_skill_package("alpha");
  ASSERT_EQ(install(alpha), "ok");
  const std::vector<domain::Skill> installed = records_named("alpha");
  ASSERT_EQ(installed.size(), 1u);
  const std::string folder = (data() / "skills" / "alpha").native();
  // The id cannot be known in advance, so it is copied from the record under test; every other
  // field is compared strictly.
  EXPECT_EQ(installed[0], (domain::Skill{installed[0].id, "alpha",
                                         domain::SkillSource{domain::SkillSource::Local{"/src/skills/alpha"}},
                                         alpha.content_sha256, folder, false}));

  ASSERT_EQ(enable("alpha"), "ok");
  // The repeat is deliberate: enabling an already enabled skill must succeed and still leave one
  // record.
  ASSERT_EQ(enable("alpha"), "ok");
  const std::vector<domain::Skill> enabled = records_named("alpha");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].id, installed[0].id);
  EXPECT_TRUE(enabled[0].enabled);

  ASSERT_EQ(enable("alpha", false), "ok");
  EXPECT_FALSE(records_named("alpha")[0].enabled);
  // A name with neither records nor a package: nothing to do.
  EXPECT_EQ(enable("nothing", false), "ok");
  // Disabling an unknown name succeeds with no effect, but enabling needs a package, so the same
  // name is now an error.
  EXPECT_EQ(enable("nothing"), "not a managed skill: nothing");
  // Installing the same package again is refused by its record.
  EXPECT_EQ(install(alpha),
            "A selection record already uses this name. Remove that record or choose another install name.");
}

TEST_F(HostSkills, CommandNamesAndDuplicateRecordsBlockEnabling) {
  ASSERT_EQ(install(local_skill_package("foo")), "ok");
  // Planting bypasses the name check that installing makes, which would refuse "Foo" beside "foo".
  // It shows that command names clash regardless of case.
  plant_record("Foo", true);
  EXPECT_EQ(enable("foo"), "An enabled skill already uses this command name");

  ASSERT_EQ(install(local_skill_package("bar")), "ok");
  // This second record is disabled, so the number of records is what blocks enabling, not a clash
  // with an enabled skill.
  plant_record("bar", false);
  EXPECT_EQ(enable("bar"), "Duplicate selection records must be removed before enabling this skill");

  // A record named in another case blocks installing under that name
  // before anything is installed.
  plant_record("Gamma", false);
  EXPECT_EQ(install(local_skill_package("gamma")),
            "A selection record already uses this name. Remove that record or choose another install name.");
  // The refusal has to come before the package is written, or a folder without its own record
  // would be left behind.
  EXPECT_FALSE(std::filesystem::exists(data() / "skills" / "gamma"));
}

TEST_F(HostSkills, PromptLimitsOnEnabledAndCustomSkills) {
  for (int i = 0; i < 9; ++i) ASSERT_EQ(install(local_skill_package("custom-" + std::to_string(i))), "ok");
  // Indexes 0 to 7 fill the eight custom places, so custom-8 is the ninth and is refused.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(enable("custom-" + std::to_string(i)), "ok") << i;
  EXPECT_EQ(enable("custom-8"), "Too many custom skills are selected for agent prompts");
  // Built-in skills do not count against the custom limit.
  {
    auto lib = library();
    ASSERT_TRUE(install_skill(lib, builtin_skill_package("review")));
  }
  // The package went in through the library alone, not through install(), so no install step has
  // prepared a record for it.
  EXPECT_EQ(enable("review"), "ok");
  // This frees one of the eight places, so the same custom-8 that was refused above now fits.
  ASSERT_EQ(enable("custom-0", false), "ok");
  EXPECT_EQ(enable("custom-8"), "ok");

  for (int i = 0; i < 119; ++i) plant_record("planted-" + std::to_string(i), true);
  // 9 real and 119 planted records are 128: one more is refused.
  ASSERT_EQ(install(local_skill_package("one-more")), "ok");
  // The nine real ones are custom-1 to custom-8 and review. The eight custom places are full as
  // well, so the expected message also fixes which of the two limits is reported.
  EXPECT_EQ(enable("one-more"), "Too many skills are selected for agent prompts");
}

TEST_F(HostSkills, ChangedPackagesAndInterruptedUpdatesBlockEnabling) {
  // Alpha is selected from the start, because enabling one skill also checks the packages of those
  // already enabled.
  ASSERT_EQ(install(local_skill_package("alpha"), true), "ok");
  ASSERT_EQ(install(local_skill_package("beta")), "ok");
  {
    // alpha's package is replaced behind its record.
    auto lib = library();
    ASSERT_TRUE(remove_skill(lib, "alpha"));
    // The new body changes the content digest, while the record still carries the digest of the
    // first install as its version.
    ASSERT_TRUE(install_skill(lib, local_skill_package("alpha", "Other body.\n")));
  }
  EXPECT_EQ(enable("beta"), "Selected skill 'alpha' no longer matches its reviewed package");
  // Disabling works despite the mismatch, which gives a way out: once alpha is no longer selected,
  // its changed package stops blocking beta.
  ASSERT_EQ(enable("alpha", false), "ok");
  EXPECT_EQ(enable("beta"), "ok");

  write_file(data() / kUpdateReceiptsFile, R"({"version":1,"names":["beta"]})");
  EXPECT_EQ(enable("beta"), "A selected skill update was interrupted; remove and reinstall it before use");
  std::filesystem::remove(data() / kUpdateReceiptsFile);

  // The final false marks the receipt as incomplete. Naming beta in such a receipt is enough to
  // refuse it, although no plugin was installed here.
  ASSERT_EQ(outcome_message(write_plugin_receipts(
                service(), {PluginReceipt{PluginIdentity{"m", "p", MarketplaceSource{MarketplaceSource::BuiltIn{}}},
                                          {ReceiptSkill{"beta", std::string(64, 'a')}},
                                          false}})),
            "ok");
  EXPECT_EQ(enable("beta"), "A selected plugin update was interrupted; remove and reinstall it before use");
  // The incomplete receipt stops beta only. Alpha can be enabled again although its package
  // differs from the one first recorded.
  EXPECT_EQ(enable("alpha"), "ok");
}

TEST_F(HostSkills, DisablingAndRemovingABuiltInSkillOnlyDisablesIt) {
  {
    auto lib = library();
    ASSERT_TRUE(install_skill(lib, builtin_skill_package("review")));
  }
  // Unlike for an unknown name, disabling a package that has no record creates one, already
  // disabled.
  ASSERT_EQ(enable("review", false), "ok");
  std::vector<domain::Skill> made = records_named("review");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_FALSE(made[0].enabled);
  EXPECT_EQ(made[0].source, (domain::SkillSource{domain::SkillSource::Local{"zintu-builtin:review"}}));

  ASSERT_EQ(enable("review"), "ok");
  // The receipt is written after enabling, since a name listed there would make enable fail.
  write_file(data() / kUpdateReceiptsFile, R"({"version":1,"names":["review"]})");
  ASSERT_EQ(outcome_message(uninstall_skill(service(), *host_, "review")), "ok");
  EXPECT_TRUE(std::filesystem::exists(data() / "skills" / "review" / "SKILL.md"));
  ASSERT_EQ(records_named("review").size(), 1u);
  EXPECT_FALSE(records_named("review")[0].enabled);
  // The receipt survives because a built-in skill is merely disabled; its package stays in place
  // too.
  EXPECT_EQ(read_file(data() / kUpdateReceiptsFile), R"({"version":1,"names":["review"]})");
}

TEST_F(HostSkills, RemovingASkillDropsItsPackageRecordsAndReceipt) {
  ASSERT_EQ(install(local_skill_package("alpha")), "ok");
  ASSERT_EQ(install(local_skill_package("beta"), true), "ok");
  write_file(data() / kUpdateReceiptsFile, R"({"version":1,"names":["alpha","beta"]})");
  EXPECT_EQ(enable("beta"), "A selected skill update was interrupted; remove and reinstall it before use");
  ASSERT_EQ(outcome_message(uninstall_skill(service(), *host_, "beta")), "ok");
  EXPECT_FALSE(std::filesystem::exists(data() / "skills" / "beta"));
  EXPECT_TRUE(records_named("beta").empty());
  // Only beta's name is taken out; alpha's pending entry must survive the rewrite.
  EXPECT_EQ(read_file(data() / kUpdateReceiptsFile), R"({"version":1,"names":["alpha"]})");

  // The package is gone but the records remain: they and the receipt go.
  {
    auto lib = library();
    ASSERT_TRUE(remove_skill(lib, "alpha"));
  }
  ASSERT_EQ(outcome_message(uninstall_skill(service(), *host_, "alpha")), "ok");
  EXPECT_TRUE(records_named("alpha").empty());
  // The file stays with an empty list instead of being deleted.
  EXPECT_EQ(read_file(data() / kUpdateReceiptsFile), R"({"version":1,"names":[]})");
  // With package and records both gone the name is unknown, so a repeated removal reports an
  // error.
  EXPECT_EQ(outcome_message(uninstall_skill(service(), *host_, "alpha")), "not a managed skill: alpha");
}

TEST(SkillsService, PrivateLibraryFollowsTheDataDirectory) {
  host::testing::TempDir tmp;
  const std::filesystem::path target = tmp.path() / "target";
  ::mkdir(target.c_str(), 0700);
  std::filesystem::create_directory_symlink(target, tmp.path() / "link");
  auto service = new_skills_service(tmp.path() / "link", workflows::host_builtin_workflows());
  // The service keeps the path as it was given, link included, while an opened library reports the
  // resolved folder.
  EXPECT_EQ(service->root(), tmp.path() / "link" / "skills");
  {
    auto lib = open_private_library(*service);
    ASSERT_TRUE(lib) << lib.error().report();
    EXPECT_EQ(lib->root(), (target / "skills").native());
  }

  // Moving the target leaves the link dangling. Once it is moved back the same service opens the
  // library again, so the failure is not remembered.
  std::filesystem::rename(target, tmp.path() / "moved");
  auto gone = open_private_library(*service);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "The app data directory is unavailable");
  EXPECT_EQ(gone.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  std::filesystem::rename(tmp.path() / "moved", target);
  EXPECT_TRUE(open_private_library(*service));

  ::chmod((target / "skills").c_str(), 0755);
  // Mode 0755 lets group and others read the folder. The same folder opened a moment ago, so
  // permissions are checked on opening and not just at creation.
  auto refused = open_private_library(*service);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Could not open the private skills library");
  EXPECT_EQ(refused.error().causes(),
            std::vector<std::string>{"unsafe skill input: app skill storage must be owned by the current user with no "
                                     "group or other permissions"});
}

TEST(SkillsService, AnOperationEndingAbnormallyLeavesTheServiceUnavailable) {
  host::testing::TempDir tmp;
  auto service = new_skills_service(tmp.path(), workflows::host_builtin_workflows());
  EXPECT_THROW(
      {
        auto guard = service->lock();
        ASSERT_TRUE(guard);
        throw std::runtime_error("an unexpected failure");
      },
      std::runtime_error);
  auto later = service->lock();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "Skills service is unavailable");
}

}  // namespace
}  // namespace zintu::host_skills::selections_test
