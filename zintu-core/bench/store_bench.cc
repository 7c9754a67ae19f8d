// Commits through the event store with the production command rules, each
// beside its reference in the same run:
// - a small command (the user renames a desktop) on the initial state above a
//   journal of 0, 100,000 and 1,000,000 rows: a commit must not slow down as
//   the journal grows;
// - renaming a desktop and creating a task on the large state (50 desktops,
//   500 agents, 20,000 messages, 2,000 tasks), beside a raw SQLite transaction
//   with the same pragmas on the same database file that writes what a fresh
//   command writes, a snapshot row of the same size, one journal row and one
//   receipt row: the store's own cost (apply, check, encode) is the ratio of
//   the two;
// - renaming a desktop on states of 0.25 to 16 MB: the cost of a commit and
//   the bytes it writes (`written_kib`, the WAL and its checkpoints) must rise
//   with the state, never fall;
// - a rename at 1 MB and a rename and a new task at 7.9 MB in databases of
//   4 to 64 KiB pages: what a small commit writes against what a large
//   snapshot's rewrite costs;
// - the work on the whole large state that a commit repeats, without the
//   database: the whole-state check, the memory upkeep, and a launch's three
//   reports (identity bound, context prepared, started) applied, each
//   followed by the upkeep and the check as the store runs them, beside the
//   same with the whole check after each, and beside a copy of the state.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "prepared_store.h"
#include "zintu/apply/state_validation.h"
#include "zintu/commands/runtime_event.h"
#include "store/checkpoints.h"
#include "zintu/json/codec.h"
#include "zintu/store/database.h"
#include "zintu/test_support/temp_dir.h"

