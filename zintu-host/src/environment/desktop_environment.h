#pragma once
// The saved environment variables of each desktop, kept as one private JSON
// object (name -> value) in `desktop-environments/{desktop}.json` of the data
// directory. Only the listing of names is here so far; values never leave
// the file through it.
//
// Any thread may call these; none may hold a host lock.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
}

namespace zintu::environment {

inline constexpr std::string_view kEnvironmentDir = "desktop-environments";
//! The largest saved environment file.
inline constexpr std::size_t kEnvironmentFileLimit = 262'144;

//! The names of a desktop's saved variables in ascending byte order; empty
//! when the desktop has saved none. A file that is not a regular, singly
//! linked file of this user within 256 KiB gives "Invalid desktop environment
//! file"; one that is not a JSON object of strings, the reader's error.
std::expected<std::vector<std::string>, AppError> desktop_environment_names(const std::filesystem::path& data_dir,
                                                                            const Uuid& desktop);

//! Removes the desktop's saved environment file, when there is one, and
//! flushes its directory.
std::expected<void, AppError> delete_desktop_environment(const std::filesystem::path& data_dir, const Uuid& desktop);

//! {"names": [...]} for a desktop of the current state; "Desktop no longer
//! exists" when the state has no such desktop.
std::expected<json::Value, AppError> list_desktop_environment(host::Host& host, const Uuid& desktop);

}  // namespace zintu::environment
