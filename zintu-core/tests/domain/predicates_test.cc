/*
 * Checks small helpers over the domain state: adding context to errors, picking free names,
 * looking for absent desktops, removing records by id and collecting the account and member ids of
 * spaces. The list results are compared whole, so order and repeats count as much as content.
 * Where an expected list depends on the order of generated ids, the test sorts them first.
 */
#include "zintu/domain/predicates.h"

#include <gtest/gtest.h>

#include "zintu/domain/state.h"

namespace zintu::domain::predicates_test {
namespace {

TEST(WorkflowContexts, WrapTheCauseUnchanged) {
  const Uuid member = Uuid::parse("718ea8b1-0c98-4ab8-8b55-000000000001").value();
  const AppError cause = AppError::from_text("workflow panel requires 1..=4 members");

  // Without an error there is nothing to wrap, so the result stays empty.
  EXPECT_EQ(with_role_context(std::nullopt, WorkflowRole::BugFix), std::nullopt);
  EXPECT_EQ(with_member_context(std::nullopt, WorkflowRole::BugFix, member), std::nullopt);

  // The context becomes the new message and the old message moves into `causes`, so a caller that
  // prints the message alone shows the role and not the reason.
  auto role = with_role_context(cause, WorkflowRole::ArenaCrossJudgePool);
  ASSERT_TRUE(role);
  EXPECT_EQ(role->message(), "workflow arena-cross-judge-pool");
  EXPECT_EQ(role->causes(), std::vector<std::string>{cause.message()});

  auto with_member = with_member_context(cause, WorkflowRole::HowCritics, member);
  ASSERT_TRUE(with_member);
  EXPECT_EQ(with_member->message(), "workflow how-critics member 718ea8b1-0c98-4ab8-8b55-000000000001");

  std::expected<int, AppError> failed = std::unexpected(cause);
  // A selection without a member is spelled `member none`, while the role context above leaves the
  // member part out.
  auto selection = with_selection_context(std::move(failed), WorkflowSelection{WorkflowRole::BugFix, std::nullopt});
  ASSERT_FALSE(selection);
  EXPECT_EQ(selection.error().message(), "workflow bug-fix member none");
  EXPECT_EQ(selection.error().causes(), std::vector<std::string>{cause.message()});

  // A success goes through with its value, and the selection plays no part in it.
  auto passed = with_selection_context(std::expected<int, AppError>(7), WorkflowSelection{});
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, 7);
}

TEST(UnusedNameCandidate, ComparesLowerCasedCandidateWithTakenNames) {
  // Lower-casing goes beyond ASCII: `ÉOS` matches the stored `éos`. The caller has to supply the
  // taken names in lower case already; a free candidate comes back with its own capitals.
  const std::vector<std::string> taken = {"hermes", "Athena", "éos"};
  EXPECT_EQ(unused_name_candidate("HERMES", taken), std::nullopt);
  EXPECT_EQ(unused_name_candidate("ÉOS", taken), std::nullopt);
  EXPECT_EQ(unused_name_candidate("Athena", taken), "Athena");  // a taken name stored with capitals never matches
  EXPECT_EQ(unused_name_candidate("Iris", taken), "Iris");
}

TEST(AnyDesktopMissing, EitherSetMayNameAMissingDesktop) {
  AppState state;
  state.desktops.push_back(Desktop{.id = new_id()});
  // A null pointer and an empty set both stand for nothing to check. One id that the state's
  // desktops lack, in either set, is enough for true.
  const std::set<Uuid> known = {state.desktops[0].id}, unknown = {new_id()}, none;
  EXPECT_FALSE(any_desktop_missing(nullptr, nullptr, state));
  EXPECT_FALSE(any_desktop_missing(&none, &none, state));
  EXPECT_FALSE(any_desktop_missing(&known, nullptr, state));
  EXPECT_TRUE(any_desktop_missing(&unknown, &known, state));
  EXPECT_TRUE(any_desktop_missing(nullptr, &unknown, state));
}

TEST(RemoveRecordsInSet, KeepsTheOthersInOrder) {
  std::vector<Profile> profiles;
  for (int i = 0; i < 4; ++i) profiles.push_back(Profile{.id = new_id(), .name = std::to_string(i)});
  const std::vector<Profile> all = profiles;
  remove_records_in_set<&Profile::id>(profiles, {});
  EXPECT_EQ(profiles, all);
  // An id that no record has is ignored, and the records left keep their relative order: 0, 1, 2,
  // 3 becomes 1, 3.
  remove_records_in_set<&Profile::id>(profiles, {all[0].id, all[2].id, new_id()});
  EXPECT_EQ(profiles, (std::vector<Profile>{all[1], all[3]}));
  remove_records_in_set<&Profile::id>(profiles, {all[1].id, all[3].id});
  EXPECT_TRUE(profiles.empty());
}

TEST(SpaceIdentifiers, AccountsAndMembersOfSpaces) {
  AppState state;
  const Uuid desktop = new_id(), bare_desktop = new_id();
  Space home{.id = new_id(), .desktop = desktop, .default_ = true};
  Space side{.id = new_id(), .desktop = desktop};
  const Uuid a1 = new_id(), a2 = new_id(), a3 = new_id(), d1 = new_id(), d2 = new_id();
  // Grok is listed first, but the expected ids start with d1 for Codex: the defaults are read in
  // provider order.
  home.default_accounts = {{Provider::Grok, d2}, {Provider::Codex, d1}};
  const Uuid p1 = new_id(), p2 = new_id();
  home.members = {{p2, {}}, {p1, {}}};
  side.members = {{p1, {}}};
  state.spaces = {home, side};

  const auto agent = [&](Uuid on, std::optional<Uuid> space, std::optional<Uuid> account) {
    Agent a;
    a.id = new_id();
    a.desktop = on;
    a.space = space;
    a.config.account = account;
    state.agents.push_back(a);
  };
  agent(desktop, std::nullopt, a1);       // in the default space
  agent(desktop, side.id, a2);            // in the side space
  agent(desktop, new_id(), a3);           // its space is gone: no fall-back to the default space
  agent(bare_desktop, std::nullopt, a3);  // its desktop has no default space
  agent(desktop, std::nullopt, std::nullopt);
  agent(desktop, std::nullopt, a1);  // repeats stay

  // Accounts of agents come first, in agent order, followed by the default accounts of the spaces.
  // For both spaces that gives a1, a2, a1 and then d1, d2.
  EXPECT_EQ(space_account_ids(state, std::span(&state.spaces[0], 1)), (std::vector<Uuid>{a1, a1, d1, d2}));
  EXPECT_EQ(space_account_ids(state, state.spaces), (std::vector<Uuid>{a1, a2, a1, d1, d2}));

  const auto sorted = [](Uuid x, Uuid y) { return x < y ? std::vector<Uuid>{x, y} : std::vector<Uuid>{y, x}; };
  // Members come out by id within a space, and the spaces follow one another without merging, so
  // p1 from the side space appears a second time.
  std::vector<Uuid> want = sorted(p1, p2);
  want.push_back(p1);
  EXPECT_EQ(space_member_ids(state.spaces, std::nullopt), want);
  want.push_back(p2);
  // The extra person is appended even though the list already has them. In the set form below they
  // are added even when no space is chosen.
  EXPECT_EQ(space_member_ids(state.spaces, p2), want);
  EXPECT_EQ(space_member_ids_in_set(state.spaces, {side.id}, std::nullopt), (std::vector<Uuid>{p1}));
  EXPECT_EQ(space_member_ids_in_set(state.spaces, {}, p2), (std::vector<Uuid>{p2}));
  EXPECT_TRUE(space_member_ids_in_set(state.spaces, {}, std::nullopt).empty());
}

}  // namespace
}  // namespace zintu::domain::predicates_test
