/*
 * Wraps SQLite for the store: it opens connections, compiles and runs statements, reads typed
 * columns, writes blobs in place and runs transactions, turning SQLite failures into AppError
 * through db_error(). SQL run through execute() or run_kept() borrows a compiled statement from
 * its connection's KeptStatements, and the Statement's destructor resets it and hands it back.
 * Statements, open blobs and transactions point at their Connection, so they must end before it is
 * closed or moved. Transaction and TransactionGroup share two flags on the Connection, which
 * decide whether a change begins a transaction of its own or a savepoint inside the group's.
 */
#include "zintu/store/sql.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "store/snapshot_pieces.h"
#include "zintu/os/utf8.h"

namespace zintu::store {
namespace {

// A write that found no room (a full file system, a quota reached): SQLite
// says "database or disk is full" (or "disk I/O error") and names no file,
// which leaves the owner guessing which disk. Named here with its file and
// what to do, SQLite's own message beneath.
std::optional<AppError> no_space_error(sqlite3* db, int rc, LibraryFailure sqlite_failure) {
  // Connections here switch extended result codes on, so the primary code has to be masked out of
  // `rc`: SQLITE_IOERR_WRITE is 778, and 778 & 0xff is 10, SQLITE_IOERR. An I/O error counts as
  // lack of space only when the operating system's own error says so.
  const int system_error = sqlite3_system_errno(db);
  const bool no_space = (rc & 0xff) == SQLITE_FULL ||
                        ((rc & 0xff) == SQLITE_IOERR && (system_error == ENOSPC || system_error == EDQUOT));
  // An in-memory or temporary database has no file name; there is then nothing to point at, and
  // db_error() falls back on SQLite's plain message.
  const char* file = no_space ? sqlite3_db_filename(db, "main") : nullptr;
  if (file == nullptr || *file == '\0') return std::nullopt;
  const std::string_view path(file);
  const std::size_t slash = path.rfind('/');
  // The folder for "/data/a.db" is "/data", for "/a.db" it is "/", since cutting at the slash
  // would leave nothing, and for a bare "a.db" it is ".".
  const std::string_view folder = slash == std::string_view::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return AppError::wrap(std::move(sqlite_failure),
                        fmt::format("The store {} could not be written: no space is left on the file system holding "
                                    "{}; free space there, then try again",
                                    path, folder));
}

// SQLite's own failure on `db`: its message for the failure, or "Error code
// {}: {}" (extended code and SQLite's description) when it supplies none.
AppError db_error(sqlite3* db, int rc) {
  // `db` is null when SQLite could not even allocate a handle, or when the caller wants the plain
  // description of a code that no SQLite call on the connection produced.
  if (db != nullptr) {
    const char* msg = sqlite3_errmsg(db);
    // The message is copied at once: SQLite owns the text and may overwrite it at the next call on
    // the same connection.
    LibraryFailure failure{msg != nullptr && *msg != '\0' ? std::string(msg)
                                                          : fmt::format("Error code {}: {}", rc, sqlite3_errstr(rc)),
                           {}};
    // Passed as a copy, because `failure` is still needed below when lack of space was not the
    // cause.
    if (auto full = no_space_error(db, rc, failure)) return std::move(*full);
    return AppError::from_failure(std::move(failure));
  }
  return AppError::from_failure(LibraryFailure{fmt::format("Error code {}: {}", rc, sqlite3_errstr(rc)), {}});
}

AppError failure(LibraryFailure f) { return AppError::from_failure(std::move(f)); }

// The storage class as Row's type errors name it; SQLITE_NULL takes the default branch.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// The first UTF-8 fault in `bytes`, described as "invalid utf-8 sequence of {n}
// bytes from index {i}" (n: the length of the bad sequence, 1 to 3) or
// "incomplete utf-8 byte sequence from index {i}" (the text ends inside a
// character); empty when the bytes are valid UTF-8.
std::string utf8_fault(std::string_view bytes) {
  const std::optional<os::Utf8Fault> fault = os::first_utf8_fault(bytes);
  if (!fault) return {};
  if (fault->sequence.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->sequence.length, fault->index);
}

// Borrows the column's bytes from SQLite without a copy, so the view ends with the next step,
// reset or finalize of the statement. The pointer is asked for before the size, the order SQLite
// wants, because fetching the value may convert it. SQLite gives a null pointer for an empty blob,
// which becomes an empty view here.
std::string_view column_view(sqlite3_stmt* stmt, int index) {
  const void* data = sqlite3_column_blob(stmt, index);
  const int size = sqlite3_column_bytes(stmt, index);
  if (data == nullptr || size <= 0) return {};
  return std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string column_bytes(sqlite3_stmt* stmt, int index) { return std::string(column_view(stmt, index)); }

}  // namespace

// The statements a connection keeps compiled, by SQL text. At most kBound of
// them: the texts the store runs are few and fixed, and a text built from
// values (a pragma's name) must not make the set grow without end.
class KeptStatements {
 public:
  // One compiled statement and whether it is in use. Statement::kept() sets `lent` and gives the
  // Statement a pointer to it; the Statement's destructor clears it through that pointer.
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;  // a Statement uses it now
  };
  static constexpr std::size_t kBound = 64;

