// Command execution, effect execution and reports, on a real store in a real
// data directory.
#include "executor/startup.h"
#include "host/execute.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "executor/effects.h"
#include "host/reports.h"
#include "host/state.h"
#include "test_rules.h"
#include "zintu/json/writer.h"
#include "zintu/store/command_rules.h"
#include "zintu/store/sql.h"
#include "test_support.h"

namespace zintu::host::execute_test {

using executor::execute_pending_effects;
using executor::open_host;
using executor::Service;
using executor::TerminalPanes;

namespace {

using commands::Action;
using commands::CommandEnvelope;
using commands::Effect;
using commands::RuntimeEvent;
using domain::Principal;
using testing::eventually;
using testing::TestIds;

// Each test opens a host on a new temporary directory. To restart the host, a test drops both
// host_ and service_, which hold it by shared pointer, and calls open() again on the same path.
// What it then reads comes from the data directory, not from memory.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // Returns void because ASSERT_TRUE leaves the function with a plain return. SetUp calls it for
  // the first start, the restart tests call it again, and the fixed path is what lets a second
  // call find the data of the first.
  void open() {
    auto opened = open_host(tmp_.path() / "data", testing::test_rules());
    ASSERT_TRUE(opened) << opened.error().report();
    service_ = std::move(*opened);
    // A second reference to the host that service_ holds. Resetting just one of the two keeps the
    // host, and the store it has open, alive.
    host_ = service_.host;
  }
  // A failed load is recorded as a test failure and returns 0, so a caller goes on with a number
  // instead of dereferencing an error.
  std::uint64_t revision() {
    auto state = load_app_state(*host_);
    EXPECT_TRUE(state) << state.error().report();
    return state ? state->revision : 0;
  }
  // Makes a new envelope at each call, so running the same action twice gives two commands. A test
  // that wants a replay must create one envelope and pass it twice to execute_command.
  std::expected<commands::Receipt, AppError> run(Action action, Principal principal = Principal::user()) {
    return execute_command(*host_, principal, CommandEnvelope::create(std::move(action)));
  }

