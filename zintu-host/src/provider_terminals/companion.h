#pragma once
// The companion record of an agent's provider terminals (`companion.json` in
// its TUI directory, `tui/<agent id>` of the data directory), and the check
// that every private directory of a provider terminal goes through.
//
// The record is changed only by the agent's provider terminal launch and its
// monitor, one terminal per agent at a time, so no lock is taken; readers never
// see a partly written record (temporary file and rename). Any thread may call
// these functions.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "provider_terminals/launch_checks.h"
#include "zintu/domain/config.h"
#include "zintu/error/app_error.h"
#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"

namespace zintu::provider_terminals {

inline constexpr std::size_t kMostCompanionBytes = 262144;
inline constexpr std::size_t kMostCheckpointFingerprint = 256;
inline constexpr std::size_t kMostCheckpointText = 32768;

//! Under which provider session scope and working folder the provider's
//! previous session may be resumed.
struct ResumeBinding {
  //! Must not be empty.
  std::string scope;
  //! Must be absolute.
  std::string cwd;
};

//! Equal when the scopes are byte-equal and the folders have the same components.
bool resume_binding_eq(const ResumeBinding& a, const ResumeBinding& b);

//! The checkpoint text last fitted into a terminal's standing context, with
//! what it was made for.
struct CachedCheckpoint {
  //! The companion identity the cache was made for.
  Uuid identity;
  ResumeBinding binding;
  LaunchConfig config;
  //! The checkpoint the text was made from: 1 to 256 bytes, no NUL.
  std::string fingerprint;
  //! 1 to 32768 bytes, no NUL.
  std::string text;
};

struct Companion {
  //! Written as 1; 0 and 1 are read.
  std::uint16_t version = 0;
  Uuid agent;
  //! The key of the terminals' private provider home; never nil, never `agent`.
  Uuid identity;
  std::optional<ResumeBinding> resume;
  std::optional<CachedCheckpoint> checkpoint;
};

//! Whether `cache` may be used for `record`: made for its identity under its
//! resume binding, with a fingerprint and a text within their bounds.
bool checkpoint_cache_valid(const CachedCheckpoint& cache, const Companion& record);

//! Creates `path` (mode 0700, not its parents) when missing and makes sure it
//! is a directory reached without links, owned like its parent, and private
//! (group and other bits are cleared). Returns the path. Fails with "The TUI
//! directory was replaced", "The TUI directory path was redirected", "The TUI
//! directory has a different owner", or the system's error.
[[nodiscard]] std::expected<std::filesystem::path, AppError> validate_tui_directory(const std::filesystem::path& path);

//! Reads `companion.json` of `tui_directory`, or creates and stores a new
//! record (version 1, a fresh identity) when there is none. Refuses with "The
//! TUI companion record must be a private regular file", "The TUI companion
//! record grew too large", the JSON reader's error, "The TUI companion identity
//! is invalid" or "The TUI resume binding is invalid"; a checkpoint cache that
//! is not valid for the record is dropped (not written back).
[[nodiscard]] std::expected<Companion, AppError> load_companion_record(const std::filesystem::path& tui_directory,
                                                                      const Uuid& agent);

//! Stores the record atomically. Refuses with "The TUI checkpoint cache is
//! invalid" and, above 262144 bytes of JSON, "The TUI resume binding is too
//! large"; a system failure gives the system's error.
[[nodiscard]] std::expected<void, AppError> write_companion_record(const std::filesystem::path& tui_directory,
                                                                  const Companion& record);

const json::Record& json_description(json::Tag<ResumeBinding>);
const json::Record& json_description(json::Tag<CachedCheckpoint>);
const json::Record& json_description(json::Tag<Companion>);

}  // namespace zintu::provider_terminals
