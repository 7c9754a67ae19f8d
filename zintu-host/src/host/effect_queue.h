#pragma once
// The host's queue of pending effects: what committed commands asked the host
// to do, in commit order, each with the command and principal it came from.
// Command execution appends under the host's store lock; the host loop takes
// the whole queue once per pass.
//
// Not a zintu/os message queue: a command is admitted by the queue's length
// before it commits (the bound is checked, not enforced by a refused send),
// and a failed holder poisons the lock, as the host's other locks do.
//
// Thread contract: any thread may call any member. The queue's own lock is
// held only while records are moved in or out, never while they run.

#include <cstddef>
#include <deque>
#include <expected>
#include <span>
#include <vector>

#include "host/poison_mutex.h"
#include "zintu/commands/effect.h"
#include "zintu/domain/principal.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::host {

//! A command is refused while this many effects or more are queued.
inline constexpr std::size_t kPendingEffectBound = 1024;

//! One queued effect with the command that produced it and who issued it.
struct PendingEffect {
  commands::Effect effect;
  Uuid command;
  domain::Principal principal;
};

class PendingEffects {
 public:
  //! Whether a new command may commit: "Zintu is busy; retry after pending
  //! actions finish" while the bound is reached, "Zintu dispatch is
  //! unavailable" when the lock failed. An admitted command may queue any
  //! number of effects.
  [[nodiscard]] std::expected<void, AppError> admit();

  //! Appends one record per effect, in the order given.
  [[nodiscard]] std::expected<void, AppError> append(const std::vector<commands::Effect>& effects, const Uuid& command,
                                       const domain::Principal& principal);

  //! Moves every queued record out, in queue order. A failed lock gives an
  //! empty list and leaves the queue as it is.
  std::vector<PendingEffect> take();

  //! Records queued; 0 when the lock failed.
  std::size_t size();

 private:
  PoisonMutex mu_;
  std::deque<PendingEffect> queue_;  // guarded by mu_
};

}  // namespace zintu::host
