#pragma once
// Reading the application state while the host runs. Readers share the
// store's kept state read-only: under the store lock the store only checks
// that the database still holds it (reading the snapshot afresh when not), and
// the reader looks at it after the lock is released. Changes reach the store
// as commands, and as the few store operations of their own below.
//
// Any thread may call these; none may hold the store lock when it does.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/store/accounts.h"
#include "zintu/store/store.h"

namespace zintu::host {

class Host;

//! The current state, shared read-only. "Zintu store is unavailable" when
//! the store lock failed; a store error unchanged (the lock is free again
//! afterwards).
[[nodiscard]] std::expected<std::shared_ptr<const domain::AppState>, AppError> shared_app_state(Host& host);

//! shared_app_state(), as the caller's own copy.
[[nodiscard]] std::expected<domain::AppState, AppError> load_app_state(Host& host);

//! check_device_permission on a freshly loaded state; the user and agents
//! pass without loading anything.
[[nodiscard]] std::expected<void, AppError> ensure_device_permission(Host& host, const domain::Principal& principal,
                                                       const Uuid& desktop, bool approval);

//! Whether work meant for run `run` of `agent` may still land: "Agent no
//! longer exists", "Context belongs to an older run" (the agent's run differs;
//! two absent runs match), "Agent was archived".
[[nodiscard]] std::expected<void, AppError> ensure_agent_run_current(Host& host, const Uuid& agent, const std::optional<Uuid>& run);

//! Runs `operation`, one journalled store operation that is not a command,
//! on the store under the store lock, then raises the change counter, so that
//! the host loop tells the viewers of the new revision. "Zintu store is
//! unavailable" when the lock failed; the operation's failure unchanged, with
//! the counter left alone. The operation runs on the calling thread and may
//! take no host lock.
using StoreOperation = std::function<std::expected<void, AppError>(store::Store& store)>;
[[nodiscard]] std::expected<void, AppError> run_store_operation(Host& host, const StoreOperation& operation);

//! Commits one account device synchronisation ("account-device-sync") under
//! the store lock and raises the change counter; the store's refusal
//! unchanged, "Zintu store is unavailable" when the lock failed. Nothing
//! changes on failure.
[[nodiscard]] std::expected<void, AppError> commit_account_device_sync(
    Host& host, const store::AccountBindingIdentity& binding, std::uint64_t revision,
    std::vector<spaces::AccountDevice> devices, std::optional<std::vector<spaces::AccountSpaceShare>> shares);

}  // namespace zintu::host
