/*
 * Reads a desktop's saved JSON file to list its variable names, and removes that file when asked.
 * The listing for a host first confirms the desktop in the current state, then opens the file,
 * checks it through the open descriptor, parses it and wraps the names in a JSON object. Listing
 * takes a missing file as an empty list, and removal takes a missing file or directory as done. No
 * state is kept between calls.
 */
#include "environment/desktop_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "host/state.h"
#include "zintu/json/codec.h"
#include "zintu/os/io.h"
#include "zintu/os/unique_fd.h"

namespace zintu::environment {
namespace {

constexpr std::string_view kInvalidFile = "Invalid desktop environment file";
constexpr std::string_view kCannotOpen = "Saved desktop environment could not be opened";
constexpr std::string_view kTooLarge = "Desktop environment exceeds limits";

}  // namespace

std::expected<std::vector<std::string>, AppError> desktop_environment_names(const std::filesystem::path& data_dir,
                                                                            const Uuid& desktop) {
  const std::filesystem::path file = data_dir / kEnvironmentDir / (desktop.to_string() + ".json");
  // With O_NOFOLLOW a symbolic link in the file's place fails to open, so it ends in kCannotOpen
  // and not in kInvalidFile.
  UniqueFd fd(os::retry_eintr([&] { return ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::unexpected(AppError::wrap(os_failure(errno), std::string(kCannotOpen)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AppError::wrap(os_failure(errno), std::string(kCannotOpen)));
  // The checks use the open descriptor, so they describe the same file that is read below even if
  // the path is replaced meanwhile. A size of exactly 262,144 bytes passes.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      static_cast<std::uint64_t>(st.st_size) > kEnvironmentFileLimit) {
    return fail(kInvalidFile);
  }
  auto bytes = os::read_bounded(fd.get(), kEnvironmentFileLimit);
  if (!bytes) return std::unexpected(AppError::wrap(os_failure(bytes.error()), std::string(kCannotOpen)));
  // Tests the bytes really read, because the file can grow after fstat reported its size.
  if (bytes->size() > kEnvironmentFileLimit) return fail(kTooLarge);
  auto values = json::from_text<std::map<std::string, std::string>>(*bytes);
  if (!values) return std::unexpected(std::move(values.error()));
  // The map is ordered by key, so the names come out sorted; the values are dropped with the map.
  std::vector<std::string> names;
  names.reserve(values->size());
  for (auto& [name, value] : *values) names.push_back(name);
  return names;
}

std::expected<json::Value, AppError> list_desktop_environment(host::Host& host, const Uuid& desktop) {
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  // Asked before the file is touched, so a file left behind by a removed desktop is not listed.
  if (!state->desktop(desktop)) return fail("Desktop no longer exists");
  auto names = desktop_environment_names(host.data_dir, desktop);
  if (!names) return std::unexpected(std::move(names.error()));
  json::Array list;
  list.reserve(names->size());
  for (std::string& name : *names) list.emplace_back(std::move(name));
  json::Object listing;
  listing.push_back("names", json::Value(std::move(list)));
  return json::Value(std::move(listing));
}

std::expected<void, AppError> delete_desktop_environment(const std::filesystem::path& data_dir, const Uuid& desktop) {
  const std::filesystem::path dir_path = data_dir / kEnvironmentDir;
  auto dir = os::open_directory(dir_path.c_str());
  if (!dir) {
    if (dir.error() == ENOENT) return {};
    return std::unexpected(sys_error("open", dir_path.native(), dir.error()));
  }
  const std::string name = desktop.to_string() + ".json";
  // Unlinks relative to the open directory, so the entry is removed from the same directory that
  // is flushed next.
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(sys_error("unlink", (dir_path / name).native(), errno));
  }
  // The removal is sure to outlast a crash only once the directory is flushed. An error here is
  // reported after the file is already gone.
  if (auto synced = os::sync(dir->get()); !synced) {
    return std::unexpected(sys_error("fsync", dir_path.native(), synced.error()));
  }
  return {};
}

}  // namespace zintu::environment
