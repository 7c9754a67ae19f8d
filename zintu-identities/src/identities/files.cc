#include "zintu/identities/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "zintu/json/uuid.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/private_file.h"
#include "zintu/os/utf8.h"

namespace zintu::identities {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kPassFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

WalkError layer_error(std::string text) { return WalkError{0, std::move(text)}; }

// openat of one name, NUL bytes refused as the system would refuse them.
int open_at(int dir, std::string_view name, int flags, mode_t mode = 0) {
  if (name.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  const std::string n(name);
  return os::retry_eintr([&] { return ::openat(dir, n.c_str(), flags, mode); });
}

std::string path_text(std::string_view path) { return os::utf8_lossy(path); }

// The folder at `path` opened in one call that refuses any link on the way:
// it opens what a walk of one folder at a time without following links opens.
// Invalid on any failure (a system without the call included): the walk then
// opens the path itself, creating what is missing and failing as it always did.
UniqueFd open_folder_without_links(std::string_view path) {
  return UniqueFd(os::open_without_links(std::string(path), kDirFlags));
}

IdentityError cannot_open(std::string_view label, const WalkError& e) {
  return IdentityError::invalid_path(fmt::format("cannot open {} without following links: {}", label, e.message()));
}

// Reads to the end, at most `limit` + 1 bytes; buffers are zeroed before they are given back.
IdentityResult<std::string> read_secret(int fd, std::size_t expected, std::size_t limit) {
  std::string buf(std::min(expected + 1, limit + 1), '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      if (used > limit) break;
      std::string bigger(std::min(buf.size() * 2, limit + 1), '\0');
      bigger.replace(0, used, buf, 0, used);
      wipe_string(buf);
      buf = std::move(bigger);
    }
    const ssize_t n = os::retry_eintr([&] { return ::read(fd, buf.data() + used, buf.size() - used); });
    if (n < 0) {
      const int err = errno;
      wipe_string(buf);
      return std::unexpected(IdentityError::io(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  buf.resize(used);
  return buf;
}

}  // namespace

std::string WalkError::message() const { return code != 0 ? os_failure(code).text : text; }

IdentityError WalkError::to_io() const { return code != 0 ? IdentityError::io(code) : IdentityError::io_other(text); }

WalkResult<UniqueFd> open_dir_no_follow(std::string_view path, bool create) {
  if (!path.starts_with('/')) return std::unexpected(layer_error("identity path must be absolute"));
  const std::vector<std::string_view> names = os::path_components(path);
  // A path that climbs is refused by the walk, at the step that climbs.
  if (std::ranges::find(names, "..") == names.end()) {
    if (UniqueFd whole = open_folder_without_links(path); whole.valid()) return whole;
  }
  // The folders above the last are only passed through: one of another
  // user may let this user search it without reading it (mode 0711).
  UniqueFd dir(os::retry_eintr([&] { return ::open("/", names.empty() ? kDirFlags : kPassFlags); }));
  if (!dir.valid()) return std::unexpected(WalkError{errno});
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    if (name == "..") return std::unexpected(layer_error("identity path cannot contain parent traversal"));
    const auto open_next = [&] {
      if (i + 1 == names.size()) return open_at(dir.get(), name, kDirFlags);
      if (name.find('\0') != std::string_view::npos) {
        errno = EINVAL;
        return -1;
      }
      return os::open_passage_at(dir.get(), std::string(name).c_str());
    };
    int fd = open_next();
    if (fd < 0 && create && errno == ENOENT) {
      const std::string n(name);
      if (auto made = os::make_private_directory_at(dir.get(), n.c_str()); !made && made.error() != EEXIST) {
        return std::unexpected(WalkError{made.error()});
      }
      fd = open_next();
    }
    if (fd < 0) return std::unexpected(WalkError{errno});
    dir.reset(fd);
  }
  return dir;
}

IdentityResult<void> ensure_private_dir(std::string_view path) {
  auto dir = open_dir_no_follow(path, true);
  if (!dir) return std::unexpected(dir.error().to_io());
  if (::fchmod(dir->get(), 0700) != 0) return std::unexpected(IdentityError::io(errno));
  return {};
}

WalkResult<std::pair<UniqueFd, std::string>> open_parent_no_follow(std::string_view path) {
  const std::vector<std::string_view> parts = os::path_components(path);
  if (parts.empty()) return std::unexpected(layer_error("path has no parent"));
  if (parts.back() == "..") return std::unexpected(layer_error("path has no filename"));
  std::string parent = path.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i) parent.push_back('/');
    parent.append(parts[i]);
  }
  auto dir = open_dir_no_follow(parent, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return std::pair{std::move(*dir), std::string(parts.back())};
}

IdentityResult<std::optional<SecretBytes>> read_private_file(std::string_view path, std::string_view label,
                                                             const AfterStatusCheck& after_check) {
  auto parent = open_parent_no_follow(path);
  if (!parent) {
    if (parent.error().not_found()) return std::nullopt;
    return std::unexpected(cannot_open(label, parent.error()));
  }
  UniqueFd file(open_at(parent->first.get(), parent->second, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  const int open_errno = errno;
  parent->first.reset();
  if (!file.valid()) {
    if (open_errno == ENOENT) return std::nullopt;
    return std::unexpected(cannot_open(label, WalkError{open_errno}));
  }

  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(IdentityError::io(errno));
  if (st.st_nlink != 1 || !S_ISREG(st.st_mode)) {
    return std::unexpected(
        IdentityError::invalid_path(fmt::format("{} is not a private regular file: {}", label, path_text(path))));
  }
  if (static_cast<std::size_t>(st.st_size) > kMostPrivateFileBytes) {
    return std::unexpected(IdentityError::invalid_path(
        fmt::format("{} exceeds {} bytes: {}", label, kMostPrivateFileBytes, path_text(path))));
  }
  if (after_check) after_check();
  auto bytes = read_secret(file.get(), static_cast<std::size_t>(st.st_size), kMostPrivateFileBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  SecretBytes secret = SecretBytes::take(std::move(*bytes));
  if (secret.size() > kMostPrivateFileBytes) {
    return std::unexpected(IdentityError::invalid_path(
        fmt::format("{} grew past {} bytes while reading: {}", label, kMostPrivateFileBytes, path_text(path))));
  }
  return secret;
}

IdentityResult<void> replace_private_file(std::string_view path, std::string_view content, Replacement how_lasting) {
  auto parent = open_parent_no_follow(path);
  if (!parent) return std::unexpected(parent.error().to_io());
  const auto& [dir, name] = *parent;
  struct stat st {};
  if (name.find('\0') == std::string::npos && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return std::unexpected(
        IdentityError::invalid_path(fmt::format("refusing to replace a symlink at {}", path_text(path))));
  }
  if (name.find('\0') != std::string::npos) return std::unexpected(IdentityError::io(EINVAL));
  const os::AtomicWrite how{[] {
                              std::string id = new_id().to_string();
                              std::erase(id, '-');
                              return fmt::format(".zintu-{}-{}.tmp", ::getpid(), id);
                            },
                            0600, how_lasting == Replacement::Durable};
  auto written = os::write_file_atomically_at(dir.get(), path_text(path), name, content, how);
  if (!written) return std::unexpected(IdentityError::io(written.error().code));
  return {};
}

IdentityResult<void> remove_private_file(std::string_view path) {
  auto parent = open_parent_no_follow(path);
  if (!parent) {
    if (parent.error().not_found()) return {};
    return std::unexpected(parent.error().to_io());
  }
  const auto& [dir, name] = *parent;
  if (name.find('\0') != std::string::npos) return std::unexpected(IdentityError::io(EINVAL));
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(IdentityError::io(errno));
  return {};
}

}  // namespace zintu::identities