  KeptStatements() = default;
  KeptStatements(const KeptStatements&) = delete;
  KeptStatements& operator=(const KeptStatements&) = delete;
  // Finalises lent statements too, so no Statement may outlive the set. It has to run before the
  // database is closed, which Connection::close() sees to.
  ~KeptStatements() {
    for (auto& [text, entry] : by_text_) sqlite3_finalize(entry.stmt);
  }

  Entry* find(std::string_view sql) {
    const auto it = by_text_.find(sql);
    return it == by_text_.end() ? nullptr : &it->second;
  }
  //! Takes `stmt` over; none (and `stmt` left to the caller) past the bound.
  Entry* add(std::string_view sql, sqlite3_stmt* stmt) {
    // Nothing is evicted to make room: with 64 texts held, the 65th is refused and its statement
    // stays with the caller, who finalises it after one use.
    if (by_text_.size() >= kBound) return nullptr;
    // Statement::kept() calls this only after find() found nothing, so the emplace really inserts.
    // Were the text there already, the old entry would come back and `stmt` would belong to
    // nobody.
    return &by_text_.emplace(std::string(sql), Entry{stmt, false}).first->second;
  }

 private:
  struct TextHash {
    using is_transparent = void;
    // Together with the transparent std::equal_to this lets find() look up a string_view without
    // building a std::string for each statement run.
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Nodes keep their place when the map grows: a lent Statement points at its entry.
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> by_text_;
};

LibraryFailure no_rows_failure() { return {"Query returned no rows", {}}; }
LibraryFailure returned_results_failure() { return {"Execute returned results - did you mean to call query?", {}}; }
LibraryFailure parameter_count_failure(int given, int needed) {
  return {fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given, needed), {}};
}
LibraryFailure multiple_statements_failure() { return {"Multiple statements provided", {}}; }

// ----- Connection -----

std::expected<Connection, AppError> Connection::open_with(const std::string& path, int extra_flags) {
  // c_str() hands SQLite a text that ends at the first NUL, so the path "a\0b" would silently open
  // the file "a". It is refused instead, with the position, here 1.
  if (auto nul = path.find('\0'); nul != std::string::npos) {
    return std::unexpected(failure({fmt::format("nul byte found in provided data at position: {}", nul), {}}));
  }
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's lock on the connection, so two threads must never use
  // one at the same moment; a helper thread may work on it only while its owner keeps off.
  // SQLITE_OPEN_URI makes a path that begins with "file:" be read as a URI.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | extra_flags;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails, and the message lives in it, so the
    // error is built before the handle is closed. Closing a null handle does nothing.
    AppError err = db_error(db, rc);
    sqlite3_close(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

std::expected<Connection, AppError> Connection::open(const std::string& path) { return open_with(path, 0); }

// Like open(), but SQLite refuses a path that goes through a symbolic link.
std::expected<Connection, AppError> Connection::open_no_follow(const std::string& path) {
  return open_with(path, SQLITE_OPEN_NOFOLLOW);
}

// Opens a database that must already exist: without SQLITE_OPEN_CREATE a missing file is an error,
// not a new empty store. Symbolic links are refused. The connection is handed out only after every
// setting below has taken effect.
std::expected<Connection, AppError> Connection::open_foreign(const std::string& path, bool writable, int busy_ms) {
  if (auto nul = path.find('\0'); nul != std::string::npos) {
    return std::unexpected(failure({fmt::format("nul byte found in provided data at position: {}", nul), {}}));
  }
  sqlite3* raw = nullptr;
  const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    AppError err = db_error(raw, rc);
    sqlite3_close(raw);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(raw, 1);
  // From here `conn` owns the handle, so each early return below closes it.
  Connection conn(raw);
  if (auto busy = conn.set_busy_timeout(busy_ms); !busy) return std::unexpected(std::move(busy.error()));
  // Keeps views, triggers and other parts of the file's schema from calling SQL functions or
  // virtual tables that are not marked harmless.
  if (auto trusted = run_script(conn, "PRAGMA trusted_schema=0"); !trusted) {
    return std::unexpected(std::move(trusted.error()));
  }
  int defensive = 0;
  // Defensive mode forbids SQL that could damage the file's structure, such as direct writes to
  // the schema table. SQLite writes the resulting state into `defensive`; a success that leaves it
  // at anything but 1 is treated as a failure.
  if (const int d = sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, &defensive); d != SQLITE_OK || defensive != 1) {
    return std::unexpected(db_error(raw, d == SQLITE_OK ? SQLITE_ERROR : d));
  }
  return conn;
}

Connection::Connection(sqlite3* db) : db_(db), kept_(std::make_unique<KeptStatements>()) {}

// The source is left with no handle, no kept statements and both flags down, so closing it does
// nothing. A Statement, Transaction or OpenedBlob made earlier still points at the old object, so
// a connection is to be moved only while none of them is alive.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      kept_(std::move(other.kept_)),
      group_open_(std::exchange(other.group_open_, false)),
      savepoint_open_(std::exchange(other.savepoint_open_, false)),
      fitted_cache_size_(std::exchange(other.fitted_cache_size_, 0)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed first; overwriting it would leak the open database.
    close();
    db_ = std::exchange(other.db_, nullptr);
    kept_ = std::move(other.kept_);
    group_open_ = std::exchange(other.group_open_, false);
    savepoint_open_ = std::exchange(other.savepoint_open_, false);
    fitted_cache_size_ = std::exchange(other.fitted_cache_size_, 0);
  }
  return *this;
}

void Connection::close() {
  // The kept statements first, and every other statement of this layer is
  // finalised before it goes out of scope, so the plain close succeeds.
  kept_.reset();
  if (db_ != nullptr) sqlite3_close(std::exchange(db_, nullptr));
}

Connection::~Connection() { close(); }

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, but also when it
// rolls back by itself after a failure. Asking it directly therefore tells the truth where a flag
// kept here could not.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

std::expected<void, AppError> Connection::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc));
  return {};
}

