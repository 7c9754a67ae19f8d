#pragma once
// The host loop sleeps between passes until there is work for it. Whatever
// gives it work (a committed change, a queued effect, a finished launch, a
// released run, a stop signal) wakes it here. One for the process, so that a
// signal handler can reach it; a wake-up meant for another host of the same
// process only costs that loop one pass.

#include "zintu/os/wakeup.h"

namespace zintu::host {

//! The host loop's wake-up.
const os::Wakeup& host_loop_wakeup();

//! Wakes the host loop for one more pass. Async-signal-safe.
inline void wake_host_loop() noexcept { host_loop_wakeup().notify(); }

}  // namespace zintu::host
