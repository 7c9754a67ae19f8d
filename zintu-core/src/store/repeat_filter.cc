#include "store/repeat_filter.h"

#include <sqlite3.h>

#include <functional>
#include <string>

#include "zintu/store/rows.h"

// Debian's SQLite has the pre-update hook; its header declares it only for
// builds that define the option themselves.
#ifndef SQLITE_ENABLE_PREUPDATE_HOOK
extern "C" {
void* sqlite3_preupdate_hook(sqlite3* db,
                             void (*callback)(void*, sqlite3*, int, const char*, const char*, sqlite3_int64,
                                              sqlite3_int64),
                             void* context);
int sqlite3_preupdate_new(sqlite3* db, int column, sqlite3_value** value);
int sqlite3_preupdate_count(sqlite3* db);
int sqlite3_preupdate_blobwrite(sqlite3* db);
}
#endif

namespace zintu::store {
namespace {

constexpr int kBodyColumn = 2;  // events(revision, kind, body)

std::uint64_t body_hash(std::string_view body) { return std::hash<std::string_view>{}(body); }

}  // namespace

std::unique_ptr<RepeatFilter> RepeatFilter::watch(Connection& conn, std::span<const std::string_view> prefixes) {
  std::unique_ptr<RepeatFilter> filter(new RepeatFilter(conn, prefixes));
  if (conn.in_transaction()) filter->usable_ = false;
  sqlite3_preupdate_hook(conn.handle(), &RepeatFilter::on_write, filter.get());
  sqlite3_commit_hook(conn.handle(), &RepeatFilter::on_commit, filter.get());
  sqlite3_rollback_hook(conn.handle(), &RepeatFilter::on_rollback, filter.get());
  return filter;
}

RepeatFilter::RepeatFilter(Connection& conn, std::span<const std::string_view> prefixes)
    : db_(conn.handle()), prefixes_(prefixes) {}

// The hook stays on the connection: the store closes its connection before
// its filter is gone, and nothing writes in between.
RepeatFilter::~RepeatFilter() = default;

bool RepeatFilter::watched(std::string_view body) const {
  for (std::string_view prefix : prefixes_) {
    if (body.starts_with(prefix)) return true;
  }
  return false;
}

void RepeatFilter::on_write(void* context, sqlite3* db, int op, const char*, const char* table, long long,
                            long long) {
  auto* self = static_cast<RepeatFilter*>(context);
  // A table of that name in any schema: the journal query names it unqualified.
  if (std::string_view(table) != "events") return;
  if (op == SQLITE_DELETE) {
    // A body written in place shows as a deletion, without its new bytes.
    if (sqlite3_preupdate_blobwrite(db) >= 0) self->usable_ = false;
    return;
  }
  // Whatever the row's kind: a row written as another kind may be made a
  // "runtime" row by a later update, which is seen here again.
  sqlite3_value* value = nullptr;
  if (sqlite3_preupdate_count(db) <= kBodyColumn || sqlite3_preupdate_new(db, kBodyColumn, &value) != SQLITE_OK ||
      value == nullptr) {
    self->usable_ = false;
    return;
  }
  const auto* bytes = static_cast<const char*>(sqlite3_value_blob(value));
  const std::string_view body(bytes == nullptr ? "" : bytes, static_cast<std::size_t>(sqlite3_value_bytes(value)));
  if (!self->watched(body)) return;
  const std::uint64_t hash = body_hash(body);
  if (self->hashes_.insert(hash).second) self->uncommitted_.insert(hash);
}

int RepeatFilter::on_commit(void* context) {
  // Whether or not the commit then succeeds, the hashes stay: a row that
  // may be in the journal keeps its hash.
  static_cast<RepeatFilter*>(context)->uncommitted_.clear();
  return 0;
}

void RepeatFilter::on_rollback(void* context) {
  // The whole transaction is undone: no row it wrote is in the journal.
  auto* self = static_cast<RepeatFilter*>(context);
  for (const std::uint64_t hash : self->uncommitted_) self->hashes_.erase(hash);
  self->uncommitted_.clear();
}

bool RepeatFilter::gather(Connection& conn) {
  const char* path = sqlite3_db_filename(conn.handle(), "main");
  if (path == nullptr || *path == '\0') {
    usable_ = false;  // a database in memory has no second connection
    return false;
  }
  // A connection of its own reads only what is committed; it never waits
  // for the store's own lock (busy: the journal answers this time).
  auto reader = Connection::open_foreign(path, false, 0);
  if (!reader) return false;
  auto stmt = Statement::prepare(*reader, "SELECT CAST(body AS BLOB) FROM events WHERE kind = 'runtime'");
  if (!stmt) return false;
  std::unordered_set<std::uint64_t> found;
  while (true) {
    auto more = stmt->step();
    if (!more) return false;
    if (!*more) break;
    auto body = stmt->row().bytes_view(0);
    if (!body) return false;
    if (watched(*body)) found.insert(body_hash(*body));
  }
  // A body committed by another connection stays whatever this one undoes.
  for (const std::uint64_t hash : found) uncommitted_.erase(hash);
  hashes_.merge(found);
  return true;
}

std::expected<bool, AppError> RepeatFilter::holds(Connection& conn, std::string_view body) {
  const auto from_journal = [&] {
    ++journal_queries_;
    return runtime_body_exists(conn, body);
  };
  if (!usable_ || conn.handle() != db_ || !watched(body)) return from_journal();
  // Read before the journal is, so that a commit in between is seen next time.
  auto version = read_pragma(conn, "data_version");
  if (!version) return std::unexpected(std::move(version.error()));
  if (!gathered_ || *version != data_version_) {
    gathered_ = gather(conn);
    if (!gathered_) return from_journal();
    data_version_ = *version;
  }
  if (!hashes_.contains(body_hash(body))) return false;
  return from_journal();
}

}  // namespace zintu::store
