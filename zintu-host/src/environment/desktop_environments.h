#pragma once
// The saved environment variables of each desktop: one private JSON object
// (name -> value, in name order) in `desktop-environments/{desktop}.json` of
// the data directory. Values are what the local user wants every terminal,
// provider terminal and agent of that desktop to see; a change reaches the
// processes started after it.
//
// Files are checked rather than trusted (no links, this user, one link, a
// size bound) and only ever replaced by rename, so readers take no lock.
// Writers hold the process-wide store lock; owner changes also hold the
// settings lock around their access check (settings lock first). A lock
// whose holder failed gives "Desktop environment storage is unavailable".
// Any thread may call these; none may hold a host lock.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/os/poison_mutex.h"

namespace zintu::host {
class Host;
}

namespace zintu::environment {

//! Variable name to value, in ascending byte order of the names.
using DesktopEnvironment = std::map<std::string, std::string>;

inline constexpr std::string_view kEnvironmentDir = "desktop-environments";
inline constexpr std::size_t kEnvironmentFileLimit = 262'144;
inline constexpr std::size_t kVariableNameLimit = 128;
inline constexpr std::size_t kVariableValueLimit = 65'536;
inline constexpr std::size_t kEnvironmentEntryLimit = 64;

inline constexpr std::string_view kStorageUnavailable = "Desktop environment storage is unavailable";
inline constexpr std::string_view kManagedVariable = "This variable is managed by Zintu";
inline constexpr std::string_view kProviderVariable =
    "Provider-related variable names are reserved; configure provider access in Accounts";

//! The name rule, then the value rule: "Use a variable name containing
//! letters, digits and underscores, starting with a letter or underscore" or
//! "Keep each value within 64 KiB, without null characters".
[[nodiscard]] std::expected<void, AppError> check_variable(std::string_view name, std::string_view value);
//! Names the host sets itself or that belong to a provider tool.
[[nodiscard]] std::expected<void, AppError> check_reserved_variable(std::string_view name);

//! `desktop-environments` of the canonical data directory, checked (a
//! directory of this user, not a link) and set to 0700. Without `create`,
//! none when it does not exist.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, AppError> open_environment_directory(
    const std::filesystem::path& data_dir, bool create);
//! A desktop file, checked; empty when it does not exist.
[[nodiscard]] std::expected<DesktopEnvironment, AppError> read_environment_file(const std::filesystem::path& path);

//! The desktop's variables; empty without a directory or file. Takes no lock.
[[nodiscard]] std::expected<DesktopEnvironment, AppError> load_desktop_environment(const std::filesystem::path& data_dir,
                                                                     const Uuid& desktop);
//! The load for launches: refused when a saved name is reserved.
[[nodiscard]] std::expected<DesktopEnvironment, AppError> desktop_environment(const std::filesystem::path& data_dir,
                                                                const Uuid& desktop);
[[nodiscard]] std::expected<std::vector<std::string>, AppError> list_desktop_environment_names(
    const std::filesystem::path& data_dir, const Uuid& desktop);
std::vector<std::string> environment_names(const DesktopEnvironment& environment);
//! The values that are not empty, in name order of their variables.
std::vector<std::string> environment_values(const DesktopEnvironment& environment);

//! Sets (`value` present) or removes a variable and rewrites the desktop's
//! file atomically; the names now saved. A removal of an absent name still
//! rewrites the file.
[[nodiscard]] std::expected<std::vector<std::string>, AppError> update_desktop_environment(const std::filesystem::path& data_dir,
                                                                             const Uuid& desktop,
                                                                             std::string_view name,
                                                                             std::optional<std::string_view> value);

//! Only the local user may change a desktop's variables, and only of a
//! desktop of the current state.
[[nodiscard]] std::expected<void, AppError> check_environment_settings_access(host::Host& host, bool foreign_principal,
                                                                const Uuid& desktop);
//! The access check and the update under the settings lock.
[[nodiscard]] std::expected<std::vector<std::string>, AppError> set_desktop_environment_variable(
    host::Host& host, bool foreign_principal, const Uuid& desktop, std::string_view name,
    std::optional<std::string_view> value);

//! Removes the desktop's file, when there is one, and flushes the directory.
[[nodiscard]] std::expected<void, AppError> delete_desktop_environment(const std::filesystem::path& data_dir, const Uuid& desktop);

//! Adds each saved variable whose name `target` does not hold yet.
void merge_desktop_environment(const DesktopEnvironment& saved, std::map<std::string, std::string>& target);

//! The two process-wide locks of the store.
struct EnvironmentLocks {
  os::PoisonMutex settings;
  os::PoisonMutex store;
};

//! Puts fresh locks in place of the process-wide ones while it lives, so a
//! test can fail one without spoiling the others. Not for use while other
//! threads change environments.
class ScopedEnvironmentLocks {
 public:
  ScopedEnvironmentLocks();
  ~ScopedEnvironmentLocks();
  ScopedEnvironmentLocks(const ScopedEnvironmentLocks&) = delete;
  ScopedEnvironmentLocks& operator=(const ScopedEnvironmentLocks&) = delete;
  EnvironmentLocks& locks() { return locks_; }

 private:
  EnvironmentLocks locks_;
  EnvironmentLocks* previous_;
};

}  // namespace zintu::environment
