#pragma once
// The event store's database file: its header values, its four tables, the
// connection settings, and the checks that decide whether a file may be used.
//
// These are the steps that store::open runs before it verifies the journal:
// open_database() and check_database() only read, set_up_database() writes a
// new database in one transaction, enable_durable_journal() switches the
// connection to write-ahead logging with full synchronisation. They run on the
// one thread that opens the store.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/store/sql.h"

namespace zintu::store {

//! Schema version of this store; 0 means that the file is not set up yet.
inline constexpr std::int64_t kUserVersion = 1;
//! The four ASCII letters ZNTC read as a big-endian 32-bit number.
inline constexpr std::int64_t kApplicationId = 1515082819;
//! The format number of the snapshot row.
inline constexpr std::int64_t kSnapshotFormat = 1;
//! The page size of a database this store sets up. Each page a commit
//! touches is written whole to the log and again by its checkpoint, and a
//! small commit (a rename) touches a handful of pages: at 1 MB of state it
//! writes about 170 KiB at 16 KiB pages, 600 KiB at 64 KiB. A snapshot whose
//! length changes is written whole, page by page, which larger pages make
//! cheaper (at 7.9 MB, 16 KiB pages cost about 1.25 times 64 KiB ones). A
//! database set up with another page size keeps it.
inline constexpr std::int64_t kPageBytes = 16384;

//! The four tables, created in one batch when a database is set up.
inline constexpr std::string_view kSchema =
    "CREATE TABLE snapshot(slot INTEGER PRIMARY KEY CHECK(slot = 1), format INTEGER NOT NULL, body BLOB NOT NULL);"
    "CREATE TABLE events(revision INTEGER PRIMARY KEY CHECK(revision >= 0), kind TEXT NOT NULL, body BLOB NOT NULL);"
    "CREATE TABLE receipts(id TEXT PRIMARY KEY, principal TEXT NOT NULL, desktop TEXT, payload BLOB NOT NULL, "
    "body BLOB NOT NULL);"
    "CREATE TABLE effect_outcomes(command_id TEXT PRIMARY KEY REFERENCES receipts(id), status TEXT NOT NULL "
    "CHECK(status IN ('Pending', 'Acknowledged', 'Interrupted')));";

//! What check_database() found.
enum class DatabaseState : std::uint8_t {
  New = 1,    // user_version 0 and nothing in it: to be set up
  Ready = 2,  // user_version 1 and this store's application id
};

//! The page cache of a connection, in KiB: small enough that a connection
//! keeps little resident, and holding the tables' upper pages.
inline constexpr std::int64_t kPageCacheKib = 512;
//! Up to this size of snapshot the store's writing connection keeps a page
//! cache that holds the whole snapshot row besides (fit_page_cache()).
inline constexpr std::size_t kCachedSnapshotBytes = 4 * 1024 * 1024;

//! Opens (creating) the file and applies the busy timeout (5 seconds),
//! foreign keys and a page cache of kPageCacheKib. A file that cannot be opened fails with "open Zintu database"
//! over SQLite's error; a failing setting is returned as the database error.
[[nodiscard]] std::expected<Connection, AppError> open_database(const std::string& path);

//! Runs the quick integrity check and reads the header values, without
//! writing: "SQLite integrity check failed", "unversioned nonempty database;
//! refusing to overwrite", "database belongs to another application",
//! "unsupported Zintu schema version {}", or a database error.
[[nodiscard]] std::expected<DatabaseState, AppError> check_database(Connection& conn);

//! Sets up a new database in one "BEGIN IMMEDIATE" transaction, with pages of
//! kPageBytes and an incremental vacuum (its page map lets a commit reach a
//! page deep in the snapshot row without reading the ones in front; a
//! database set up without it keeps none): the schema,
//! the snapshot row (format 1) holding the bytes that `initial_snapshot`
//! returns (it runs inside the transaction, after the schema), the bootstrap
//! event "{}" at revision 0, then user_version and application_id. Any
//! failure is returned after the rollback, leaving the file unset.
[[nodiscard]] std::expected<void, AppError> set_up_database(Connection& conn,
                                              const std::function<std::expected<std::string, AppError>()>& initial_snapshot);

//! The page cache of the store's writing connection for a stored snapshot
//! of `snapshot_bytes`, set when it differs from the one it has. Below kCachedSnapshotBytes it holds the whole
//! row and the tables' upper pages: a commit then writes each page of a new
//! snapshot once, where a smaller cache writes the blob's zeros to the log,
//! reads them back to fill them and writes them again, and the next commit
//! finds the row's pages without reading them. From there it is
//! kPageCacheKib, as a cache the size of a large state would cost as much
//! memory again.
[[nodiscard]] std::expected<void, AppError> fit_page_cache(Connection& conn, std::size_t snapshot_bytes);

//! Sets journal_mode WAL (the mode SQLite reports back is ignored), then synchronous FULL.
[[nodiscard]] std::expected<void, AppError> enable_durable_journal(Connection& conn);

}  // namespace zintu::store