  // Declared first and so destroyed last: members go in reverse order, and the directory must
  // outlive the service and host whose files lie in it.
  testing::TempDir tmp_;
  Service service_;
  std::shared_ptr<Host> host_;
};

// Sends one envelope three times: fresh, again in the same host, and again after a restart. The
// first makes the desktop, and the other two must return the stored receipt marked as replayed.
TEST_F(ExecuteTest, CommittedCommandsSurviveARestartAndRepeatsReplay) {
  auto receipt = execute_action(*host_, Action{Action::CreateDesktop{"Work"}});
  ASSERT_TRUE(receipt) << receipt.error().report();
  EXPECT_FALSE(receipt->replayed);
  // The counter starts at 0 in a new host. It is 1 after "Work" and 2 after "Play", and it must
  // still be 2 after the repeat of "Play".
  EXPECT_EQ(host_->change_counter.load(), 1u);
  ASSERT_EQ(receipt->created.size(), 1u);
  const Uuid desktop = receipt->created[0].id();

  const CommandEnvelope envelope = CommandEnvelope::create(Action{Action::CreateDesktop{"Play"}});
  auto first = execute_command(*host_, Principal::user(), envelope);
  ASSERT_TRUE(first) << first.error().report();
  auto repeat = execute_command(*host_, Principal::user(), envelope);
  ASSERT_TRUE(repeat) << repeat.error().report();
  EXPECT_TRUE(repeat->replayed);
  EXPECT_EQ(repeat->created, first->created);
  EXPECT_EQ(host_->change_counter.load(), 2u) << "a replay moves no counter";
  const std::uint64_t before = revision();

  // Both references must go before open(). Otherwise the old host would still be there, and the
  // checks below would not prove that the data came from disk.
  host_.reset();

  service_ = {};
  open();
  auto state = load_app_state(*host_);
  ASSERT_TRUE(state) << state.error().report();
  // Equality shows two things: the replay before the restart added no revision, and opening the
  // directory again added none either.
  EXPECT_EQ(state->revision, before);
  ASSERT_NE(state->desktop(desktop), nullptr);
  EXPECT_EQ(state->desktop(desktop)->name, "Work");
  auto after_restart = execute_command(*host_, Principal::user(), envelope);
  ASSERT_TRUE(after_restart) << after_restart.error().report();
  EXPECT_TRUE(after_restart->replayed) << "the receipt survived the restart too";
}

// Two connections take turns on one file: the host writes revision N, the other connection N + 1,
// the host again N + 2. The host has to notice the foreign commit before it reads or writes, or
// its next command would build on an outdated state.
TEST_F(ExecuteTest, ChangesWrittenBehindTheHostsBackAreSeenByItsNextOperation) {
  auto mine = execute_action(*host_, Action{Action::CreateDesktop{"Mine"}});
  ASSERT_TRUE(mine) << mine.error().report();
  // Taken before the foreign commit and kept to the end. The host must publish a new state for
  // later readers instead of changing the one this pointer refers to.
  auto held = shared_app_state(*host_);
  ASSERT_TRUE(held) << held.error().report();

  // Another connection to the same file commits through the store.
  auto other = store::open((host_->data_dir / "zintu.sqlite3").native(), testing::test_rules());
  ASSERT_TRUE(other) << other.error().report();
  auto theirs = store::commit_command(*other, Principal::user(),
                                      CommandEnvelope::create(Action{Action::CreateDesktop{"Theirs"}}));
  ASSERT_TRUE(theirs) << theirs.error().report();
  ASSERT_EQ(theirs->revision, mine->revision + 1);

  auto seen = shared_app_state(*host_);
  ASSERT_TRUE(seen) << seen.error().report();
  EXPECT_EQ((*seen)->revision, theirs->revision);
  EXPECT_NE((*seen)->desktop(theirs->created[0].id()), nullptr);
  EXPECT_EQ((*held)->revision, mine->revision) << "what a reader holds stays as it was";
  auto next = execute_action(*host_, Action{Action::CreateDesktop{"Mine again"}});
  ASSERT_TRUE(next) << next.error().report();
  EXPECT_EQ(next->revision, theirs->revision + 1);
  // Read through the other connection, so the answer comes from the file and not from what the
  // host remembers. Both later desktops must be there, which shows that the host's commit did not
  // write over the foreign one.
  auto state = store::load_state(*other);
  ASSERT_TRUE(state) << state.error().report();
  EXPECT_EQ(state->revision, next->revision);
  EXPECT_NE(state->desktop(theirs->created[0].id()), nullptr);
  EXPECT_NE(state->desktop(next->created[0].id()), nullptr);
}

TEST_F(ExecuteTest, ReadsOfTheCommittedStateDoNotWaitForTheStoreLock) {
  auto mine = execute_action(*host_, Action{Action::CreateDesktop{"Mine"}});
  ASSERT_TRUE(mine) << mine.error().report();
  std::optional<StoreLock::Held> held;
  // value() throws if the lock cannot be had. The optional lets the test give the lock back at a
  // chosen line instead of at the end of the scope.
  held.emplace(std::move(host_->store.lock().value()));  // as a commit in progress holds it
  auto read = std::async(std::launch::async, [this] { return shared_app_state(*host_); });
  // A bounded wait turns a read that blocks on the lock into a failed expectation. A plain get()
  // would hang, because this thread holds the lock the read would be waiting for.
  const bool done = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The lock must go before the assertion. The destructor of a future from std::async waits for
  // its task, and `read` is destroyed before `held`, so leaving the test here with the lock held
  // could block forever.
  held.reset();
  ASSERT_TRUE(done) << "the read waited for the store lock";
  auto state = read.get();
  ASSERT_TRUE(state) << state.error().report();
  EXPECT_EQ((*state)->revision, mine->revision);
}

// Checks the bound from both sides. With 1024 effects waiting a command is refused, even one like
// CreateDesktop that adds no effect. With 1023 waiting a command that adds one is admitted and
// fills the queue to exactly 1024.
TEST_F(ExecuteTest, BusyBoundRefusesBeforeCommitting) {
  const std::vector<Effect> queued(1024, Effect{Effect::CloseWindow{new_id()}});
  ASSERT_TRUE(host_->pending_effects.append(queued, new_id(), Principal::user()));
  const std::uint64_t before = revision();
  auto refused = run(Action{Action::CreateDesktop{"Work"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().report(), "Zintu is busy; retry after pending actions finish");
  // The bound is checked before the commit, because a command stored without room for its effects
  // would leave them with no place in the queue.
  EXPECT_EQ(revision(), before) << "nothing was committed";
  EXPECT_EQ(host_->change_counter.load(), 0u);

  // Empties the queue, so that the next append starts from zero and the count of 1023 is exact.
  host_->pending_effects.take();
  std::vector<Effect> almost(1023, Effect{Effect::CloseWindow{new_id()}});
  ASSERT_TRUE(host_->pending_effects.append(almost, new_id(), Principal::user()));
  auto admitted = run(Action{Action::CloseWindow{new_id()}});
  ASSERT_TRUE(admitted) << admitted.error().report();
  EXPECT_EQ(host_->pending_effects.size(), 1024u);
}

// Holds the store lock until `waiting` works wait for it.
void release_when_queued(Host& host, std::optional<StoreLock::Held>& held, std::size_t waiting) {
  // An EXPECT and not an ASSERT, so that the lock is released even if the works never queue up.
  // Otherwise the waiting threads could not end and the joins in the callers would hang.
  EXPECT_TRUE(eventually([&] { return host.store.queued() >= waiting; }));
  held.reset();
}

// Eight threads send six commands each, 48 in all, with the first of each thread held back until
// all eight wait. However the commands are grouped into commits, each must get a revision of its
// own and count as one change.
TEST_F(ExecuteTest, CommandsOfManyThreadsAreEachCommittedOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  const std::uint64_t before = revision();
  // The outer vector has its full size before a thread starts, and each thread appends to its own
  // inner vector, so the results need no mutex.
  std::vector<std::vector<std::expected<commands::Receipt, AppError>>> results(kThreads);
  std::optional<StoreLock::Held> held;
  held.emplace(std::move(host_->store.lock().value()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // t * 6 + i gives the numbers 0 to 47 without repeats: thread 0 makes "Desk 0" to "Desk
        // 5", thread 7 makes "Desk 42" to "Desk 47".
        results[t].push_back(run(Action{Action::CreateDesktop{"Desk " + std::to_string(t * kEach + i)}}));
      }
    });
  }
  // All wait at first, so that later ones are committed in groups.
  release_when_queued(*host_, held, kThreads);
  for (std::thread& t : threads) t.join();

  std::set<std::uint64_t> revisions;
  for (const auto& mine : results) {
    for (const auto& receipt : mine) {
      ASSERT_TRUE(receipt) << receipt.error().report();
      revisions.insert(receipt->revision);
    }
  }
  // 48 different revisions between before + 1 and before + 48 leave no room for a gap, so the
  // three checks together prove that the commands took consecutive revisions.
  ASSERT_EQ(revisions.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*revisions.begin(), before + 1);
  EXPECT_EQ(*revisions.rbegin(), before + kThreads * kEach);
  // The counter moves once for each command and not once for each commit, so it reaches 48 even
  // though several commands may share a transaction.
  EXPECT_EQ(host_->change_counter.load(), static_cast<std::uint64_t>(kThreads * kEach));
  const auto count_desktops = [](const domain::AppState& state) { return state.desktops.size(); };
  const std::size_t desktops = count_desktops(*load_app_state(*host_));
  host_.reset();
  service_ = {};
  open();
  auto reopened = load_app_state(*host_);
  ASSERT_TRUE(reopened) << reopened.error().report();
  EXPECT_EQ(count_desktops(*reopened), desktops);
  EXPECT_GE(reopened->revision, before + kThreads * kEach);
}

// Work that ends the transaction of the group it runs in, as SQLite does
// after some failures, or throws.
class BreakingWork final : public StoreLock::Work {
 public:
  explicit BreakingWork(bool throws) : throws_(throws) {}
  // Runs inside the transaction of the group. The ROLLBACK ends that transaction without telling
  // the lock, which has to find out for itself before it reports anything as stored.
  void change(store::Store& store) override {
    if (throws_) throw std::runtime_error("broken");
    ASSERT_TRUE(store::run_script(store.connection(), "ROLLBACK"));
  }
  void committed() override { outcome = "committed"; }
  void lost(const AppError& error) override { outcome = error.text(); }
  // Goes first like the commands beside it, so that it shares their group
  // whichever of them leads it.
  bool goes_first() const override { return true; }
  // Stays empty until the lock settles the work through committed() or lost(). It has no mutex, so
  // a test reads it after the thread that called run() has been joined.
  std::string outcome;

 private:
  bool throws_;
};

// Covers two ways a group can go wrong. A transaction that ended early fails the works that shared
// it and leaves the lock usable, while a work that throws makes the lock refuse everything after
// it. The second part must come last, since no command passes after it.
TEST_F(ExecuteTest, AGroupThatIsNotStoredFailsEveryCommandInIt) {
  const std::uint64_t before = revision();
  std::optional<StoreLock::Held> held;
  held.emplace(std::move(host_->store.lock().value()));
  BreakingWork breaking(false);
  // run() succeeds here although the work is not stored. Its result says that the work was dealt
  // with, and the loss itself reaches the work through lost().
  std::thread first([&] { EXPECT_TRUE(host_->store.run(breaking)); });
  // Both go first: the command joins the breaking work's group.
  EXPECT_TRUE(eventually([&] { return host_->store.queued() >= 1; }));
  // A default std::expected holds a value, so the later ASSERT_FALSE also shows that the thread
  // really put a refusal here.
  std::expected<commands::Receipt, AppError> renamed;
  std::thread second([&] { renamed = run(Action{Action::CreateDesktop{"Lost"}}); });
  release_when_queued(*host_, held, 2);
  first.join();
  second.join();
  EXPECT_EQ(breaking.outcome, "the transaction of the commit group has ended");
  // The command did nothing wrong itself. It fails because its change was in the transaction that
  // the breaking work ended, and it must not be reported as committed.
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text(), "the transaction of the commit group has ended");
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(host_->change_counter.load(), 0u);
  // The command after the lost group opens a new transaction and passes, so an ended transaction
  // does no lasting harm to the lock.
  ASSERT_TRUE(run(Action{Action::CreateDesktop{"Stored"}}));