// ----- Row -----

std::expected<int, AppError> Row::checked_type(int index, int wanted, bool null_ok) const {
  // SQLite leaves the result of reading a column out of range undefined, so the index is checked
  // before anything else.
  if (index < 0 || index >= sqlite3_column_count(stmt_)) {
    return std::unexpected(failure({fmt::format("Invalid column index: {}", index), {}}));
  }
  const int type = sqlite3_column_type(stmt_, index);
  // The stored class must match exactly: SQLite would otherwise convert, and an integer read as
  // text would pass unnoticed. The type found is returned so that the optional readers can tell
  // NULL from a value.
  if (type == wanted || (null_ok && type == SQLITE_NULL)) return type;
  const char* name = sqlite3_column_name(stmt_, index);
  return std::unexpected(failure({fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(type),
                                              index, name != nullptr ? name : ""),
                                  {}}));
}

std::expected<std::int64_t, AppError> Row::integer(int index) const {
  auto type = checked_type(index, SQLITE_INTEGER, false);
  if (!type) return std::unexpected(std::move(type.error()));
  return sqlite3_column_int64(stmt_, index);
}

std::expected<std::optional<std::int64_t>, AppError> Row::optional_integer(int index) const {
  auto type = checked_type(index, SQLITE_INTEGER, true);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == SQLITE_NULL) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

std::expected<std::string, AppError> Row::text(int index) const {
  auto type = checked_type(index, SQLITE_TEXT, false);
  if (!type) return std::unexpected(std::move(type.error()));
  std::string value = column_bytes(stmt_, index);
  // SQLite stores text without checking its encoding. The message then holds two indexes: in
  // "invalid utf-8 sequence of 1 bytes from index 3 at index 0" the 3 is a byte of the value and
  // the 0 is the column. The fault without the column is kept beneath as the cause.
  if (std::string fault = utf8_fault(value); !fault.empty()) {
    std::string outer = fmt::format("{} at index {}", fault, index);
    return std::unexpected(failure({std::move(outer), {std::move(fault)}}));
  }
  return value;
}

std::expected<std::optional<std::string>, AppError> Row::optional_text(int index) const {
  auto type = checked_type(index, SQLITE_TEXT, true);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == SQLITE_NULL) return std::optional<std::string>();
  auto value = text(index);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

std::expected<std::string, AppError> Row::bytes(int index) const {
  auto type = checked_type(index, SQLITE_BLOB, false);
  if (!type) return std::unexpected(std::move(type.error()));
  return column_bytes(stmt_, index);
}

// The same check as bytes() without the copy, for large blobs: the view is good only until the
// statement is stepped again, reset or destroyed.
std::expected<std::string_view, AppError> Row::bytes_view(int index) const {
  auto type = checked_type(index, SQLITE_BLOB, false);
  if (!type) return std::unexpected(std::move(type.error()));
  return column_view(stmt_, index);
}

// ----- Statement -----

