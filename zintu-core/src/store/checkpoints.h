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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "zintu/error/app_error.h"
#include "zintu/os/worker_thread.h"
#include "zintu/store/sql.h"

namespace zintu::store {

class Checkpointer {
 public:
  //! The length of the log not yet copied back from which a commit asks for
  //! a checkpoint, at the least: SQLite's own default for the checkpoint it
  //! would run itself (a thousand pages) at its default page size, counted
  //! in bytes so that larger pages do not let the log grow longer.
  static constexpr std::int64_t kLogBytes = 1000 * 4096;
  //! For a larger database, the log may grow to this many times the
  //! database's size first. A checkpoint copies each page once, however
  //! often the log rewrote it: a snapshot of megabytes that each commit
  //! rewrites whole would otherwise be copied into the database file after
  //! every such commit, twice the bytes written and a flush of megabytes
  //! that the disk synchronisations of the next commits wait behind. The
  //! cost: the log file grows to about this many times the database.
  static constexpr std::int64_t kLogPerDatabase = 4;
  //! The log length from which a commit copies the log back itself, as
  //! SQLite would, at the least (and twice the checkpoint's length for a
  //! larger database): under commits that never pause, a log copied back by
  //! the thread is never wholly copied when the next write begins, so it
  //! would never start again from its head and would grow without bound.
  static constexpr std::int64_t kInlineLogBytes = 16 * kLogBytes;
  //! A checkpoint that a reader stopped short of the log it found is tried
  //! again after this wait, doubled after each try that is still short, up
  //! to the last.
  static constexpr std::chrono::milliseconds kRetryFirst{1};
  static constexpr std::chrono::milliseconds kRetryLast{1000};

  //! The log lengths, in pages of `page_bytes`, from which a commit asks
  //! for a checkpoint and copies the log back itself, for a database of
  //! `database_pages`.
  struct Lengths {
    int wanted = 0;
    int inline_copy = 0;
  };
  static Lengths lengths(std::int64_t page_bytes, std::int64_t database_pages);

  //! Whether a commit that leaves the log `log_pages` long asks for a
  //! checkpoint, the last one having copied back its first `copied_pages`.
  //! Under commits that never pause the log starts again from its head only
  //! when a commit copies it back itself (a writer that began before the
  //! thread's copy ended appends): counting the whole log would ask for a
  //! checkpoint after every commit, each copying only that commit's pages,
  //! with two disk synchronisations, instead of each page once for many
  //! commits. A log shorter than the pages copied has started again.
  static bool asks(int log_pages, int copied_pages, int wanted);

  //! Opens a connection of its own to the database at `path`, starts its
  //! thread and makes `writer`'s commits ask it for checkpoints instead of
  //! running them. `writer` must outlive the checkpointer's use by it:
  //! whatever holds both destroys the writer's connection first.
  [[nodiscard]] static std::expected<std::unique_ptr<Checkpointer>, AppError> start(Connection& writer, const std::string& path);

  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  //! Finishes the checkpoint in progress, if any, and stops the thread.
  ~Checkpointer();

  //! Checkpoints finished since the start, each try again included (each
  //! may have copied nothing).
  std::uint64_t done() const;

 private:
  Checkpointer(Connection conn, std::int64_t page_bytes);
  static int on_commit(void* self, struct sqlite3* db, const char* name, int pages);
  void run();
  //! One asked-for checkpoint, with its tries again. Called without mu_.
  void copy_back();
  //! One passive checkpoint, counted in done(); false when it did not run
  //! (busy) or failed. Called without mu_.
  bool checkpoint(int& log_pages, int& copied);
  //! lengths() for the database as it is now, from the thread's connection.
  void measure();

  const std::int64_t page_bytes_;
  std::atomic<int> pages_;         // Lengths::wanted
  std::atomic<int> inline_pages_;  // Lengths::inline_copy
  std::atomic<int> copied_pages_{0};     // of the log, by the last checkpoint
  std::atomic<bool> copying_{false};     // a checkpoint is asked for or running
  Connection conn_;                // used by the thread only
  mutable std::mutex mu_;
  std::condition_variable wanted_cv_;
  bool wanted_ = false;    // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::uint64_t done_ = 0;  // guarded by mu_
  os::WorkerThread thread_;  // last: joined before the rest goes
};

}  // namespace zintu::store
