#pragma once
// A thin layer of our own over SQLite's C API: one connection, statements
// prepared from SQL text with values bound to their numbered parameters, typed
// column reads, and the transaction endings the store relies on.
//
// Every failure is an AppError whose message is the library failure's own
// text: SQLite's message for its own failures ("Error code {}: {}" when it
// gives none), and the fixed texts below for the misuses this layer catches.
// An absent row is not an error of query_row(); query_one_row() turns it into
// "Query returned no rows" for callers that need a row.
//
// A connection keeps the statements that execute(), the query routines and
// the transaction endings compiled, one per SQL text, and reuses them: a kept
// statement is reset and its values cleared whenever a use of it ends, failed
// or not, and all are finalised before the connection closes. A Connection and
// everything made from it belong to one thread at a time (the connection is
// opened without SQLite's own mutex). The event store uses its connection only
// under the host's store lock.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "zintu/error/app_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zintu::store {

class KeptStatements;

// ---------------------------------------------------------------------------
// Values bound to parameters ?1, ?2, … in order.

//! A TEXT value (UTF-8), copied by SQLite when bound.
struct Text {
  std::string_view value;
};
//! A BLOB value, copied by SQLite when bound; an empty one is a zero-length BLOB, never NULL.
//! A `borrowed` one is read in place instead: its bytes must outlive the
//! statement (execute() and the query routines finish it before they return).
struct Blob {
  std::string_view bytes;
  bool borrowed = false;
};
using Param = std::variant<std::nullptr_t, std::int64_t, Text, Blob>;

//! TEXT when present, NULL when not.
inline Param optional_text(const std::optional<std::string>& value) {
  if (value) return Text{*value};
  return nullptr;
}

using Params = std::initializer_list<Param>;

// ---------------------------------------------------------------------------
// Failures this layer raises itself.

LibraryFailure no_rows_failure();
LibraryFailure returned_results_failure();
LibraryFailure parameter_count_failure(int given, int needed);
LibraryFailure multiple_statements_failure();

// ---------------------------------------------------------------------------

//! One open SQLite connection; closing it is the destructor's job.
class Connection {
 public:
  //! Opens (creating when missing) a file read-write, with file names in URI
  //! form accepted and no SQLite-level mutex. A failure carries SQLite's
  //! message; a path holding a NUL byte is refused before SQLite sees it.
  [[nodiscard]] static std::expected<Connection, AppError> open(const std::string& path);
  //! open() that also refuses a path whose last component is a symbolic link.
  [[nodiscard]] static std::expected<Connection, AppError> open_no_follow(const std::string& path);
  //! Opens an existing database that another program owns, read-only or
  //! read-write: never created, a final symbolic link refused, `busy_ms` of
  //! busy time-out, the schema untrusted and SQLite's defensive mode on, so
  //! that what the file holds cannot make a query write elsewhere or run code.
  [[nodiscard]] static std::expected<Connection, AppError> open_foreign(const std::string& path, bool writable, int busy_ms);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  //! Whether a transaction is open (SQLite is not in autocommit mode).
  bool in_transaction() const;
  //! Whether a TransactionGroup is open on the connection.
  bool in_group() const { return group_open_; }
  //! Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  //! Rows changed through this connection since it was opened, rolled back or not.
  std::int64_t total_changes() const;
  //! Sets how long a statement waits for another connection's lock.
  [[nodiscard]] std::expected<void, AppError> set_busy_timeout(int milliseconds);

  sqlite3* handle() const { return db_; }

  //! The page cache size (PRAGMA cache_size, negative: KiB) that
  //! store::fit_page_cache() last set on this connection, or 0: reading the
  //! setting back costs SQLite a statement compiled afresh each time.
  std::int64_t fitted_cache_size() const { return fitted_cache_size_; }
  void note_fitted_cache_size(std::int64_t size) { fitted_cache_size_ = size; }

