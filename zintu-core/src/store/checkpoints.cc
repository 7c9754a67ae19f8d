#include "store/checkpoints.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>

#include "zintu/os/worker_thread.h"
#include "zintu/store/database.h"

namespace zintu::store {

std::expected<std::unique_ptr<Checkpointer>, AppError> Checkpointer::start(Connection& writer,
                                                                           const std::string& path) {
  auto conn = open_database(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The checkpointing connection's own setting decides whether the log is
  // synchronised before the copy and the database file after it.
  if (auto durable = enable_durable_journal(*conn); !durable) return std::unexpected(std::move(durable.error()));
  auto page_bytes = read_pragma(writer, "page_size");
  if (!page_bytes) return std::unexpected(std::move(page_bytes.error()));
  std::unique_ptr<Checkpointer> self(new Checkpointer(std::move(*conn), *page_bytes));
  auto thread = os::WorkerThread::start("zintu-checkpnt", os::Overdue::Wait, [p = self.get()] { p->run(); });
  if (!thread) return std::unexpected(std::move(thread.error()));
  self->thread_ = std::move(*thread);
  // Replaces SQLite's own checkpoint at commit (itself such a hook).
  sqlite3_wal_hook(writer.handle(), &Checkpointer::on_commit, self.get());
  return self;
}

Checkpointer::Lengths Checkpointer::lengths(std::int64_t page_bytes, std::int64_t database_pages) {
  const std::int64_t page = std::max<std::int64_t>(1, page_bytes);
  const std::int64_t database = std::clamp<std::int64_t>(database_pages, 0, INT_MAX / kLogPerDatabase / 2);
  const std::int64_t wanted = std::max(kLogBytes / page, kLogPerDatabase * database);
  const std::int64_t inline_copy = std::max(kInlineLogBytes / page, 2 * wanted);
  return Lengths{static_cast<int>(std::clamp<std::int64_t>(wanted, 1, INT_MAX)),
                 static_cast<int>(std::clamp<std::int64_t>(inline_copy, 1, INT_MAX))};
}

bool Checkpointer::asks(int log_pages, int copied_pages, int wanted) {
  const int not_copied = log_pages >= copied_pages ? log_pages - copied_pages : log_pages;
  return not_copied >= wanted;
}

Checkpointer::Checkpointer(Connection conn, std::int64_t page_bytes)
    : page_bytes_(page_bytes),
      pages_(lengths(page_bytes, 0).wanted),
      inline_pages_(lengths(page_bytes, 0).inline_copy),
      conn_(std::move(conn)) {}

void Checkpointer::measure() {
  // Unknown (SQLite failed to tell): the lengths stay as they were.
  auto database_pages = read_pragma(conn_, "page_count");
  if (!database_pages) return;
  const Lengths now = lengths(page_bytes_, *database_pages);
  pages_.store(now.wanted, std::memory_order_relaxed);
  inline_pages_.store(now.inline_copy, std::memory_order_relaxed);
}

Checkpointer::~Checkpointer() {
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wanted_cv_.notify_one();
  (void)thread_.join(os::kDropWait, "a checkpoint of the store's log");
}

std::uint64_t Checkpointer::done() const {
  const std::lock_guard lock(mu_);
  return done_;
}

int Checkpointer::on_commit(void* self, sqlite3* db, const char*, int pages) {
  auto* checkpointer = static_cast<Checkpointer*>(self);
  if (pages >= checkpointer->inline_pages_.load(std::memory_order_relaxed)) {
    // Busy when the thread's checkpoint is in progress: it copies the log.
    (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  // The frames written while a checkpoint runs are the next one's.
  if (checkpointer->copying_.load(std::memory_order_acquire)) return SQLITE_OK;
  if (!asks(pages, checkpointer->copied_pages_.load(std::memory_order_acquire),
            checkpointer->pages_.load(std::memory_order_relaxed))) {
    return SQLITE_OK;
  }
  checkpointer->copying_.store(true, std::memory_order_release);
  {
    const std::lock_guard lock(checkpointer->mu_);
    checkpointer->wanted_ = true;
  }
  checkpointer->wanted_cv_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::run() {
  measure();
  std::unique_lock lock(mu_);
  while (true) {
    wanted_cv_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    lock.unlock();
    copy_back();
    // The database grows as the log is copied into it.
    measure();
    copying_.store(false, std::memory_order_release);
    lock.lock();
  }
}

bool Checkpointer::checkpoint(int& log_pages, int& copied) {
  const bool ran =
      sqlite3_wal_checkpoint_v2(conn_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_pages, &copied) == SQLITE_OK;
  if (ran) copied_pages_.store(std::max(copied, 0), std::memory_order_release);
  const std::lock_guard lock(mu_);
  ++done_;
  return ran;
}

void Checkpointer::copy_back() {
  // A checkpoint that cannot run now (another one in progress: the
  // compaction's, or a commit's own) or fails leaves the log as it is: the
  // next long log asks again.
  int log_pages = 0;
  int copied = 0;
  if (!checkpoint(log_pages, copied)) return;
  // A reader that holds an older part of the log stops the copy there. Even
  // one that began during the checkpoint may: SQLite reads a reader's mark
  // before it tries the reader's lock, so the next commit's transaction
  // starting at that moment counts as a reader of the commit before, and
  // the last commit stays in the log. Until that part is copied, the log
  // cannot start again from its head, and the database file alone is no
  // state that was ever committed; no commit may come to ask again. Tried
  // again after a moment, then less and less often while a long read
  // holds it, until one copy takes the whole log it finds: under commits
  // that never pause, a try again may be held short by the next commit.
  auto wait = kRetryFirst;
  while (copied < log_pages) {
    {
      std::unique_lock lock(mu_);
      if (wanted_cv_.wait_for(lock, wait, [this] { return stopping_; })) return;
    }
    wait = std::min(wait * 2, kRetryLast);
    if (!checkpoint(log_pages, copied)) return;
  }
}

}  // namespace zintu::store
