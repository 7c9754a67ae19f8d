// Desktop, settings and provider commands, through the store's commit.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apply/desktops_fixture.h"
#include "zintu/spaces/spaces.h"

namespace zintu::apply::testing::desktop_actions_test {
namespace {

using A = commands::Action;
using commands::Effect;
using domain::AgentConfig;
using domain::Principal;
using domain::Provider;
using domain::ProviderUpdate;
using domain::ProviderUpdateStatus;
using domain::WorkflowPreset;
using domain::WorkflowRole;

// Runs commands against a Desks fixture, mostly through its run helper, which answers with a
// receipt or an error. Refusals are matched by their exact text; accepted commands are judged by
// the state they leave and by the created entities, effects and revision in the receipt. Where a
// test issues several commands on one fixture, each builds on the state the one before it left, so
// their order matters.
const std::string kNeedsSettings = "requires local user or Settings management permission";
// "Updating provider…", the ellipsis one character.
const std::string kUpdating = "Updating provider\xE2\x80\xA6";

TEST(DesktopActions, RefusalsNameTheFirstRuleBroken) {
  Desks d;
  struct Row {
    const char* name;
    Principal who;
    AnyAction action;
    std::string message;
  };
  // Several rows break more than one rule, and the expected text fixes which check answers first.
  // The worker has no Settings permission, as its provider update row shows, yet when it asks for
  // a major Codex upgrade it is told that no such upgrade exists. Likewise it is refused as an
  // agent on its own desktop, but for crossing desktops on the other one.
  const Row rows[] = {
      {"agent renames its own desktop", Principal::agent(d.worker), A::RenameDesktop{d.home, "Mine"},
       "requires user or authorized device"},
      {"agent renames another desktop", Principal::agent(d.worker), A::RenameDesktop{d.work, "Mine"},
       "cross-desktop access denied"},
      {"agent switches desktop", Principal::agent(d.worker), A::SwitchDesktop{d.home},
       "requires user or authorized device"},
      // The commit's space rules refuse it before the desktop access check.
      {"device without control of that desktop", Principal::device(d.controller),
       A::SetDesktopColor{d.work, domain::DesktopColor::Rose},
       "Only desktop admins and people who control \u201cMain\u201d can change this desktop"},
      {"unknown desktop", Principal::user(), A::SetDesktopLayout{new_id(), domain::Layout::Grid},
       "desktop does not exist"},
      {"device creates a desktop", Principal::device(d.manager), A::CreateDesktop{"Lab"}, "requires local user"},
      {"device deletes a desktop", Principal::device(d.manager), A::DeleteDesktop{d.work}, "requires local user"},
      {"device opens the computer", Principal::device(d.manager), A::SetLocalComputerAccess{d.home, true},
       "requires local user"},
      {"computer access on an unknown desktop", Principal::user(), A::SetLocalComputerAccess{new_id(), true},
       "desktop missing"},
      {"blank desktop name", Principal::user(), A::CreateDesktop{" \t"}, "required text is blank"},
      {"desktop name over 256 bytes", Principal::user(), A::CreateDesktop{std::string(257, 'x')},
       "text exceeds bounds or contains null bytes"},
      {"intelligence from a controlling device", Principal::device(d.controller),
       A::SetDesktopIntelligence{d.home, {.semantic_recall = true}}, kNeedsSettings},
      {"intelligence from an agent", Principal::agent(d.home_main), A::SetDesktopIntelligence{d.home, {}},
       kNeedsSettings},
      {"settings from a controlling device", Principal::device(d.controller), A::UpdateSettings{}, kNeedsSettings},
      {"preset from an agent", Principal::agent(d.worker), A::SetWorkflowPreset{}, kNeedsSettings},
      {"provider update from an agent", Principal::agent(d.worker), A::UpdateProvider{Provider::Claude},
       kNeedsSettings},
      {"major upgrade of a provider without one", Principal::agent(d.worker),
       A::UpgradeProviderMajor{Provider::Codex}, "This provider has no supported major upgrade"},
  };
  // One fixture serves all rows, which works because every row expects a refusal. A command that
  // went through would change the desktops that later rows are judged against.
  for (const Row& row : rows) expect_refused(d, row.who, row.action, row.message, row.name);
}

TEST(DesktopActions, DesktopSettingsChangeOnlyTheirDesktop) {
  // The action is a function of the fixture because the home desktop's identifier is known only
  // once a Desks exists, and each row builds a new one.
  struct Row {
    const char* name;
    std::function<AnyAction(const Desks&)> action;
    std::function<bool(const domain::Desktop&)> changed;
  };
  const Row rows[] = {
      {"rename keeps the text as given", [](const Desks& d) { return A::RenameDesktop{d.home, "  Studio "}; },
       [](const domain::Desktop& x) { return x.name == "  Studio "; }},
      {"colour", [](const Desks& d) { return A::SetDesktopColor{d.home, domain::DesktopColor::Amber}; },
       [](const domain::Desktop& x) { return x.color == domain::DesktopColor::Amber; }},
      {"appearance", [](const Desks& d) { return A::SetDesktopAppearance{d.home, domain::Appearance::Dark}; },
       [](const domain::Desktop& x) { return x.appearance == domain::Appearance::Dark; }},
      {"intelligence replaced whole",
       [](const Desks& d) {
         return A::SetDesktopIntelligence{d.home, {.workflow_suggestions = true, .computer_guidance = true}};
       },
       [](const domain::Desktop& x) {
         // Comparing the whole policy, not just the two flags named in the command, also catches
         // another flag that was kept or switched on.
         return x.intelligence ==
                domain::IntelligencePolicy{.workflow_suggestions = true, .computer_guidance = true};
       }},
      {"local computer", [](const Desks& d) { return A::SetLocalComputerAccess{d.home, true}; },
       [](const domain::Desktop& x) { return x.local_computer_access; }},
      {"layout", [](const Desks& d) { return A::SetDesktopLayout{d.home, domain::Layout::Columns}; },
       [](const domain::Desktop& x) { return x.layout == domain::Layout::Columns; }},
      {"wallpaper", [](const Desks& d) { return A::SetDesktopWallpaper{d.home, "dunes.png"}; },
       [](const domain::Desktop& x) { return x.wallpaper == "dunes.png"; }},
      {"no wallpaper clears it", [](const Desks& d) { return A::SetDesktopWallpaper{d.home, std::nullopt}; },
       [](const domain::Desktop& x) { return !x.wallpaper; }},
  };
  for (const Row& row : rows) {
    Desks d;
    // Gives the row that clears the wallpaper something to remove; with none set beforehand it
    // would pass without any change.
    d.state.desktops[0].wallpaper = "waves.png";
    d.state.revision = 41;
    // This has to be a copy: commits change the state in place, and a reference would end up
    // comparing the second desktop with itself.
    domain::Desktop other = d.state.desktops[1];
    // The user and a device that controls the desktop (a Settings-management
    // device for intelligence) may both make these changes; only the user
    // opens the local computer.
    std::vector<Principal> who_may = {Principal::user()};
    // The row's name decides who runs it. Only "local computer" begins with "local", so it alone
    // is left to the user; a new or renamed row with that prefix would silently lose its device
    // run.
    if (!std::string_view(row.name).starts_with("local")) who_may.push_back(Principal::device(d.manager));
    // The second principal repeats the command on the state the first one left, so it sets a value
    // that is already there and must still be accepted.
    for (Principal who : who_may) {
      auto receipt = d.run(who, row.action(d));
      ASSERT_TRUE(receipt) << row.name << ": " << receipt.error().text();
      EXPECT_TRUE(row.changed(d.state.desktops[0])) << row.name;
      EXPECT_TRUE(receipt->created.empty() && receipt->effects.empty()) << row.name;
    }
    // Each accepted commit adds one, even when it repeats the same value: 41 + 2 = 43 where the
    // user and the device both run, and 41 + 1 = 42 for the local computer row.
    EXPECT_EQ(d.state.revision, 41u + who_may.size()) << row.name;
    EXPECT_EQ(d.state.desktops[1], other) << row.name;
  }
}

TEST(DesktopActions, SwitchDesktopAndUnchangedCommandsStillAdvanceTheRevision) {
  Desks d;
  d.state.revision = 7;
  auto receipt = d.run(Principal::device(d.manager), A::SwitchDesktop{d.work});
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(d.state.active_desktop, d.work);
  // Switching to the desktop already shown changes nothing but the revision.
  receipt = d.run(Principal::user(), A::SwitchDesktop{d.work});
  ASSERT_TRUE(receipt);
  // Starting from 7, the device's switch gives 8 and the user's repeat gives 9. The receipt
  // reports the revision its own commit reached, so it agrees with the state.
  EXPECT_EQ(receipt->revision, 9u);
  EXPECT_EQ(d.state.revision, 9u);
  EXPECT_TRUE(receipt->created.empty());
  EXPECT_TRUE(receipt->effects.empty());
  EXPECT_FALSE(receipt->replayed);
}

TEST(DesktopActions, LayoutFollowsIntoTheDefaultSpaceOnly) {
  Desks d;
  // Without a default space on the home desktop no space would be expected to follow, and the loop
  // below could pass with the layout never copied.
  ASSERT_NE(d.state.default_space(d.home), nullptr);
  // Made directly on the state, not by a command, so that the home desktop has a second space
  // which the layout must leave alone.
  ASSERT_TRUE(spaces::create_space(d.state, d.home, "Side", domain::DesktopColor::Rose, d.state.people.at(0).id, false));
  auto receipt = d.run(Principal::user(), A::SetDesktopLayout{d.home, domain::Layout::Dwindle});
  ASSERT_TRUE(receipt) << receipt.error().report();
  for (const auto& space : d.state.spaces) {
    bool follows = space.desktop == d.home && space.default_;
    // The equality tests both directions: the home desktop's default space must have the new
    // layout, and a space that is on another desktop or is not the default must not have it.
    EXPECT_EQ(space.layout == domain::Layout::Dwindle, follows) << space.name;
  }
}

TEST(DesktopActions, CreateDesktopReportsWhatTheBuilderMade) {
  Desks d;
  auto receipt = d.run(Principal::user(), A::CreateDesktop{"Lab"});
  ASSERT_TRUE(receipt) << receipt.error().text();
  // The new desktop is expected at the end of the list. Creating it does not switch to it, so the
  // active desktop is still home.
  const domain::Desktop& lab = d.state.desktops.back();
  EXPECT_EQ(lab.name, "Lab");
  EXPECT_EQ(d.state.active_desktop, d.home);
  // Desktop, main agent, profile, window, and the main space of the host person.
  using K = domain::EntityId::Kind;
  // The order of the created list is checked as well as its content. The size is asserted first
  // because the lines below index up to 4, and a shorter list would be read past its end.
  ASSERT_EQ(receipt->created.size(), 5u);
  EXPECT_EQ(receipt->created[0], domain::EntityId::of(K::Desktop, lab.id));
  EXPECT_EQ(receipt->created[1], domain::EntityId::of(K::Agent, lab.main_agent));
  EXPECT_EQ(receipt->created[2].kind(), K::Profile);
  EXPECT_EQ(receipt->created[3].kind(), K::Window);
  EXPECT_EQ(receipt->created[4].kind(), K::Space);
  EXPECT_TRUE(receipt->effects.empty());
}

TEST(DesktopActions, DeleteDesktopClosesItsWindows) {
  Desks d;
  // Collected before the commit and in state order, because the effects are compared as a
  // sequence: one CloseWindow for each of these windows, in this order, and nothing else.
  std::vector<Uuid> work_windows;
  for (const auto& w : d.state.windows) {
    if (w.desktop == d.work) work_windows.push_back(w.id);
  }
  // With no window on that desktop the expected list would be empty, and a delete that closed
  // nothing would pass.
  ASSERT_FALSE(work_windows.empty());
  auto receipt = d.run(Principal::user(), A::DeleteDesktop{d.work});
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(d.state.desktop(d.work), nullptr);
  EXPECT_EQ(d.state.agent(d.work_main), nullptr);
  std::vector<Effect> closes;
  for (Uuid id : work_windows) closes.push_back({Effect::CloseWindow{id}});
  EXPECT_EQ(receipt->effects, closes);
  EXPECT_NE(d.state.desktop(d.home), nullptr);
}

TEST(ProviderUpdates, OneUpdatePerProviderWhileNothingUsesIt) {
  Desks d;
  // Claude's finished entry stands first on purpose. When it is replaced, the old entry goes and
  // the new one is appended, so Grok moves to index 0 and Claude to index 1.
  d.state.provider_updates = {
      {.provider = Provider::Claude, .request = new_id(), .status = ProviderUpdateStatus::Failed, .message = "x"},
      {.provider = Provider::Grok, .request = new_id(), .status = ProviderUpdateStatus::Succeeded, .message = "y"},
  };
  // The envelope is built here instead of inside run, so that its identifier is at hand to compare
  // with the request recorded in the update entry.
  auto envelope = commands::CommandEnvelope::create(A{A::UpdateProvider{Provider::Claude}});
  auto receipt = commit(d.state, Principal::device(d.manager), envelope);
  ASSERT_TRUE(receipt) << receipt.error().text();
  // The finished Claude entry is replaced; Grok's stays first.
  ASSERT_EQ(d.state.provider_updates.size(), 2u);
  EXPECT_EQ(d.state.provider_updates[0].provider, Provider::Grok);
  const ProviderUpdate& update = d.state.provider_updates[1];
  EXPECT_EQ(update.provider, Provider::Claude);
  EXPECT_EQ(update.request, envelope.id);
  EXPECT_EQ(update.status, ProviderUpdateStatus::Updating);
  EXPECT_EQ(update.message, kUpdating);
  // Counts bytes, not characters: "Updating provider" takes 17 and the ellipsis takes 3 in UTF-8,
  // which makes 20. Three plain dots would also give 20, so the text comparison above is needed
  // too.
  EXPECT_EQ(update.message.size(), 20u);
  ASSERT_EQ(receipt->effects.size(), 1u);
  EXPECT_EQ(receipt->effects[0], Effect{Effect::UpdateProvider{Provider::Claude}});

  // The entry written by the commit above is still Updating, and that is what refuses this
  // request, whoever asks.
  expect_refused(d, Principal::user(), A::UpdateProvider{Provider::Claude}, "This provider is already updating",
                 "second request while updating");
  for (auto status : {ProviderUpdateStatus::Succeeded, ProviderUpdateStatus::Failed, ProviderUpdateStatus::Interrupted}) {
    // Ends the update by hand so that the next request is accepted. Index 1 remains Claude's on
    // every pass, because each accepted request removes the old Claude entry and appends its
    // successor after Grok's.
    d.state.provider_updates[1].status = status;
    ASSERT_TRUE(d.run(Principal::user(), A::UpdateProvider{Provider::Claude}));
    EXPECT_EQ(std::ranges::count_if(d.state.provider_updates,
                                    [](const ProviderUpdate& u) { return u.provider == Provider::Claude; }),
              1);
  }

  // Claude is updating again after the loop, yet OpenCode's upgrade goes through, so an update
  // under way holds back its own provider and not the others.
  auto upgrade = d.run(Principal::user(), A::UpgradeProviderMajor{Provider::OpenCode});
  ASSERT_TRUE(upgrade) << upgrade.error().text();
  EXPECT_EQ(upgrade->effects, only(Effect::UpgradeProviderMajor{Provider::OpenCode}));
}

TEST(ProviderUpdates, RefusedWhileTheProviderIsInUse) {
  const std::string kInUse = "Finish this provider's chats and close its provider terminals before updating";
  {
    Desks d;
    // The worker runs a Codex task.
    domain::Task task{.id = new_id(), .desktop = d.home, .goal = "Fix it", .status = domain::TaskStatus::Running,
                      .assigned_agent = d.worker};
    d.state.tasks.push_back(task);
    // Status, task and run are set together, since the state check reports a running agent without
    // a run as a mismatch, and the test needs the refusal to come from the provider being in use.
    d.agent(d.worker).status = domain::AgentStatus::Running;
    d.agent(d.worker).task = task.id;
    d.agent(d.worker).run = new_id();
    expect_refused(d, Principal::user(), A::UpdateProvider{Provider::Codex}, kInUse, "running agent");
    // The Codex agent is still running here. Use is counted per provider, so Claude may update,
    // and the refused request has left nothing behind that blocks it.
    EXPECT_TRUE(d.run(Principal::user(), A::UpdateProvider{Provider::Claude}));
  }
  {
    Desks d;
    // A new fixture, so the running agent from the block above plays no part: this test gives the
    // worker no task or run, and the open provider terminal is what causes the refusal.
    d.state.windows.push_back({.id = new_id(), .desktop = d.home, .owner = d.worker,
                               .kind = domain::WindowKind::ProviderTerminal, .title = "Codex",
                               .placement = {0, 0, 800, 600}});
    expect_refused(d, Principal::user(), A::UpdateProvider{Provider::Codex}, kInUse, "open provider terminal");
  }
}

TEST(ProviderUpdates, NewRequestCarriesTheKnownMajorVersion) {
  // The previous entry is the one the new request replaces, and the carried value is the major
  // version expected in the entry that takes its place, or none.
  struct Row {
    const char* name;
    ProviderUpdate previous;
    std::optional<std::uint64_t> carried;
  };
  auto opencode = [](std::string message, ProviderUpdateStatus status = ProviderUpdateStatus::Succeeded,
                     std::optional<std::uint64_t> major = std::nullopt) {
    return ProviderUpdate{.provider = Provider::OpenCode, .request = new_id(), .status = status,
                          .message = std::move(message), .installed_major = major};
  };
  // A stored major is taken first, so 3 wins over the 7.0.0 in the message. Otherwise the message
  // of a succeeded update is read, and only with a known prefix and a three-part version:
  // "v1.4.2." gives 1, while "v1.4." and "v1.4.2.7." give nothing. A pre-release suffix does not
  // count as a further part, so "2.0.1-beta.3" gives 2.
  const Row rows[] = {
      {"three-part version", opencode("Updated \xC2\xB7 opencode v1.4.2."), 1},
      {"two pieces", opencode("Updated \xC2\xB7 opencode v1.4."), std::nullopt},
      {"four pieces", opencode("Updated \xC2\xB7 opencode v1.4.2.7."), std::nullopt},
      {"pre-release", opencode("Up to date \xC2\xB7 2.0.1-beta.3 installed"), 2},
      {"no known prefix", opencode("Updated: 1.4.2"), std::nullopt},
      {"failed update", opencode("Updated \xC2\xB7 1.4.2", ProviderUpdateStatus::Failed), std::nullopt},
      {"stored major wins", opencode("Updated \xC2\xB7 7.0.0", ProviderUpdateStatus::Succeeded, 3), 3},
      {"stored major of an interrupted update", opencode("x", ProviderUpdateStatus::Interrupted, 2), 2},
  };
  for (const Row& row : rows) {
    Desks d;
    // Makes the previous entry the only one, so a size of 1 after the commit shows that it was
    // replaced and not joined by a second.
    d.state.provider_updates = {row.previous};
    auto receipt = d.run(Principal::user(), A::UpdateProvider{Provider::OpenCode});
    ASSERT_TRUE(receipt) << row.name << ": " << receipt.error().text();
    ASSERT_EQ(d.state.provider_updates.size(), 1u) << row.name;
    EXPECT_EQ(d.state.provider_updates[0].installed_major, row.carried) << row.name;
  }
}

TEST(Settings, UpdateSettingsKeepsTheSavedPresets) {
  Desks d;
  WorkflowPreset saved{WorkflowPreset::Single{AgentConfig{.provider = Provider::Claude}}};
  d.state.settings.workflow_presets = {{{WorkflowRole::BugFix, saved}}};
  domain::Settings next = d.state.settings;
  next.onboarding_complete = true;
  next.wallpaper = "dunes.png";
  // The incoming settings carry no presets at all. The commit must read that as leaving the saved
  // ones alone, not as clearing them.
  next.workflow_presets.reset();
  ASSERT_TRUE(d.run(Principal::device(d.manager), A::UpdateSettings{next}));
  EXPECT_TRUE(d.state.settings.onboarding_complete);
  EXPECT_EQ(d.state.settings.wallpaper, "dunes.png");
  ASSERT_TRUE(d.state.settings.workflow_presets);
  EXPECT_EQ(d.state.settings.workflow_presets->at(WorkflowRole::BugFix), saved);

  // These settings are otherwise the ones just accepted, so the overlong model name is what the
  // refusal is about.
  next.main_config.model = std::string(257, 'm');
  expect_refused(d, Principal::user(), A::UpdateSettings{next}, "text exceeds bounds or contains null bytes",
                 "main model over its bound");
}

TEST(Settings, WorkflowPresetsChangeOnlyFromWhatTheEditorSaw) {
  const std::string kChanged = "workflow preset changed since this edit began; reload the saved preset";
  WorkflowPreset claude{WorkflowPreset::Single{AgentConfig{.provider = Provider::Claude}}};
  WorkflowPreset codex{WorkflowPreset::Single{AgentConfig{.provider = Provider::Codex}}};
  Desks d;
  // Returns a copy of the presets as they stand at the moment of the call, so each check after a
  // commit sees that commit's result.
  auto presets = [&] { return d.state.settings.workflow_presets; };

  // The second field is the preset the editor saw when the edit began and the third is the one to
  // save; an empty value means none in either place. The command goes through only if the second
  // field matches what is saved now.
  ASSERT_TRUE(d.run(Principal::user(), A::SetWorkflowPreset{WorkflowRole::BugFix, std::nullopt, claude}));
  ASSERT_TRUE(presets());
  EXPECT_EQ(presets()->at(WorkflowRole::BugFix), claude);

  expect_refused(d, Principal::user(), A::SetWorkflowPreset{WorkflowRole::BugFix, std::nullopt, codex}, kChanged,
                 "expected none while one is saved");
  expect_refused(d, Principal::user(), A::SetWorkflowPreset{WorkflowRole::BugFix, codex, codex}, kChanged,
                 "expected another preset");
  expect_refused(d, Principal::user(), A::SetWorkflowPreset{WorkflowRole::Feature, claude, std::nullopt}, kChanged,
                 "expected one where none is saved");

  // Expecting the Claude preset succeeds here only because the three refused edits above left it
  // in place.
  ASSERT_TRUE(d.run(Principal::device(d.manager), A::SetWorkflowPreset{WorkflowRole::BugFix, claude, codex}));
  EXPECT_EQ(presets()->at(WorkflowRole::BugFix), codex);
  ASSERT_TRUE(d.run(Principal::user(), A::SetWorkflowPreset{WorkflowRole::Feature, std::nullopt, claude}));
  ASSERT_TRUE(d.run(Principal::user(), A::SetWorkflowPreset{WorkflowRole::BugFix, codex, std::nullopt}));
  // BugFix has been cleared and Feature is still saved, so one entry remains and the set itself
  // must stay.
  EXPECT_EQ(presets()->size(), 1u);
  // Removing the last preset leaves none saved, not an empty set.
  ASSERT_TRUE(d.run(Principal::user(), A::SetWorkflowPreset{WorkflowRole::Feature, claude, std::nullopt}));
  EXPECT_FALSE(presets().has_value());
  // Clearing a role that has nothing saved changes nothing.
  ASSERT_TRUE(d.run(Principal::user(), A::SetWorkflowPreset{WorkflowRole::Feature, std::nullopt, std::nullopt}));
  // Expecting none where none is saved counts as a match, so the command is accepted instead of
  // being refused as changed.
  EXPECT_FALSE(presets().has_value());
}

TEST(Settings, WorkflowPresetsAreCheckedBeforeTheyAreSaved) {
  Desks d;
  // A single configuration for a panel role, and a configuration naming an unknown account.
  WorkflowPreset single{WorkflowPreset::Single{AgentConfig{}}};
  // Kept for the comparison at the end, which shows that neither refused command left a trace in
  // the settings.
  domain::Settings before = d.state.settings;
  auto wrong_shape = d.run(Principal::user(), A::SetWorkflowPreset{WorkflowRole::HowCritics, std::nullopt, single});
  ASSERT_FALSE(wrong_shape);
  // The error's own text names only the workflow role. The reason is the first entry of its
  // causes, so both have to be read to learn what went wrong.
  EXPECT_EQ(wrong_shape.error().text(), "workflow how-critics");
  EXPECT_EQ(wrong_shape.error().causes().at(0), "workflow preset has the wrong single/panel shape");

  // BugFix takes a single configuration, as the tests above show, so the shape is right this time
  // and the unknown account is left as the reason for refusal.
  WorkflowPreset unknown_account{WorkflowPreset::Single{AgentConfig{.account = new_id()}}};
  auto bad_account = d.run(Principal::user(), A::SetWorkflowPreset{WorkflowRole::BugFix, std::nullopt, unknown_account});
  ASSERT_FALSE(bad_account);
  EXPECT_EQ(bad_account.error().causes().at(0), "account does not exist");
  EXPECT_EQ(d.state.settings, before);
}

}  // namespace
}  // namespace zintu::apply::testing::desktop_actions_test
