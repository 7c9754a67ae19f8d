#pragma once
// Stores the benchmarks start from, prepared with the production command
// rules: the initial state or the large state (50 desktops, 500 agents,
// 20,000 messages, 2,000 tasks; about 7.9 MB of snapshot), above a journal of
// any length. A state at revision N sits above the journal rows 0 … N; the
// rows below it are the tombstones of runtime events of deleted entities,
// which is what a long-lived store's journal holds after its deletions.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "large_state.h"
#include "zintu/json/codec.h"
#include "zintu/store/command_rules.h"
#include "zintu/store/store.h"

namespace bench {

inline std::shared_ptr<const zintu::store::Rules> production_rules() {
  return std::shared_ptr<const zintu::store::Rules>(std::shared_ptr<void>(), &zintu::store::command_rules());
}

//! Creates the store at `path` holding the large state (`large`) or the
//! initial one, above at least `journal_rows` journal rows.
[[nodiscard]] inline std::expected<void, zintu::AppError> prepare_store(const std::string& path, bool large,
                                                          std::uint64_t journal_rows = 0);

//! Creates the store at `path` holding `given` (the initial state when none),
//! above at least `journal_rows` journal rows.
[[nodiscard]] inline std::expected<void, zintu::AppError> prepare_store_with(const std::string& path,
                                                               std::optional<zintu::domain::AppState> given,
                                                               std::uint64_t journal_rows = 0) {
  namespace store = zintu::store;
  auto opened = store::open(path, production_rules());
  if (!opened) return std::unexpected(opened.error());
  zintu::domain::AppState state = given ? std::move(*given) : store::load_state(*opened).value();
  if (journal_rows > state.revision + 1) state.revision = journal_rows - 1;
  if (state.revision == 0) return {};
  store::Connection& conn = opened->connection();
  auto tx = store::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(tx.error());
  auto insert = store::Statement::prepare(conn, "INSERT INTO events(revision, kind, body) VALUES(?1, ?2, ?3)");
  if (!insert) return std::unexpected(insert.error());
  for (std::uint64_t revision = 1; revision <= state.revision; ++revision) {
    const store::Param row[] = {static_cast<std::int64_t>(revision), store::Text{"deleted-runtime"},
                                store::Blob{"{}"}};
    if (auto bound = insert->bind(row); !bound) return std::unexpected(bound.error());
    if (auto done = insert->run(); !done) return std::unexpected(done.error());
  }
  auto written = store::execute(conn, "UPDATE snapshot SET body = ?1", {store::Blob{zintu::json::to_json(state)}});
  if (!written) return std::unexpected(written.error());
  return tx->commit();
}

[[nodiscard]] inline std::expected<void, zintu::AppError> prepare_store(const std::string& path, bool large,
                                                          std::uint64_t journal_rows) {
  return prepare_store_with(path, large ? std::optional(storable_large_state()) : std::nullopt, journal_rows);
}

}  // namespace bench
