// Runtime events, acknowledgement and start-up recovery on real store files.
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "store/stored_text.h"
#include "store_fixture.h"
#include "zintu/json/codec.h"
#include "zintu/store/store.h"

namespace zintu::store::runtime_test {
namespace {

using commands::Action;
using commands::CommandEnvelope;
using commands::RunOutcome;
using commands::RuntimeEvent;
using domain::Principal;
using testing::FakeRules;

class RuntimeTest : public testing::StoreFixture {
 protected:
  // Commits a command that starts a run of the main agent; returns the run.
  Uuid start_run() {
    const CommandEnvelope envelope{new_id(), Action{Action::SendMessage{FakeRules::agent_id(), "go"}}};
    auto receipt = commit_command(store(), Principal::user(), envelope);
    EXPECT_TRUE(receipt) << receipt.error().report();
    return envelope.id;
  }
};

RuntimeEvent finished(Uuid run, std::optional<std::string> result = "done") {
  return RuntimeEvent{RuntimeEvent::AgentFinished{FakeRules::agent_id(), run, RunOutcome::Completed, std::move(result)}};
}
RuntimeEvent acknowledged(Uuid command) { return RuntimeEvent{RuntimeEvent::EffectsAcknowledged{command}}; }

TEST_F(RuntimeTest, EventIsJournaledWithItsEncodedBody) {
  const Uuid run = start_run();
  const RuntimeEvent started{RuntimeEvent::AgentStarted{FakeRules::agent_id(), run, "t1", std::nullopt}};
  ASSERT_TRUE(commit_runtime_event(store(), started));
  EXPECT_EQ(last_body(), json::to_json(started));
  EXPECT_EQ(journal(), "bootstrap command runtime");
  // The start acknowledged its command's pending outcome in the same transaction.
  EXPECT_EQ(status(run), EffectStatus::Acknowledged);
  // A repeated start is never dropped: it is applied and journaled again.
  ASSERT_TRUE(commit_runtime_event(store(), started));
  EXPECT_EQ(journal(), "bootstrap command runtime runtime");
  reopen();  // and the verification accepts runtime rows
}

TEST_F(RuntimeTest, ExactRepeatsOfFinishedRunsAreDropped) {
  const Uuid run = start_run();
  ASSERT_TRUE(commit_runtime_event(store(), finished(run)));
  const std::uint64_t after_first = revision();
  EXPECT_EQ(status(run), EffectStatus::Acknowledged);

  rules_->calls.clear();
  ASSERT_TRUE(commit_runtime_event(store(), finished(run)));
  EXPECT_EQ(revision(), after_first);
  EXPECT_EQ(std::count(rules_->calls.begin(), rules_->calls.end(), "apply_runtime_event"), 0);
  EXPECT_FALSE(db().in_transaction());

  // Another result is another report: apply decides (the run has ended).
  auto other = commit_runtime_event(store(), finished(run, "other"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "stale or inactive agent run");
  EXPECT_EQ(revision(), after_first);
}

TEST_F(RuntimeTest, AcknowledgementMovesPendingOutcomesOnly) {
  const Uuid run = start_run();
  EXPECT_EQ(status(run), EffectStatus::Pending);
  ASSERT_TRUE(commit_runtime_event(store(), acknowledged(run)));
  EXPECT_EQ(status(run), EffectStatus::Acknowledged);
  EXPECT_EQ(journal(), "bootstrap command runtime");
  ASSERT_TRUE(commit_runtime_event(store(), acknowledged(run)));  // already acknowledged: nothing written
  EXPECT_EQ(journal(), "bootstrap command runtime");

  const Uuid unknown = new_id();
  const Uuid interrupted = start_run();
  ASSERT_TRUE(execute(db(), "UPDATE effect_outcomes SET status = 'Interrupted' WHERE command_id = ?1",
                      {Text{interrupted.to_string()}}));
  for (Uuid command : {unknown, interrupted}) {
    auto r = commit_runtime_event(store(), acknowledged(command));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cannot acknowledge missing or interrupted effects");
  }
  // A start of an interrupted run is journaled and leaves the outcome interrupted.
  ASSERT_TRUE(commit_runtime_event(
      store(), RuntimeEvent{RuntimeEvent::AgentStarted{FakeRules::agent_id(), interrupted, std::nullopt, std::nullopt}}));
  EXPECT_EQ(status(interrupted), EffectStatus::Interrupted);

  // A failed whole-state check undoes the acknowledgement with everything else.
  const Uuid pending = start_run();
  rules_->break_state_in_runtime = true;
  auto broken = commit_runtime_event(store(), acknowledged(pending));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "runtime event validation failed");
  EXPECT_EQ(broken.error().causes().front(), "desktop name is invalid");
  EXPECT_EQ(status(pending), EffectStatus::Pending);
}

TEST_F(RuntimeTest, ReportsCommittedTogetherEndAsTheyWouldOneByOne) {
  const Uuid run = start_run();
  const Uuid agent = FakeRules::agent_id();
  const RuntimeEvent prepared{RuntimeEvent::AgentContextPrepared{agent, run, false, 12}};
  const RuntimeEvent started{RuntimeEvent::AgentStarted{agent, run, "t1", std::nullopt}};
  const std::uint64_t before = revision();
  // A repeat of the one before it and an acknowledgement of the outcome the
  // start acknowledged write nothing, inside the one transaction as alone.
  const std::vector<RuntimeEvent> together{prepared, prepared, started, acknowledged(run)};
  std::size_t stored = 0;
  ASSERT_TRUE(commit_runtime_events(store(), together, stored));
  EXPECT_EQ(stored, 4u);
  EXPECT_EQ(journal(), "bootstrap command runtime runtime");
  EXPECT_EQ(revision(), before + 2);
  EXPECT_EQ(text("SELECT group_concat(revision, ' ') FROM (SELECT revision FROM events WHERE kind = 'runtime' "
                 "ORDER BY revision)"),
            fmt::format("{} {}", before + 1, before + 2));
  EXPECT_EQ(last_body(), json::to_json(started));
  EXPECT_EQ(status(run), EffectStatus::Acknowledged);
  EXPECT_TRUE(without_room(read_snapshot_body(db()).value()) == json::to_json(state()));
  EXPECT_FALSE(db().in_transaction());

  // A refusal stops the rest; the ones before it stay stored, each in its
  // own transaction, as they would have been reported one by one.
  const Uuid stale = new_id();
  const std::vector<RuntimeEvent> refused{started, RuntimeEvent{RuntimeEvent::AgentStarted{agent, stale, "t2", std::nullopt}},
                                          started};
  auto r = commit_runtime_events(store(), refused, stored);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stale or inactive agent run");
  EXPECT_EQ(stored, 1u);
  EXPECT_EQ(revision(), before + 3);
  EXPECT_EQ(journal(), "bootstrap command runtime runtime runtime");
  const Uuid next = start_run();
  const std::vector<RuntimeEvent> invalid{RuntimeEvent{RuntimeEvent::AgentStarted{agent, next, "t3", std::nullopt}},
                                          acknowledged(next)};
  rules_->break_state_in_runtime = true;
  r = commit_runtime_events(store(), invalid, stored);
  rules_->break_state_in_runtime = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "runtime event validation failed");
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(status(next), EffectStatus::Pending);

