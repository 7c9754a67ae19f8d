#pragma once
// Small file-system steps shared by the desktop environment modules: the
// operating system's error as the host shows it, and canonical paths.
// Stateless; any thread.

#include <expected>
#include <filesystem>

#include "zintu/error/app_error.h"

namespace zintu::environment {

//! The operating system's own failure text, "{strerror} (os error {n})".
inline AppError os_error(int err) { return AppError::from_failure(os_failure(err)); }

//! The path with every symbolic link resolved; the operating system's error.
std::expected<std::filesystem::path, AppError> canonical_path(const std::filesystem::path& path);

}  // namespace zintu::environment
