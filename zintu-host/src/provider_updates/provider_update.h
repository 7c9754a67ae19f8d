#pragma once
// The provider update worker: one thread per UpdateProvider or
// UpgradeProviderMajor effect, which checks that the update is still wanted
// and no session of the provider runs, runs the provider's installer and
// reports the result as a ProviderUpdateFinished event and the effect's
// operation result ({"updated": true or false}).
//
// The worker holds the host for its whole run; the group it is started in
// (the host loop's effect workers) stops and joins it at shutdown. A stopped
// update ends the step it is at with that step's whole process group (npm
// gets SIGTERM and a moment to undo a half-done install, then SIGKILL) and
// reports nothing: its command stays pending and the next start marks the
// update interrupted.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>

#include "host/effect_queue.h"
#include "host/handle.h"
#include "zintu/os/worker_thread.h"
#include "zintu/update/entries.h"

namespace zintu::provider_updates {

//! Runs a provider's installer: `major` for a major-version upgrade; it ends
//! early, with everything it started, once `stop` is asked for.
using ProviderInstaller = std::function<providers::LaunchResult<providers::UpdateOutcome>(
    domain::Provider provider, bool major, std::stop_token stop)>;

//! The installers of the provider runtime, with no overrides.
ProviderInstaller default_provider_installer();

//! Longest failure text of a finished update, in characters.
inline constexpr std::size_t kMostUpdateFailureChars = 450;

//! The worker's body for one update effect.
void run_provider_update(const std::shared_ptr<host::Host>& host, const host::PendingEffect& pending,
                         const ProviderInstaller& install, std::stop_token stop = {});

//! How long the host's start gives, in all, the version checks of the
//! provider updates its store's opening marked interrupted.
inline constexpr std::chrono::seconds kInterruptedCheckLimit{5};

//! For each provider update that the store's opening marked interrupted,
//! runs the provider's version check (all of them within `limit`, one
//! after the other, each at most 10 s) and names the release found in the
//! update's record. A provider whose check fails (not installed, too slow,
//! no readable version) keeps the record as the opening wrote it. Called at
//! start, before the host serves anyone; the store's error is returned.
[[nodiscard]] std::expected<void, AppError> name_interrupted_releases(
    host::Host& host, std::chrono::milliseconds limit = kInterruptedCheckLimit);

//! Starts the worker thread for an update effect in `workers`; false for
//! other effects (or a host not owned by a shared pointer), which the caller
//! handles.
bool start_provider_update(host::Host& host, const host::PendingEffect& pending, ProviderInstaller install,
                           os::WorkerGroup& workers);

}  // namespace zintu::provider_updates