 private:
  friend class Statement;
  friend class Transaction;
  friend class TransactionGroup;
  explicit Connection(sqlite3* db);
  [[nodiscard]] static std::expected<Connection, AppError> open_with(const std::string& path, int extra_flags);
  //! Finalises the kept statements, then closes the connection.
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<KeptStatements> kept_;  // never null while db_ is open
  bool group_open_ = false;      // a TransactionGroup is open
  bool savepoint_open_ = false;  // a Transaction is open in that group
  std::int64_t fitted_cache_size_ = 0;
};

//! The current result row of a stepped statement; columns counted from 0.
//! Each read fails with "Invalid column index: {}" past the last column and
//! with "Invalid column type {} at index: {}, name: {}" for a value of another
//! storage class.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  [[nodiscard]] std::expected<std::int64_t, AppError> integer(int index) const;
  //! A TEXT value; one that is not valid UTF-8 fails with "{utf-8 error} at index {}".
  [[nodiscard]] std::expected<std::string, AppError> text(int index) const;
  //! A BLOB value only (TEXT is refused).
  [[nodiscard]] std::expected<std::string, AppError> bytes(int index) const;
  //! bytes() read in place: the view holds until the statement steps again or ends.
  [[nodiscard]] std::expected<std::string_view, AppError> bytes_view(int index) const;
  //! NULL as none, else as integer()/text().
  [[nodiscard]] std::expected<std::optional<std::int64_t>, AppError> optional_integer(int index) const;
  [[nodiscard]] std::expected<std::optional<std::string>, AppError> optional_text(int index) const;

 private:
  [[nodiscard]] std::expected<int, AppError> checked_type(int index, int wanted, bool null_ok) const;
  sqlite3_stmt* stmt_;
};

//! One compiled statement, finalised by the destructor.
class Statement {
 public:
  //! Compiles exactly one statement: after it only white space and comments
  //! may follow ("Multiple statements provided"). Empty text compiles to a
  //! statement that does nothing.
  [[nodiscard]] static std::expected<Statement, AppError> prepare(Connection& conn, std::string_view sql);
  //! prepare() of a statement the connection keeps: the first use of a text
  //! compiles it, later ones reuse it. When the Statement ends it is reset and
  //! its values cleared, so that the next use meets it as new whatever this
  //! one left (a failed step, a bind that stopped halfway, rows not read). A
  //! text already in use, or one past the connection's bound on kept
  //! statements, is compiled anew and finalised as prepare()'s is.
  [[nodiscard]] static std::expected<Statement, AppError> kept(Connection& conn, std::string_view sql);

