#pragma once
// Effect execution: each pass of the host loop takes every pending effect,
// checks it again against the current state (the device that asked may have
// lost its rights, the window may be gone) and hands it to its executor. An
// effect that no longer passes is not run; its failure is reported instead.
// Each effect's operation result is finished exactly once, here or by its
// executor.
//
// Main thread only (the host loop).

#include <expected>

#include "executor/startup.h"
#include "executor/terminal_panes.h"
#include "host/effect_checks.h"
#include "host/effect_queue.h"
#include "zintu/error/app_error.h"

namespace zintu::executor {

inline constexpr std::string_view kUnsupportedEffect = "Unsupported host effect";

//! Takes every pending effect of the service's host and hands each, in queue
//! order, to the component that carries it out; terminal effects act on the
//! loop's `panes`.
void execute_pending_effects(Service& service, TerminalPanes& panes);

}  // namespace zintu::executor