  // A work that throws fails the lock for good; its thread gets the exception.
  BreakingWork throwing(true);
  // The work runs on the store's own thread, so the exception has to be carried over to the caller
  // of run(), where this line expects it.
  EXPECT_THROW((void)host_->store.run(throwing), std::runtime_error);
  auto refused = run(Action{Action::CreateDesktop{"Refused"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Zintu store is unavailable");
}

// Work that notes its name when it runs, and may first do something else.
class NotingWork final : public StoreLock::Work {
 public:
  // note_stored starts out equal to `first`: commands log their commit, while reports stay silent
  // about theirs unless a test turns it on. That is why some expected logs show a report's name
  // without a "stored" entry.
  NotingWork(std::vector<std::string>& log, std::mutex& mu, std::string name, bool first)
      : note_stored(first), log_(log), mu_(mu), name_(std::move(name)), first_(first) {}
  // The order matters to the tests: the name is logged, then `write` changes the store, then
  // `during` runs with that change made but not committed. A command that `during` brings in
  // therefore meets a transaction that has something to undo.
  void change(store::Store& store) override {
    {
      // The guard covers the log entry and is gone before `write` and `during` run, because
      // `during` starts threads and waits for them to queue up.
      std::lock_guard lock(mu_);
      log_.push_back(name_);
    }
    store_seen = &store;
    if (write) write(store);
    if (during) during();
  }
  void committed() override {
    if (!note_stored) return;
    std::lock_guard lock(mu_);
    log_.push_back(name_ + " stored");
  }
  // A lost work leaves no mark in the log, so a test would see it as a missing "stored" entry.
  void lost(const AppError&) override {}
  bool goes_first() const override { return first_; }
  // Says whether the lock may undo this work's change and call change() again later. A repeated
  // work logs its name twice, and its `write` must bear being run twice.
  bool repeatable() const override { return repeat; }
  std::function<void()> during;
  std::function<void(store::Store&)> write;
  // Set before `write` and `during` are called, so that a `during` hook can reach the store while
  // the lock is in use.
  store::Store* store_seen = nullptr;  // the store of its last change
  bool note_stored;
  bool repeat = false;

 private:
  // The log and its mutex belong to the test and are shared by its works, so they must be declared
  // before the works and outlive their threads.
  std::vector<std::string>& log_;
  std::mutex& mu_;
  std::string name_;
  bool first_;
};

// Work that notes the threads its steps run on.
class ThreadNotingWork final : public StoreLock::Work {
 public:
  void change(store::Store&) override { changed_on = std::this_thread::get_id(); }
  void committed() override { settled_on = std::this_thread::get_id(); }
  void lost(const AppError&) override { settled_on = std::this_thread::get_id(); }
  // A default id stands for no thread, so these fields match no running thread until the steps
  // have run. They are read after the threads that called run() are joined.
  std::thread::id changed_on;
  std::thread::id settled_on;
};

// Works 0 and 1 queue up behind the held lock and are let go together. Works 2 and 3 start later,
// one after the other, with the lock no longer held by the test. All four must still run on one
// thread that is none of the callers.
TEST_F(ExecuteTest, TheWorksOfEveryThreadRunOnTheStoresOwnThread) {
  // Whether they wait for the lock or find it free, alone or in a group.
  constexpr int kThreads = 4;
  // Sized before a thread starts and never resized, so the references that the threads take to
  // their elements stay valid.
  std::vector<ThreadNotingWork> works(kThreads);
  std::vector<std::thread::id> callers(kThreads);
  std::optional<StoreLock::Held> held;
  held.emplace(std::move(host_->store.lock().value()));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      callers[i] = std::this_thread::get_id();
      EXPECT_TRUE(host_->store.run(works[i]));
    });
    // The first two wait for the lock; the others come once it is free.
    if (i == 1) release_when_queued(*host_, held, 2);
    // Joining at once makes works 2 and 3 come singly instead of side by side. Thread 0 is left
    // for after the loop, since at i = 0 the lock is still held and a join would never return.
    if (i >= 1) threads[i].join();
  }
  threads[0].join();
  const std::thread::id store_thread = works[0].changed_on;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(works[i].changed_on, store_thread) << i;
    EXPECT_EQ(works[i].settled_on, store_thread) << i;
    EXPECT_NE(callers[i], store_thread) << i;
  }
  // This thread held the lock itself for a while, yet no work ran on it. Holding the lock does not
  // make a thread the one that runs the works.
  EXPECT_NE(store_thread, std::this_thread::get_id());
}

// Has two parts. First a command is queued behind two waiting reports, then a command arrives
// while a report is already running. The shared log gives the order of the changes and, through
// the "stored" entries, which of them shared a commit.
TEST_F(ExecuteTest, CommandsGoAheadOfTheReportsOfRuns) {
  std::vector<std::string> log;
  std::mutex mu;
  std::vector<std::unique_ptr<NotingWork>> reports;
  for (int i = 0; i < 3; ++i) reports.push_back(std::make_unique<NotingWork>(log, mu, "r" + std::to_string(i), false));
  NotingWork command(log, mu, "command", true);
  NotingWork late(log, mu, "late command", true);
  std::optional<StoreLock::Held> held;
  held.emplace(std::move(host_->store.lock().value()));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { EXPECT_TRUE(host_->store.run(*reports[i])); });
    // Waits until each report is queued before the next thread starts. Without this the scheduler
    // would decide whether r0 or r1 comes first, and the expected log would not be fixed.
    EXPECT_TRUE(eventually([&] { return host_->store.queued() >= static_cast<std::size_t>(i + 1); }));
  }
  // A command queued behind two reports goes before both, alone; the
  // reports then share a group.
  threads.emplace_back([&] { EXPECT_TRUE(host_->store.run(command)); });
  release_when_queued(*host_, held, 3);
  for (std::thread& t : threads) t.join();
  // "command stored" stands before "r0", so the command was committed before a report had made its
  // change, although both reports were queued ahead of it.
  EXPECT_EQ(log, (std::vector<std::string>{"command", "command stored", "r0", "r1"}));

  // A command that comes while a group of reports runs joins it after the
  // report in progress, and the reports not yet run wait behind the command:
  // one commit stores the report and the command.
  log.clear();
  // Lets the log show when r0 is committed. "r0 stored" after "late command" means that the
  // command's change went into the same commit as the report's.
  reports[0]->note_stored = true;
  std::thread late_thread;
  // Runs on the store's thread inside r0's change and holds that change open until a work is seen
  // waiting. r0 is not repeatable, so this runs once. A second run would assign to a thread that
  // is still joinable, which ends the program.
  reports[0]->during = [&] {
    late_thread = std::thread([&] { EXPECT_TRUE(host_->store.run(late)); });
    EXPECT_TRUE(eventually([&] { return host_->store.queued() >= 1; }));
  };
  // The optional is empty at this point, since release_when_queued gave the lock back, so it can
  // be filled again for the second part.
  held.emplace(std::move(host_->store.lock().value()));
  threads.clear();
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { EXPECT_TRUE(host_->store.run(*reports[i])); });
    EXPECT_TRUE(eventually([&] { return host_->store.queued() >= static_cast<std::size_t>(i + 1); }));
  }
  held.reset();
  for (std::thread& t : threads) t.join();
  // late_thread is assigned on the store's thread while r0 runs. Joining the reports first makes
  // sure that the assignment is finished before it is used here.
  late_thread.join();
  EXPECT_EQ(log, (std::vector<std::string>{"r0", "late command", "r0 stored", "late command stored", "r1", "r2"}));
}

