#pragma once
// What lets the repeat check of runtime reports skip the journal: the check
// asks whether a "runtime" row holds exactly a report's body, and the journal
// has no index on bodies, so a long journal costs a scan of every row. The
// filter keeps a hash of every body of the watched reports that a "runtime"
// row may hold; a body whose hash is not there cannot be in the journal, and
// any other answer comes from the journal itself (runtime_body_exists()).
//
// Why no row is missed: the hashes are gathered from the journal as committed
// (read through a connection of its own, so that nothing the store's own
// transaction may still undo is taken for the truth) and from every row the
// store's connection inserts or updates from the moment the filter watches it
// (SQLite's pre-update hook, which sees each row as it is written). A row a
// rollback brings back was therefore seen once; another connection's commit
// changes the data version, and the committed journal is read again. Hashes
// are dropped only with a transaction rolled back whole (SQLite's rollback
// hook), and only those that the transaction added: a row scrubbed or deleted,
// or undone with a savepoint, only costs a journal query. A report undone with
// its commit group and made again thus does not read the journal.
//
// Used only by the thread that holds the store, like its connection.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_set>

#include "zintu/error/app_error.h"
#include "zintu/store/sql.h"

namespace zintu::store {

//! How the journal bodies of the reports dropped when repeated begin (the
//! variant's tag, as the codec writes it).
extern const std::string_view kRepeatedReportPrefixes[4];

class RepeatFilter {
 public:
  //! Watches the rows `conn` writes from now on; the bodies watched are the
  //! ones beginning with one of `prefixes` (views of texts that outlive the
  //! filter). A filter made while a transaction is open never answers
  //! itself: rows written before it watched may still be committed. The
  //! connection must outlive the filter, and write nothing once it is gone.
  static std::unique_ptr<RepeatFilter> watch(Connection& conn, std::span<const std::string_view> prefixes);
  ~RepeatFilter();
  RepeatFilter(const RepeatFilter&) = delete;
  RepeatFilter& operator=(const RepeatFilter&) = delete;

  //! Whether the journal of `conn` holds a "runtime" row whose body is
  //! exactly `body` (as runtime_body_exists() answers).
  [[nodiscard]] std::expected<bool, AppError> holds(Connection& conn, std::string_view body);

  //! How often the journal was read for an answer, for tests.
  std::uint64_t journal_queries() const { return journal_queries_; }

 private:
  RepeatFilter(Connection& conn, std::span<const std::string_view> prefixes);
  static void on_write(void* self, ::sqlite3* db, int op, const char* database, const char* table,
                       long long old_key, long long new_key);
  static int on_commit(void* self);
  static void on_rollback(void* self);
  bool watched(std::string_view body) const;
  // Reads the committed journal's watched bodies; false when it cannot.
  bool gather(Connection& conn);

  ::sqlite3* db_;
  std::span<const std::string_view> prefixes_;
  std::unordered_set<std::uint64_t> hashes_;
  // Hashes that the open transaction added to hashes_, none of them in the
  // committed journal as last read.
  std::unordered_set<std::uint64_t> uncommitted_;
  bool usable_ = true;           // false: every answer comes from the journal
  bool gathered_ = false;        // the committed journal was read at data_version_
  std::int64_t data_version_ = 0;
  std::uint64_t journal_queries_ = 0;
};

}  // namespace zintu::store
