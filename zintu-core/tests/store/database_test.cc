#include "zintu/store/database.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "zintu/test_support/temp_dir.h"

namespace zintu::store::database_test {
namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A failed read makes value() throw, so the test ends there instead of comparing a made-up number.
std::int64_t pragma(Connection& conn, std::string_view name) { return read_pragma(conn, name).value(); }

[[nodiscard]] std::expected<std::string, AppError> snapshot_json() { return std::string(R"({"revision":0})"); }

// Opens, checks and (when new) sets up the database at `path`.
[[nodiscard]] std::expected<Connection, AppError> open_store_file(const std::string& path) {
  auto conn = open_database(path);
  if (!conn) return conn;
  auto state = check_database(*conn);
  // The error is passed on unwrapped, because the refusal tests compare its text and expect no
  // causes under it.
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state == DatabaseState::New) {
    if (auto r = set_up_database(*conn, snapshot_json); !r) return std::unexpected(std::move(r.error()));
  }
  // Must come after the check: switching a database to WAL rewrites its header, so a file that is
  // then refused would no longer have its old bytes.
  if (auto r = enable_durable_journal(*conn); !r) return std::unexpected(std::move(r.error()));
  return conn;
}

TEST(StoreDatabase, NewFileIsSetUpOnceWithItsHeaderAndRows) {
  zintu::test_support::TempDir dir;
  const std::string path = dir.path("zintu.sqlite3");
  {
    // The inner scope ends this connection before the loop below opens the same file again.
    auto conn = open_database(path);
    ASSERT_TRUE(conn) << conn.error().report();
    auto state = check_database(*conn);
    ASSERT_TRUE(state) << state.error().report();
    EXPECT_EQ(*state, DatabaseState::New);
    ASSERT_TRUE(set_up_database(*conn, snapshot_json));
    ASSERT_TRUE(enable_durable_journal(*conn));

    EXPECT_EQ(pragma(*conn, "user_version"), 1);
    EXPECT_EQ(pragma(*conn, "application_id"), 1515082819);
    // 2 is FULL, which in WAL mode syncs the log at each commit. This and foreign_keys belong to
    // the connection, not to the file.
    EXPECT_EQ(pragma(*conn, "synchronous"), 2);
    EXPECT_EQ(pragma(*conn, "foreign_keys"), 1);
    auto mode = query_one_row(*conn, "PRAGMA journal_mode", {}, [](const Row& r) { return r.text(0); });
    EXPECT_EQ(mode.value(), "wal");
  }
  for (int round = 0; round < 2; ++round) {
    auto conn = open_store_file(path);
    ASSERT_TRUE(conn) << conn.error().report();
    // group_concat folds all rows of a table into one string, so an extra row changes the result.
    // typeof is included because a blob and a text with the same bytes would look alike once
    // joined.
    auto rows = query_one_row(*conn,
                              "SELECT (SELECT group_concat(format || ':' || typeof(body) || ':' || body) FROM snapshot),"
                              " (SELECT group_concat(revision || ':' || kind || ':' || typeof(body) || ':' || body)"
                              "  FROM events), (SELECT count(*) FROM receipts), (SELECT count(*) FROM effect_outcomes)",
                              {}, [](const Row& r) -> std::expected<std::string, AppError> {
                                return r.text(0).value() + "|" + r.text(1).value() + "|" +
                                       std::to_string(r.integer(2).value()) + "|" +
                                       std::to_string(r.integer(3).value());
                              });
    ASSERT_TRUE(rows) << rows.error().report();
    // Read as snapshot, events, receipts and outcomes, split by '|'. A set-up repeated on
    // reopening could show as a second event after a comma, as in
    // 0:bootstrap:blob:{},0:bootstrap:blob:{}.
    EXPECT_EQ(*rows, R"(1:blob:{"revision":0}|0:bootstrap:blob:{}|0|0)") << "round " << round;
  }
}

