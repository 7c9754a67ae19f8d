/*
 * Opens, lists, reads and writes skill files relative to an open directory descriptor, so that
 * later steps stay in the same folder even if its path is renamed. open_directory_path gives such
 * a descriptor by walking a path one component at a time; the other functions then take it with a
 * name. Reading goes through read_bounded, which enforces the byte limit, and read_listed_file
 * adds a status check before and after. System failures come back as errno values inside
 * SkillError, while input that breaks a rule comes back as an unsafe or limit error.
 */
#include "zintu/skills/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "zintu/os/atomic_file.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/private_file.h"
#include "zintu/os/utf8.h"
#include "library_internal.h"

namespace zintu::skills {
namespace {

std::unexpected<SkillError> io_error(int err) { return std::unexpected(SkillError::io(err)); }

// The name as a C string; a zero byte inside cannot reach the system.
bool c_name(std::string_view name, std::string& out) {
  // A C string ends at its first zero byte, so a longer name would otherwise reach the system cut
  // short and stand for another file.
  if (name.find('\0') != std::string_view::npos) return false;
  out.assign(name);
  return true;
}

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  if (S_ISFIFO(mode)) return FileType::Pipe;
  if (S_ISCHR(mode)) return FileType::CharDevice;
  if (S_ISBLK(mode)) return FileType::BlockDevice;
  // Sockets are the one POSIX file type not tested above.
  return FileType::Socket;
}

// Nanoseconds count too, since a rewrite within the same second leaves tv_sec equal.
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The type a directory record gives, as entry_type would report it; none
// when the file system leaves it out.
std::optional<FileType> listed_type(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return FileType::Regular;
    case DT_DIR: return FileType::Directory;
    case DT_LNK: return FileType::Symlink;
    case DT_FIFO: return FileType::Pipe;
    case DT_CHR: return FileType::CharDevice;
    case DT_BLK: return FileType::BlockDevice;
    case DT_SOCK: return FileType::Socket;
    default: return std::nullopt;
  }
}

constexpr std::uint64_t kReadBlock = 65536;

}  // namespace

// Only joins and never resolves: "." and ".." stay in the result, and the path need not exist.
// With "/home" as the working directory "a" gives "/home/a", with "/" it gives "/a", and an empty
// path gives the working directory itself.
Result<std::string> absolute_path(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return io_error(errno);
  // The buffer was made PATH_MAX long, so it is cut back to the text that getcwd wrote before
  // anything is appended.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  if (path.empty()) return cwd;
  if (!cwd.ends_with('/')) cwd.push_back('/');
  return cwd.append(path);
}

