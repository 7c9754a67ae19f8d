#include "zintu/os/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

namespace zintu::os {

namespace {

// Walks the components of a path (the names between slashes, "." and empty
// ones left out) without collecting them: the confinement checks compare
// every root with a few dozen protected paths for each launch.
class ComponentWalk {
 public:
  explicit ComponentWalk(std::string_view path) : path_(path) {}

  //! The next component, or none past the last.
  std::optional<std::string_view> next() {
    while (at_ < path_.size()) {
      std::size_t end = path_.find('/', at_);
      if (end == std::string_view::npos) end = path_.size();
      const std::string_view name = path_.substr(at_, end - at_);
      at_ = end + 1;
      if (!name.empty() && name != ".") return name;
    }
    return std::nullopt;
  }

 private:
  std::string_view path_;
  std::size_t at_ = 0;
};

// Whether `outer`'s components are the first of `inner`'s, and, when
// `whole`, all of them.
bool leading_components(std::string_view inner, std::string_view outer, bool whole) {
  ComponentWalk i(inner);
  ComponentWalk o(outer);
  for (;;) {
    const std::optional<std::string_view> want = o.next();
    const std::optional<std::string_view> got = i.next();
    if (!want) return !whole || !got;
    if (!got || *got != *want) return false;
  }
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  ComponentWalk walk(path);
  while (const std::optional<std::string_view> name = walk.next()) out.push_back(*name);
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  return is_absolute_path(a) == is_absolute_path(b) && leading_components(a, b, true);
}

bool path_within(std::string_view inner, std::string_view outer) {
  return is_absolute_path(inner) == is_absolute_path(outer) && leading_components(inner, outer, false);
}

std::optional<std::string> parent_path(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  std::string out = is_absolute_path(path) ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

std::string_view last_component(std::string_view path) {
  const auto parts = path_components(path);
  if (!parts.empty()) return parts.back();
  return is_absolute_path(path) ? path.substr(0, 1) : std::string_view();
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

bool absolute_plain_path(std::string_view path) {
  if (!is_absolute_path(path)) return false;
  const auto parts = path_components(path);
  return std::none_of(parts.begin(), parts.end(), [](std::string_view p) { return p == ".."; });
}

namespace {

// The canonical form of an absolute path in which the system found no link
// (openat2 with RESOLVE_NO_SYMLINKS opened it): its names with "." and empty
// ones left out and each ".." taking away the name before it, as realpath
// gives it after a readlink of every prefix. ENOENT for a name that is not
// there, met before any link (a link on the way fails as a link first):
// realpath stops at that name with the same error. 0 when the path cannot
// be opened so for another reason (a link on the way, a system without the
// call): realpath then says what it is, or why not.
[[nodiscard]] std::expected<std::string, int> canonical_without_links(const std::string& path) {
  if (!path.starts_with('/')) return std::unexpected(0);
  const int fd = open_without_links(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno == ENOENT ? ENOENT : 0);
  ::close(fd);
  std::vector<std::string_view> names;
  ComponentWalk walk(path);
  while (const std::optional<std::string_view> name = walk.next()) {
    if (*name != "..") {
      names.push_back(*name);
    } else if (!names.empty()) {
      names.pop_back();
    }
  }
  std::string out;
  for (const std::string_view name : names) {
    out.push_back('/');
    out.append(name);
  }
  if (out.empty()) out = "/";
  if (out.size() >= PATH_MAX) return std::unexpected(0);
  return out;
}

}  // namespace

[[nodiscard]] int open_without_links(const std::string& path, int flags) {
#ifdef SYS_openat2
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
#else
  (void)path;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

[[nodiscard]] int open_passage_at(int dir, const char* name) {
  int fd = -1;
  do {
    fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

[[nodiscard]] std::expected<std::string, int> own_program_path() {
  char target[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target);
  if (n < 0) return std::unexpected(errno);
  if (static_cast<std::size_t>(n) >= sizeof target) return std::unexpected(ENAMETOOLONG);
  return std::string(target, static_cast<std::size_t>(n));
}

[[nodiscard]] std::expected<std::string, int> canonical_path(const std::string& path) {
  std::expected<std::string, int> plain = canonical_without_links(path);
  if (plain) return std::move(*plain);
  if (plain.error() != 0) return std::unexpected(plain.error());
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::unexpected(errno);
  return std::string(resolved);
}

}  // namespace zintu::os