// Shows that a report is given back at most once, so a stream of commands cannot put it off
// forever. The first command undoes the repeatable report and goes ahead of it; the second,
// arriving at the report's second run, has to join its group instead.
TEST_F(ExecuteTest, ACommandGoesBeforeTheRepeatableReportsOfAGroupInProgressOnce) {
  // The store keeps a state whose text it wrote, which an undone group
  // restores.
  ASSERT_TRUE(run(Action{Action::CreateDesktop{"Written"}}));
  std::vector<std::string> log;
  std::mutex mu;
  NotingWork report(log, mu, "r0", false);
  NotingWork other(log, mu, "r1", false);
  NotingWork command(log, mu, "command", true);
  NotingWork again(log, mu, "again", true);
  report.note_stored = true;
  // `other` is left not repeatable. It has not begun its change when the commands arrive, so for
  // it there is nothing to undo.
  report.repeat = true;
  // Each work stores a desktop of its own, its envelope made once: a change
  // undone and made again must commit it afresh, not find it stored.
  std::map<std::string, std::expected<commands::Receipt, AppError>> receipts;
  const auto stores_desktop = [&](NotingWork& work, const std::string& name) {
    // insert_or_assign keeps the receipt of the latest run. The report writes here twice, and its
    // second receipt, the one that is committed, replaces that of the undone run.
    work.write = [&receipts, name, envelope = CommandEnvelope::create(Action{Action::CreateDesktop{name}})](
                     store::Store& store) { receipts.insert_or_assign(name, store::commit_command(store, Principal::user(), envelope)); };
  };
  stores_desktop(report, "Report desk");
  stores_desktop(command, "Command desk");
  stores_desktop(again, "Again desk");
  // Counts the runs of the report: 1 for the change that is undone, 2 for the one that stays. It
  // picks which command to send.
  int runs = 0;
  std::thread command_thread;
  std::thread again_thread;
  report.during = [&] {
    // A command comes while the report's change is in progress, first time
    // and second time.
    std::thread& thread = ++runs == 1 ? command_thread : again_thread;
    NotingWork& work = runs == 1 ? command : again;
    thread = std::thread([&] { EXPECT_TRUE(host_->store.run(work)); });
    EXPECT_TRUE(eventually([&] { return host_->store.queued() >= 1; }));
  };
  std::optional<StoreLock::Held> held;
  held.emplace(std::move(host_->store.lock().value()));
  std::thread report_thread([&] { EXPECT_TRUE(host_->store.run(report)); });
  // r0 has to be first in the queue. It is the report whose hook sends the commands, and the log
  // below expects r1 to run last.
  EXPECT_TRUE(eventually([&] { return host_->store.queued() >= 1; }));
  std::thread other_thread([&] { EXPECT_TRUE(host_->store.run(other)); });
  release_when_queued(*host_, held, 2);
  report_thread.join();
  other_thread.join();
  command_thread.join();
  again_thread.join();
  // The first command commits alone, the report's change undone; the
  // report, given back once, is not undone again: the second command joins
  // its group, and the report behind it waits.
  EXPECT_EQ(log, (std::vector<std::string>{"r0", "command", "command stored", "r0", "again", "r0 stored",
                                           "again stored", "r1"}));
  for (const char* name : {"Report desk", "Command desk", "Again desk"}) {
    ASSERT_TRUE(receipts.at(name)) << name << ": " << receipts.at(name).error().report();
    // The report used one envelope for both runs. Had the undone run left its receipt in the
    // store, the second run would have been answered as a replay.
    EXPECT_FALSE(receipts.at(name)->replayed) << name;
  }
  // The report's revision comes from its second run, after the command's commit, although its
  // change was made first. The second command joined the report's group behind it and so has the
  // highest revision of the three.
  EXPECT_LT(receipts.at("Command desk")->revision, receipts.at("Report desk")->revision);
  EXPECT_LT(receipts.at("Report desk")->revision, receipts.at("Again desk")->revision);
  host_.reset();
  service_ = {};
  open();
  auto reopened = load_app_state(*host_);
  ASSERT_TRUE(reopened);
  for (const char* name : {"Report desk", "Command desk", "Again desk"}) {
    // A count of exactly one after a restart means that the undone change did not reach the file
    // beside the repeated one, and that none of the three was lost.
    EXPECT_EQ(std::ranges::count_if(reopened->desktops, [&](const domain::Desktop& d) { return d.name == name; }), 1)
        << name;
  }
}

// Calls `then` once, on the thread writing it, when the store next writes
// its snapshot, inside the transaction doing so.
class SnapshotWriteHook {
 public:
  // The callback placed in the store captures `this`. The hook therefore cannot be copied, and its
  // destructor has to take the callback out of the store again.
  SnapshotWriteHook(store::Store& store, std::function<void()> then) : store_(store), then_(std::move(then)) {
    store_.before_snapshot_write() = [this] {
      // std::exchange empties then_ before the call is made, so a later snapshot write, or one
      // that happens during the call, finds nothing to run.
      if (then_) std::exchange(then_, nullptr)();
    };
  }
  // Touches the store, so the hook must be destroyed while the store still exists.
  ~SnapshotWriteHook() { store_.before_snapshot_write() = nullptr; }
  SnapshotWriteHook(const SnapshotWriteHook&) = delete;
  SnapshotWriteHook& operator=(const SnapshotWriteHook&) = delete;

 private:
  store::Store& store_;
  std::function<void()> then_;
};