namespace bench {

using zintu::Uuid;
using zintu::commands::Action;
using zintu::commands::CommandEnvelope;
namespace store = zintu::store;

enum class Command { RenameDesktop, CreateTask };

// The bytes this process has handed to write(2) so far.
double bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  double value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

Action next_action(Command command, const Uuid& desktop, std::uint64_t n) {
  if (command == Command::CreateTask) return Action{Action::CreateTask{desktop, "Task " + std::to_string(n), {}, {}}};
  return Action{Action::RenameDesktop{desktop, "Desk " + std::to_string(n % 2)}};
}

void CommitOn(benchmark::State& state, std::expected<void, zintu::AppError> prepared, const std::string& path,
              std::uint64_t journal_rows, Command command);

void StoreCommit(benchmark::State& state, bool large, std::uint64_t journal_rows, Command command) {
  zintu::test_support::TempDir dir;
  const std::string path = dir.path("zintu.sqlite3");
  CommitOn(state, prepare_store(path, large, journal_rows), path, journal_rows, command);
}

// A rename on the large state scaled to about `megabytes` of snapshot.
// Every commit moves each agent memory's observed revision, so it writes
// every page the memories lie on: their bytes and count beside its own.
void StoreCommitSized(benchmark::State& state, double megabytes) {
  zintu::test_support::TempDir dir;
  const std::string path = dir.path("zintu.sqlite3");
  const zintu::domain::AppState s = storable_state_of(megabytes);
  state.counters["memories"] = static_cast<double>(s.agent_memories.size());
  state.counters["memories_kib"] = static_cast<double>(zintu::json::to_json(s.agent_memories).size()) / 1024;
  CommitOn(state, prepare_store_with(path, s), path, 0, Command::RenameDesktop);
}

// The database at `path` rewritten with pages of `bytes` (VACUUM does it
// outside the write-ahead log), as a database set up with that page size.
[[nodiscard]] std::expected<void, zintu::AppError> with_page_size(
    std::expected<void, zintu::AppError> prepared, const std::string& path, int bytes) {
  if (!prepared) return prepared;
  auto conn = store::open_database(path);
  if (!conn) return std::unexpected(conn.error());
  return store::run_script(*conn, "PRAGMA journal_mode = DELETE; PRAGMA page_size = " + std::to_string(bytes) +
                                      "; VACUUM;");
}

// `command` on the large state scaled to about `megabytes` of snapshot, in a
// database of pages of `page_bytes`.
void StoreCommitPaged(benchmark::State& state, double megabytes, int page_bytes, Command command) {
  zintu::test_support::TempDir dir;
  const std::string path = dir.path("zintu.sqlite3");
  CommitOn(state, with_page_size(prepare_store_with(path, storable_state_of(megabytes)), path, page_bytes), path, 0,
           command);
  state.counters["page_bytes"] = page_bytes;
}

void CommitOn(benchmark::State& state, std::expected<void, zintu::AppError> prepared, const std::string& path,
              std::uint64_t journal_rows, Command command) {
  auto opened = prepared ? store::open(path, production_rules()) : std::unexpected(prepared.error());
  if (!opened) {
    state.SkipWithError(opened.error().report().c_str());
    return;
  }
  const Uuid desktop = (*store::shared_state(*opened))->desktops.front().id;
  std::uint64_t n = 0;
  // The first commit after an open reads the stored text back and lays it
  // out again (a text stored without room gets it at its first growth):
  // measured apart, before the others.
  const auto first_start = std::chrono::steady_clock::now();
  if (auto first = store::commit_command(*opened, zintu::domain::Principal::user(),
                                         CommandEnvelope{zintu::new_id(), next_action(command, desktop, ++n)});
      !first) {
    state.SkipWithError(first.error().report().c_str());
    return;
  }
  state.counters["first_commit_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_start).count();
  const double written_before = bytes_written();
  for (auto _ : state) {
    CommandEnvelope envelope{zintu::new_id(), next_action(command, desktop, ++n)};
    auto receipt = store::commit_command(*opened, zintu::domain::Principal::user(), std::move(envelope));
    if (!receipt) {
      state.SkipWithError(receipt.error().report().c_str());
      break;
    }
  }
  state.counters["written_kib"] =
      (bytes_written() - written_before) / 1024 / static_cast<double>(std::max<std::uint64_t>(1, state.iterations()));
  state.counters["journal_rows"] = static_cast<double>(journal_rows);
  // The compact text's size, and the stored body's, with the room after
  // each member.
  state.counters["snapshot_bytes"] =
      static_cast<double>(zintu::json::to_json(**store::shared_state(*opened)).size());
  state.counters["stored_bytes"] =
      static_cast<double>(store::read_snapshot_body(opened->connection()).value_or("").size());
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The same transaction written directly, on a database prepared the same
// way: snapshot update of a body as large as the store's snapshot, journal
// insert and receipt insert, with the same pragmas, and the log copied back
// by the store's own checkpoint thread as the store does
// (`inline_checkpoints`: by SQLite inside the commits, as it does by default). SQLite rewrites in
// place only the pages of a row whose size stays the same, so a command that
// grows the state (creating a task) is set beside a body that grows by as
// much at every commit (`grow_bytes`), at its end or in its middle
// (`grow_in_middle`): SQLite writes a row of another size whole either way.
void RawTransaction(benchmark::State& state, bool large, std::size_t grow_bytes, bool inline_checkpoints = false,
                    bool grow_in_middle = false) {
  zintu::test_support::TempDir dir;
  const std::string path = dir.path("zintu.sqlite3");
  if (auto prepared = prepare_store(path, large); !prepared) {
    state.SkipWithError(prepared.error().report().c_str());
    return;
  }
  auto conn = store::open_database(path);
  if (!conn || !store::enable_durable_journal(*conn)) {
    state.SkipWithError("open failed");
    return;
  }
  std::unique_ptr<store::Checkpointer> checkpoints;
  if (!inline_checkpoints) {
    auto started = store::Checkpointer::start(*conn, path);
    if (!started) {
      state.SkipWithError(started.error().report().c_str());
      return;
    }
    checkpoints = std::move(*started);
  }
  // The compact text, as SQLite would store it whole.
  std::string snapshot = zintu::json::to_json(
      zintu::json::from_text<zintu::domain::AppState>(store::read_snapshot_body(*conn).value_or(""))
          .value_or(zintu::domain::AppState{}));
  auto last = store::query_one_row(*conn, "SELECT max(revision) FROM events", {},
                                   [](const store::Row& r) { return r.integer(0); });
  std::int64_t revision = last.value_or(0);
  const double written_before = bytes_written();
  for (auto _ : state) {
    snapshot.insert(grow_in_middle ? snapshot.size() / 2 : snapshot.size(), grow_bytes, ' ');
    // The rows of a fresh rename as the store writes them: its event, and
    // its receipt under a new command identifier.
    const std::string id = zintu::new_id().to_string();
    const std::string envelope = R"({"id":")" + id +
                                 R"(","action":{"RenameDesktop":{"desktop":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"x"}}})";
    const std::string event = R"({"principal":"user","envelope":)" + envelope + "}";
    const std::string receipt = R"({"id":")" + id + R"(","revision":)" + std::to_string(revision + 1) +
                                R"(,"created":[],"effects":[],"replayed":false})";
    auto tx = store::Transaction::begin_immediate(*conn);
    (void)store::execute(*conn, "UPDATE snapshot SET body = ?1 WHERE slot = 1", {store::Blob{snapshot}});
    (void)store::execute(*conn, "INSERT INTO events(revision, kind, body) VALUES(?1, ?2, ?3)",
                         {++revision, store::Text{"command"}, store::Blob{event}});
    (void)store::execute(*conn, "INSERT INTO receipts(id, principal, desktop, payload, body) VALUES(?1, ?2, ?3, ?4, ?5)",
                         {store::Text{id}, store::Text{"user"}, store::Text{"0f8fad5b-d9cb-469f-a165-70867728950e"},
                          store::Blob{envelope}, store::Blob{receipt}});
    if (!tx || !tx->commit()) state.SkipWithError("commit failed");
  }
  state.counters["written_kib"] =
      (bytes_written() - written_before) / 1024 / static_cast<double>(std::max<std::uint64_t>(1, state.iterations()));
  state.counters["snapshot_bytes"] = static_cast<double>(snapshot.size());
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

enum class Work {
  Copy,
  Validate,
  SyncMemories,
  ApplyLaunchReports,
  LaunchReportsWholeCheck,
  LaunchReportsSettled,
  FinishReportWholeCheck,
  FinishReportSettled
};

// The large state with one agent running (its task, if any, running too), as
// a launch's reports find it.
zintu::domain::AppState running_large_state(Uuid& agent) {
  zintu::domain::AppState s = storable_large_state();
  zintu::domain::Agent& running = s.agents.edit_back();
  running.status = zintu::domain::AgentStatus::Running;
  running.run = zintu::new_id();
  if (running.task) s.task(*running.task)->status = zintu::domain::TaskStatus::Running;
  agent = running.id;
  return s;
}

void WholeStateWork(benchmark::State& state, Work work) {
  const zintu::store::Rules& rules = *production_rules();
  Uuid agent;
  zintu::domain::AppState s = running_large_state(agent);
  rules.sync_agent_memories(s);
  if (auto valid = rules.validate_state(s); !valid) {
    state.SkipWithError(("the state is refused: " + valid.error().report()).c_str());
    return;
  }
  using zintu::commands::RuntimeEvent;
  // Applies a report and checks the state after it as the work asks: whole
  // again, or only what the report settled against `checked`, the state the
  // commit before it checked (none: a launch's reports); the bare apply
  // checks nothing.
  const auto apply_report = [&](const RuntimeEvent& report,
                                const zintu::apply::CheckedState* checked) -> std::expected<void, zintu::AppError> {
    const zintu::apply::StateBeforeEvent before{.revision = s.revision, .messages = s.messages.size()};
    ++s.revision;
    if (auto applied = rules.apply_runtime_event(s, report); !applied) return applied;
    if (work == Work::LaunchReportsWholeCheck || work == Work::FinishReportWholeCheck) {
      rules.sync_agent_memories(s);
      return rules.validate_state(s);
    }
    if (work == Work::LaunchReportsSettled || work == Work::FinishReportSettled) {
      auto settled = rules.settle_runtime_event(s, report, before, checked);
      if (!settled) return std::unexpected(std::move(settled.error()));
    }
    return {};
  };
  std::uint64_t n = 0;
  double copy_bytes = 0;  // the heap a copy of the state takes
  for (auto _ : state) {
    switch (work) {
      case Work::Copy: {
        const std::size_t before = ::mallinfo2().uordblks + ::mallinfo2().hblkhd;
        zintu::domain::AppState copy = s;
        benchmark::DoNotOptimize(copy);
        copy_bytes = static_cast<double>(::mallinfo2().uordblks + ::mallinfo2().hblkhd - before);
        break;
      }
      case Work::Validate: benchmark::DoNotOptimize(rules.validate_state(s)); break;
      case Work::SyncMemories:
        ++s.revision;
        rules.sync_agent_memories(s);
        break;
      case Work::ApplyLaunchReports:
      case Work::LaunchReportsWholeCheck:
      case Work::LaunchReportsSettled: {
        // A new run each time: a run's context is prepared once.
        const Uuid run = zintu::new_id();
        s.agent(agent)->run = run;
        const RuntimeEvent reports[] = {
            {RuntimeEvent::AgentIdentityBound{agent, run, "scope " + std::to_string(++n % 2)}},
            {RuntimeEvent::AgentContextPrepared{agent, run, false, 4096}},
            {RuntimeEvent::AgentStarted{agent, run, "thread", "session"}},
        };
        for (const RuntimeEvent& report : reports) {
          if (auto checked = apply_report(report, nullptr); !checked) state.SkipWithError(checked.error().report().c_str());
        }
        break;
      }
      case Work::FinishReportWholeCheck:
      case Work::FinishReportSettled: {
        // A run's end with its answer, a message more, on the state the
        // commit before it checked; timed from the event's apply to the
        // end of its check, the state put back afterwards.
        state.PauseTiming();
        const Uuid run = zintu::new_id();
        s.agent(agent)->run = run;
        auto notes = rules.validate_state_noting(s, nullptr);
        const zintu::domain::AppState was = s;
        const zintu::apply::CheckedState checked{was, notes ? *notes : zintu::apply::CheckNotes{}};
        const RuntimeEvent finished{RuntimeEvent::AgentFinished{agent, run, zintu::commands::RunOutcome::Completed,
                                                                std::string(2048, 'a')}};
        state.ResumeTiming();
        auto applied = apply_report(finished, &checked);
        state.PauseTiming();
        if (!notes || !applied) state.SkipWithError((notes ? applied.error() : notes.error()).report().c_str());
        s = was;
        s.agent(agent)->status = zintu::domain::AgentStatus::Running;
        state.ResumeTiming();
        break;
      }
    }
  }
  if (work == Work::Copy) {
    state.counters["copy_mb"] = copy_bytes / 1e6;
    state.counters["snapshot_mb"] = static_cast<double>(zintu::json::to_json(s).size()) / 1e6;
  }
  state.counters["agents"] = static_cast<double>(s.agents.size());
  state.counters["messages"] = static_cast<double>(s.messages.size());
}

BENCHMARK_CAPTURE(StoreCommit, initial_state, false, 0, Command::RenameDesktop)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(StoreCommit, initial_state_100k_journal, false, 100'000, Command::RenameDesktop)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(StoreCommit, initial_state_1m_journal, false, 1'000'000, Command::RenameDesktop)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(RawTransaction, initial_state, false, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommit, large_state, true, 0, Command::RenameDesktop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommit, large_state_create_task, true, 0, Command::CreateTask)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(RawTransaction, large_state, true, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(RawTransaction, large_state_growing, true, 200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(RawTransaction, large_state_growing_in_middle, true, 200, false, true)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(RawTransaction, large_state_growing_inline_checkpoints, true, 200, true)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitSized, rename_0_25mb, 0.25)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitSized, rename_0_5mb, 0.5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitSized, rename_0_99mb, 0.99)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitSized, rename_1_1mb, 1.1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitSized, rename_2mb, 2.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitSized, rename_3_5mb, 3.5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitSized, rename_3_9mb, 3.9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitSized, rename_4mb, 4.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitSized, rename_4_1mb, 4.1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitSized, rename_4_3mb, 4.3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitSized, rename_4_6mb, 4.6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitSized, rename_6mb, 6.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitSized, rename_8mb, 8.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitSized, rename_12mb, 12.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitSized, rename_14mb, 14.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitSized, rename_16mb, 16.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitPaged, rename_1mb_4k_pages, 1.0, 4096, Command::RenameDesktop)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitPaged, rename_1mb_8k_pages, 1.0, 8192, Command::RenameDesktop)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitPaged, rename_1mb_16k_pages, 1.0, 16384, Command::RenameDesktop)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitPaged, rename_1mb_32k_pages, 1.0, 32768, Command::RenameDesktop)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitPaged, rename_1mb_64k_pages, 1.0, 65536, Command::RenameDesktop)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitPaged, rename_7_9mb_8k_pages, 7.9, 8192, Command::RenameDesktop)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitPaged, create_task_7_9mb_8k_pages, 7.9, 8192, Command::CreateTask)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitPaged, rename_7_9mb_16k_pages, 7.9, 16384, Command::RenameDesktop)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitPaged, create_task_7_9mb_16k_pages, 7.9, 16384, Command::CreateTask)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitPaged, rename_7_9mb_32k_pages, 7.9, 32768, Command::RenameDesktop)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitPaged, create_task_7_9mb_32k_pages, 7.9, 32768, Command::CreateTask)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitPaged, rename_7_9mb_64k_pages, 7.9, 65536, Command::RenameDesktop)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommitPaged, create_task_7_9mb_64k_pages, 7.9, 65536, Command::CreateTask)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(WholeStateWork, copy_state, Work::Copy)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WholeStateWork, validate_state, Work::Validate)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WholeStateWork, sync_agent_memories, Work::SyncMemories)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WholeStateWork, apply_launch_reports, Work::ApplyLaunchReports)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WholeStateWork, launch_reports_whole_check, Work::LaunchReportsWholeCheck)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WholeStateWork, launch_reports_settled, Work::LaunchReportsSettled)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WholeStateWork, finish_report_whole_check, Work::FinishReportWholeCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WholeStateWork, finish_report_settled, Work::FinishReportSettled)->Unit(benchmark::kMicrosecond);

}  // namespace bench

BENCHMARK_MAIN();