namespace {

// Whether `rest` holds nothing but white space and SQL comments.
bool only_space_and_comments(std::string_view rest) {
  // Each turn skips one blank or one whole comment. Anything else ends the scan with false, even a
  // lone second semicolon.
  std::size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      const std::size_t eol = rest.find('\n', i);
      i = eol == std::string_view::npos ? rest.size() : eol + 1;
    } else if (rest.substr(i, 2) == "/*") {
      const std::size_t close = rest.find("*/", i + 2);
      i = close == std::string_view::npos ? rest.size() : close + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Compiles exactly one statement, owned by the result. Empty text or a mere comment compiles to a
// null statement, which the other methods accept: bind() wants no parameters, step() finds no row
// and run() returns 0.
std::expected<Statement, AppError> Statement::prepare(Connection& conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // An empty view may hold a null pointer, and the subtraction that gives `used` needs a real
  // start.
  const char* text = sql.empty() ? "" : sql.data();
  const int rc = sqlite3_prepare_v2(conn.handle(), text, static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(db_error(conn.handle(), rc));
  }
  Statement out(conn, stmt);
  // `tail` points just past the first statement: for "SELECT 1; SELECT 2" that is offset 9, and
  // the rest, " SELECT 2", makes the text an error. `out` already owns the statement, so that
  // return finalises it.
  const std::size_t used = tail != nullptr ? static_cast<std::size_t>(tail - text) : sql.size();
  if (!only_space_and_comments(sql.substr(used))) return std::unexpected(failure(multiple_statements_failure()));
  return out;
}

std::expected<Statement, AppError> Statement::kept(Connection& conn, std::string_view sql) {
  // A connection that was moved from has no set of kept statements.
  if (!conn.kept_) return prepare(conn, sql);
  KeptStatements& kept = *conn.kept_;
  KeptStatements::Entry* entry = kept.find(sql);
  if (entry == nullptr) {
    auto fresh = prepare(conn, sql);
    // A failure, empty text and a text past the bound stay the caller's alone.
    if (!fresh || fresh->stmt_ == nullptr) return fresh;
    // On success the set owns the statement, so `fresh` must let go of it below; otherwise its
    // destructor would finalise what the entry still holds.
    entry = kept.add(sql, fresh->stmt_);
    if (entry == nullptr) return fresh;
    fresh->stmt_ = nullptr;
  } else if (entry->lent) {
    // The same SQL is already running further up the call chain. Sharing its statement would reset
    // that reader halfway through its rows, so this use compiles one of its own.
    return prepare(conn, sql);
  }
  entry->lent = true;
  return Statement(conn, entry->stmt, &entry->lent);
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // Without a `lent` flag to clear, the statement belongs to this object alone and is finalised; a
  // kept one is only made ready for its next user.
  if (lent_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Whatever this use left (a row not read, a failed step, values bound
  // halfway, a borrowed blob's pointer) ends here. The reset's result
  // repeats a failure this use already reported.
  (void)sqlite3_reset(stmt_);
  (void)sqlite3_clear_bindings(stmt_);
  *lent_ = false;
}

std::expected<void, AppError> Statement::bind(std::span<const Param> params) {
  // SQLite reports the highest parameter number, so a text whose only parameter is ?3 needs three
  // values. The count must match exactly, because SQLite would run a parameter left unbound as
  // NULL without complaint.
  const int needed = stmt_ != nullptr ? sqlite3_bind_parameter_count(stmt_) : 0;
  if (static_cast<int>(params.size()) != needed) {
    return std::unexpected(failure(parameter_count_failure(static_cast<int>(params.size()), needed)));
  }
  for (int i = 0; i < needed; ++i) {
    // SQLite numbers parameters from 1, the span from 0.
    const int slot = i + 1;
    const Param& p = params[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(p)) {
      rc = sqlite3_bind_null(stmt_, slot);
    } else if (const auto* n = std::get_if<std::int64_t>(&p)) {
      rc = sqlite3_bind_int64(stmt_, slot, *n);
    } else if (const auto* t = std::get_if<Text>(&p)) {
      // A non-null pointer even for "" so that an empty text is not NULL.
      rc = sqlite3_bind_text64(stmt_, slot, t->value.empty() ? "" : t->value.data(), t->value.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<Blob>(&p)) {
      // An empty blob may come with a null pointer, which SQLite would bind as NULL; a zeroblob of
      // length 0 keeps it an empty blob. Borrowed bytes are not copied, so they must stay alive
      // and unchanged until the Statement is destroyed or the slot is bound again.
      rc = b->bytes.empty() ? sqlite3_bind_zeroblob(stmt_, slot, 0)
                            : sqlite3_bind_blob64(stmt_, slot, b->bytes.data(), b->bytes.size(),
                                                  b->borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return std::unexpected(db_error(conn_->handle(), rc));
  }
  return {};
}

std::expected<bool, AppError> Statement::step() {
  if (stmt_ == nullptr) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_error(conn_->handle(), rc));
}

// Runs a statement that must give no rows. After a failure it is not reset here; the destructor
// does that.
std::expected<std::int64_t, AppError> Statement::run() {
  if (stmt_ == nullptr) return 0;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return std::unexpected(failure(returned_results_failure()));
  if (rc != SQLITE_DONE) return std::unexpected(db_error(conn_->handle(), rc));
  // Resetting at once lets the caller bind new values and run the same Statement again, since
  // SQLite refuses to bind to one that has been stepped and not reset.
  if (const int reset = sqlite3_reset(stmt_); reset != SQLITE_OK) {
    return std::unexpected(db_error(conn_->handle(), reset));
  }
  // SQLite keeps this count from the latest INSERT, UPDATE or DELETE, so after any other kind of
  // statement it is still the earlier count, not 0.
  return conn_->changes();
}

// ----- routines -----

[[nodiscard]] std::expected<std::int64_t, AppError> execute(Connection& conn, std::string_view sql, Params params) {
  auto stmt = Statement::kept(conn, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(std::span<const Param>(params.begin(), params.size())); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return stmt->run();
}

namespace {

// Opens a row's blob; the caller closes it with close_blob.
[[nodiscard]] std::expected<sqlite3_blob*, AppError> open_blob(Connection& conn, const char* table, const char* column,
                                                 std::int64_t rowid, bool writing = true) {
  sqlite3_blob* blob = nullptr;
  // Only the connection's main database is searched, not attached ones. A row or column that does
  // not exist is an error, and `blob` is then null, which closing accepts.
  const int rc = sqlite3_blob_open(conn.handle(), "main", table, column, rowid, writing ? 1 : 0, &blob);
  if (rc != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return std::unexpected(db_error(conn.handle(), rc));
  }
  return blob;
}

// Closes the blob and reports the first failure: the one met while using it, else the close's own.
[[nodiscard]] std::expected<void, AppError> close_blob(Connection& conn, sqlite3_blob* blob, int rc) {
  // SQLite releases the blob even when the close reports a failure, so it must not be closed a
  // second time. Outside a transaction the close is also what commits the writes, hence its result
  // counts.
  const int closed = sqlite3_blob_close(blob);
  if (rc == SQLITE_OK) rc = closed;
  if (rc != SQLITE_OK) return std::unexpected(db_error(conn.handle(), rc));
  return {};
}

// The stretch compared at a time when writing a blob where it changed: a
// database page, about. Changes closer than kJoinGap are written as one.
constexpr std::size_t kCompareBytes = 4096;
constexpr std::size_t kJoinGap = 256;

}  // namespace

[[nodiscard]] std::expected<void, AppError> write_blob_in_pieces(Connection& conn, const char* table, const char* column,
                                                   std::int64_t rowid, const BlobPieces& pieces) {
  auto opened = open_blob(conn, table, column, rowid);
  if (!opened) return std::unexpected(std::move(opened.error()));
  sqlite3_blob* blob = *opened;
  int rc = SQLITE_OK;
  const auto size = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
  std::size_t offset = 0;
  bool fits = true;
  pieces([&](std::string_view bytes) {
    // `offset` never passes `size`, so the subtraction cannot wrap. With 10 bytes and 8 written, a
    // piece of 3 is refused whole because only 2 are left. The same test keeps the casts to int
    // below in range, as SQLite gives the blob's size as an int.
    if (bytes.size() > size - offset) {
      fits = false;
      return false;
    }
    if (!bytes.empty()) {
      rc = sqlite3_blob_write(blob, bytes.data(), static_cast<int>(bytes.size()), static_cast<int>(offset));
      if (rc != SQLITE_OK) return false;
    }
    offset += bytes.size();
    return true;
  });
  if (auto closed = close_blob(conn, blob, rc); !closed) return std::unexpected(std::move(closed.error()));
  // Checked after the close, so that SQLite's own failure is reported first. Too few bytes fail as
  // well as too many, and those already written stay in the row until the caller's transaction is
  // rolled back.
  if (!fits || offset != size) {
    return std::unexpected(AppError::from_text("blob size differs from the bytes written into it"));
  }
  return {};
}

[[nodiscard]] std::expected<bool, AppError> write_blob_stretches(Connection& conn, const char* table, const char* column,
                                                  std::int64_t rowid, std::size_t size,
                                                  std::span<const BlobStretch> stretches) {
  auto opened = OpenedBlob::open(conn, table, column, rowid);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return opened->write_stretches(size, stretches);
}

std::expected<OpenedBlob, AppError> OpenedBlob::open(Connection& conn, const char* table, const char* column,
                                                     std::int64_t rowid) {
  auto opened = open_blob(conn, table, column, rowid);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return OpenedBlob(conn, *opened);
}

void OpenedBlob::close() {
  // The result of the close is dropped, as a destructor could not report it; write_stretches() is
  // the way to close that does. Clearing the pointer makes a second call harmless.
  if (blob_ != nullptr) sqlite3_blob_close(std::exchange(blob_, nullptr));
}

std::expected<void, AppError> OpenedBlob::reach_end() {
  const int size = sqlite3_blob_bytes(blob_);
  // An empty blob has no last byte to read.
  if (size == 0) return {};
  char last = 0;
  const int rc = sqlite3_blob_read(blob_, &last, 1, size - 1);
  if (rc != SQLITE_OK) return std::unexpected(db_error(conn_->handle(), rc));
  return {};
}

std::size_t OpenedBlob::size() const { return static_cast<std::size_t>(sqlite3_blob_bytes(blob_)); }

std::expected<void, AppError> OpenedBlob::write(std::size_t offset, std::string_view bytes) {
  if (bytes.empty()) return {};
  // Tested in two steps because offset + size could overflow. In a blob of 100 bytes, 10 bytes at
  // 90 fit and 11 do not. SQLite was not called, so its description of the code is used instead of
  // the connection's latest message.
  if (offset > size() || bytes.size() > size() - offset) return std::unexpected(db_error(nullptr, SQLITE_RANGE));
  const int rc = sqlite3_blob_write(blob_, bytes.data(), static_cast<int>(bytes.size()), static_cast<int>(offset));
  if (rc != SQLITE_OK) return std::unexpected(db_error(conn_->handle(), rc));
  return {};
}

std::expected<bool, AppError> OpenedBlob::write_stretches(std::size_t size, std::span<const BlobStretch> stretches) {
  // Takes the blob out of the object, so that it is closed once, by close_blob(), whose result is
  // reported; the destructor then finds nothing to close.
  sqlite3_blob* blob = std::exchange(blob_, nullptr);
  int rc = SQLITE_OK;
  const bool same_size = static_cast<std::size_t>(sqlite3_blob_bytes(blob)) == size;
  for (std::size_t i = 0; same_size && i < stretches.size() && rc == SQLITE_OK; ++i) {
    const BlobStretch& s = stretches[i];
    if (s.bytes.empty()) continue;
    if (s.offset > size || s.bytes.size() > size - s.offset) {
      // The stretches before this one are already in the blob, so an error here leaves it partly
      // changed until the transaction is rolled back.
      rc = SQLITE_RANGE;
      break;
    }
    rc = sqlite3_blob_write(blob, s.bytes.data(), static_cast<int>(s.bytes.size()), static_cast<int>(s.offset));
  }
  if (auto closed = close_blob(*conn_, blob, rc); !closed) return std::unexpected(std::move(closed.error()));
  return same_size;
}

[[nodiscard]] std::expected<BlobChanges, AppError> write_blob_changes(Connection& conn, const char* table, const char* column,
                                                        std::int64_t rowid, const BlobPieces& pieces,
                                                        std::optional<std::size_t> known) {
  auto opened = open_blob(conn, table, column, rowid);
  if (!opened) return std::unexpected(std::move(opened.error()));
  sqlite3_blob* blob = *opened;
  int rc = SQLITE_OK;
  const auto size = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
  BlobChanges found;
  // With a size known to differ, the pieces are never asked for: the caller gets that size back
  // with `filled` false. Nothing was written, so the close has nothing to report.
  if (known && *known != size) {
    sqlite3_blob_close(blob);
    found.given = *known;
    return found;
  }
  // Compares the pieces with the blob and writes them where they differ,
  // until more than `bound` bytes changed; the rest is only counted.
  std::string stored;
  // One run over all pieces; returns whether it gave up comparing because more than `bound` bytes
  // had changed.
  const auto pass = [&](std::size_t bound) {
    std::size_t given = 0;
    std::size_t changed = 0;
    pieces([&](std::string_view bytes) {
      const std::size_t offset = given;
      given += bytes.size();
      // `given` already includes this piece, so one that reaches past the blob's end is not
      // written even in part. Returning true keeps the pieces coming for the count; only an SQLite
      // failure stops them.
      if (given > size || changed > bound || rc != SQLITE_OK) return rc == SQLITE_OK;  // counted only
      stored.resize(bytes.size());
      rc = sqlite3_blob_read(blob, stored.data(), static_cast<int>(bytes.size()), static_cast<int>(offset));
      if (rc != SQLITE_OK) return false;
      // Most pieces differ in none. In one that does, a change at its front
      // and another far behind it are written apart: one write spanning both
      // would make SQLite rewrite every page between them.
      if (std::memcmp(bytes.data(), stored.data(), bytes.size()) == 0) return true;
      std::size_t run_first = 0;
      std::size_t run_end = 0;  // the changed bytes not written yet; none when equal
      // Writes the waiting run, if there is one, and empties it. `offset` is the piece's place in
      // the blob and `run_first` the run's place in the piece.
      const auto flush = [&] {
        if (run_end == run_first) return true;
        changed += run_end - run_first;
        rc = sqlite3_blob_write(blob, bytes.data() + run_first, static_cast<int>(run_end - run_first),
                                static_cast<int>(offset + run_first));
        run_first = run_end = 0;
        return rc == SQLITE_OK;
      };
      for (std::size_t at = 0; at < bytes.size(); at += kCompareBytes) {
        const std::size_t n = std::min(kCompareBytes, bytes.size() - at);
        if (std::memcmp(bytes.data() + at, stored.data() + at, n) == 0) continue;
        // The block is known to differ somewhere, so neither of the two loops can leave it. They
        // trim equal bytes from its ends only: with changes at 10 and 4000 of the same block,
        // everything from 10 to 4000 is written.
        std::size_t first = at;
        while (bytes[first] == stored[first]) ++first;
        std::size_t end = at + n;
        while (bytes[end - 1] == stored[end - 1]) --end;
        // Say one block's changes end at 21 and the next block's begin at 4200: the gap of 4179 is
        // over 256, so the first run is written by itself. An end at 4090 and a start at 4100
        // leave a gap of 10, and both go out in one write.
        if (run_end != run_first && first - run_end > kJoinGap && !flush()) return false;
        if (run_end == run_first) run_first = first;
        run_end = end;
      }
      return flush();
    });
    found.given = given;
    return changed > bound;
  };
  // A text of another length differs everywhere after its first change, and
  // the caller writes it into a new blob: past an eighth of the blob (a
  // mebibyte at least) of changes it is only counted. A text that fills the
  // blob all the same is given again and compared to its end.
  const std::size_t bound = std::max<std::size_t>(1024 * 1024, size / 8);
  // For a 4 MiB blob an eighth is 512 KiB, so the bound is 1 MiB; for 80 MiB it is 10 MiB. The
  // second pass has no bound in effect, and what the first one wrote now compares equal and costs
  // only a read. `pieces` must therefore be able to give the same bytes twice.
  if (pass(bound) && found.given == size && rc == SQLITE_OK) pass(SIZE_MAX);
  if (auto closed = close_blob(conn, blob, rc); !closed) return std::unexpected(std::move(closed.error()));
  found.filled = found.given == size;
  return found;
}

[[nodiscard]] std::expected<bool, AppError> read_blob_into(Connection& conn, const char* table, const char* column,
                                             std::int64_t rowid, const std::function<char*(std::size_t size)>& memory) {
  auto opened = open_blob(conn, table, column, rowid, false);
  if (!opened) return std::unexpected(std::move(opened.error()));
  sqlite3_blob* blob = *opened;
  const auto size = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
  // Called once, even for an empty blob, while the blob is open. Null means the caller declined:
  // the loop is skipped and the result is false. After a failed read the memory may be partly
  // filled.
  char* out = memory(size);
  int rc = SQLITE_OK;
  // A mebibyte at a time: the page cache sees each page once and keeps few.
  constexpr std::size_t kStep = 1024 * 1024;
  for (std::size_t at = 0; out != nullptr && at < size && rc == SQLITE_OK; at += kStep) {
    const std::size_t n = std::min(kStep, size - at);
    rc = sqlite3_blob_read(blob, out + at, static_cast<int>(n), static_cast<int>(at));
  }
  if (auto closed = close_blob(conn, blob, rc); !closed) return std::unexpected(std::move(closed.error()));
  return out != nullptr;
}

[[nodiscard]] std::expected<void, AppError> write_blob_in_place(Connection& conn, const char* table, const char* column,
                                                  std::int64_t rowid, std::string_view bytes) {
  // The whole text is one piece, so `bytes` must be exactly as long as the blob.
  return write_blob_in_pieces(conn, table, column, rowid, [bytes](const auto& put) { return put(bytes); });
}

[[nodiscard]] std::expected<void, AppError> run_script(Connection& conn, std::string_view sql) {
  // Compiles each statement only after the one before it has run, since it may need a table that
  // one created. There is no transaction around them: when one fails, those before it stay done
  // unless the script opened its own.
  while (!sql.empty()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(db_error(conn.handle(), rc));
    }
    // The statement is null when only blanks or comments were left.
    if (stmt != nullptr) {
      rc = sqlite3_step(stmt);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        AppError err = db_error(conn.handle(), rc);
        sqlite3_finalize(stmt);
        return std::unexpected(std::move(err));
      }
      sqlite3_finalize(stmt);
    }
    if (tail == nullptr) break;
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
  }
  return {};
}

[[nodiscard]] std::expected<std::int64_t, AppError> read_pragma(Connection& conn, std::string_view name) {
  const std::string sql = fmt::format("PRAGMA {}", name);
  return query_one_row(conn, sql, {}, [](const Row& row) { return row.integer(0); });
}

namespace {

// run_script() of one statement the connection keeps: the transaction
// statements every commit runs.
[[nodiscard]] std::expected<void, AppError> run_kept(Connection& conn, std::string_view sql) {
  auto stmt = Statement::kept(conn, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto stepped = stmt->step();
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  return {};
}

}  // namespace

[[nodiscard]] std::expected<void, AppError> commit_or_rollback(Connection& conn) {
  // COMMIT can fail and leave the transaction open, for instance while another connection is still
  // reading. It is then rolled back so that the connection can begin anew, and the caller gets the
  // commit's failure, not the rollback's.
  auto committed = run_kept(conn, "COMMIT");
  if (conn.in_transaction()) (void)run_kept(conn, "ROLLBACK");
  return committed;
}

void rollback_quietly(Connection& conn) {
  // SQLite may have rolled back by itself already, and a ROLLBACK without a transaction would be
  // an error.
  if (conn.in_transaction()) (void)run_kept(conn, "ROLLBACK");
}

namespace {

// The one savepoint a group's transaction holds at a time.
constexpr std::string_view kBeginSavepoint = "SAVEPOINT zintu_change";
// Inside the group, RELEASE only merges the change into the surrounding transaction; it reaches
// the disk with the group's COMMIT.
constexpr std::string_view kReleaseSavepoint = "RELEASE zintu_change";

// Undoes the savepoint's writes and ends it; stops at the first failure.
void undo_savepoint(Connection& conn) {
  // ROLLBACK TO undoes the writes but leaves the savepoint on SQLite's stack, so it has to be
  // released as well.
  if (run_kept(conn, "ROLLBACK TO zintu_change")) (void)run_kept(conn, kReleaseSavepoint);
}

// A group's transaction can end before its commit: SQLite rolls the whole
// transaction back after some failures (a full disk, an I/O error).
[[nodiscard]] std::expected<void, AppError> require_group_transaction(Connection& conn) {
  if (conn.in_transaction()) return {};
  return std::unexpected(AppError::from_text("the transaction of the commit group has ended"));
}

}  // namespace

std::expected<Transaction, AppError> Transaction::begin_immediate(Connection& conn) {
  // Within a group a change becomes a savepoint, one at a time. With one already open, control
  // falls through to BEGIN IMMEDIATE, which SQLite refuses inside a transaction, so nested changes
  // fail. Outside a group the same statement takes the write lock at once rather than at the first
  // write.
  if (conn.group_open_ && !conn.savepoint_open_) {
    // Without this check a SAVEPOINT issued after SQLite ended the group's transaction would start
    // a new one, and its RELEASE would commit the change apart from the group.
    if (auto open = require_group_transaction(conn); !open) return std::unexpected(std::move(open.error()));
    auto begun = run_kept(conn, kBeginSavepoint);
    if (!begun) return std::unexpected(std::move(begun.error()));
    conn.savepoint_open_ = true;
    return Transaction(conn, true);
  }
  auto begun = run_kept(conn, "BEGIN IMMEDIATE");
  if (!begun) return std::unexpected(std::move(begun.error()));
  return Transaction(conn, false);
}

std::expected<void, AppError> Transaction::commit() {
  // Letting go of the connection marks the transaction as finished; commit() or rollback() is to
  // be called once, and not both.
  Connection* conn = std::exchange(conn_, nullptr);
  if (!savepoint_) return commit_or_rollback(*conn);
  // Lowered before anything can fail, so that the group's next change can open its savepoint
  // whatever happens to this one.
  conn->savepoint_open_ = false;
  if (auto open = require_group_transaction(*conn); !open) return open;
  auto released = run_kept(*conn, kReleaseSavepoint);
  // Only this change is undone; those released earlier stay in the group's transaction.
  if (!released) undo_savepoint(*conn);
  return released;
}

void Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (!savepoint_) return rollback_quietly(*conn);
  conn->savepoint_open_ = false;
  // When SQLite has ended the transaction, the savepoint went with it and there is nothing left to
  // undo.
  if (conn->in_transaction()) undo_savepoint(*conn);
}

std::expected<TransactionGroup, AppError> TransactionGroup::begin(Connection& conn) {
  // Groups do not nest. If a lone Transaction is open instead, the BEGIN IMMEDIATE below fails and
  // the flag stays down.
  if (conn.group_open_) return std::unexpected(AppError::from_text("a commit group is already open"));
  auto begun = run_kept(conn, "BEGIN IMMEDIATE");
  if (!begun) return std::unexpected(std::move(begun.error()));
  conn.group_open_ = true;
  return TransactionGroup(conn);
}

std::expected<void, AppError> TransactionGroup::commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  conn->group_open_ = false;
  // If SQLite has already rolled the transaction back, the group's changes are lost, including
  // those whose own commit() succeeded; the caller must hear of it here.
  if (auto open = require_group_transaction(*conn); !open) return open;
  return commit_or_rollback(*conn);
}

// Discards every change of the group, also those whose Transaction was committed, since their
// savepoints were only merged into this transaction.
void TransactionGroup::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  conn->group_open_ = false;
  rollback_quietly(*conn);
}

}  // namespace zintu::store