  // A file-deletion report compacts outside any transaction: one by one.
  const std::vector<RuntimeEvent> compacting{invalid[0], RuntimeEvent{RuntimeEvent::AgentFilesDeleted{new_id()}}};
  ASSERT_TRUE(commit_runtime_events(store(), compacting, stored));
  EXPECT_EQ(stored, 2u);
  EXPECT_EQ(status(next), EffectStatus::Acknowledged);
  reopen();  // the verification accepts what was stored together
  // (and the run left running is interrupted)
  EXPECT_EQ(journal(), "bootstrap command runtime runtime runtime command runtime runtime recovery");
}

// What the check of a state notes goes with the state a runtime report
// commits, alone or with others, as with a command's: the check of the next
// change is given it.
TEST_F(RuntimeTest, ReportsKeepTheNotesOfTheirChecksForTheNextCheck) {
  const Uuid agent = FakeRules::agent_id();
  const Uuid run = start_run();
  // A reader holds each state, so that the change from it copies it rather
  // than take it over (the check is then given no state before).
  std::shared_ptr<const domain::AppState> read;
  const auto held = [&] { read = shared_state(store()).value(); };
  held();
  rules_->given_notes.clear();
  ASSERT_TRUE(commit_runtime_event(store(), RuntimeEvent{RuntimeEvent::AgentStarted{agent, run, "t1", std::nullopt}}));
  held();
  const std::vector<RuntimeEvent> together{RuntimeEvent{RuntimeEvent::AgentContextPrepared{agent, run, false, 12}},
                                           RuntimeEvent{RuntimeEvent::AgentStarted{agent, run, std::nullopt, "s1"}}};
  std::size_t stored = 0;
  ASSERT_TRUE(commit_runtime_events(store(), together, stored));
  held();
  ASSERT_TRUE(commit_runtime_event(store(), finished(run)));
  held();
  ASSERT_TRUE(commit_command(store(), Principal::user(),
                             CommandEnvelope::create(Action{Action::RenameDesktop{FakeRules::desktop_id(), "Next"}})));
  EXPECT_EQ(rules_->given_notes, std::vector<bool>(5, true));
}

TEST_F(RuntimeTest, BodiesAreBoundedBeforeTheDatabaseIsTouched) {
  const std::string base = json::to_json(RuntimeEvent{RuntimeEvent::BrowserNavigated{new_id(), ""}});
  const std::size_t room = kMaxBodyBytes - base.size();
  const Uuid window = new_id();
  auto exact = commit_runtime_event(store(), RuntimeEvent{RuntimeEvent::BrowserNavigated{window, std::string(room, 'u')}});
  ASSERT_TRUE(exact) << exact.error().report();
  EXPECT_EQ(last_body().size(), kMaxBodyBytes);
  auto over = commit_runtime_event(store(), RuntimeEvent{RuntimeEvent::AgentFilesDeleted{new_id()}});
  EXPECT_TRUE(over);
  auto too_big =
      commit_runtime_event(store(), RuntimeEvent{RuntimeEvent::BrowserNavigated{window, std::string(room + 1, 'u')}});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(), "runtime event exceeds 1 MiB");
}