// The command arrives later than in the test before: both reports have finished their changes, and
// the group is writing its snapshot. The lock must still be able to undo the group at this point,
// so both reports run twice while the command runs once.
TEST_F(ExecuteTest, ACommandGoesBeforeReportsWhoseSnapshotIsBeingWritten) {
  ASSERT_TRUE(run(Action{Action::CreateDesktop{"Written"}}));
  std::vector<std::string> log;
  std::mutex mu;
  NotingWork first(log, mu, "r0", false);
  NotingWork second(log, mu, "r1", false);
  NotingWork command(log, mu, "command", true);
  std::map<std::string, std::expected<commands::Receipt, AppError>> receipts;
  const auto stores_desktop = [&](NotingWork& work, const std::string& name) {
    work.write = [&receipts, name, envelope = CommandEnvelope::create(Action{Action::CreateDesktop{name}})](
                     store::Store& store) { receipts.insert_or_assign(name, store::commit_command(store, Principal::user(), envelope)); };
  };
  for (NotingWork* report : {&first, &second}) {
    // Both reports have to be repeatable, since undoing the group undoes the changes of both.
    report->repeat = true;
    report->note_stored = true;
  }
  stores_desktop(first, "First desk");
  stores_desktop(second, "Second desk");
  stores_desktop(command, "Command desk");
  // The command comes once both reports made their changes, while their
  // group writes its snapshot (the changes themselves write only their
  // journal rows).
  std::thread command_thread;
  std::optional<SnapshotWriteHook> hook;
  second.during = [&] {
    // `second` runs twice. On its second run the hook is already in place and has fired, and
    // replacing it would send the command again.
    if (hook) return;
    StoreLock& lock = host_->store;
    // store_seen was set by the change that is in progress, so it is not null here. The hook is
    // installed at this point, and not before the group starts, so that it fires on the snapshot
    // written after both changes.
    hook.emplace(*second.store_seen, [&] {
      command_thread = std::thread([&] { EXPECT_TRUE(lock.run(command)); });
      // Keeps the snapshot write waiting until the command is queued, so that the lock meets the
      // command before it commits the group.
      EXPECT_TRUE(eventually([&] { return lock.queued() >= 1; }));
    });
  };
  std::optional<StoreLock::Held> held;
  held.emplace(std::move(host_->store.lock().value()));
  std::thread first_thread([&] { EXPECT_TRUE(host_->store.run(first)); });
  EXPECT_TRUE(eventually([&] { return host_->store.queued() >= 1; }));
  std::thread second_thread([&] { EXPECT_TRUE(host_->store.run(second)); });
  release_when_queued(*host_, held, 2);
  first_thread.join();
  second_thread.join();
  command_thread.join();
  // Removes the callback while the host, and with it the store, still exists. The restart below
  // releases both, and the hook's destructor would then write to a store that is gone.
  hook.reset();
  // Undone with their snapshot written but not yet stored, the reports go
  // back behind the command, which commits alone; their changes are made
  // again and stored once.
  EXPECT_EQ(log, (std::vector<std::string>{"r0", "r1", "command", "command stored", "r0", "r1", "r0 stored",
                                           "r1 stored"}));
  for (const char* name : {"First desk", "Second desk", "Command desk"}) {
    ASSERT_TRUE(receipts.at(name)) << name << ": " << receipts.at(name).error().report();
    EXPECT_FALSE(receipts.at(name)->replayed) << name;
  }
  // The command takes the lowest revision of the three. The reports keep their order among
  // themselves when they go back into the queue, so "First desk" still comes before "Second desk".
  EXPECT_LT(receipts.at("Command desk")->revision, receipts.at("First desk")->revision);
  EXPECT_LT(receipts.at("First desk")->revision, receipts.at("Second desk")->revision);
  host_.reset();
  service_ = {};
  open();
  auto reopened = load_app_state(*host_);
  ASSERT_TRUE(reopened);
  for (const char* name : {"First desk", "Second desk", "Command desk"}) {
    EXPECT_EQ(std::ranges::count_if(reopened->desktops, [&](const domain::Desktop& d) { return d.name == name; }), 1)
        << name;
  }
  // "Second desk" is the last change stored, so the state ends at its revision. A revision left
  // over from the undone run would show up here as a higher number.
  EXPECT_EQ(reopened->revision, receipts.at("Second desk")->revision);
}

// Follows one acknowledgement through the queue: while it waits the result stays hidden, a later
// command overtakes it, and it is stored once at the revision after the command's.
TEST_F(ExecuteTest, AnAcknowledgementWaitsInTheQueueAndACommandGoesBeforeIt) {
  auto closed = run(Action{Action::CloseWindow{new_id()}});
  ASSERT_TRUE(closed) << closed.error().report();
  ASSERT_EQ(closed->effects.size(), 1u);
  const std::uint64_t before = revision();
  std::optional<StoreLock::Held> held;
  held.emplace(std::move(host_->store.lock().value()));
  // finish_operation needs a thread of its own, because it does not return until the
  // acknowledgement has been through the store, whose lock this test holds.
  std::thread acknowledging([&] { EXPECT_TRUE(finish_operation(*host_, closed->id, json::Value(true))); });
  EXPECT_TRUE(eventually([&] { return host_->store.queued() >= 1; }));
  // The outcome is in, its acknowledgement not stored: nobody sees it yet.
  auto early = wait_operation_result(*host_, closed->id, std::chrono::nanoseconds(0));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().report(), "Operation result timed out; execution may still be in progress");
  std::expected<commands::Receipt, AppError> ahead;
  std::thread commanding([&] { ahead = run(Action{Action::CreateDesktop{"Ahead"}}); });
  release_when_queued(*host_, held, 2);
  acknowledging.join();
  commanding.join();
  ASSERT_TRUE(ahead) << ahead.error().report();
  // The command gets before + 1 and the acknowledgement before + 2, although the acknowledgement
  // was queued first.
  EXPECT_EQ(ahead->revision, before + 1) << "the command goes before the acknowledgement queued ahead of it";
  EXPECT_EQ(revision(), before + 2);
  auto result = wait_operation_result(*host_, closed->id, std::chrono::nanoseconds(0));
  ASSERT_TRUE(result) << result.error().report();
  // The results come back as an array. The one effect of this command gives an array with one
  // entry.
  EXPECT_EQ(json::to_text(json::Value(*result)), "[true]");

  // Stored once, at the revision after the command's.
  host_.reset();
  service_ = {};
  open();
  // Keeps the lock for the rest of the test, because the queries below use the store's connection
  // directly.
  auto held_again = host_->store.lock();
  ASSERT_TRUE(held_again);
  // Runs one aggregate over the stored runtime events whose body mentions the acknowledgement. The
  // cast lets LIKE compare the body as text whatever type it is stored as.
  const auto acknowledgements = [&](std::string_view what) {
    return store::query_one_row(held_again->store.connection(),
                                fmt::format("SELECT {} FROM events WHERE kind = 'runtime' AND "
                                            "CAST(body AS TEXT) LIKE '%EffectsAcknowledged%'",
                                            what),
                                {}, [](const store::Row& r) { return r.integer(0); });
  };
  EXPECT_EQ(acknowledgements("count(*)"), 1);
  // With a count of one, the highest revision is the revision of that single row, so the two
  // checks together fix both how often and where it was stored.
  EXPECT_EQ(acknowledgements("max(revision)"), static_cast<std::int64_t>(before + 2));
}

// Covers three kinds of command: a window close that finishes within execute_pending_effects, a
// provider update that finishes later on a worker thread, and a command without effects, which has
// no live result to wait for.
TEST_F(ExecuteTest, EffectsRunAndReportTheirResults) {
  const Uuid window = new_id();
  auto close = run(Action{Action::CloseWindow{window}});
  ASSERT_TRUE(close) << close.error().report();
  auto update = run(Action{Action::UpdateProvider{domain::Provider::Claude}});
  ASSERT_TRUE(update) << update.error().report();
  auto quiet = run(Action{Action::CreateDesktop{"No effects"}});
  ASSERT_TRUE(quiet);
  // The close and the update queue one effect each and CreateDesktop none, which makes two.
  EXPECT_EQ(host_->pending_effects.size(), 2u);
  const std::uint64_t changes = host_->change_counter.load();

  // No effect has run yet, so the operation is known but open, and a wait of zero ends in a
  // timeout.
  auto pending = wait_operation_result(*host_, close->id, std::chrono::nanoseconds(0));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().report(), "Operation result timed out; execution may still be in progress");

  TerminalPanes panes;
  execute_pending_effects(service_, panes);
  EXPECT_EQ(host_->pending_effects.size(), 0u);
  auto closed = wait_operation_result(*host_, close->id, std::chrono::seconds(1));
  ASSERT_TRUE(closed) << closed.error().report();
  EXPECT_EQ(json::to_text(json::Value(*closed)), R"([{"accepted":true}])");
  // The update worker reports from its own thread: an event and an
  // acknowledgement (the test rules keep no update record).
  auto updated = wait_operation_result(*host_, update->id, std::chrono::seconds(30));
  ASSERT_TRUE(updated) << updated.error().report();
  EXPECT_EQ(json::to_text(json::Value(*updated)), R"([{"updated":false}])");
  // The close adds one change for its acknowledgement. The update adds two, one for its event and
  // one for its acknowledgement, so the counter moves by 1 + 2 = 3.
  EXPECT_EQ(host_->change_counter.load(), changes + 3) << "each acknowledgement and event is a change";

  // Without effects there is nothing to finish, so the answer is a different error from the
  // timeout above: waiting longer would not bring a result.
  auto none = wait_operation_result(*host_, quiet->id, std::chrono::seconds(1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().report(), "The operation's live result is no longer available; it will not be repeated");
  auto again = finish_operation(*host_, close->id, json::Value(true));
  EXPECT_TRUE(again) << "a report for a complete entry is ignored";
}

