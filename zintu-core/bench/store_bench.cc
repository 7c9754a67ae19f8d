// Commits per second of a small command (the user renames a desktop) through
// the event store with the production command rules, on the initial state and
// on a large state (50 desktops, 500 agents, 20,000 messages, 2,000 tasks),
// each beside a raw SQLite transaction with the same pragmas on the same
// database file that writes a snapshot row of the same size and one journal
// row: the store's own cost (read, decode and check the snapshot, apply, check
// again, encode and write it) is the ratio of the two.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "large_state.h"
#include "store/temp_dir.h"
#include "zintu/json/codec.h"
#include "zintu/store/command_rules.h"
#include "zintu/store/database.h"
#include "zintu/store/store.h"

namespace bench {

using zintu::Uuid;
using zintu::commands::Action;
using zintu::commands::CommandEnvelope;
namespace store = zintu::store;

std::shared_ptr<const store::Rules> production_rules() {
  return std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules());
}

// A store at `path` holding the initial or the large state. The large state
// sits at its own revision, so the journal below it is filled with the
// tombstones of runtime events of deleted entities, which is what a long-lived
// store's journal holds after its deletions.
std::expected<void, zintu::AppError> prepare_store(const std::string& path, bool large) {
  auto opened = store::open(path, production_rules());
  if (!opened) return std::unexpected(opened.error());
  if (!large) return {};
  const zintu::domain::AppState state = storable_large_state();
  store::Connection& conn = opened->connection();
  auto tx = store::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(tx.error());
  for (std::uint64_t revision = 1; revision <= state.revision; ++revision) {
    auto inserted = store::execute(conn, "INSERT INTO events(revision, kind, body) VALUES(?1, ?2, ?3)",
                                   {static_cast<std::int64_t>(revision), store::Text{"deleted-runtime"},
                                    store::Blob{"{}"}});
    if (!inserted) return std::unexpected(inserted.error());
  }
  auto written = store::execute(conn, "UPDATE snapshot SET body = ?1", {store::Blob{zintu::json::to_json(state)}});
  if (!written) return std::unexpected(written.error());
  return tx->commit();
}

void StoreCommit(benchmark::State& state, bool large) {
  store::testing::TempDir dir;
  const std::string path = dir.path("zintu.sqlite3");
  auto prepared = prepare_store(path, large);
  auto opened = prepared ? store::open(path, production_rules()) : std::unexpected(prepared.error());
  if (!opened) {
    state.SkipWithError(opened.error().report().c_str());
    return;
  }
  const Uuid desktop = store::load_state(*opened).value().desktops.front().id;
  std::uint64_t n = 0;
  for (auto _ : state) {
    CommandEnvelope envelope{zintu::new_id(), Action{Action::RenameDesktop{desktop, "Desk " + std::to_string(++n % 2)}}};
    auto receipt = store::commit_command(*opened, zintu::domain::Principal::user(), std::move(envelope));
    if (!receipt) {
      state.SkipWithError(receipt.error().report().c_str());
      break;
    }
  }
  state.counters["snapshot_bytes"] = static_cast<double>(
      store::read_snapshot_body(opened->connection()).value_or("").size());
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The same transaction shape written directly, on a database prepared the
// same way: snapshot update and journal insert of a body as large as the
// store's snapshot, with the same pragmas.
void RawTransaction(benchmark::State& state, bool large) {
  store::testing::TempDir dir;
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
  const std::string snapshot = store::read_snapshot_body(*conn).value_or("");
  auto last = store::query_one_row(*conn, "SELECT max(revision) FROM events", {},
                                   [](const store::Row& r) { return r.integer(0); });
  std::int64_t revision = last.value_or(0);
  const std::string event = R"({"principal":"user","envelope":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                            R"("action":{"RenameDesktop":{"desktop":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"x"}}}})";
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