TEST_F(RuntimeTest, FileDeletionCompactsEvenWhenApplyRefuses) {
  const std::string wal = dir_.path("zintu.sqlite3-wal");
  ASSERT_TRUE(commit_command(store(), Principal::user(),
                             CommandEnvelope{new_id(), Action{Action::RenameDesktop{FakeRules::desktop_id(),
                                                                                    std::string(100000, 'w')}}}));
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  // The fake refuses the report of a still existing agent's files.
  auto r = commit_runtime_event(store(), RuntimeEvent{RuntimeEvent::AgentFilesDeleted{FakeRules::agent_id()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "agent still exists");
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
}

TEST_F(RuntimeTest, RecoveryInterruptsWhatARestartCutShort) {
  const Uuid run = start_run();  // the agent is Running with a pending outcome
  // A provider update under way, a running task with returning work, and one without.
  auto state = load_state(store()).value();
  domain::ProviderUpdate update;
  update.request = new_id();
  update.status = domain::ProviderUpdateStatus::Updating;
  update.message = "Updating";
  state.provider_updates.push_back(update);
  domain::Task returning;
  returning.id = new_id();
  returning.desktop = FakeRules::desktop_id();
  returning.status = domain::TaskStatus::Running;
  returning.work = domain::TaskWork{{}, domain::WorkPhase{domain::WorkPhase::Returning{{run, "sum"}}}};
  domain::Task pending = returning;
  pending.id = new_id();
  pending.status = domain::TaskStatus::Pending;
  state.tasks = {returning, pending};
  ASSERT_TRUE(execute(db(), "UPDATE snapshot SET body = ?1", {Blob{json::to_json(state)}}));

  reopen();
  EXPECT_EQ(journal(), "bootstrap command recovery");
  EXPECT_EQ(last_body(), R"({"agents":[")" + FakeRules::agent_id().to_string() + R"("],"tasks":[")" +
                             returning.id.to_string() + R"("],"effect_count":1,"reopened_work":[")" +
                             returning.id.to_string() + R"("]})");
  auto after = load_state(store()).value();
  EXPECT_EQ(after.revision, 2u);
  EXPECT_EQ(after.agents[0].status, domain::AgentStatus::Interrupted);
  EXPECT_FALSE(after.agents[0].run);
  EXPECT_EQ(after.tasks[0].status, domain::TaskStatus::Interrupted);
  EXPECT_TRUE(after.tasks[0].work->phase.is_open());
  EXPECT_EQ(after.tasks[1], pending);
  EXPECT_EQ(after.provider_updates[0].status, domain::ProviderUpdateStatus::Interrupted);
  EXPECT_EQ(after.provider_updates[0].message,
            "Zintu stopped before the update result was confirmed. Check the provider before retrying.");
  EXPECT_EQ(status(run), EffectStatus::Interrupted);

  reopen();  // nothing more to recover
  EXPECT_EQ(journal(), "bootstrap command recovery");
}

