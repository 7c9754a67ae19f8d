// Commits per second of a small command through the event store, on the
// initial state and on a large state (50 desktops, 500 agents, 20,000
// messages, 2,000 tasks), each beside a raw SQLite transaction with the same
// pragmas that writes a snapshot row of the same size and one journal row:
// the store's own cost is the ratio of the two.
//
// The command rules are the store tests' stand-in, so the figures are the
// store's decode, encode and write path plus a trivial whole-state check.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "domain/state_fixture.h"
#include "store/fake_rules.h"
#include "store/temp_dir.h"
#include "zintu/json/codec.h"
#include "zintu/store/database.h"
#include "zintu/store/store.h"

namespace bench {

using zintu::Uuid;
using zintu::commands::Action;
using zintu::commands::CommandEnvelope;
namespace store = zintu::store;

// A store at `path` holding `state` at revision 0; returns the desktop to rename.
Uuid prepare_store(const std::string& path, bool large) {
  auto opened = store::open(path, std::make_shared<store::testing::FakeRules>());
  if (!opened) return Uuid();
  if (!large) return store::testing::FakeRules::desktop_id();
  auto state = zintu::json::from_text<zintu::domain::AppState>(zintu::domain::fixture::state_json()).value();
  state.revision = 0;
  for (auto& agent : state.agents) agent.run.reset();  // no run without its committed effect
  (void)store::execute(opened->connection(), "UPDATE snapshot SET body = ?1",
                       {store::Blob{zintu::json::to_json(state)}});
  return state.desktops.front().id;
}

void StoreCommit(benchmark::State& state, bool large) {
  store::testing::TempDir dir;
  const std::string path = dir.path("zintu.sqlite3");
  const Uuid desktop = prepare_store(path, large);
  auto opened = store::open(path, std::make_shared<store::testing::FakeRules>());
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    CommandEnvelope envelope{zintu::new_id(), Action{Action::RenameDesktop{desktop, "Desk " + std::to_string(++n % 2)}}};
    auto receipt = store::commit_command(*opened, zintu::domain::Principal::user(), std::move(envelope));
    if (!receipt) state.SkipWithError(receipt.error().message().c_str());
  }
  state.counters["snapshot_bytes"] = static_cast<double>(
      store::read_snapshot_body(opened->connection()).value_or("").size());
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The same transaction shape written directly: snapshot update and journal
// insert of a body as large as the store's snapshot, with the same pragmas.
void RawTransaction(benchmark::State& state, bool large) {
  store::testing::TempDir dir;
  const std::string path = dir.path("zintu.sqlite3");
  prepare_store(path, large);
  std::string snapshot;
  {
    auto conn = store::Connection::open(path);
    snapshot = store::read_snapshot_body(*conn).value_or("");
    (void)store::run_script(*conn, "DELETE FROM events WHERE revision > 0");
  }
  auto conn = store::open_database(path);
  if (!conn || !store::enable_durable_journal(*conn)) {
    state.SkipWithError("open failed");
    return;
  }
  const std::string event = R"({"principal":"user","envelope":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                            R"("action":{"RenameDesktop":{"desktop":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"x"}}}})";
  std::int64_t revision = 0;
  for (auto _ : state) {
    auto tx = store::Transaction::begin_immediate(*conn);
    (void)store::execute(*conn, "UPDATE snapshot SET body = ?1 WHERE slot = 1", {store::Blob{snapshot}});
    (void)store::execute(*conn, "INSERT INTO events(revision, kind, body) VALUES(?1, ?2, ?3)",
                         {++revision, store::Text{"command"}, store::Blob{event}});
    if (!tx || !tx->commit()) state.SkipWithError("commit failed");
  }
  state.counters["snapshot_bytes"] = static_cast<double>(snapshot.size());
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(StoreCommit, initial_state, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(RawTransaction, initial_state, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StoreCommit, large_state, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(RawTransaction, large_state, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace bench

BENCHMARK_MAIN();
