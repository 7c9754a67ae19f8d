#pragma once
// The activation handshake: a newly installed host proves to the installer
// that it opened its data directory, by writing `ready.json` into the
// activation directory, then waits until the installer commits the activation
// and admits it through `admit.json`.
//
// Runs on the main thread during start-up, while the host holds its instance
// lock and nothing serves yet.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "zintu/error/app_error.h"

namespace zintu::main {

//! How long the installer has to admit the host after `ready.json` is
//! written, and how often its files are looked at.
struct ActivationTiming {
  std::chrono::milliseconds deadline{std::chrono::seconds(120)};
  std::chrono::milliseconds poll{50};
};

//! Gives the revision of the application state in the host's store.
using RevisionSource = std::function<std::expected<std::uint64_t, AppError>()>;

//! Whether the host was asked to stop (SIGTERM, SIGINT, SIGHUP or SIGQUIT) meanwhile.
using StopCheck = std::function<bool()>;

//! How the wait ended without a failure.
enum class ActivationEnd {
  Admitted,  //!< the installer admitted this host: start-up goes on
  Stopped,   //!< a stop came first: the host ends without serving
};

//! Performs the handshake for `activation` (a canonical identifier) beside the
//! canonical data directory `data_dir`. Returns once admitted, at the first
//! poll that sees `stopped` true (Stopped), or the first failure: "Invalid
//! host activation", "Invalid host root", "Host activation is no longer
//! current", "Host activation was cancelled", "Invalid host admission",
//! "Host activation timed out", or the error of a file check, a
//! read, the revision or the write of `ready.json`.
[[nodiscard]] std::expected<ActivationEnd, AppError> run_activation_handshake(const std::filesystem::path& data_dir,
                                                                            std::string_view activation,
                                                                            const RevisionSource& load_revision,
                                                                            const StopCheck& stopped,
                                                                            ActivationTiming timing = {});

}  // namespace zintu::main
