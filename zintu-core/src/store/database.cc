#include "zintu/store/database.h"

#include <algorithm>

#include <fmt/format.h>

namespace zintu::store {

[[nodiscard]] std::expected<Connection, AppError> open_database(const std::string& path) {
  auto conn = Connection::open(path);
  if (!conn) return std::unexpected(std::move(conn.error()).with_context("open Zintu database"));
  if (auto r = conn->set_busy_timeout(5000); !r) return std::unexpected(std::move(r.error()));
  if (auto r = run_script(*conn, "PRAGMA foreign_keys = ON"); !r) return std::unexpected(std::move(r.error()));
  // The default cache would keep two megabytes of snapshot pages resident
  // in every connection; only the writer's holds the row (fit_page_cache()).
  if (auto r = fit_page_cache(*conn, kCachedSnapshotBytes); !r) return std::unexpected(std::move(r.error()));
  return std::move(*conn);
}

[[nodiscard]] std::expected<void, AppError> fit_page_cache(Connection& conn, std::size_t snapshot_bytes) {
  // In steps of 256 KiB, so that a snapshot growing by a message does not
  // change the setting at every commit, with 256-512 KiB for the tables'
  // upper pages and the journal's last ones.
  constexpr std::size_t kStep = 256 * 1024;
  const std::int64_t wanted =
      snapshot_bytes >= kCachedSnapshotBytes
          ? kPageCacheKib
          : std::max(kPageCacheKib, static_cast<std::int64_t>((snapshot_bytes / kStep + 2) * kStep / 1024));
  // A negative size counts KiB. Only this sets the size, so the one it set
  // last is the one in force.
  if (conn.fitted_cache_size() == -wanted) return {};
  if (auto r = run_script(conn, fmt::format("PRAGMA cache_size = -{}", wanted)); !r) return r;
  conn.note_fitted_cache_size(-wanted);
  return {};
}

[[nodiscard]] std::expected<DatabaseState, AppError> check_database(Connection& conn) {
  auto quick = query_one_row(conn, "PRAGMA quick_check", {}, [](const Row& row) { return row.text(0); });
  if (!quick) return std::unexpected(std::move(quick.error()));
  if (*quick != "ok") return std::unexpected(AppError::from_text("SQLite integrity check failed"));

  auto user_version = read_pragma(conn, "user_version");
  if (!user_version) return std::unexpected(std::move(user_version.error()));
  auto application_id = read_pragma(conn, "application_id");
  if (!application_id) return std::unexpected(std::move(application_id.error()));

  if (*user_version == 0) {
    auto objects = query_one_row(conn, "SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'", {},
                                 [](const Row& row) { return row.integer(0); });
    if (!objects) return std::unexpected(std::move(objects.error()));
    if (*objects != 0 || *application_id != 0) {
      return std::unexpected(AppError::from_text("unversioned nonempty database; refusing to overwrite"));
    }
    return DatabaseState::New;
  }
  if (*user_version == kUserVersion) {
    if (*application_id != kApplicationId) {
      return std::unexpected(AppError::from_text("database belongs to another application"));
    }
    return DatabaseState::Ready;
  }
  return std::unexpected(AppError::from_text(fmt::format("unsupported Zintu schema version {}", *user_version)));
}

[[nodiscard]] std::expected<void, AppError> set_up_database(
    Connection& conn, const std::function<std::expected<std::string, AppError>()>& initial_snapshot) {
  // Both take effect with the file's first write, the transaction below. An
  // incremental vacuum keeps a map of what each page holds (and moves no
  // page at a commit): SQLite then finds where the snapshot row's chain of
  // pages goes from the map instead of reading every page of the chain in
  // front of the one a commit writes, so that a commit on a state larger
  // than the page cache reads back only the pages it changes.
  if (auto r = run_script(conn, fmt::format("PRAGMA page_size = {}; PRAGMA auto_vacuum = INCREMENTAL", kPageBytes));
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = run_script(conn, kSchema); !r) return std::unexpected(std::move(r.error()));
  auto snapshot = initial_snapshot();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (auto r = execute(conn, "INSERT INTO snapshot(slot, format, body) VALUES(1, ?1, ?2)",
                       {kSnapshotFormat, Blob{*snapshot}});
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = execute(conn, "INSERT INTO events(revision, kind, body) VALUES(0, 'bootstrap', ?1)", {Blob{"{}"}}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  const std::string header =
      fmt::format("PRAGMA user_version = {};PRAGMA application_id = {};", kUserVersion, kApplicationId);
  if (auto r = run_script(conn, header); !r) return std::unexpected(std::move(r.error()));
  return tx->commit();
}

[[nodiscard]] std::expected<void, AppError> enable_durable_journal(Connection& conn) {
  if (auto r = run_script(conn, "PRAGMA journal_mode = WAL"); !r) return std::unexpected(std::move(r.error()));
  return run_script(conn, "PRAGMA synchronous = FULL");
}

}  // namespace zintu::store
