#include "zintu/attachments/confined.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "zintu/filesystem/confined.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/utf8.h"

namespace zintu::attachments {
namespace {

constexpr std::string_view kUnsafeName = "Unsafe attachment name";

// The errno value behind a failure of the project store's primitives (all of
// them fail with the Io kind).
int errno_of(const projects::StoreError& e) { return e.os_error() != 0 ? e.os_error() : EIO; }

AppError system_error(int err) { return AppError::from_failure(os_failure(err)); }

std::unexpected<AppError> fail_with(std::string_view prefix, int err) {
  return fail(std::string(prefix) + system_description(err));
}

bool is_one_component(std::string_view name) {
  return name.find('/') == std::string_view::npos && name != "." && name != "..";
}

bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

}  // namespace

std::string system_description(int err) { return os_failure(err).text; }

[[nodiscard]] std::expected<UniqueFd, AppError> open_child(int dir, std::string_view name, bool directory) {
  if (!is_one_component(name)) return fail(kUnsafeName);
  constexpr std::string_view kCannotOpen = "Cannot open selected file: ";
  if (directory) {
    auto opened = projects::open_dir_at(dir, name);
    if (!opened) return fail_with(kCannotOpen, errno_of(opened.error()));
    return std::move(*opened);
  }
  if (has_nul(name)) return fail_with(kCannotOpen, EINVAL);
  const std::string n(name);
  // Non-blocking, so that a named pipe in the place of a file cannot hold the open.
  const int fd = os::retry_eintr(
      [&] { return ::openat(dir, n.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return fail_with(kCannotOpen, errno);
  return UniqueFd(fd);
}

[[nodiscard]] std::expected<void, AppError> write_new_file(int dir, std::string_view name, std::string_view content,
                                             const FileSeams& seams) {
  if (!is_one_component(name)) return fail(kUnsafeName);
  constexpr std::string_view kCannotCreate = "Cannot create imported file: ";
  if (has_nul(name)) return fail_with(kCannotCreate, EINVAL);
  const std::string n(name);
  // O_EXCL: whatever stands at the name, a dangling link included, refuses the create.
  UniqueFd file(os::retry_eintr([&] {
    return ::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (!file.valid()) return fail_with(kCannotCreate, errno);
  auto written = seams.write ? seams.write(file.get(), content) : os::write_all(file.get(), content);
  if (!written) return std::unexpected(system_error(written.error()));
  if (auto synced = os::sync(file.get()); !synced) return std::unexpected(system_error(synced.error()));
  return {};
}

[[nodiscard]] std::expected<UniqueFd, AppError> open_directory_path(std::string_view path) {
  if (!os::is_absolute_path(path)) return fail("Directory path must be absolute");
  const std::vector<std::string_view> components = os::path_components(path);
  // Every component is checked before the first open, so that a ".." is
  // refused wherever it stands, also below a folder that does not exist.
  for (std::string_view component : components) {
    if (component == "..") return fail("Unsafe directory path");
    if (!os::is_valid_utf8(component)) return fail("Invalid directory name");
  }
  auto root = os::open_directory("/");
  if (!root) return std::unexpected(system_error(root.error()));
  UniqueFd current = std::move(*root);
  for (std::string_view component : components) {
    auto next = open_child(current.get(), component, true);
    if (!next) return std::unexpected(std::move(next.error()));
    current = std::move(*next);
  }
  return current;
}

[[nodiscard]] std::expected<std::string, AppError> read_whole_file(UniqueFd file, std::uint64_t limit, const FileSeams& seams) {
  auto before = projects::fstat_fd(file.get());
  if (!before) return std::unexpected(system_error(errno_of(before.error())));
  if (!S_ISREG(before->st_mode) || before->st_nlink != 1) {
    return fail("Only regular files with one link can be attached");
  }
  if (static_cast<std::uint64_t>(before->st_size) > limit) return fail("File exceeds the attachment size limit");
  // At most one byte past the limit: enough to tell a file that grew beyond it.
  const std::size_t bound = limit >= SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(limit);
  auto content = os::read_bounded(file.get(), bound);
  if (!content) return std::unexpected(system_error(content.error()));
  if (seams.between_status_reads) seams.between_status_reads();
  auto after = projects::fstat_fd(file.get());
  if (!after) return std::unexpected(system_error(errno_of(after.error())));
  // Size, modification and status-change times (and with them the link count
  // and mode, which change the status-change time) as before the read.
  if (content->size() > limit || !projects::same_status(*before, *after)) {
    return fail("File changed while attaching; choose it again");
  }
  return std::move(*content);
}

[[nodiscard]] std::expected<UniqueFd, AppError> ensure_private_directory(int dir, std::string_view name) {
  // The name is checked before the mkdir: "a/b" would be made through "a",
  // which may be a link.
  if (!is_one_component(name)) return fail(kUnsafeName);
  if (has_nul(name)) return fail("Cannot create attachment directory");
  const std::string n(name);
  if (::mkdirat(dir, n.c_str(), 0700) != 0 && errno != EEXIST) return fail("Cannot create attachment directory");
  auto opened = open_child(dir, name, true);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto st = projects::fstat_fd(opened->get());
  if (!st) return std::unexpected(system_error(errno_of(st.error())));
  if ((st->st_mode & 077) != 0) return fail("Attachment directory must be private");
  return std::move(*opened);
}

[[nodiscard]] std::expected<Destination, AppError> open_destination(std::string_view path, const FileSeams& seams) {
  if (!os::is_absolute_path(path)) return fail("Attachment destination must be absolute");
  // The path as given: links on the way are followed, one at its end is not.
  auto examined = projects::stat_at_nofollow(AT_FDCWD, path);
  if (!examined || !*examined) {
    const int err = examined ? ENOENT : errno_of(examined.error());
    return std::unexpected(AppError::wrap(os_failure(err), "The selected working folder is unavailable"));
  }
  if (!S_ISDIR((*examined)->st_mode)) return fail("Attachment destination is not a regular directory");
  if (seams.between_status_reads) seams.between_status_reads();
  auto canonical = os::canonical_path(std::string(path));
  if (!canonical) return std::unexpected(system_error(canonical.error()));
  auto dir = open_directory_path(*canonical);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto opened = projects::fstat_fd(dir->get());
  if (!opened) return std::unexpected(system_error(errno_of(opened.error())));
  if (projects::identity_of(*opened) != projects::identity_of(**examined)) {
    return fail("Attachment destination changed; choose it again");
  }
  return Destination{std::move(*canonical), std::move(*dir)};
}

}  // namespace zintu::attachments
