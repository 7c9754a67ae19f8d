/*
 * Pins the JSON form of settings: which inputs are read, what is written back, and the exact
 * wording of each refusal. The constants hold valid pieces, and settings() joins them into a whole
 * document that the tests then alter. The read_both calls pair an input with the text expected on
 * writing it back, while the Case tables pair an input with its error message.
 */
#include "zintu/domain/settings.h"

#include <gtest/gtest.h>

#include "cases.h"

namespace zintu::domain::settings_test {
namespace {

using testing::Case;

const std::string kConfig = R"({"provider":"Codex","model":null,"effort":"Default","permission":"Workspace","account":null})";
// Built from kConfig during static initialisation, which follows definition order within a file,
// so it must stay below kConfig.
const std::string kRoles =
    R"({"planner":)" + kConfig + R"(,"builder":)" + kConfig + R"(,"reviewer":)" + kConfig + R"(,"researcher":)" + kConfig + "}";
const std::string kVoice = R"({"input_enabled":false,"output_enabled":true,"input_device":null,"voice":"v"})";

// The argument is spliced in right after the roles, so it must be empty or start with its own
// comma, as in ,"workflow_presets":{}.
std::string settings(const std::string& presets) {
  return R"({"onboarding_complete":true,"main_config":)" + kConfig + R"(,"roles":)" + kRoles + presets +
         R"(,"appearance":"System","wallpaper":null,"voice":)" + kVoice + "}";
}

TEST(SettingsJson, WorkflowPresetsAndWorker) {
  // Absent and null presets are none and are left out; an empty map stays a map.
  Settings s = testing::read_both<Settings>(settings(""), settings(""));
  EXPECT_FALSE(s.workflow_presets);
  EXPECT_FALSE(s.roles.worker);
  testing::read_both<Settings>(settings(R"(,"workflow_presets":null)"), settings(""));
  s = testing::read_both<Settings>(settings(R"(,"workflow_presets":{})"), settings(R"(,"workflow_presets":{})"));
  // ASSERT rather than EXPECT, since the next line dereferences the optional and must not run when
  // it is empty.
  ASSERT_TRUE(s.workflow_presets);
  EXPECT_TRUE(s.workflow_presets->empty());

  // Preset keys come back in role order, whatever order they were read in.
  const std::string single = R"({"Single":)" + kConfig + "}";
  const std::string panel = R"({"Panel":[{"id":"00000000-0000-0000-0000-000000000001","config":null}]})";
  testing::read_both<Settings>(settings(R"(,"workflow_presets":{"how-critics":)" + panel + R"(,"bug-fix":)" + single + "}"),
                               settings(R"(,"workflow_presets":{"bug-fix":)" + single + R"(,"how-critics":)" + panel + "}"));

  // The worker role is optional: it is missing from kRoles and from what is written back. Once set
  // it comes last, so the expected text drops the closing brace of kRoles and appends the member.
  RoleConfigs roles = testing::read_both<RoleConfigs>(kRoles, kRoles);
  roles.worker = roles.planner;
  EXPECT_EQ(json::to_json(roles), kRoles.substr(0, kRoles.size() - 1) + R"(,"worker":)" + kConfig + "}");
  testing::read_both<RoleConfigs>("[" + kConfig + "," + kConfig + "," + kConfig + "," + kConfig + "]", kRoles);
  testing::read_both<VoicePreferences>(R"([false,true,null,"v"])", kVoice);
}

TEST(SettingsJson, Refusals) {
  const std::string no_appearance = R"({"onboarding_complete":true,"main_config":)" + kConfig + R"(,"roles":)" +
                                    kRoles + R"(,"wallpaper":null,"voice":)" + kVoice + "}";
  // A length error counts the position of the first missing required field, not the elements
  // given. Three elements report length 4 because the fourth, workflow_presets, may be absent and
  // appearance is the one missed. The second text lacks voice too, but the earlier field is the
  // one named. The replaced "System" is 8 characters with its quotes.
  const Case text[] = {
      {no_appearance, "missing field `appearance`"},
      {R"({"main_config":)" + kConfig + R"(,"roles":)" + kRoles + R"(,"appearance":"Dark","wallpaper":null})",
       "missing field `onboarding_complete`"},
      {settings(R"(,"workflow_presets":{"bug_fix":{}})"),
       "unknown variant `bug_fix`, expected one of `feature`, `refactoring`, `bug-fix`, `perf-issue`, `hillclimb`, "
       "`judgment-prose`, `hardest-tasks`, `how-explorer`, `how-explainer`, `why-synthesizer`, `reflect-tooling`, "
       "`reflect-judgment`, `swarm-workers`, `no-comments-reviewer`, `blast-radius-reviewer`, `review-reviewer`, "
       "`how-critics`, `why-investigators`, `arena-runners`, `arena-cross-judge-pool`, `architect-runners`, "
       "`interrogate-reviewers`"},
      {"[true," + kConfig + "," + kRoles + "]", "invalid length 4, expected struct Settings with 7 elements"},
      {"[true," + kConfig + "]", "invalid length 2, expected struct Settings with 7 elements"},
      {"[true," + kConfig + "," + kRoles + R"(,null,"Light"])", "invalid length 5, expected struct Settings with 7 elements"},
      {settings("").replace(settings("").find(R"("System")"), 8, R"("light")"),
       "unknown variant `light`, expected one of `Light`, `Dark`, `System`"},
  };
  testing::expect_text_refusals<Settings>(text);
  const Case roles[] = {
      {"{\"planner\":" + kConfig + ",\"builder\":" + kConfig + ",\"researcher\":" + kConfig + "}",
       "missing field `reviewer`"},
  };
  testing::expect_text_refusals<RoleConfigs>(roles);
  const Case voice[] = {
      {"[true,false]", "invalid length 2, expected struct VoicePreferences with 4 elements"},
  };
  testing::expect_text_refusals<VoicePreferences>(voice);

  // The offset 8 skips the quoted key and its colon, so the whole voice object becomes null. The
  // brace in the search text tells this key from the string member of the same name inside it.
  const Case value[] = {
      {settings("").replace(settings("").find(R"("voice":{)") + 8, kVoice.size(), "null"),
       "invalid type: unit value, expected struct VoicePreferences"},
      {settings(R"(,"workflow_presets":[])"), "invalid type: sequence, expected a map"},
      {"[true," + kConfig + "," + kRoles + "]", "invalid length 4, expected struct Settings with 7 elements"},
  };
  testing::expect_value_failures<Settings>(value);
}

}  // namespace
}  // namespace zintu::domain::settings_test
