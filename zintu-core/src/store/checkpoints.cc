#include "store/checkpoints.h"

#include <sqlite3.h>

#include <system_error>

#include "zintu/os/threads.h"
#include "zintu/store/database.h"

namespace zintu::store {

std::expected<std::unique_ptr<Checkpointer>, AppError> Checkpointer::start(Connection& writer,
                                                                           const std::string& path) {
  auto conn = open_database(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The checkpointing connection's own setting decides whether the log is
  // synchronised before the copy and the database file after it.
  if (auto durable = enable_durable_journal(*conn); !durable) return std::unexpected(std::move(durable.error()));
  std::unique_ptr<Checkpointer> self(new Checkpointer(std::move(*conn)));
  try {
    self->thread_ = std::thread([p = self.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(AppError::from_text(e.what()));
  }
  // Replaces SQLite's own checkpoint at commit (itself such a hook).
  sqlite3_wal_hook(writer.handle(), &Checkpointer::on_commit, self.get());
  return self;
}

Checkpointer::~Checkpointer() {
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wanted_cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t Checkpointer::done() const {
  const std::lock_guard lock(mu_);
  return done_;
}

int Checkpointer::on_commit(void* self, sqlite3* db, const char*, int pages) {
  if (pages < kPages) return SQLITE_OK;
  if (pages >= kInlinePages) {
    // Busy when the thread's checkpoint is in progress: it copies the log.
    (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  auto* checkpointer = static_cast<Checkpointer*>(self);
  {
    const std::lock_guard lock(checkpointer->mu_);
    checkpointer->wanted_ = true;
  }
  checkpointer->wanted_cv_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::run() {
  os::name_thread("zintu-checkpnt");
  std::unique_lock lock(mu_);
  while (true) {
    wanted_cv_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    lock.unlock();
    // A checkpoint that cannot run now (another one in progress: the
    // compaction's) or fails leaves the log as it is: the next long log
    // asks again.
    (void)sqlite3_wal_checkpoint_v2(conn_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    ++done_;
  }
}

}  // namespace zintu::store
