// The references of a provider terminal's native skills: their names, and
// their building from a real projection library.
#include "tui/native_skills.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skills/host_skills_fixture.h"
#include "test_support.h"
#include "zintu/os/digest.h"

namespace zintu::tui {
namespace {

TEST(NativeSkillNames, SanitisedNames) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"PDF Tools", "pdf-tools"},   {"pdf_tools", "pdf-tools"},   {"--!?--", "skill"},
      {"", "skill"},                {"zintu-review", "zintu-review"}, {"caf\xc3\xa9", "caf"},
      {std::string(60, 'a'), std::string(48, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_native_skill_name(c.in), c.want) << c.in;
}

TEST(NativeSkillNames, CollisionsGetHashedAlternatives) {
  std::vector<NativeSkillReference> refs(4);
  refs[0].install_name = "pdf-a";
  refs[1].install_name = "pdf-b";
  refs[2].install_name = "review";
  refs[3].install_name = "zintu-review";
  ASSERT_TRUE(assign_scoped_names(refs, {"PDF Tools", "pdf_tools", "review", "zintu-review"}));
  EXPECT_EQ(refs[0].scoped_name, "pdf-tools");
  EXPECT_EQ(refs[1].scoped_name, "pdf-tools-" + os::sha256_hex("pdf-b").substr(0, 12));
  ASSERT_TRUE(assign_native_names(refs));
  // "zintu-review" is visited first and keeps its name; "review" cannot take
  // it and gets an alternative.
  EXPECT_EQ(refs[3].native_name, "zintu-review");
  EXPECT_EQ(refs[2].native_name, "zintu-review-" + os::sha256_hex("review:0").substr(0, 12));
  EXPECT_EQ(refs[0].native_name, "zintu-pdf-tools");

  std::vector<NativeSkillReference> free_name(1);
  free_name[0].install_name = "review";
  ASSERT_TRUE(assign_scoped_names(free_name, {"review"}));
  ASSERT_TRUE(assign_native_names(free_name));
  EXPECT_EQ(free_name[0].native_name, "zintu-review");
}

TEST(NativeSkillReferences, BuiltFromTheVerifiedProjection) {
  host::testing::TempDir tmp;
  const std::string root = (tmp.path() / "skills").native();
  {
    auto lib = skills::open_skill_library(root, skills::host_skill_limits());
    ASSERT_TRUE(lib);
    ASSERT_TRUE(skills::install_skill(*lib, skills::testing::local_skill_package("alpha")));
    ASSERT_TRUE(skills::install_skill(*lib, skills::testing::builtin_skill_package("tdd")));
  }
  auto refs = build_native_skill_references(root);
  ASSERT_TRUE(refs) << refs.error().report();
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].install_name, "tdd");
  EXPECT_EQ((*refs)[0].skill_file, root + "/tdd/SKILL.md");
  EXPECT_EQ((*refs)[1].scoped_name, "alpha");
  EXPECT_EQ((*refs)[1].native_name, "zintu-alpha");
  EXPECT_EQ((*refs)[1].description, "The alpha skill.");

  host::testing::write_file(std::filesystem::path(root) / "alpha" / "extra.txt", "x");
  EXPECT_EQ(host::testing::outcome_message(build_native_skill_references(root)),
            "The verified skill projection was changed");
}

}  // namespace
}  // namespace zintu::tui
