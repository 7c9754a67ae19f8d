#pragma once
// Reading the application state while the host runs. The host keeps no copy
// of the state in memory: each reader loads the snapshot through the store,
// under the store lock, and owns what it gets. Changes reach the store only
// as commands.
//
// Any thread may call these; none may hold the store lock when it does.

#include <expected>
#include <optional>

#include "host/host.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::host {

//! The current state. "Zintu store is unavailable" when the store lock
//! failed; a store error unchanged (the lock is free again afterwards).
std::expected<domain::AppState, AppError> load_app_state(Host& host);

//! check_device_permission on a freshly loaded state; the user and agents
//! pass without loading anything.
std::expected<void, AppError> ensure_device_permission(Host& host, const domain::Principal& principal,
                                                       const Uuid& desktop, bool approval);

//! Whether work meant for run `run` of `agent` may still land: "Agent no
//! longer exists", "Context belongs to an older run" (the agent's run differs;
//! two absent runs match), "Agent was archived".
std::expected<void, AppError> ensure_agent_run_current(Host& host, const Uuid& agent, const std::optional<Uuid>& run);

}  // namespace zintu::host