// No agent runtime runs in this host yet: a run it cannot start ends failed
// at once, its grants go, and the agent takes the next message. (The real
// command rules: the test rules know no messages.)
TEST(EffectExecutionTest, ARunTheHostCannotStartEndsFailed) {
  testing::TempDir tmp;
  // The aliasing constructor of shared_ptr pairs an empty owner with the address of the rules. The
  // pointer then deletes nothing, which is needed because command_rules() returns a reference to
  // an object it does not hand over.
  auto opened = open_host(tmp.path() / "data", std::shared_ptr<const store::Rules>(
                                                   std::shared_ptr<void>(), &store::command_rules()));
  ASSERT_TRUE(opened) << opened.error().report();
  Service service = std::move(*opened);
  std::shared_ptr<Host> host = service.host;
  auto initial = load_app_state(*host);
  ASSERT_TRUE(initial && !initial->agents.empty());
  const Uuid agent_id = initial->agents.front().id;
  // The second round is the real test that the agent was freed: if the failed run still held it,
  // the second message would be refused.
  for (int round = 0; round < 2; ++round) {
    auto sent = execute_command(*host, Principal::user(),
                                CommandEnvelope::create(Action{Action::SendMessage{agent_id, "hello"}}));
    ASSERT_TRUE(sent) << round << ": " << sent.error().report();
    ASSERT_EQ(sent->effects.size(), 1u);
    const auto* prompt = std::get_if<Effect::SendPrompt>(&sent->effects[0].v);
    ASSERT_NE(prompt, nullptr);
    // The test issues a grant for the run itself, so that it can check at the end of the round
    // that the failure took the grant away.
    auto token = host->authority.issue(agent_id, prompt->run);
    ASSERT_TRUE(token);

    TerminalPanes panes;
    execute_pending_effects(service, panes);
    auto result = wait_operation_result(*host, sent->id, std::chrono::seconds(1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report(), "Unsupported host effect");
    auto state = load_app_state(*host);
    ASSERT_TRUE(state) << state.error().report();
    const domain::Agent* agent = state->agent(agent_id);
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->status, domain::AgentStatus::Failed) << round;
    EXPECT_FALSE(agent->run) << round;
    auto ring = host->recent_runtime_events.snapshot();
    ASSERT_FALSE(ring.empty());
    // back() is the newest entry. In the second round the ring also holds the failed run of the
    // first, so the last entry must be compared with this round's run.
    EXPECT_EQ(ring.back().run, prompt->run);
    // The reason from the operation's error is kept and put behind a sentence that says the
    // request did not start.
    EXPECT_EQ(ring.back().result, "The request could not start. Unsupported host effect");
    auto revoked = host->authority.authenticate(*token);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().report(), "App control authentication failed");
  }
}

// A message to an agent working in its open provider terminal is refused
// before anything is stored: the agent keeps its status and takes the next
// message once the terminal is closed, also while the closed window's
// terminal still ends.
TEST(EffectExecutionTest, AMessageToAnAgentInItsTerminalIsRefusedAndLeavesItAsItWas) {
  testing::TempDir tmp;
  auto opened = open_host(tmp.path() / "data", std::shared_ptr<const store::Rules>(
                                                   std::shared_ptr<void>(), &store::command_rules()));
  ASSERT_TRUE(opened) << opened.error().report();
  std::shared_ptr<Host> host = opened->host;
  auto initial = load_app_state(*host);
  ASSERT_TRUE(initial && !initial->agents.empty());
  const Uuid agent_id = initial->agents.front().id;
  auto window = execute_command(*host, Principal::user(), CommandEnvelope::create(Action{Action::OpenWindow{
                                    .desktop = initial->agents.front().desktop,
                                    .kind = domain::WindowKind::ProviderTerminal,
                                    .title = "Terminal",
                                    .placement = {0, 0, 640, 480},
                                    .owner = agent_id}}));
  ASSERT_TRUE(window) << window.error().report();
  ASSERT_EQ(window->created.size(), 1u);
  auto before = load_app_state(*host);
  ASSERT_TRUE(before) << before.error().report();
  const domain::Agent agent = *before->agent(agent_id);
  // Takes the agent's slot as a provider terminal would. The slot stays taken until release() is
  // called, whatever happens to the window in the meantime.
  auto terminal = host->runs->reserve(agent.id, RunSlot{RunSlotKind::ProviderTui, std::nullopt});
  ASSERT_TRUE(terminal) << terminal.error().report();

  const Uuid teammate = new_id();
  // Tries the user and an agent with a new id. Both must get the same refusal, so the busy
  // terminal is reported whoever sends the message.
  for (const Principal& sender : {Principal::user(), Principal::agent(teammate)}) {
    auto sent = execute_command(*host, sender, CommandEnvelope::create(Action{Action::SendMessage{agent.id, "hello"}}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().report(), "This agent already has a supervised process or provider TUI; close it first");
  }
  auto after = load_app_state(*host);
  ASSERT_TRUE(after) << after.error().report();
  // An unchanged revision shows that the refusal came before the commit. The checks after it look
  // at the parts that a half-done message would have changed.
  EXPECT_EQ(after->revision, before->revision);
  EXPECT_EQ(after->agent(agent.id)->status, agent.status);
  EXPECT_EQ(after->agent(agent.id)->run, agent.run);
  EXPECT_EQ(after->messages.size(), before->messages.size());

  // The window is closed; its terminal lets go of the agent once its tool
  // has ended, a moment later. A message sent meanwhile waits for that.
  ASSERT_TRUE(execute_command(*host, Principal::user(),
                              CommandEnvelope::create(Action{Action::CloseWindow{window->created[0].id()}})));
  // A jthread joins in its destructor, so the test can leave early at an assertion below without
  // ending the program. `terminal` is declared before it and so outlives the thread that releases
  // it.
  std::jthread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    terminal->release();
  });
  // The slot may still be taken when this call begins. With the window closed the call waits for
  // the release, about 200 ms away, where the open window above led to a refusal.
  auto sent = execute_command(*host, Principal::user(),
                              CommandEnvelope::create(Action{Action::SendMessage{agent.id, "hello"}}));
  ASSERT_TRUE(sent) << sent.error().report();
  EXPECT_EQ(load_app_state(*host)->agent(agent.id)->status, domain::AgentStatus::Running);
  // The message keeps the agent for the run it starts, so a terminal opened
  // at the same moment is refused rather than taking the run's slot.
  EXPECT_EQ(host->runs->slot(agent.id), (RunSlot{RunSlotKind::ReservedRun, sent->id}));
  auto late = host->runs->reserve(agent.id, RunSlot{RunSlotKind::ProviderTui, std::nullopt});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().report(), "This agent already has a supervised process or provider TUI; close it first");
}