  Statement(Statement&& other) noexcept
      : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)), lent_(std::exchange(other.lent_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  //! Binds the values in order; their number must equal the statement's
  //! parameters ("Wrong number of parameters passed to query. Got {}, needed {}").
  [[nodiscard]] std::expected<void, AppError> bind(std::span<const Param> params);
  //! Steps once: true when a row is ready (read it with row()), false when done.
  [[nodiscard]] std::expected<bool, AppError> step();
  Row row() const { return Row(stmt_); }
  //! Runs to completion a statement that must yield no row
  //! ("Execute returned results - did you mean to call query?"); returns the
  //! number of rows changed.
  [[nodiscard]] std::expected<std::int64_t, AppError> run();

 private:
  Statement(Connection& conn, sqlite3_stmt* stmt, bool* lent = nullptr) : conn_(&conn), stmt_(stmt), lent_(lent) {}
  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool* lent_;  // set while the statement is one the connection keeps: given back, not finalised
};

//! Binds and runs one kept statement that yields no row; returns the number
//! of rows it changed.
[[nodiscard]] std::expected<std::int64_t, AppError> execute(Connection& conn, std::string_view sql, Params params = {});

//! Binds and steps one kept statement once; reads its first row with
//! `read` (a callable taking `const Row&` and returning std::expected<T, AppError>).
//! No row gives none. Rows after the first are not read.
template <class Read>
auto query_row(Connection& conn, std::string_view sql, Params params, Read&& read)
    -> std::expected<std::optional<typename std::invoke_result_t<Read&, const Row&>::value_type>, AppError> {
  using T = typename std::invoke_result_t<Read&, const Row&>::value_type;
  auto stmt = Statement::kept(conn, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(std::span<const Param>(params.begin(), params.size())); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  if (!*has_row) return std::optional<T>();
  auto value = read(stmt->row());
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

//! query_row() for a row that must exist: none fails with "Query returned no rows".
template <class Read>
auto query_one_row(Connection& conn, std::string_view sql, Params params, Read&& read)
    -> std::expected<typename std::invoke_result_t<Read&, const Row&>::value_type, AppError> {
  auto row = query_row(conn, sql, params, std::forward<Read>(read));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(AppError::from_failure(no_rows_failure()));
  return std::move(**row);
}

//! Runs every statement of `sql` in turn, each stepped once, ignoring rows.
//! For "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK", schema batches and pragma assignments.
[[nodiscard]] std::expected<void, AppError> run_script(Connection& conn, std::string_view sql);

//! Writes `bytes` into the BLOB `column` of row `rowid` of `table`, in place:
//! the row already holds a blob of exactly that size (a zeroblob), so SQLite
//! never builds a row holding a copy of them. SQLite's failure otherwise.
[[nodiscard]] std::expected<void, AppError> write_blob_in_place(Connection& conn, const char* table, const char* column,
                                                  std::int64_t rowid, std::string_view bytes);

//! Reads "PRAGMA {name}" and its first column as an integer.
[[nodiscard]] std::expected<std::int64_t, AppError> read_pragma(Connection& conn, std::string_view name);

//! Executes "COMMIT"; when the connection is still inside the transaction
//! afterwards, executes "ROLLBACK" and ignores its result. Returns the COMMIT's result.
[[nodiscard]] std::expected<void, AppError> commit_or_rollback(Connection& conn);

//! Executes "ROLLBACK" when the connection is inside a transaction, ignoring
//! that statement's own failure.
void rollback_quietly(Connection& conn);

//! A transaction begun with "BEGIN IMMEDIATE" (the write lock is taken at its
//! start). Unless commit() was called, the destructor rolls back quietly, so
//! every failure path and every path that writes nothing leaves the database
//! as it was. While a TransactionGroup is open on the connection, it is a
//! savepoint of the group's transaction instead: its commit() keeps its
//! writes in the group, its rollback undoes only them.
class Transaction {
 public:
  [[nodiscard]] static std::expected<Transaction, AppError> begin_immediate(Connection& conn);

  Transaction(Transaction&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), savepoint_(other.savepoint_) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (conn_) rollback();
  }

  //! Ends the transaction with commit_or_rollback().
  [[nodiscard]] std::expected<void, AppError> commit();
  //! Ends it with rollback_quietly(): for outcomes that write nothing.
  void rollback();

 private:
  Transaction(Connection& conn, bool savepoint) : conn_(&conn), savepoint_(savepoint) {}
  Connection* conn_;
  bool savepoint_;
};

//! One "BEGIN IMMEDIATE" transaction that the Transactions begun on the
//! connection while it is open join as savepoints, one after the other, so
//! that their commits reach the disk together with one synchronisation.
//! Nothing of it is durable before commit(); the destructor of a group not
//! committed rolls it all back.
class TransactionGroup {
 public:
  [[nodiscard]] static std::expected<TransactionGroup, AppError> begin(Connection& conn);

  TransactionGroup(TransactionGroup&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  TransactionGroup& operator=(TransactionGroup&&) = delete;
  TransactionGroup(const TransactionGroup&) = delete;
  TransactionGroup& operator=(const TransactionGroup&) = delete;
  ~TransactionGroup() {
    if (conn_) rollback();
  }

  //! Commits every write of the group with commit_or_rollback(); fails
  //! without committing when SQLite ended the transaction before.
  [[nodiscard]] std::expected<void, AppError> commit();
  void rollback();

 private:
  explicit TransactionGroup(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace zintu::store