TEST(StoreDatabase, RefusedFilesAreLeftUntouched) {
  struct Case {
    std::string_view name;
    std::string_view setup;  // SQL run on a plain connection first
    std::string_view want;
  };
  // The first two cases leave user_version at 0 and differ from a new file only by an application
  // id or a table. "other application" has a supported version but application id 0. "damaged
  // rows" stores a NULL and then rewrites the schema to forbid it; it is also unversioned and
  // nonempty, so its expected text requires the integrity check to be answered first.
  const Case cases[] = {
      {"id without version", "PRAGMA application_id = 1515082819;",
       "unversioned nonempty database; refusing to overwrite"},
      {"foreign table", "CREATE TABLE notes(x);", "unversioned nonempty database; refusing to overwrite"},
      {"version 2", "PRAGMA user_version = 2;", "unsupported Zintu schema version 2"},
      {"version -1", "PRAGMA user_version = -1;", "unsupported Zintu schema version -1"},
      {"other application", "PRAGMA user_version = 1;", "database belongs to another application"},
      {"damaged rows",
       "CREATE TABLE t(a); INSERT INTO t VALUES(NULL); PRAGMA writable_schema = ON;"
       "UPDATE sqlite_master SET sql = 'CREATE TABLE t(a NOT NULL)' WHERE name = 't';",
       "SQLite integrity check failed"},
  };
  for (const Case& c : cases) {
    zintu::test_support::TempDir dir;
    const std::string path = dir.path("zintu.sqlite3");
    {
      auto raw = Connection::open(path);
      ASSERT_TRUE(raw);
      ASSERT_TRUE(run_script(*raw, c.setup)) << c.name;
    }
    // Taken after the plain connection is gone, so the bytes include all that the setup wrote.
    const std::string before = file_bytes(path);
    auto conn = open_store_file(path);
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().text(), c.want) << c.name;
    EXPECT_TRUE(conn.error().causes().empty()) << c.name;
    EXPECT_EQ(file_bytes(path), before) << c.name;
  }

  zintu::test_support::TempDir dir;
  const std::string text_file = dir.path("notes.txt");
  // The temporary stream is destroyed at the end of this statement, which flushes the text before
  // it is read back.
  std::ofstream(text_file) << "these are not the pages of a database, just some words in a file\n";
  const std::string before = file_bytes(text_file);
  auto not_db = open_store_file(text_file);
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().text(), "file is not a database");
  EXPECT_EQ(file_bytes(text_file), before);

  // The length keeps the null byte: 5 characters, the null and 8 more make 14. Without it the
  // string would end at "zintu".
  auto nul = open_database(dir.path(std::string("zintu\0.sqlite3", 14)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "open Zintu database");
  EXPECT_EQ(nul.error().causes().size(), 1u);
  // SQLite creates a missing file but not a missing directory.
  auto missing = open_database(dir.path("missing/zintu.sqlite3"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().report(), "open Zintu database\n\nCaused by:\n    unable to open database file");
}

TEST(StoreDatabase, OnlySqliteOwnObjectsCountAsEmpty) {
  zintu::test_support::TempDir dir;
  const std::string path = dir.path("zintu.sqlite3");
  {
    auto raw = Connection::open(path);
    ASSERT_TRUE(raw);
    // Dropping an AUTOINCREMENT table leaves SQLite's own sqlite_sequence behind.
    ASSERT_TRUE(run_script(*raw, "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO t DEFAULT VALUES;"
                                 "DROP TABLE t;"));
  }
  // sqlite_sequence is still listed in sqlite_master, so a plain count of its rows would take this
  // file for a nonempty one.
  auto conn = open_store_file(path);
  ASSERT_TRUE(conn) << conn.error().report();
  EXPECT_EQ(pragma(*conn, "user_version"), 1);
}

TEST(StoreDatabase, FailedSetUpLeavesTheFileUnsetForTheNextOpen) {
  zintu::test_support::TempDir dir;
  const std::string path = dir.path("zintu.sqlite3");
  {
    auto conn = open_database(path);
    ASSERT_TRUE(conn);
    ASSERT_EQ(check_database(*conn).value(), DatabaseState::New);
    auto r = set_up_database(*conn, []() -> std::expected<std::string, AppError> {
      return std::unexpected(AppError::from_text("agent desktop missing"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "agent desktop missing");
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(pragma(*conn, "user_version"), 0);
    EXPECT_EQ(pragma(*conn, "application_id"), 0);
    auto tables = query_one_row(*conn, "SELECT count(*) FROM sqlite_master", {}, [](const Row& r) { return r.integer(0); });
    EXPECT_EQ(tables.value(), 0);
  }
  auto conn = open_store_file(path);
  ASSERT_TRUE(conn) << conn.error().report();
  EXPECT_EQ(pragma(*conn, "user_version"), 1);
}

}  // namespace
}  // namespace zintu::store::database_test
