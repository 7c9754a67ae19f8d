#pragma once
// Checkpoints of the store's write-ahead log, run off the path of its
// commits. SQLite by default copies the log back into the database file (and
// synchronises both) inside the commit that finds the log past a thousand
// pages: with a snapshot of megabytes rewritten by many commits, every few
// commits then carry a second write of everything and two more disk
// synchronisations, and whoever waits for that commit waits for them too.
// Here the commit only notes that the log is long; a thread of the store's
// own copies it back with a connection of its own, in SQLite's passive mode
// (it takes no lock that a writer or reader waits for). The log is as durable
// as before: each commit still synchronises it (`synchronous = FULL`), and a
// checkpoint interrupted by a crash is finished by the next opening.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zintu/error/app_error.h"
#include "zintu/store/sql.h"

namespace zintu::store {

class Checkpointer {
 public:
  //! The log length from which a commit asks for a checkpoint: SQLite's own
  //! default for the checkpoint it would run itself (a thousand pages) at its
  //! default page size, counted in bytes so that larger pages do not let the
  //! log grow longer.
  static constexpr std::int64_t kLogBytes = 1000 * 4096;
  //! The log length from which a commit copies the log back itself, as
  //! SQLite would: under commits that never pause, a log copied back by
  //! the thread is never wholly copied when the next write begins, so it
  //! would never start again from its head and would grow without bound.
  static constexpr std::int64_t kInlineLogBytes = 16 * kLogBytes;

  //! Opens a connection of its own to the database at `path`, starts its
  //! thread and makes `writer`'s commits ask it for checkpoints instead of
  //! running them. `writer` must outlive the checkpointer's use by it:
  //! whatever holds both destroys the writer's connection first.
  static std::expected<std::unique_ptr<Checkpointer>, AppError> start(Connection& writer, const std::string& path);

  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  //! Finishes the checkpoint in progress, if any, and stops the thread.
  ~Checkpointer();

  //! Checkpoints finished since the start (each may have copied nothing).
  std::uint64_t done() const;

 private:
  Checkpointer(Connection conn, std::int64_t page_bytes);
  static int on_commit(void* self, struct sqlite3* db, const char* name, int pages);
  void run();

  const int pages_;         // kLogBytes in pages of the database
  const int inline_pages_;  // kInlineLogBytes in pages
  Connection conn_;         // used by the thread only
  mutable std::mutex mu_;
  std::condition_variable wanted_cv_;
  bool wanted_ = false;    // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::uint64_t done_ = 0;  // guarded by mu_
  std::thread thread_;
};

}  // namespace zintu::store