// Permissions are tested when an effect runs and not just when its command is accepted, since they
// can change in between. The first part goes through the whole path, the second calls
// precheck_effect directly on single effects.
TEST_F(ExecuteTest, DeviceEffectsAreCheckedAgainBeforeTheyRun) {
  // The device has no rights at all: a provider update it asked for is
  // refused and reported as finished without success.
  auto update = run(Action{Action::UpdateProvider{domain::Provider::Codex}}, Principal::device(TestIds::device()));
  ASSERT_TRUE(update) << update.error().report();
  // A window close is never refused.
  auto close = run(Action{Action::CloseWindow{TestIds::window()}}, Principal::device(TestIds::device()));
  ASSERT_TRUE(close) << close.error().report();
  TerminalPanes panes;
  execute_pending_effects(service_, panes);
  auto refused = wait_operation_result(*host_, update->id, std::chrono::seconds(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().report(), "Settings administration was revoked before the provider update started");
  EXPECT_TRUE(wait_operation_result(*host_, close->id, std::chrono::seconds(1)));

  struct Case {
    Effect effect;
    Principal principal;
    std::string_view refusal;  // empty: passes
  };
  // An id that belongs to no agent and no desktop, so effects that name it cannot be traced to a
  // desktop on which to check the device's rights.
  const Uuid gone = new_id();
  // The pairs show what decides: a device cancelling the known agent lacks permission, while with
  // the unknown id the desktop is missing. Opening a browser on the missing desktop is refused for
  // the device and passes for the user.
  const std::vector<Case> cases = {
      {Effect{Effect::CancelAgent{TestIds::agent(), new_id()}}, Principal::device(TestIds::device()),
       "The device no longer has permission for this action"},
      {Effect{Effect::CancelAgent{gone, new_id()}}, Principal::device(TestIds::device()),
       "The action's desktop is no longer available"},
      {Effect{Effect::OpenBrowser{gone, new_id()}}, Principal::device(TestIds::device()),
       "The action's desktop is no longer available"},
      {Effect{Effect::OpenBrowser{gone, new_id()}}, Principal::user(), ""},
      {Effect{Effect::UpdateProvider{domain::Provider::Codex}}, Principal::user(), ""},
      {Effect{Effect::StartAgent{gone, new_id(), new_id(), "go"}}, Principal::agent(TestIds::agent()),
       "Agent is unavailable"},
  };
  for (const Case& c : cases) {
    auto r = precheck_effect(*host_, PendingEffect{c.effect, new_id(), c.principal});
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error().report();
    } else {
      ASSERT_FALSE(r) << c.refusal;
      EXPECT_EQ(r.error().report(), c.refusal);
    }
  }
}

// An account cannot change under an agent at work. The same claim is held while a model change
// passes, a provider change fails and the space default is tried for two providers, and it is then
// let go to show that the claim was the reason.
TEST_F(ExecuteTest, RunningAgentsBlockAccountChanges) {
  // Hold the agent as if it ran.
  auto running = host_->runs->claim(TestIds::agent());
  // claim() has two layers: the outer one tells whether the call worked, the inner one whether the
  // agent was free to be claimed. Both must hold, or the refusals below would prove nothing.
  ASSERT_TRUE(running && running->has_value());

  domain::AgentConfig model_only;
  model_only.model = "bigger";
  auto model = run(Action{Action::SetAgentConfig{TestIds::agent(), model_only}});
  EXPECT_TRUE(model) << model.error().report();

  domain::AgentConfig other_provider = model_only;
  other_provider.provider = domain::Provider::Claude;
  auto provider = run(Action{Action::SetAgentConfig{TestIds::agent(), other_provider}});
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().report(),
            "Close this agent's provider terminal and wait for its work to stop before changing accounts");

  const Uuid account = new_id();
  auto space = run(Action{Action::SetSpaceDefaultAccount{TestIds::space(), domain::Provider::Codex, account}});
  ASSERT_FALSE(space);
  EXPECT_EQ(space.error().report(),
            "Close this space's provider terminals and wait for its work to stop before changing the default account");
  // Same space and same account as the refused command, with a different provider. The block
  // covers the provider whose default the running agent follows, not the whole space.
  auto other = run(Action{Action::SetSpaceDefaultAccount{TestIds::space(), domain::Provider::Grok, account}});
  EXPECT_TRUE(other) << "no agent follows the space's Grok default";

  running->reset();
  // The action is the one that was refused above, so the released claim is what makes it pass.
  auto idle = run(Action{Action::SetAgentConfig{TestIds::agent(), other_provider}});
  EXPECT_TRUE(idle) << idle.error().report();
  // The command reserves the agent while it changes the account. An entry left behind would keep
  // the agent looking busy.
  EXPECT_FALSE(host_->runs->has_entry(TestIds::agent())) << "reservations end with the command";
}

TEST_F(ExecuteTest, CallerCheckAndRoutedActions) {
  const CommandEnvelope envelope = CommandEnvelope::create(Action{Action::CreateDesktop{"Checked"}});
  const std::uint64_t before = revision();
  // The check runs before the commit and its error comes back to the caller unchanged.
  auto refused = execute_command_with_check(*host_, Principal::user(), envelope,
                                            [](const domain::AppState&, const CommandEnvelope&) {
                                              return std::expected<void, AppError>(
                                                  std::unexpected(AppError::from_text("The selection changed")));
                                            });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().report(), "The selection changed");
  EXPECT_EQ(revision(), before);

  // Uses the envelope that the check refused. It commits normally, so a refused check must not
  // leave a receipt behind under that envelope.
  ASSERT_TRUE(execute_command(*host_, Principal::user(), envelope));
  // This check would refuse if it were asked. The receipt is found first, so the caller gets the
  // earlier result even when the condition no longer holds.
  auto replay = execute_command_with_check(*host_, Principal::user(), envelope,
                                           [](const domain::AppState&, const CommandEnvelope&) {
                                             return std::expected<void, AppError>(
                                                 std::unexpected(AppError::from_text("never asked")));
                                           });
  ASSERT_TRUE(replay) << "a replay runs no check";
  EXPECT_TRUE(replay->replayed);

  auto archive = run(Action{Action::SetAgentArchived{TestIds::agent(), true}}, Principal::agent(TestIds::agent()));
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().report(), "requires user or authorized device");
  // run() sends this as the user, who is not the agent named as the job's parent, so even the user
  // is turned away.
  auto job = run(Action{Action::ArchiveWorkflowJob{TestIds::agent(), new_id(), new_id()}});
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().report(), "Only the originating agent can archive its workflow job");
}

TEST_F(ExecuteTest, FolderWorkGoesThroughTheHooksAndAnUnsetOneRefuses) {
  const Uuid parent = TestIds::agent();
  const Action deletion{Action::DeleteDesktop{new_id()}};
  const Action archive{Action::ArchiveWorkflowJob{parent, new_id(), new_id()}};
  std::vector<std::string> routed;
  // Builds a hook that notes its name and answers with an error of its own. Seeing "routed" come
  // back proves that the hook's answer is returned as it is, and the list proves which hook was
  // called.
  const auto record = [&routed](std::string name) {
    return [&routed, name](Host&, const Principal&, CommandEnvelope) -> std::expected<commands::Receipt, AppError> {
      routed.push_back(name);
      return std::unexpected(AppError::from_text("routed"));
    };
  };
  host_->command_hooks.delete_workspaces = record("delete");
  host_->command_hooks.archive_workflow_job = record("archive");
  EXPECT_EQ(run(deletion).error().report(), "routed");
  EXPECT_EQ(run(archive, Principal::agent(parent)).error().report(), "routed");
  EXPECT_EQ(routed, (std::vector<std::string>{"delete", "archive"}));

  // Clears the hooks. Folder work must then be refused with an error instead of calling an empty
  // function, while a plain command does not depend on them.
  host_->command_hooks = {};
  EXPECT_EQ(run(deletion).error().report(), "Folder service is unavailable");
  EXPECT_EQ(run(archive, Principal::agent(parent)).error().report(), "Folder service is unavailable");
  auto plain = run(Action{Action::CreateDesktop{"Without wake-ups"}});
  ASSERT_TRUE(plain) << plain.error().report();
}

