#pragma once
// The ring of recent completions: the runs that finished last, as the
// control endpoint's event history reads them.
//
// Thread contract: any thread may call any member; the ring's own lock is
// held only while a record goes in or the copy is made.

#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/poison_mutex.h"
#include "zintu/commands/runtime_event.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::host {

//! One finished run, as the ring of recent completions keeps it.
struct FinishedRun {
  Uuid agent;
  Uuid run;
  commands::RunOutcome outcome = commands::RunOutcome::Completed;
  std::optional<std::string> result;
};

//! The runs that finished most recently, oldest first, at most 128.
class CompletionRing {
 public:
  static constexpr std::size_t kCapacity = 128;
  //! Appends, dropping the oldest when full; "Completion queue is
  //! unavailable" when the ring's lock failed.
  [[nodiscard]] std::expected<void, AppError> push(FinishedRun run);
  //! A copy of the records, oldest first; empty when the lock failed.
  std::deque<FinishedRun> snapshot();
  //! Drops the records of the agent's runs.
  void forget_agent(const Uuid& agent);

 private:
  PoisonMutex mu_;
  std::deque<FinishedRun> runs_;  // guarded by mu_
};

//! The ends of runs that could not be stored when they ended (a full disk):
//! each run has ended for the host all the same, and its end waits here
//! until the store takes it. Whoever stores them holds storing() from take()
//! until what the store refused is kept again, so that under it holds()
//! sees every end not yet stored.
class UnstoredRunEnds {
 public:
  //! Held while ends taken are being stored.
  std::mutex& storing() { return storing_; }
  //! Keeps `end`; false when the lock failed (the end is then lost until
  //! the next start interrupts the run).
  bool keep(commands::RuntimeEvent::AgentFinished end);
  //! The ends kept, oldest first, leaving none; a cheap check when none is.
  std::vector<commands::RuntimeEvent::AgentFinished> take();
  //! Whether an end of `agent`'s run is kept; a cheap check when none is.
  bool holds(const Uuid& agent);

 private:
  std::mutex storing_;
  std::atomic<bool> any_{false};
  PoisonMutex mu_;
  std::vector<commands::RuntimeEvent::AgentFinished> ends_;  // guarded by mu_
};

}  // namespace zintu::host
