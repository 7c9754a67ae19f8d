#pragma once
// The service's start-up: the data directory, its instance lock, the stores
// and the components the host is built from.

#include <expected>
#include <filesystem>
#include <memory>

#include "connectors/connectors.h"
#include "host/host.h"
#include "zintu/error/app_error.h"

namespace zintu::host {

//! Creates the data directory with its parents when missing, resolves it to
//! its canonical path, sets its mode to 0700, takes the exclusive lock on its
//! `instance.lock`, opens the event store `zintu.sqlite3` in it with
//! `rules` and then the project store; the agent runtime gets `hooks`. The
//! run folders that earlier runs left behind are removed (a failure is only
//! logged). A
//! lock held elsewhere gives "Another Zintu instance is already using this
//! data directory"; a store that cannot be opened, the store's
//! error; any other failure, the system error. On failure the lock is
//! released again. Called once per process, by `serve`.
[[nodiscard]] std::expected<std::shared_ptr<Host>, AppError> open_host(const std::filesystem::path& data_dir,
                                                         std::shared_ptr<const store::Rules> rules,
                                                         agents::RuntimeHooks hooks = {});

//! The settings the host's connectors run with: a 10-second handshake and a
//! 9-second default time limit.
connectors::ConnectorsOptions host_connector_options();

}  // namespace zintu::host