// Eight works are held back together: six run reports, one acknowledgement of an unknown operation
// and one command. The refused acknowledgement must not take down the others that may share its
// commit.
TEST_F(ExecuteTest, RuntimeEventsOfManyThreadsShareGroupsWithCommandsAndFailAlone) {
  constexpr int kReports = 6;
  std::optional<StoreLock::Held> held;
  held.emplace(std::move(host_->store.lock().value()));
  std::vector<Uuid> runs;
  for (int i = 0; i < kReports; ++i) runs.push_back(new_id());
  // A default expected<void> counts as success, so the check of `reported` rules out refusals, and
  // the completion ring further down shows that the runs were really recorded.
  std::vector<std::expected<void, AppError>> reported(kReports);
  std::expected<void, AppError> refused;
  std::expected<commands::Receipt, AppError> command;
  std::vector<std::thread> threads;
  for (int i = 0; i < kReports; ++i) {
    threads.emplace_back([&, i] {
      reported[i] = record_runtime_event(*host_, RuntimeEvent{RuntimeEvent::AgentFinished{
                                                     TestIds::agent(), runs[i], commands::RunOutcome::Completed, {}}});
    });
  }
  threads.emplace_back([&] {
    refused = record_runtime_event(*host_, RuntimeEvent{RuntimeEvent::EffectsAcknowledged{new_id()}});
  });
  threads.emplace_back([&] { command = run(Action{Action::CreateDesktop{"Beside the reports"}}); });
  // 6 reports + 1 acknowledgement + 1 command = 8 works, which must all be waiting before the lock
  // is let go.
  release_when_queued(*host_, held, kReports + 2);
  for (std::thread& t : threads) t.join();

  for (const auto& r : reported) EXPECT_TRUE(r) << r.error().report();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().report(), "cannot acknowledge missing or interrupted effects");
  ASSERT_TRUE(command) << command.error().report();
  // Six reports and one command make seven changes. The refused acknowledgement moves no counter.
  EXPECT_EQ(host_->change_counter.load(), static_cast<std::uint64_t>(kReports + 1));
  // Compared as a set, because the order in which the threads reached the store is not fixed.
  std::set<Uuid> finished;
  for (const FinishedRun& f : host_->recent_runtime_events.snapshot()) finished.insert(f.run);
  EXPECT_EQ(finished, std::set<Uuid>(runs.begin(), runs.end()));
  host_.reset();
  service_ = {};
  open();
  auto reopened = load_app_state(*host_);
  ASSERT_TRUE(reopened) << reopened.error().report();
  EXPECT_TRUE(std::ranges::any_of(reopened->desktops, [](const auto& d) { return d.name == "Beside the reports"; }));
}

// Events passed in one call each get a revision but count as one change together. A refusal in the
// middle ends the list and keeps what came before it.
TEST_F(ExecuteTest, RuntimeEventsRecordedTogetherStopAtTheFirstRefusal) {
  // Hides the fixture's method of the same name. value() throws if the load fails, where the
  // method would return 0.
  const auto revision = [&] { return load_app_state(*host_).value().revision; };
  const auto started = [](const Uuid& run) {
    return RuntimeEvent{RuntimeEvent::AgentStarted{TestIds::agent(), run, std::nullopt, std::nullopt}};
  };
  const std::uint64_t before = revision();
  std::vector<RuntimeEvent> both;
  both.push_back(started(new_id()));
  both.push_back(started(new_id()));
  ASSERT_TRUE(record_runtime_events(*host_, std::move(both)));
  EXPECT_EQ(revision(), before + 2);
  // Two events were stored, the revision rose by two, and yet the counter moved by one, because it
  // counts the call.
  EXPECT_EQ(host_->change_counter.load(), 1u);

  // The one before the refusal stays stored; the one after it is not tried.
  std::vector<RuntimeEvent> refused;
  refused.push_back(started(new_id()));
  refused.push_back(RuntimeEvent{RuntimeEvent::EffectsAcknowledged{new_id()}});
  refused.push_back(started(new_id()));
  auto recorded = record_runtime_events(*host_, std::move(refused));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().report(), "cannot acknowledge missing or interrupted effects");
  // The call failed, but its first event was stored, so it still counts as a change: the counter
  // goes from 1 to 2.
  EXPECT_EQ(host_->change_counter.load(), 2u);
  host_.reset();
  service_ = {};
  open();
  // Two events from the first call and one from the refused call give before + 3. Reading it after
  // a restart shows that the early event reached the disk.
  EXPECT_EQ(revision(), before + 3);

  std::vector<RuntimeEvent> compacting;
  compacting.push_back(started(new_id()));
  // Unlike the refusal above, this event makes the call fail as a whole: the started event before
  // it is not stored either, and the revision stays at before + 3. On its own, through
  // record_runtime_event, the same kind of event is accepted.
  compacting.push_back(RuntimeEvent{RuntimeEvent::AgentFilesDeleted{new_id()}});
  EXPECT_FALSE(record_runtime_events(*host_, std::move(compacting)));
  EXPECT_EQ(revision(), before + 3);
}

TEST_F(ExecuteTest, RuntimeEventsFillTheCompletionRing) {
  const Uuid run_id = new_id();
  ASSERT_TRUE(record_runtime_event(
      *host_, RuntimeEvent{RuntimeEvent::AgentFinished{TestIds::agent(), run_id, commands::RunOutcome::Failed, "x"}}));
  // Stored and counted as a change, but it adds no entry to the ring, which holds finished runs.
  // Hence the counter is 2 while the ring has one entry.
  ASSERT_TRUE(record_runtime_event(*host_, RuntimeEvent{RuntimeEvent::AgentFilesDeleted{new_id()}}));
  EXPECT_EQ(host_->change_counter.load(), 2u);
  auto ring = host_->recent_runtime_events.snapshot();
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].run, run_id);
  EXPECT_EQ(ring[0].outcome, commands::RunOutcome::Failed);
  EXPECT_EQ(ring[0].result, "x");

  auto refused = record_runtime_event(*host_, RuntimeEvent{RuntimeEvent::EffectsAcknowledged{new_id()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().report(), "cannot acknowledge missing or interrupted effects");
  // A refused event leaves the counter alone, so it still stands at 2.
  EXPECT_EQ(host_->change_counter.load(), 2u);

  // With the run recorded above, 130 entries are offered in all. push() goes on succeeding when
  // the ring is full, and the size stops at 128.
  for (int i = 0; i < 129; ++i) {
    ASSERT_TRUE(host_->recent_runtime_events.push({.agent = TestIds::agent(), .run = new_id()}));
  }
  EXPECT_EQ(host_->recent_runtime_events.snapshot().size(), 128u);
}

}  // namespace
}  // namespace zintu::host::execute_test
