#pragma once
// `zintu-host reset-restored-access`: clears the account binding, the paired
// devices and the stored remote and account sign-ins of a data directory that
// was restored from elsewhere, so that nothing of the old machine's access
// stays usable here. Runs only while no host uses the directory (it takes the
// directory's instance lock) and never creates the data directory.
//
// Main thread of the program; one call per process.

#include <expected>
#include <filesystem>
#include <ostream>

#include "zintu/error/app_error.h"

namespace zintu::main {

//! Resets the directory and writes {"version":1,"access_reset":true} and a
//! newline to `out`. Refusals: "Invalid host recovery directory" (the data
//! directory, `account` or `remote` is not a private directory of this user;
//! followed by the directory, what is wrong with it and the command that
//! mends it),
//! "Invalid restored database file" (a database file or `instance.lock` is
//! not a regular file), "Missing restored database", "Restored host is still
//! running" (over the lock's system error), "Invalid restored access file",
//! "Invalid restored account links", "Restored access could not be reset";
//! the store's and the system's errors otherwise. The store is closed and the
//! lock released before it returns, whatever the outcome.
[[nodiscard]] std::expected<void, AppError> reset_restored_access(const std::filesystem::path& data_dir, std::ostream& out);

}  // namespace zintu::main
