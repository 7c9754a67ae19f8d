#pragma once
// The recovery journal that an outside installer keeps beside the data
// directory while it replaces, restores or rolls back a host installation,
// and the private-file helpers shared by the start-up gate, the activation
// handshake and the restored-directory repair.
//
// Layout, in the parent of the data directory as given (not canonicalised):
//   zintu-bootstrap/recovery/state.json       the journal (read only)
//   zintu-bootstrap/recovery/{id}/ready.json  written by the host
//   zintu-bootstrap/recovery/{id}/admit.json  written by the installer
//
// Stateless; any thread may call these functions.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::main {

//! The runtime revision an installer names in the journal for this build.
inline constexpr std::uint64_t kJournalRevision = 40;
//! The largest journal or admission file that is read.
inline constexpr std::size_t kMarkerLimit = 8192;

//! Whether the path names something (links followed); only "not found" is
//! false, other failures give the system error.
[[nodiscard]] std::expected<bool, AppError> path_exists(const std::filesystem::path& path);

inline constexpr std::string_view kInvalidRecoveryDirectory = "Invalid host recovery directory";

//! Requires a directory (a final symbolic link is not followed) without group
//! or other permission bits, owned by the effective user; else "Invalid host
//! recovery directory". A path that cannot be examined gives the system error.
[[nodiscard]] std::expected<void, AppError> check_private_directory(const std::filesystem::path& path);

//! Reads one JSON value from a private regular file of at most 8192 bytes
//! owned by the effective user. A symbolic link is not opened (system error);
//! a file that fails the checks, grows past the limit while read, or does not
//! hold exactly one JSON value gives "Invalid host recovery marker".
[[nodiscard]] std::expected<json::Value, AppError> read_recovery_marker(const std::filesystem::path& path);

//! Replaces `target` with the compact JSON of `value`: a new 0600 file
//! ".tmpXXXXXX" in the same folder, synced, renamed over the target, then the
//! folder synced. The temporary file is removed when any step fails. A target
//! without a parent gives "Missing host recovery directory".
[[nodiscard]] std::expected<void, AppError> write_json_atomically(const std::filesystem::path& target, const json::Value& value);

//! The parent of a data directory path as given, or none for "/" and "".
//! A relative single name has the working directory ("") as its parent.
std::optional<std::filesystem::path> data_dir_parent(const std::filesystem::path& data_dir);

//! The recovery directory for a parent: `{parent}/zintu-bootstrap/recovery`.
std::filesystem::path recovery_directory(const std::filesystem::path& parent);

//! What the gate allows: start, and when `handshake` is set, perform the
//! activation handshake for that journal identifier after the host opened.
struct GateOutcome {
  std::optional<std::string> handshake;
};

//! Decides from the journal whether `serve` may start. `activation` is the
//! value of `--activation`. Never writes anything.
[[nodiscard]] std::expected<GateOutcome, AppError> recovery_gate(const std::filesystem::path& data_dir,
                                                   const std::optional<std::string>& activation);

}  // namespace zintu::main
