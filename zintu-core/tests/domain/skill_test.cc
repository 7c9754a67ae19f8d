/*
 * Checks how a skill is read from JSON, in object and positional form, and how it is written back,
 * then the lookup of an enabled skill by name. Accepted inputs are compared with their full
 * written form, refused ones with their exact message.
 */
#include "zintu/domain/skill.h"

#include <gtest/gtest.h>

#include "cases.h"

namespace zintu::domain::skill_test {
namespace {

using testing::Case;

const std::string kA = "00000000-0000-0000-0000-00000000000a";

TEST(SkillJson, FormsReadAndWriteBack) {
  // Leaves the object open, so each text below must supply the remaining members and the closing
  // brace.
  const std::string head = R"({"id":")" + kA + R"(","name":"s",)";
  // Members left out on input, the Git reference included, are written back as explicit nulls.
  Skill s = testing::read_both<Skill>(
      head + R"("source":{"Git":{"url":"u"}},"enabled":true})",
      head + R"("source":{"Git":{"url":"u","reference":null}},"version":null,"install_path":null,"enabled":true})");
  EXPECT_FALSE(s.version);
  testing::read_text<Skill>(
      R"([")" + kA + R"(","s",{"Git":["u","main"]},"1.0","/p",false])",
      head + R"("source":{"Git":{"url":"u","reference":"main"}},"version":"1.0","install_path":"/p","enabled":false})");
  testing::read_both<Skill>(
      head + R"("source":{"Local":{"path":"/x"}},"version":null,"install_path":null,"enabled":true})",
      head + R"("source":{"Local":{"path":"/x"}},"version":null,"install_path":null,"enabled":true})");

  // The object form may omit reference, but the positional form may not: ["u"] is refused with
  // length 1 of 2.
  const Case text[] = {
      {head + R"("source":{"Local":{}},"enabled":true})", "missing field `path`"},
      {head + R"("source":{"Local":5},"enabled":true})",
       "invalid type: integer `5`, expected struct variant SkillSource::Local"},
      {head + R"("source":{"Git":["u"]},"enabled":true})",
       "invalid length 1, expected struct variant SkillSource::Git with 2 elements"},
      {head + R"("source":{"local":{"path":"/x"}},"enabled":true})",
       "unknown variant `local`, expected `Local` or `Git`"},
      {head + R"("source":"Local","enabled":true})", "invalid type: unit variant, expected struct variant"},
      {head + R"("source":{"Local":{"path":"/x"}}})", "missing field `enabled`"},
      {head + R"("source":{"Local":{"path":"/x"}},"enabled":true,"extra":1})",
       "unknown field `extra`, expected one of `id`, `name`, `source`, `version`, `install_path`, `enabled`"},
  };
  testing::expect_text_refusals<Skill>(text);
}

// skills[0] keeps its default enabled value, which must be false for the first lookup to pass over
// it. Names match whole and by case, and the result points into the vector, or is null when no
// enabled skill matches.
TEST(SkillSearch, FindsTheFirstEnabledSkillOfThatName) {
  std::vector<Skill> skills(4);
  skills[0].name = "review";
  skills[1].name = "review";
  skills[1].enabled = true;
  skills[2].name = "review";
  skills[2].enabled = true;
  skills[3].name = "Review";
  skills[3].enabled = true;
  EXPECT_EQ(find_enabled_skill(skills, "review"), &skills[1]);
  EXPECT_EQ(find_enabled_skill(skills, "Review"), &skills[3]);
  EXPECT_EQ(find_enabled_skill(skills, "revie"), nullptr);
  skills[1].enabled = skills[2].enabled = false;
  EXPECT_EQ(find_enabled_skill(skills, "review"), nullptr);
}

}  // namespace
}  // namespace zintu::domain::skill_test
