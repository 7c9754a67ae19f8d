/*
 * Checks how the launcher's provider, model and effort choices are built from the provider
 * profiles and model catalogs. Effort lists start with Default. A model's own efforts come next;
 * without them the provider's defaults are used, unless the caller says that only the model list
 * counts, which leaves Default alone. The full list is compared with the live catalogs, while the
 * smaller tests use made-up models.
 */
#include "remote_hosting/launcher_choices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "zintu/launch/profile.h"

namespace zintu::remote_hosting::launcher_choices_test {
namespace {

using domain::Effort;
using providers::EffortLevel;

TEST(LauncherChoicesTest, SixProvidersInTheirOrderWithTheirProfilesEfforts) {
  const auto choices = launcher_provider_choices();
  ASSERT_EQ(choices.size(), 6u);
  // The rows fix the order as well as the labels, since they are compared index by index.
  const std::pair<domain::Provider, std::string> rows[] = {
      {domain::Provider::Codex, "Codex"},       {domain::Provider::Claude, "Claude"},
      {domain::Provider::Grok, "Grok"},         {domain::Provider::Antigravity, "Antigravity"},
      {domain::Provider::OpenCode, "OpenCode"}, {domain::Provider::Cursor, "Cursor"},
  };
  // A Claude model without efforts of its own offers Default alone.
  const auto& claude = choices[1].models;
  // Looked up by part of the id, so the test does not depend on the full model name.
  const auto haiku = std::ranges::find_if(claude, [](const auto& m) { return m.id.find("haiku") != std::string::npos; });
  // Must stop the test here, because the iterator is dereferenced next.
  ASSERT_NE(haiku, claude.end());
  EXPECT_EQ(haiku->efforts, (std::vector<Effort>{Effort::Default}));
  for (std::size_t i = 0; i < choices.size(); ++i) {
    EXPECT_EQ(choices[i].id, rows[i].first) << i;
    EXPECT_EQ(choices[i].label, rows[i].second) << i;
    // The expected list goes through launcher_efforts too; that function is checked against
    // literal lists in the next test.
    EXPECT_EQ(choices[i].efforts, launcher_efforts(providers::provider_profile(rows[i].first).efforts)) << i;
    EXPECT_EQ(choices[i].models.size(), providers::model_catalog(rows[i].first).models.size()) << i;
    for (const auto& model : choices[i].models) {
      // Reading front() relies on a model's list never being empty, which holds as Default is put
      // in first.
      EXPECT_EQ(model.efforts.front(), Effort::Default) << model.id;
      EXPECT_EQ(std::ranges::count(model.efforts, Effort::None), 0) << model.id;
    }
  }
}

TEST(LauncherChoicesTest, EffortsStartWithDefault) {
  // No efforts at all still gives one choice, Default.
  EXPECT_EQ(launcher_efforts({}), (std::vector<Effort>{Effort::Default}));
  const EffortLevel four[] = {EffortLevel::Minimal, EffortLevel::Low, EffortLevel::Medium, EffortLevel::High};
  EXPECT_EQ(launcher_efforts(four),
            (std::vector<Effort>{Effort::Default, Effort::Minimal, Effort::Low, Effort::Medium, Effort::High}));
}

TEST(LauncherChoicesTest, AModelOffersItsOwnEffortsOrTheProvidersDefaults) {
  const EffortLevel defaults[] = {EffortLevel::Low, EffortLevel::High};
  const providers::ModelInfo labelled = providers::model_info_new("m-1", "Model One", false, {EffortLevel::Max});
  providers::ModelInfo bare = providers::model_info_new("m-2", "", false, {});
  // With no display name the label falls back to the id, so "m-2" appears twice in the entries
  // expected below.
  bare.display_name.reset();
  EXPECT_EQ(launcher_model_entry(labelled, defaults),
            (wire::DesktopLauncherModel{"m-1", "Model One", {Effort::Default, Effort::Max}}));
  EXPECT_EQ(launcher_model_entry(bare, defaults),
            (wire::DesktopLauncherModel{"m-2", "m-2", {Effort::Default, Effort::Low, Effort::High}}));
  // The last argument turns off the fallback to the provider's defaults: Low and High disappear
  // and Default remains.
  EXPECT_EQ(launcher_model_entry(bare, defaults, true), (wire::DesktopLauncherModel{"m-2", "m-2", {Effort::Default}}));
}

TEST(LauncherModelEntry, LabelsAndEfforts) {
  const EffortLevel kDefaults[] = {EffortLevel::Low, EffortLevel::High};
  const providers::ModelInfo own = providers::model_info_new("m-1", "Model One", false,
                                                             {EffortLevel::Minimal, EffortLevel::XHigh, EffortLevel::Ultra});
  providers::ModelInfo bare = providers::model_info_new("m-2", "", false, {});
  bare.display_name.reset();
  struct Case {
    std::string_view name;
    // Held by reference, so the models must outlive the table of cases.
    const providers::ModelInfo& model;
    bool model_list_only;
    wire::DesktopLauncherModel want;
  };
  // The flag changes nothing for a model with its own efforts; it matters only for the bare one.
  const Case kCases[] = {
      {"own efforts", own, false, {"m-1", "Model One", {Effort::Default, Effort::Minimal, Effort::XHigh, Effort::Ultra}}},
      {"own efforts, list only", own, true,
       {"m-1", "Model One", {Effort::Default, Effort::Minimal, Effort::XHigh, Effort::Ultra}}},
      {"provider defaults", bare, false, {"m-2", "m-2", {Effort::Default, Effort::Low, Effort::High}}},
      {"list only", bare, true, {"m-2", "m-2", {Effort::Default}}},
  };
  for (const Case& c : kCases) EXPECT_EQ(launcher_model_entry(c.model, kDefaults, c.model_list_only), c.want) << c.name;
}

}  // namespace
}  // namespace zintu::remote_hosting::launcher_choices_test
