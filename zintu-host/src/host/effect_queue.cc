/*
 * Holds effects between the command that asks for them and the loop that runs them. A caller asks
 * admit first, appends after its commit, and take empties the queue in one step.
 */
#include "host/effect_queue.h"

#include "host/messages.h"

namespace zintu::host {

std::expected<void, AppError> PendingEffects::admit() {
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(AppError::from_text(std::string(kDispatchUnavailable)));
  // Nothing is reserved here: with 1023 queued a command is admitted, and if it appends five
  // effects the queue holds 1028.
  if (queue_.size() >= kPendingEffectBound) return std::unexpected(AppError::from_text(std::string(kBusy)));
  return {};
}

std::expected<void, AppError> PendingEffects::append(const std::vector<commands::Effect>& effects,
                                                     const Uuid& command, const domain::Principal& principal) {
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(AppError::from_text(std::string(kDispatchUnavailable)));
  for (const commands::Effect& effect : effects) queue_.push_back(PendingEffect{effect, command, principal});
  return {};
}

std::vector<PendingEffect> PendingEffects::take() {
  auto guard = mu_.lock();
  if (!guard) return {};
  std::vector<PendingEffect> taken(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  // Moving the records out leaves emptied elements behind, which must go before the lock is
  // released.
  queue_.clear();
  return taken;
}

std::size_t PendingEffects::size() {
  auto guard = mu_.lock();
  return guard ? queue_.size() : 0;
}

}  // namespace zintu::host
