#include "zintu/launch/home_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zintu/os/io.h"
#include "zintu/os/unique_fd.h"
#include "zintu/launch/shared_io.h"

namespace zintu::providers {

LaunchResult<void> ensure_private_dir(const std::string& path, std::string_view replaced) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(LaunchError::io(errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(LaunchError::io(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(LaunchError::invalid_path(std::string(replaced)));
  }
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(LaunchError::io(errno));
  return {};
}

LaunchResult<void> write_checked_private_file(const std::string& path, std::string_view bytes,
                                              std::string_view replaced) {
  UniqueFd fd(os::retry_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600); }));
  if (!fd.valid()) return std::unexpected(LaunchError::io(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(LaunchError::io(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return std::unexpected(LaunchError::invalid_path(std::string(replaced)));
  }
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(LaunchError::io(errno));
  if (os::retry_eintr([&] { return ::ftruncate(fd.get(), 0); }) != 0) return std::unexpected(LaunchError::io(errno));
  return write_pipe_all(fd.get(), bytes);
}

CheckedRead read_checked_file(const std::string& path, std::size_t limit, bool require_owner) {
  using Status = CheckedRead::Status;
  UniqueFd fd(os::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd.valid()) {
    const int err = errno;
    return CheckedRead{err == ENOENT ? Status::Missing : Status::OpenFailed, {}, err};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return CheckedRead{Status::StatFailed, {}, errno};
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || static_cast<std::uint64_t>(st.st_size) > limit ||
      (require_owner && st.st_uid != ::geteuid())) {
    return CheckedRead{Status::Replaced, {}, 0};
  }
  auto bytes = os::read_bounded(fd.get(), limit);
  if (!bytes) return CheckedRead{Status::ReadFailed, {}, bytes.error()};
  if (bytes->size() > limit) return CheckedRead{Status::Grew, {}, 0};
  return CheckedRead{Status::Read, std::move(*bytes), 0};
}

}  // namespace zintu::providers
