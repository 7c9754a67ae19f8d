#include "remote_service/choices.h"

#include <gtest/gtest.h>

namespace zintu::remote_service::choices_test {
namespace {

using domain::Effort;
using providers::EffortLevel;

TEST(LauncherModelEntry, LabelsAndEfforts) {
  const EffortLevel kDefaults[] = {EffortLevel::Low, EffortLevel::High};
  const providers::ModelInfo own = providers::model_info_new("m-1", "Model One", false,
                                                             {EffortLevel::Minimal, EffortLevel::XHigh, EffortLevel::Ultra});
  providers::ModelInfo bare = providers::model_info_new("m-2", "", false, {});
  bare.display_name.reset();
  struct Case {
    std::string_view name;
    const providers::ModelInfo& model;
    bool model_list_only;
    wire::DesktopLauncherModel want;
  };
  const Case kCases[] = {
      {"own efforts", own, false, {"m-1", "Model One", {Effort::Default, Effort::Minimal, Effort::XHigh, Effort::Ultra}}},
      {"own efforts, list only", own, true,
       {"m-1", "Model One", {Effort::Default, Effort::Minimal, Effort::XHigh, Effort::Ultra}}},
      {"provider defaults", bare, false, {"m-2", "m-2", {Effort::Default, Effort::Low, Effort::High}}},
      {"list only", bare, true, {"m-2", "m-2", {Effort::Default}}},
  };
  for (const Case& c : kCases) EXPECT_EQ(launcher_model_entry(c.model, kDefaults, c.model_list_only), c.want) << c.name;
}

TEST(FolderChoiceText, InvalidBytesBecomeReplacementCharacters) {
  const Uuid id = new_id();
  EXPECT_EQ(folder_choice_with_text_path({id, "Work", "/srv/a\xff" "b"}),
            (wire::CloudFolderChoice{id, "Work", "/srv/a\xef\xbf\xbd" "b"}));
  EXPECT_EQ(folder_choice_with_text_path({id, "Café", "/srv/café"}), (wire::CloudFolderChoice{id, "Café", "/srv/café"}));
}

}  // namespace
}  // namespace zintu::remote_service::choices_test
