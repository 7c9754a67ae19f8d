#pragma once
// The check an effect passes again just before it runs: the state may have
// changed since its command committed (the device that asked may have lost
// its rights, the window may be gone).
//
// Any thread; it loads the state through the store lock.

#include <expected>

#include "host/effect_queue.h"
#include "zintu/error/app_error.h"

namespace zintu::host {

class Host;

//! The check of one effect before it runs, in order: for StartAgent,
//! SendPrompt and OpenTerminal, the principal's use of the agent's provider
//! account; then, for a device, its rights where the effect acts (settings
//! administration for provider updates). CancelAgent and CloseWindow skip the
//! account check; CloseWindow is never refused.
[[nodiscard]] std::expected<void, AppError> precheck_effect(Host& host, const PendingEffect& pending);

}  // namespace zintu::host
