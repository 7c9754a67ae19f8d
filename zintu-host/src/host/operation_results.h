#pragma once
// The live results of committed commands that yield effects: for each such
// command, the values of its effects that succeeded and the messages of those
// that failed, in report order, and how many have not reported yet. Callers
// may wait, with a deadline, until every effect of a command has reported.
//
// The table has no fixed bound of entries: when an entry is opened while
// 1024 or more are held, every complete entry is removed first; entries
// still waiting for reports are never removed. The values it holds are
// bounded by their bytes too: once they pass kOperationResultsHeldBytes, the
// values of the complete entries that completed first are dropped (never
// the latest one's, nor those of an entry a caller is waiting for) until
// they fit again; such an entry keeps its status and its failures, and a
// wait for it says that its result is no longer held. It lives in memory
// only.
//
// Thread contract: any thread may call any member. open() is called with the
// host's store lock held, which comes before the table's own lock; finish()
// takes the table's lock only around its own bookkeeping, and runs the
// journal of the acknowledgement (which takes the store lock) without it.
// An acknowledgement may be journaled later, on another thread, which then
// tells the table through acknowledged(). Waiters take only the table's lock
// and release it while asleep.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/poison_mutex.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::host {

inline constexpr std::size_t kOperationResultsPruneAt = 1024;
//! The most bytes of effect values held (as json::value_bytes counts them).
inline constexpr std::size_t kOperationResultsHeldBytes = 2 * 1048576;

class OperationResults {
 public:
  //! One effect's outcome: the value it produced, or its failure.
  using Outcome = std::expected<json::Value, AppError>;
  //! What became of an acknowledgement: journaled at once, or left to be
  //! journaled later, whoever does so then calling acknowledged().
  enum class Acknowledgement : std::uint8_t { Journaled, Deferred };
  //! Journals that a command's effects are all acknowledged, or leaves that
  //! to later; run when the last outcome of a command arrives, without the
  //! table's lock. Until the acknowledgement is journaled, waiters see the
  //! entry as not complete.
  using Acknowledge = std::function<std::expected<Acknowledgement, AppError>()>;

  //! Opens a fresh entry for `command` expecting `effects` outcomes, replacing
  //! any entry of the same command.
  [[nodiscard]] std::expected<void, AppError> open(const Uuid& command, std::size_t effects);

  //! Records one outcome. "Unknown operation result" when the command has no
  //! entry; an outcome for a complete entry is dropped. The last outcome runs
  //! `acknowledge`; only when it succeeds are the waiters woken, otherwise its
  //! error is returned and the entry stays complete (unwoken waiters see it
  //! so when they wake for another reason). One it defers leaves the entry
  //! as it is until acknowledged() is called.
  [[nodiscard]] std::expected<void, AppError> finish(const Uuid& command, Outcome outcome, const Acknowledge& acknowledge);

  //! The end of an acknowledgement that finish() deferred: `journaled` is
  //! what its journal gave. As in finish(), the waiters are woken only when
  //! it succeeded; its error is returned.
  [[nodiscard]] std::expected<void, AppError> acknowledged(const Uuid& command, std::expected<void, AppError> journaled);

  //! Waits until every effect of `command` has reported, at most `timeout`.
  //! Gives the values in report order, or one error holding the failures'
  //! messages joined by "; ". A complete entry stays for later waiters.
  [[nodiscard]] std::expected<json::Array, AppError> wait(const Uuid& command, std::chrono::nanoseconds timeout);
  //! The same, the values shared with the table rather than copied: a
  //! result of a megabyte is then held once while a reply is written from
  //! it. The values stay as they are for as long as they are shared.
  [[nodiscard]] std::expected<std::shared_ptr<const json::Array>, AppError> wait_shared(
      const Uuid& command, std::chrono::nanoseconds timeout);

  //! Entries held, complete or not.
  [[nodiscard]] std::expected<std::size_t, AppError> size();
  //! The bytes of the values held.
  [[nodiscard]] std::expected<std::size_t, AppError> held_bytes();

  //! A table whose values are bounded by `held_bytes` instead (for tests).
  explicit OperationResults(std::size_t held_bytes = kOperationResultsHeldBytes) : byte_bound_(held_bytes) {}

 private:
  struct Entry {
    // Filled while outcomes arrive, shared once complete.
    std::shared_ptr<json::Array> values = std::make_shared<json::Array>();
    std::vector<std::string> errors;
    std::size_t outstanding = 0;
    bool acknowledging = false;  // the last outcome came; its acknowledgement is not journaled yet
    std::size_t bytes = 0;        // of `values`
    bool values_dropped = false;  // to keep the table within its bytes
    std::uint64_t completed = 0;  // the order of completion, from 1
    std::size_t waiters = 0;      // callers in wait() for it
    // Complete for waiters, and free to be pruned.
    bool complete() const { return outstanding == 0 && !acknowledging; }
  };

  //! Drops the values of the earliest completed entries, never `latest`'s,
  //! until the table is within its bytes; with the lock held.
  void shed_locked(const Uuid& latest);

  const std::size_t byte_bound_;
  PoisonMutex mu_;
  std::condition_variable changed_;
  std::map<Uuid, Entry> entries_;  // guarded by mu_
  std::size_t held_bytes_ = 0;     // guarded by mu_
  std::uint64_t completions_ = 0;  // guarded by mu_
};

}  // namespace zintu::host