Result<UniqueFd> open_at(int dir, std::string_view name, int flags, mode_t mode) {
  std::string c;
  if (!c_name(name, c)) return io_error(EINVAL);
  // O_CLOEXEC is set in the same call, so no program started by another thread can inherit the
  // descriptor in between. The mode matters only when the flags create a file.
  const int fd = os::retry_eintr([&] { return ::openat(dir, c.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return io_error(errno);
  return UniqueFd(fd);
}

// A symbolic link under this name is refused rather than followed, even if it points to a
// directory.
Result<UniqueFd> open_child_directory(int dir, std::string_view name) {
  return open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

Result<UniqueFd> open_directory_path(std::string_view raw, bool create) {
  auto path = absolute_path(raw);
  if (!path) return std::unexpected(std::move(path.error()));
  // The names are views into *path, which therefore has to live until the walk ends.
  const std::vector<std::string_view> names = os::path_components(*path);
  // The folders above the last are only passed through: one of another
  // user may let this user search it without reading it (mode 0711).
  auto cur = open_at(AT_FDCWD, "/", names.empty() ? O_RDONLY | O_DIRECTORY : O_PATH | O_DIRECTORY);
  if (!cur) return cur;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view c = names[i];
    // Refused rather than resolved, so the walk can only go downwards from the root.
    if (c == "..") return std::unexpected(SkillError::unsafe("parent or prefixed filesystem path"));
    const auto open_next = [&]() -> Result<UniqueFd> {
      // The last folder is opened for reading because callers list it; an O_PATH descriptor can
      // only be passed through.
      if (i + 1 == names.size()) return open_child_directory(cur->get(), c);
      std::string name;
      if (!c_name(c, name)) return io_error(EINVAL);
      const int fd = os::open_passage_at(cur->get(), name.c_str());
      if (fd < 0) return io_error(errno);
      return UniqueFd(fd);
    };
    // A folder that opens needs no making: only a missing one is made (an
    // existing one of any kind is accepted by the making, and then opened).
    auto next = open_next();
    if (!next && create && next.error().os_error() == ENOENT) {
      std::string name;
      if (!c_name(c, name)) return io_error(EINVAL);
      // EEXIST means that something took the name after the failed open. That is no error yet: the
      // second open_next decides whether it is a folder that can be entered.
      if (auto made = os::make_private_directory_at(cur->get(), name.c_str()); !made && made.error() != EEXIST) {
        return io_error(made.error());
      }
      next = open_next();
    }
    if (!next) return next;
    *cur = std::move(*next);
  }
  return cur;
}

Result<FileType> entry_type(int dir, std::string_view name) {
  std::string c;
  if (!c_name(name, c)) return io_error(EINVAL);
  struct stat st;
  // AT_SYMLINK_NOFOLLOW reports a link as a link instead of the type of its target.
  if (::fstatat(dir, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return io_error(errno);
  return type_of(st.st_mode);
}

Result<std::vector<DirectoryEntry>> list_directory_entries(int dir, std::uint64_t max_names) {
  const int flags = ::fcntl(dir, F_GETFL);
  if (flags < 0) return io_error(errno);
  // Opening "." anew gives a separate read position, so the listing starts at the first entry and
  // the caller's descriptor is not moved. A dup would share the position. The creation flags are
  // masked out because they have no place in reopening a folder.
  auto fresh = open_at(dir, ".", (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_DIRECTORY);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return list_opened_directory_entries(fresh->get(), max_names);
}

// Reads from the descriptor's current position, so it wants a freshly opened one;
// list_directory_entries takes care of that for a descriptor in use.
Result<std::vector<DirectoryEntry>> list_opened_directory_entries(int dir, std::uint64_t max_names) {
  // The records are read straight from the kernel: a skill folder's few
  // entries come in one call, and their types with them.
  std::vector<DirectoryEntry> entries;
  std::optional<SkillError> refused;
  auto read = os::read_directory(dir, [&](std::string_view name, unsigned char type) {
    if (!os::is_valid_utf8(name)) {
      refused = SkillError::unsafe("non-UTF-8 filename");
    } else if (entries.size() >= max_names) {
      // Exactly max_names entries are still accepted; the refusal comes with the next one, and no
      // partial list is returned.
      refused = SkillError::limit("directory entries");
    } else {
      entries.push_back(DirectoryEntry{std::string(name), listed_type(type)});
    }
    return !refused;
  });
  if (!read) return io_error(read.error());
  if (refused) return std::unexpected(std::move(*refused));
  // Directory order depends on the file system; sorting by the bytes of the name makes the result
  // repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::vector<std::string>> list_directory(int dir, std::uint64_t max_names) {
  auto entries = list_directory_entries(dir, max_names);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (DirectoryEntry& e : *entries) names.push_back(std::move(e.name));
  return names;
}

Result<std::string> read_bounded(const std::function<long(char*, std::size_t)>& read_some, std::uint64_t max_bytes,
                                 std::uint64_t expected) {
  // One byte beyond the limit is asked for, to tell a source that just fits from one that is too
  // long: with a limit of 10, a source of 12 bytes is read up to 11 and then refused. At
  // UINT64_MAX the addition would wrap to 0.
  const std::uint64_t cap = max_bytes == UINT64_MAX ? UINT64_MAX : max_bytes + 1;
  // Read in place: a source of the expected size fills the first block and
  // shows its end with the next read.
  std::uint64_t block = expected < kReadBlock ? expected + 1 : kReadBlock;
  std::string out;
  std::size_t got = 0;
  while (got < cap) {
    // Growing only when full means that read_some is never asked for 0 bytes, whose result of 0
    // would look like the end.
    if (got == out.size()) {
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, got + block)));
      block = kReadBlock;
    }
    const long n = read_some(out.data() + got, out.size() - got);
    if (n < 0) return io_error(static_cast<int>(-n));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the unused tail of the last block, so that the size is the number of bytes really read.
  out.resize(got);
  if (out.size() > max_bytes) return std::unexpected(SkillError::limit("input bytes"));
  return out;
}

namespace {

// One read of `fd` as read_bounded() takes it: the count, or minus the errno value.
long read_some_of(int fd, char* buf, std::size_t n) {
  const ssize_t got = os::retry_eintr([&] { return ::read(fd, buf, n); });
  return got >= 0 ? got : -errno;
}

}  // namespace

Result<std::string> read_bounded(int fd, std::uint64_t max_bytes, std::uint64_t expected) {
  return read_bounded([fd](char* buf, std::size_t n) { return read_some_of(fd, buf, n); }, max_bytes, expected);
}

Result<std::string> read_regular_file(int dir, std::string_view name, std::uint64_t max_bytes,
                                      const ReadObserver& observer) {
  // This check on the name gives the clearer error; the file may still be swapped before the open,
  // so read_listed_file checks again on the descriptor.
  auto type = entry_type(dir, name);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != FileType::Regular) return std::unexpected(SkillError::unsafe(fmt::format("{}: expected a regular file", name)));
  return read_listed_file(dir, name, max_bytes, observer);
}

Result<std::string> read_listed_file(int dir, std::string_view name, std::uint64_t max_bytes,
                                     const ReadObserver& observer) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a pipe by now; the S_ISREG
  // check below then refuses it. O_NOFOLLOW makes a symbolic link fail here.
  auto fd = open_at(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat before;
  if (::fstat(fd->get(), &before) != 0) return io_error(errno);
  // A second hard link would let the file be changed through a name outside this folder. A count
  // of 0, for a file already deleted, is refused as well.
  if (before.st_nlink != 1 || !S_ISREG(before.st_mode) || (before.st_mode & (S_ISUID | S_ISGID)) != 0) {
    return std::unexpected(SkillError::unsafe(fmt::format("{}: special file, hard link, or privileged mode", name)));
  }
  if (static_cast<std::uint64_t>(before.st_size) > max_bytes) {
    return std::unexpected(SkillError::limit(fmt::format("file bytes: {}", name)));
  }
  // Whole once it gave the size it had when opened: the read that would show
  // its end is not made, since the status taken afterwards refuses a file
  // that changed meanwhile, grown ones included.
  const auto size = static_cast<std::uint64_t>(before.st_size);
  std::uint64_t taken = 0;
  auto bytes = read_bounded(
      [&](char* buf, std::size_t n) -> long {
        // A file of size 0 is thus never read. One that shrank gives 0 from the system before this
        // point, and the size comparison below catches it.
        if (taken == size) return 0;
        const long got = read_some_of(fd->get(), buf, n);
        if (got > 0) taken += static_cast<std::uint64_t>(got);
        return got;
      },
      max_bytes, size);
  if (!bytes) return bytes;
  // Runs before the second status is taken, so a change made during the call is part of the
  // comparison.
  if (observer) observer();
  struct stat after;
  if (::fstat(fd->get(), &after) != 0) return io_error(errno);
  // The change time is compared as well because a program can set the modification time back, but
  // not the change time in that way.
  if (after.st_nlink != 1 || after.st_size != before.st_size || !same_time(after.st_mtim, before.st_mtim) ||
      !same_time(after.st_ctim, before.st_ctim) || bytes->size() != static_cast<std::uint64_t>(before.st_size)) {
    return std::unexpected(SkillError::unsafe(fmt::format("{}: file changed while reading", name)));
  }
  return bytes;
}

Result<void> sync_fd(int fd) {
  if (auto s = os::sync(fd); !s) return io_error(s.error());
  return {};
}

Result<void> create_private_file(int dir, std::string_view name, std::string_view bytes, bool flush) {
  std::string c;
  if (!c_name(name, c)) return io_error(EINVAL);
  auto fd = os::create_private_file_at(dir, c.c_str(), O_WRONLY);
  if (!fd) return io_error(fd.error());
  if (auto w = os::write_all(fd->get(), bytes); !w) return io_error(w.error());
  // Without flush the bytes may still be only in the system's cache when this returns, so a caller
  // that needs them to last through a crash passes true or syncs itself.
  return flush ? sync_fd(fd->get()) : Result<void>{};
}

Result<void> replace_private_file(int dir, std::string_view name, std::string_view bytes,
                                  std::string_view temporary_prefix) {
  if (name.find('\0') != std::string_view::npos) return io_error(EINVAL);
  // The callback makes a temporary name whenever the writer asks for one. It holds
  // temporary_prefix by reference, which is enough because it is used only within this call.
  const os::AtomicWrite how{[&] { return new_temporary_name(temporary_prefix); }};
  if (auto w = os::write_file_atomically_at(dir, "", name, bytes, how); !w) return io_error(w.error().code);
  return {};
}

}  // namespace zintu::skills
