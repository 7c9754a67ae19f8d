// The check of a command's result gives the whole-state check's answer, while
// looking only at what a new desktop brought.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zintu/access/provider_access.h"
#include "zintu/apply/apply.h"
#include "zintu/apply/state_validation.h"
#include "zintu/commands/envelope.h"
#include "zintu/domain/state.h"
#include "zintu/memory/upkeep.h"

namespace zintu::apply::command_result_test {
namespace {

using namespace domain;
using commands::Action;
using commands::CommandEnvelope;

// The initial state at revision 10, with a request to its main agent that the
// main agent's memory has taken in, and a removed device.
struct World {
  AppState state = AppState::initial();
  Uuid message = new_id();
  Uuid removed_device = new_id();

  World() {
    state.revision = 10;
    const Desktop& home = state.desktops[0];
    state.messages.push_back(Message{.id = message,
                                     .desktop = home.id,
                                     .target = {MessageTarget::Agent{home.main_agent}},
                                     .author = {MessageAuthor::User{}},
                                     .body = "Plan the week",
                                     .revision = 9});
    state.removed_device_ids.insert(removed_device);
    memory::sync_agent_memories(state);
  }
};

// `action` committed as the store commits it, up to its check: the state is
// changed in place; the answers of the check of its result and of the
// whole-state check.
struct Checked {
  std::expected<CheckNotes, AppError> result;
  std::expected<void, AppError> whole;
};
[[nodiscard]] Checked commit(AppState& state, Action action, const std::function<void(AppState&)>& change_result) {
  const StateBeforeCommand before = StateBeforeCommand::of(state);
  ++state.revision;
  const CommandEnvelope envelope = CommandEnvelope::create(std::move(action));
  auto receipt = apply_action(state, Principal::user(), envelope);
  EXPECT_TRUE(receipt) << receipt.error().text();
  EXPECT_TRUE(access::resolve_agent_accounts(state, Principal::user(), envelope, receipt->created));
  const std::size_t first_taken = memory::sync_agent_memories(state);
  change_result(state);
  return {validate_command_result(state, envelope, *receipt, before, first_taken), validate_state(state)};
}

[[nodiscard]] Checked create_desktop(AppState& state, const std::function<void(AppState&)>& change_result) {
  return commit(state, Action{Action::CreateDesktop{"Work"}}, change_result);
}

// Rows change the world before the command or the state it left (as a
// reducer at fault would), each with the whole check's text ("" passes): the
// answer is the same either way.
TEST(ValidateCommandResult, AnswersAsTheWholeCheckForANewDesktop) {
  struct Row {
    const char* expected;
    std::function<void(World&)> before;
    std::function<void(World&, AppState&)> after;
  };
  const auto nothing_before = [](World&) {};
  const auto nothing_after = [](World&, AppState&) {};
  const auto host = [](AppState& s) -> Person& { return s.people[0]; };
  const Row rows[] = {
      {"", nothing_before, nothing_after},
      // a world without people: no default space, no host
      {"", [](World& w) {
         w.state.people.clear();
         w.state.spaces.clear();
       },
       nothing_after},
      // an upkeep that takes in an earlier message: the whole state is checked
      {"", [](World& w) { w.state.agent_memories.begin()->second.observed_revision = 2; }, nothing_after},
      // identifiers met elsewhere in the state
      {"nil or duplicate entity ID", nothing_before,
       [](World&, AppState& s) { s.desktops.back().id = s.agents.front().id; }},
      {"nil or duplicate entity ID", nothing_before, [](World& w, AppState& s) { s.profiles.back().id = w.message; }},
      {"nil or duplicate entity ID", nothing_before, [](World&, AppState& s) { s.spaces.back().id = Uuid(); }},
      {"nil or duplicate entity ID", nothing_before,
       [](World&, AppState& s) { s.windows.edit_back().id = s.agents.back().id; }},
      {"invalid removed device identity", nothing_before,
       [](World& w, AppState& s) { s.windows.edit_back().id = w.removed_device; }},
      // the new records' own rules
      {"revision out of range", nothing_before, [](World&, AppState& s) { s.revision = 1ull << 63; }},
      {"required text is blank", nothing_before, [](World&, AppState& s) { s.desktops.back().name = " "; }},
      {"text exceeds bounds or contains null bytes", nothing_before,
       [](World&, AppState& s) { s.desktops.back().wallpaper = std::string(8193, 'w'); }},
      {"invalid main agent", nothing_before, [](World&, AppState& s) { s.agents.edit_back().role = AgentRole::Worker; }},
      {"agent run/status mismatch", nothing_before,
       [](World&, AppState& s) { s.agents.edit_back().status = AgentStatus::Running; }},
      {"account does not exist", nothing_before, [](World&, AppState& s) { s.agents.edit_back().config.account = new_id(); }},
      {"cross-desktop profile", nothing_before,
       [](World&, AppState& s) { s.profiles.back().desktop = s.desktops.front().id; }},
      {"invalid window dimensions", nothing_before,
       [](World&, AppState& s) { s.windows.edit_back().placement = {0, 0, 0, 600}; }},
      {"browser profile missing", nothing_before,
       [](World&, AppState& s) { s.windows.edit_back().kind = WindowKind::Browser; }},
      // what counts per desktop: its one default space, its administrator
      {"the host administers every desktop", nothing_before,
       [&](World&, AppState& s) { host(s).desktops[s.desktops.back().id].role = DesktopRole::Member; }},
      {"the host administers every desktop", nothing_before,
       [&](World&, AppState& s) { host(s).desktops.erase(s.desktops.back().id); }},
      {"each desktop needs one default space", nothing_before,
       [](World&, AppState& s) { s.spaces.back().default_ = false; }},
      {"each desktop needs one default space", nothing_before,
       [](World&, AppState& s) { s.spaces.back().desktop = s.desktops.front().id; }},
      {"space member missing", nothing_before,
       [](World&, AppState& s) { s.spaces.back().members = {{new_id(), SpaceMember{SpaceRole::Owner, {}}}}; }},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    World w;
    row.before(w);
    ASSERT_TRUE(validate_state(w.state)) << i;
    const Checked checked = create_desktop(w.state, [&](AppState& s) { row.after(w, s); });
    EXPECT_EQ(checked.result.has_value(), checked.whole.has_value()) << i;
    if (checked.result.has_value() != checked.whole.has_value()) continue;
    if (checked.whole) {
      EXPECT_STREQ(row.expected, "") << i;
      continue;
    }
    EXPECT_EQ(checked.result.error().text(), checked.whole.error().text()) << i;
    EXPECT_EQ(checked.result.error().text(), row.expected) << i;
  }
}

TEST(ValidateCommandResult, AnswersAsTheWholeCheckForARenamedDesktop) {
  struct Row {
    const char* expected;
    std::string name;
    std::function<void(World&)> before;
  };
  const auto nothing = [](World&) {};
  const Row rows[] = {
      {"", "Later", nothing},
      {"required text is blank", " ", nothing},
      {"text exceeds bounds or contains null bytes", std::string(257, 'n'), nothing},
      {"text exceeds bounds or contains null bytes", std::string("a\0b", 3), nothing},
      // an upkeep that takes in an earlier message: the whole state is checked
      {"", "Later", [](World& w) { w.state.agent_memories.begin()->second.observed_revision = 2; }},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    World w;
    row.before(w);
    ASSERT_TRUE(validate_state(w.state)) << i;
    const Uuid home = w.state.desktops[0].id;
    const Checked checked = commit(w.state, Action{Action::RenameDesktop{home, row.name}}, [](AppState&) {});
    EXPECT_EQ(checked.result.has_value(), checked.whole.has_value()) << i;
    if (checked.whole || checked.result) {
      EXPECT_STREQ(row.expected, "") << i;
      continue;
    }
    EXPECT_EQ(checked.result.error().text(), checked.whole.error().text()) << i;
    EXPECT_EQ(checked.result.error().text(), row.expected) << i;
  }
}

// The answer rests on the state before the command having passed: a fault the
// command does not touch is not looked for again (so a new or renamed desktop
// does not pay for all the others), while any other command still finds it.
TEST(ValidateCommandResult, LooksOnlyAtWhatTheDesktopCommandChanged) {
  World w;
  w.state.desktops[0].name = " ";
  const Checked created = create_desktop(w.state, [](AppState&) {});
  EXPECT_TRUE(created.result);
  ASSERT_FALSE(created.whole);
  EXPECT_EQ(created.whole.error().text(), "required text is blank");

  const Uuid work = w.state.desktops.back().id;
  const Checked renamed = commit(w.state, Action{Action::RenameDesktop{work, "Later"}}, [](AppState&) {});
  EXPECT_TRUE(renamed.result);
  EXPECT_FALSE(renamed.whole);

  const Checked coloured =
      commit(w.state, Action{Action::SetDesktopColor{work, DesktopColor::Blue}}, [](AppState&) {});
  ASSERT_FALSE(coloured.result);
  EXPECT_EQ(coloured.result.error().text(), "required text is blank");
}

}  // namespace
}  // namespace zintu::apply::command_result_test
