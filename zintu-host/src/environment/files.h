#pragma once
// Small file-system steps shared by the desktop environment modules: the
// operating system's error as the host shows it, and canonical paths.
// Stateless; any thread.

#include <expected>
#include <filesystem>
#include <utility>

#include "zintu/error/app_error.h"
#include "zintu/os/paths.h"

namespace zintu::environment {

//! The operating system's own failure text, "{strerror} (os error {n})".
inline AppError os_error(int err) { return AppError::from_failure(os_failure(err)); }

//! The path with every symbolic link resolved; the operating system's error.
[[nodiscard]] inline std::expected<std::filesystem::path, AppError> canonical_path(const std::filesystem::path& path) {
  auto resolved = os::canonical_path(path.native());
  if (!resolved) return std::unexpected(os_error(resolved.error()));
  return std::filesystem::path(std::move(*resolved));
}

}  // namespace zintu::environment