TEST_F(RuntimeTest, TheReleaseFoundRunningIsNamedInTheUpdatesThisOpeningInterrupted) {
  // Two updates under way, and one an earlier opening interrupted.
  auto state = load_state(store()).value();
  const auto update_of = [](domain::Provider provider, domain::ProviderUpdateStatus status, std::string message) {
    domain::ProviderUpdate update;
    update.provider = provider;
    update.request = new_id();
    update.status = status;
    update.message = std::move(message);
    return update;
  };
  const std::string fixed =
      "Zintu stopped before the update result was confirmed. Check the provider before retrying.";
  state.provider_updates = {update_of(domain::Provider::Claude, domain::ProviderUpdateStatus::Updating, "Updating"),
                            update_of(domain::Provider::Codex, domain::ProviderUpdateStatus::Updating, "Updating"),
                            update_of(domain::Provider::OpenCode, domain::ProviderUpdateStatus::Interrupted, fixed)};
  ASSERT_TRUE(execute(db(), "UPDATE snapshot SET body = ?1", {Blob{json::to_json(state)}}));
  reopen();
  const auto& updates = state.provider_updates;
  EXPECT_EQ(store().interrupted_updates(), (std::vector<Uuid>{updates[0].request, updates[1].request}));

  // Codex's check found nothing; the earlier one is not this opening's.
  const RunningRelease found[] = {{updates[0].request, "2.0.2 (Claude Code)"}, {updates[2].request, "opencode 1.4.0"},
                                  {new_id(), "elsewhere"}};
  ASSERT_TRUE(note_running_releases(store(), found));
  EXPECT_EQ(journal(), "bootstrap recovery recovery");
  EXPECT_EQ(last_body(), R"({"agents":[],"tasks":[],"effect_count":0,"reopened_work":[]})");
  auto after = load_state(store()).value();
  EXPECT_EQ(after.revision, 2u);  // bootstrap 0, the recovery 1
  std::vector<std::pair<domain::ProviderUpdateStatus, std::string>> now;
  for (const domain::ProviderUpdate& u : after.provider_updates) now.emplace_back(u.status, u.message);
  EXPECT_EQ(now, (std::vector<std::pair<domain::ProviderUpdateStatus, std::string>>{
                     {domain::ProviderUpdateStatus::Interrupted,
                      "Zintu stopped before the update result was confirmed. The installed provider reports 2.0.2 "
                      "(Claude Code); use Check & update to confirm it is the latest release."},
                     {domain::ProviderUpdateStatus::Interrupted, fixed},
                     {domain::ProviderUpdateStatus::Interrupted, fixed}}));

  // Named once: again, or after the next opening, nothing is written.
  ASSERT_TRUE(note_running_releases(store(), found));
  reopen();
  EXPECT_EQ(store().interrupted_updates(), std::vector<Uuid>{});
  ASSERT_TRUE(note_running_releases(store(), found));
  EXPECT_EQ(journal(), "bootstrap recovery recovery");
}

TEST_F(RuntimeTest, RecoveryOfOutcomesAloneAndMigrationOfAStateWithoutPeople) {
  start_run();
  auto state = load_state(store()).value();
  state.agents.edit(0).status = domain::AgentStatus::Idle;  // only the outcome row is left pending
  state.agents.edit(0).run.reset();
  state.people.clear();
  ASSERT_TRUE(execute(db(), "UPDATE snapshot SET body = ?1", {Blob{json::to_json(state)}}));
  reopen();
  EXPECT_EQ(journal(), "bootstrap command spaces-migration recovery");
  EXPECT_EQ(last_body(), R"({"agents":[],"tasks":[],"effect_count":1,"reopened_work":[]})");
  EXPECT_EQ(load_state(store()).value().people.size(), 1u);
  reopen();
  EXPECT_EQ(journal(), "bootstrap command spaces-migration recovery");
}

}  // namespace
}  // namespace zintu::store::runtime_test
