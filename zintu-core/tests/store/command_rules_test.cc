// The store with the system's own command rules, on real database files:
// commands and runtime events go through every step of the commit, refusals
// leave nothing behind, deletions leave tombstones that a reopening accepts,
// and an old state gains its people and spaces when the store opens.

#include "zintu/store/command_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"
#include "zintu/store/store.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::store::command_rules_test {
namespace {

using commands::Action;
using commands::CommandEnvelope;
using commands::RuntimeEvent;
using domain::AppState;
using domain::Principal;

class CommandRulesTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    store_.reset();
    auto opened = open(dir_.path("zintu.sqlite3"), std::shared_ptr<const Rules>(std::shared_ptr<void>(), &command_rules()));
    ASSERT_TRUE(opened) << opened.error().report();
    store_.emplace(std::move(*opened));
  }

  AppState state() { return load_state(*store_).value(); }
  Uuid home() { return state().desktops.at(0).id; }

  std::expected<commands::Receipt, AppError> commit(Action action, Principal who = Principal::user()) {
    return commit_command(*store_, who, CommandEnvelope::create(std::move(action)));
  }
  Uuid create_agent(std::string name) {
    auto receipt = commit(Action{Action::CreateIndependentAgent{home(), std::move(name), {}}});
    EXPECT_TRUE(receipt) << receipt.error().report();
    return receipt ? receipt->created.at(0).id() : Uuid{};
  }

  std::string column_text(std::string_view sql) {
    auto v = query_one_row(store_->connection(), sql, {}, [](const Row& r) { return r.text(0); });
    EXPECT_TRUE(v) << sql;
    return v.value_or("");
  }

  zintu::test_support::TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(CommandRulesTest, CommandsAndRuntimeEventsGoThroughEveryStep) {
  const AppState initial = state();
  EXPECT_EQ(initial.revision, 0u);
  EXPECT_EQ(initial.people.size(), 1u);

  const Uuid agent = create_agent("Scout");
  // The agent saves its own notes; memory upkeep gives every agent a memory.
  auto saved = commit(Action{Action::SaveMemory{agent, "remember the milk"}}, Principal::agent(agent));
  ASSERT_TRUE(saved) << saved.error().report();
  AppState s = state();
  EXPECT_EQ(s.revision, 2u);
  ASSERT_NE(s.agent_memory(agent), nullptr);
  EXPECT_EQ(s.agent_memory(agent)->notes, "remember the milk");
  EXPECT_EQ(s.agent_memory(agent)->observed_revision, 2u);

  auto deleted = commit(Action{Action::DeleteAgent{agent}});
  ASSERT_TRUE(deleted) << deleted.error().report();
  EXPECT_TRUE(state().pending_agent_deletions.contains(agent));
  // The commands that named the agent are tombstones now.
  EXPECT_EQ(column_text("SELECT group_concat(kind, ' ') FROM (SELECT kind FROM events ORDER BY revision)"),
            "bootstrap deleted-command deleted-command command");

  auto files = commit_runtime_event(*store_, RuntimeEvent{RuntimeEvent::AgentFilesDeleted{agent}});
  ASSERT_TRUE(files) << files.error().report();
  EXPECT_FALSE(state().pending_agent_deletions.contains(agent));

  // A reopening verifies the journal these real rules wrote.
  reopen();
  EXPECT_EQ(state().revision, 4u);
}

TEST_F(CommandRulesTest, RefusedCommandsLeaveTheStoreAsItWas) {
  const Uuid desktop = home();
  const Uuid stranger = new_id();
  struct Case {
    const char* name;
    Action action;
    Principal who;
    std::string_view want;
    std::string_view cause = {};
  };
  const Case cases[] = {
      {"field pre-check",
       Action{Action::OpenWindow{desktop, domain::WindowKind::Note, "Note", {0, 0, 0, 10}, std::nullopt, std::nullopt}},
       Principal::user(), "invalid window dimensions"},
      {"unknown agent", Action{Action::RenameDesktop{desktop, "Work"}}, Principal::agent(stranger),
       "unknown authenticated agent"},
      {"unknown device", Action{Action::RenameDesktop{desktop, "Work"}}, Principal::device(stranger),
       "unknown authenticated device"},
      {"reducer", Action{Action::RenameAgent{stranger, "Nobody"}}, Principal::user(), "agent missing"},
      // The reducer stores a new desktop name as given; its bound is the whole-state check's.
      {"whole-state check", Action{Action::RenameDesktop{desktop, std::string(257, 'x')}}, Principal::user(),
       "command validation failed", "text exceeds bounds or contains null bytes"},
  };
  const std::string before = json::to_json(state());
  for (const Case& c : cases) {
    auto receipt = commit(c.action, c.who);
    ASSERT_FALSE(receipt) << c.name;
    EXPECT_EQ(receipt.error().text(), c.want) << c.name;
    if (!c.cause.empty()) {
      EXPECT_EQ(receipt.error().causes().at(0), c.cause) << c.name;
    }
  }
  EXPECT_EQ(json::to_json(state()), before);
  EXPECT_EQ(column_text("SELECT CAST(count(*) AS TEXT) FROM receipts"), "0");
}

// A new desktop's check looks at what it added only, and still refuses an
// identifier the state holds already (here the random source gives the new
// desktop the main agent's, after the command's own), with the text the
// whole-state check gives.
TEST_F(CommandRulesTest, ANewDesktopWithATakenIdentifierIsRefused) {
  const std::string before = json::to_json(state());
  struct Source {
    Uuid taken;
    std::uint8_t calls = 0;
  } source{state().desktops.at(0).main_agent};
  auto refused = [&] {
    ScopedRandomSource replay(
        [](void* context, std::uint8_t* out) {
          auto* s = static_cast<Source*>(context);
          if (++s->calls == 2) {
            std::memcpy(out, s->taken.bytes.data(), 16);
          } else {
            std::memset(out, s->calls, 16);
          }
        },
        &source);
    return commit(Action{Action::CreateDesktop{"Work"}});
  }();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "command validation failed");
  EXPECT_EQ(refused.error().causes().at(0), "nil or duplicate entity ID");
  EXPECT_EQ(json::to_json(state()), before);

  auto created = commit(Action{Action::CreateDesktop{"Work"}});
  ASSERT_TRUE(created) << created.error().report();
  EXPECT_EQ(state().desktops.size(), 2u);
}

TEST_F(CommandRulesTest, OldStateGainsPeopleAndSpacesWhenTheStoreOpens) {
  // A state written before people and spaces existed.
  AppState old = state();
  old.people.clear();
  old.spaces.clear();
  old.account_sharing.clear();
  old.account_usage.clear();
  for (std::size_t i = 0; i < old.agents.size(); ++i) old.agents.edit(i).space.reset();
  ASSERT_TRUE(execute(store_->connection(), "UPDATE snapshot SET body = ?1", {Blob{json::to_json(old)}}));

  reopen();
  const AppState migrated = state();
  EXPECT_EQ(migrated.revision, 1u);
  ASSERT_EQ(migrated.people.size(), 1u);
  EXPECT_TRUE(migrated.people[0].host);
  ASSERT_EQ(migrated.spaces.size(), 1u);
  EXPECT_EQ(migrated.spaces[0].name, "Main");
  EXPECT_EQ(column_text("SELECT kind FROM events WHERE revision = 1"), "spaces-migration");

  // Once migrated, opening again changes nothing.
  reopen();
  EXPECT_EQ(state(), migrated);
}

}  // namespace
}  // namespace zintu::store::command_rules_test
