/*
 * Turns paths into open directory handles and then reads, lists, creates and replaces files by
 * single names below those handles, so that a later rename of a folder above does not redirect the
 * work. Absolute paths are split and walked down from "/", while relative ones start at a root
 * handle the caller already holds and stay on its device. Reads compare file statuses taken
 * before, during and after, and refuse a file that changed in between. Writers differ in how much
 * they sync, so the caller picks one by what must survive a crash. System errors come back as
 * StoreError::io with their errno.
 */
#include "zintu/filesystem/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "zintu/filesystem/relative_path.h"
#include "zintu/json/uuid.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"
#include "zintu/os/utf8.h"

namespace zintu::projects {
namespace {

// O_NOFOLLOW covers just the last component of a path, which is why the walks below open one
// component per call. O_DIRECTORY makes anything but a folder fail at the open.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A string_view may hold a NUL, but the system calls stop at the first one: "a\0b" would act on
// "a". Names are refused with EINVAL before that can happen.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

StoreError not_single_link(std::string_view what) {
  return StoreError::unsafe_path(fmt::format("{}: expected a regular file with one link", what));
}

// A second hard link would let the same content be reached and changed under another name, so a
// link count other than 1 is refused like a symlink or a device.
bool regular_single(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

[[nodiscard]] std::expected<void, StoreError> write_all(int fd, std::string_view bytes) {
  if (auto w = os::write_all(fd, bytes); !w) return std::unexpected(StoreError::io(w.error()));
  return {};
}

[[nodiscard]] std::expected<void, StoreError> sync_fd(int fd) {
  if (auto s = os::sync(fd); !s) return std::unexpected(StoreError::io(s.error()));
  return {};
}

// Compares the status taken by name (a) with the one of the opened descriptor (b). Access time is
// left out because reading alone may change it. Only b's link count is tested here, as the caller
// has tested a's already.
bool same_open_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && b.st_nlink == 1;
}

}  // namespace

// Uses a larger unit only where it divides evenly, so the text is exact: 2097152 gives "2 MiB",
// 1572864 gives "1536 KiB" and 1536 stays "1536 bytes". Zero passes both masks, hence the separate
// test that leaves it as "0 bytes".
std::string size_text(std::uint64_t n) {
  if (n != 0 && (n & 0xFFFFF) == 0) return fmt::format("{} MiB", n >> 20);
  if (n != 0 && (n & 0x3FF) == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

std::string own_copy_command(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // For a file directly under "/" the text before the slash is empty, and the folder has to be
  // named as "/" itself.
  const std::string_view dir = slash == 0 ? std::string_view("/") : path.substr(0, slash);
  const std::string name = os::shell_quote(path.substr(slash + 1));
  const std::string own = os::shell_quote(std::string(path.substr(slash + 1)) + ".own");
  return fmt::format("cd {} && cp -p {} {} && mv -f {} {}", os::shell_quote(dir), name, own, own, name);
}

// An empty parent stands for the root of a relative tree, so the result never begins with a slash
// of its own: "" and "a" give "a", "a" and "b" give "a/b".
std::string child_path(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent).push_back('/');
  out.append(name);
  return out;
}

// Checks UTF-8 first, with a fixed message, because the later refusals quote the path. A path of
// 4096 bytes still passes, one of 4097 does not.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> split_absolute_path(std::string_view path) {
  if (!os::is_valid_utf8(path)) return std::unexpected(StoreError::unsafe_path("non-UTF-8 root"));
  if (path.empty() || path[0] != '/' || path.size() > 4096) {
    return std::unexpected(StoreError::unsafe_path(std::string(path)));
  }
  // The components follow the rules of relative paths; a refusal names the whole path.
  auto parts = validate_relative_path(path.substr(1));
  if (!parts) return std::unexpected(StoreError::unsafe_path(std::string(path)));
  return parts;
}

// Opens one folder for reading below an open one. The name should be a single component, as a
// symlink in an earlier component would be followed.
[[nodiscard]] std::expected<UniqueFd, StoreError> open_dir_at(int dir, std::string_view name) {
  if (has_nul(name)) return std::unexpected(StoreError::io(EINVAL));
  const std::string n(name);
  const int fd = ::openat(dir, n.c_str(), kDirFlags, 0);
  if (fd < 0) return std::unexpected(StoreError::io(errno));
  return UniqueFd(fd);
}

// A folder on the way to another, opened only to pass through it.
[[nodiscard]] std::expected<UniqueFd, StoreError> pass_dir_at(int dir, std::string_view name) {
  if (has_nul(name)) return std::unexpected(StoreError::io(EINVAL));
  const int fd = os::open_passage_at(dir, std::string(name).c_str());
  if (fd < 0) return std::unexpected(StoreError::io(errno));
  return UniqueFd(fd);
}

[[nodiscard]] std::expected<struct stat, StoreError> fstat_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(StoreError::io(errno));
  return st;
}

// Device and inode together tell whether two handles mean the same folder, whatever path led to
// them.
[[nodiscard]] std::expected<Identity, StoreError> fd_identity(int fd) {
  auto st = fstat_fd(fd);
  if (!st) return std::unexpected(st.error());
  return identity_of(*st);
}

// Has three outcomes: a status, an empty optional when the name does not exist, and an error for
// the rest. Callers must test both layers. A symlink yields the status of the link itself, so the
// regular-file and folder checks turn it down.
[[nodiscard]] std::expected<std::optional<struct stat>, StoreError> stat_at_nofollow(int dir, std::string_view name) {
  if (has_nul(name)) return std::unexpected(StoreError::io(EINVAL));
  const std::string n(name);
  struct stat st;
  if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return std::unexpected(StoreError::io(errno));
  }
  return std::optional<struct stat>(st);
}

// Takes the handle over by value, for a caller that needs nothing from it but its identity.
[[nodiscard]] std::expected<Identity, StoreError> fd_identity(UniqueFd fd) { return fd_identity(fd.get()); }

[[nodiscard]] std::expected<std::optional<struct stat>, StoreError> stat_at_nofollow(UniqueFd dir, std::string_view name) {
  return stat_at_nofollow(dir.get(), name);
}

// The change time is compared along with the modification time because a program can set the
// latter back after a write, while the former moves on with each such change. The link count is
// included, so a hard link added in between also counts as a change.
bool same_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Collects the identity of each folder on the way, "/" first: "/a/b" leaves three entries in the
// chain, and the last one belongs to the returned handle.
[[nodiscard]] std::expected<OpenedDir, StoreError> open_dir_path(std::string_view path) {
  auto parts = split_absolute_path(path);
  if (!parts) return std::unexpected(parts.error());
  OpenedDir out;
  // The folders above the last are only passed through: one of another
  // user may let this user search it without reading it (mode 0711).
  const int root = parts->empty() ? ::open("/", kDirFlags, 0) : ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::unexpected(StoreError::io(errno));
  out.dir.reset(root);
  auto id = fd_identity(root);
  if (!id) return std::unexpected(id.error());
  out.chain.push_back(*id);
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const std::string& part = (*parts)[i];
    // Only the last folder is opened for reading, because a handle made with O_PATH can neither be
    // listed nor synced.
    auto next = i + 1 < parts->size() ? pass_dir_at(out.dir.get(), part) : open_dir_at(out.dir.get(), part);
    if (!next) return std::unexpected(next.error());
    // The old handle is replaced only now, since the open above was relative to it.
    out.dir = std::move(*next);
    id = fd_identity(out.dir.get());
    if (!id) return std::unexpected(id.error());
    out.chain.push_back(*id);
  }
  return out;
}

// Splits "/a/b/c" into an open handle on "/a/b" and the name "c". The last component is neither
// opened nor looked up, so it need not exist.
[[nodiscard]] std::expected<std::pair<OpenedDir, std::string>, StoreError> open_parent_dir(std::string_view path) {
  auto parts = split_absolute_path(path);
  if (!parts) return std::unexpected(parts.error());
  std::string name = parts->back();
  parts->pop_back();
  std::string parent;
  for (const std::string& part : *parts) parent += "/" + part;
  // A path such as "/c" leaves an empty parent, which open_dir_path would refuse, so "/" is opened
  // here and the chain gets its single entry.
  if (parent.empty()) {
    OpenedDir root;
    const int fd = ::open("/", kDirFlags, 0);
    if (fd < 0) return std::unexpected(StoreError::io(errno));
    root.dir.reset(fd);
    auto id = fd_identity(fd);
    if (!id) return std::unexpected(id.error());
    root.chain.push_back(*id);
    return std::pair{std::move(root), std::move(name)};
  }
  auto opened = open_dir_path(parent);
  if (!opened) return std::unexpected(opened.error());
  return std::pair{std::move(*opened), std::move(name)};
}

// Looks at the open handle and not at a path, so the answer holds for the very folder the caller
// goes on to use. Any group or other bit fails: 0700 passes, while 0750 leaves 050 under the mask.
[[nodiscard]] std::expected<void, StoreError> check_private_owner_dir(int dir) {
  auto st = fstat_fd(dir);
  if (!st) return std::unexpected(st.error());
  if ((st->st_mode & 077) != 0 || st->st_uid != ::geteuid()) {
    return std::unexpected(StoreError::unsafe_path(std::string(kOwnerDirectoryRefused)));
  }
  return {};
}

// Returns the names in sorted order, as they are gathered in a set. No name_limit means no bound.
// limit_to_quote appears only in the message, so a caller may pass what is left of a budget as the
// limit and still quote the whole budget.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> list_directory(int dir,
                                                                   std::optional<std::uint64_t> name_limit,
                                                                   std::uint64_t limit_to_quote,
                                                                   std::string_view message_prefix) {
  // A descriptor of its own, so that the listing starts at the first entry
  // and leaves the caller's handle untouched. The records are read straight
  // from the kernel into a buffer on the stack: a directory stream would
  // allocate (and a removal lists every folder of its tree) a buffer of its
  // own each time.
  const UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(StoreError::io(errno));
  std::set<std::string> names;
  std::optional<StoreError> refused;
  auto read = os::read_directory(fd.get(), [&](std::string_view name, unsigned char) {
    if (!os::is_valid_utf8(name)) {
      // The callback cannot return an error itself, so it keeps the refusal here and stops the
      // listing by returning false; the refusal is handed on after the read.
      refused = StoreError::unsafe_path("non-UTF-8 filename");
    } else if (name_limit && names.size() >= *name_limit) {
      const std::string shown = message_prefix.empty() ? std::string(name) : fmt::format("{}/{}", message_prefix, name);
      refused = StoreError::limit(fmt::format("{} exceeds the tree limit of {} entries", shown, limit_to_quote));
    } else if (!names.emplace(name).second) {
      refused = StoreError::unsafe_path("directory changed while listing");
    }
    return !refused;
  });
  if (!read) return std::unexpected(StoreError::io(read.error()));
  if (refused) return std::unexpected(std::move(*refused));
  return std::vector<std::string>(names.begin(), names.end());
}

// True when the set holds the path itself or something below it. The slash added to the prefix
// keeps neighbours apart: for "a/b", the entry "a/b/c" counts and "a/bc" does not. In a sorted set
// the first entry not less than the prefix is enough to decide.
bool path_set_covers(const PathSet& set, std::string_view path) {
  if (set.contains(std::string(path))) return true;
  const std::string prefix = std::string(path) + "/";
  auto it = set.lower_bound(prefix);
  return it != set.end() && it->compare(0, prefix.size(), prefix) == 0;
}

// Reads a whole file and vouches that it stayed the same throughout, using four statuses: by name
// before the open (a), from the descriptor after it (b), from the descriptor after the read (c)
// and by name again (d). The limit is inclusive. display_path serves only the messages.
[[nodiscard]] std::expected<CheckedRead, StoreError> open_regular_file_at(int dir, std::string_view name,
                                                            std::string_view display_path,
                                                            std::uint64_t limit) {
  auto a = stat_at_nofollow(dir, name);
  if (!a) return std::unexpected(a.error());
  if (!*a) return std::unexpected(StoreError::io(ENOENT));
  if (!regular_single(**a)) return std::unexpected(not_single_link(display_path));
  const auto too_large = [&] {
    return std::unexpected(StoreError::limit(fmt::format("{} is larger than {}", display_path, size_text(limit))));
  };
  // The sign is tested before the cast, which would turn a negative size into a huge one.
  if ((*a)->st_size < 0 || static_cast<std::uint64_t>((*a)->st_size) > limit) return too_large();
  const std::string n(name);
  // The name may have been replaced since the status was taken. O_NONBLOCK keeps the open from
  // hanging on a FIFO, and O_NOCTTY keeps a terminal from becoming the controlling one; the
  // comparison below then refuses either.
  const int raw = ::openat(dir, n.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (raw < 0) return std::unexpected(StoreError::io(errno));
  UniqueFd fd(raw);
  auto b = fstat_fd(fd.get());
  if (!b) return std::unexpected(b.error());
  if (!same_open_status(**a, *b)) {
    return std::unexpected(StoreError::unsafe_path(fmt::format("{}: changed while opening", name)));
  }
  if (!regular_single(*b)) return std::unexpected(not_single_link(name));
  // The clamp matters where size_t is narrower than 64 bits.
  auto read = os::read_bounded(fd.get(), static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
  if (!read) return std::unexpected(StoreError::io(read.error()));
  std::string content = std::move(*read);
  // The first size check rests on a status from before the read, so what was really read is
  // measured again.
  if (content.size() > limit) return too_large();
  auto c = fstat_fd(fd.get());
  if (!c) return std::unexpected(c.error());
  auto d = stat_at_nofollow(dir, name);
  if (!d) return std::unexpected(d.error());
  if (!*d) return std::unexpected(StoreError::io(ENOENT));
  // a against c shows that the file was not altered during the read, c against d that the name
  // still leads to it. The length test catches a read that ended early.
  if (!same_status(**a, *c) || !same_status(*c, **d) ||
      content.size() != static_cast<std::uint64_t>(c->st_size)) {
    return std::unexpected(StoreError::unsafe_path(fmt::format("{}: changed while reading", name)));
  }
  CheckedRead out;
  out.version.sha256 = sha256_hex(content);
  out.version.bytes = content.size();
  // Keeps the permission bits alone; the file type and the setuid, setgid and sticky bits are
  // dropped.
  out.version.mode = c->st_mode & 0777;
  out.content = std::move(content);
  return out;
}

// Reads under the smaller of the per-file limit and what is left of the total, and adds to running
// only after a successful read. With total 100, running 90 and 20 per file, the file may have 10
// bytes.
[[nodiscard]] std::expected<CheckedRead, StoreError> read_file_within_budget(int dir, std::string_view name,
                                                               std::string_view display_path,
                                                               std::uint64_t per_file_limit,
                                                               std::uint64_t total_limit,
                                                               std::uint64_t& running) {
  // Without the comparison, a running count above the total would wrap around to a huge remainder.
  // At zero an empty file can still be read.
  const std::uint64_t remaining = running >= total_limit ? 0 : total_limit - running;
  auto read = open_regular_file_at(dir, name, display_path, std::min(remaining, per_file_limit));
  if (!read) {
    // The inner message would quote the remainder as if it were the file's own limit. When the
    // remainder was the tighter bound, the message names the total instead; otherwise the original
    // error passes through.
    if (read.error().kind() == StoreErrorKind::Limit && remaining < per_file_limit) {
      return std::unexpected(StoreError::limit(fmt::format("{} exceeds the total scan limit of {} ({} already read)",
                                                           display_path, size_text(total_limit),
                                                           size_text(running))));
    }
    return read;
  }
  running += read->version.bytes;
  return read;
}

// Moves the descriptor's offset to the start and leaves it at the end, which a caller sharing the
// descriptor must expect. Content goes through a fixed buffer, so the file's size does not affect
// memory. Returns the hex digest and the number of bytes hashed.
[[nodiscard]] std::expected<std::pair<std::string, std::uint64_t>, StoreError> hash_file_from_start(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(StoreError::io(errno));
  os::Sha256 digest;
  std::uint64_t total = 0;
  char buf[65536];
  while (true) {
    const ssize_t got = os::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (got < 0) return std::unexpected(StoreError::io(errno));
    if (got == 0) break;
    digest.update(std::string_view(buf, static_cast<std::size_t>(got)));
    total += static_cast<std::uint64_t>(got);
  }
  return std::pair{digest.hex_digest(), total};
}

// Flushes the whole file system that holds fd, so one call can stand in for a sync of each file
// written without one.
[[nodiscard]] std::expected<void, StoreError> sync_file_system(int fd) {
  if (::syncfs(fd) != 0) return std::unexpected(StoreError::io(errno));
  return {};
}

[[nodiscard]] std::expected<void, StoreError> write_file_atomically_at(int dir, std::string_view name,
                                                         std::string_view bytes) {
  if (has_nul(name)) return std::unexpected(StoreError::io(EINVAL));
  auto existing = stat_at_nofollow(dir, name);
  if (!existing) return std::unexpected(existing.error());
  // Replacing a name would silently turn a symlink into a file or split off one of several hard
  // links, so an existing target must be a plain file with one link. A missing target is fine.
  if (*existing && !regular_single(**existing)) return std::unexpected(not_single_link(name));
  // A fresh id in each temporary name keeps two writers in the same folder from meeting on it.
  const os::AtomicWrite how{[] { return fmt::format(".{}.tmp", new_id().to_string()); }};
  if (auto w = os::write_file_atomically_at(dir, "", name, bytes, how); !w) {
    return std::unexpected(StoreError::io(w.error().code));
  }
  return {};
}

namespace {

// Shared by the creating functions below; syncs nothing. On a failure after the open the new file
// stays in the folder under its name.
[[nodiscard]] std::expected<UniqueFd, StoreError> write_new_file(int dir, std::string_view name, std::string_view bytes,
                                                   mode_t mode) {
  if (has_nul(name)) return std::unexpected(StoreError::io(EINVAL));
  const std::string n(name);
  // O_EXCL makes an existing name fail with EEXIST, even a dangling symlink, so nothing is written
  // over. The file starts as 0600, closed to other users while it is being filled.
  const int raw = ::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(StoreError::io(errno));
  UniqueFd fd(raw);
  if (auto w = write_all(fd.get(), bytes); !w) return std::unexpected(w.error());
  // Set through fchmod, the mode is exact; a mode given to openat would be cut by the umask.
  // Coming last, it also allows a read-only mode such as 0444.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(StoreError::io(errno));
  return fd;
}

}  // namespace

// Syncs the file before its folder, so that once this returns success both the content and the
// name are on disk.
[[nodiscard]] std::expected<void, StoreError> create_new_file_at(int dir, std::string_view name, std::string_view bytes,
                                                   mode_t mode) {
  auto fd = write_new_file(dir, name, bytes, mode);
  if (!fd) return std::unexpected(fd.error());
  if (auto s = sync_fd(fd->get()); !s) return s;
  return sync_fd(dir);
}

// Returns the open handle so that the caller can sync the file later; until then the content may
// be lost in a crash.
[[nodiscard]] std::expected<UniqueFd, StoreError> write_unsynced_file_at(int dir, std::string_view name,
                                                           std::string_view bytes, mode_t mode) {
  auto fd = write_new_file(dir, name, bytes, mode);
  if (!fd) return std::unexpected(fd.error());
  // Starts the write-out now, so that the later sync of a group of these
  // files mostly finds it done.
  (void)::sync_file_range(fd->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return fd;
}

// Leaves all syncing to the caller and closes over no handle, so durability has to come from
// something like sync_file_system.
[[nodiscard]] std::expected<void, StoreError> write_new_file_at(int dir, std::string_view name, std::string_view bytes,
                                                  mode_t mode) {
  auto fd = write_new_file(dir, name, bytes, mode);
  if (!fd) return std::unexpected(fd.error());
  return {};
}

// The status is read from the descriptor after the write and the fchmod, so it describes the
// finished file even if the name has been given to another one since.
[[nodiscard]] std::expected<struct stat, StoreError> write_new_file_status_at(int dir, std::string_view name,
                                                                              std::string_view bytes, mode_t mode) {
  auto fd = write_new_file(dir, name, bytes, mode);
  if (!fd) return std::unexpected(fd.error());
  return fstat_fd(fd->get());
}

// For "a/b/c" opens "a", then "b", and returns the handle on "b" with the name "c", which is not
// looked up. With create, missing folders are made on the way with mode 0700; without it, a
// missing one is an ENOENT error.
[[nodiscard]] std::expected<std::pair<UniqueFd, std::string>, StoreError> open_parent_at(int root, std::string_view relative,
                                                                          bool create) {
  auto parts = validate_relative_path(relative);
  if (!parts) return std::unexpected(parts.error());
  // Opening "." gives the walk a handle of its own, so the caller's root stays open and untouched.
  auto current = open_dir_at(root, ".");
  if (!current) return std::unexpected(current.error());
  UniqueFd dir = std::move(*current);
  auto root_st = fstat_fd(dir.get());
  if (!root_st) return std::unexpected(root_st.error());
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& part = (*parts)[i];
    if (create) {
      auto st = stat_at_nofollow(dir.get(), part);
      if (!st) return std::unexpected(st.error());
      if (!*st) {
        if (::mkdirat(dir.get(), part.c_str(), 0700) != 0) return std::unexpected(StoreError::io(errno));
        // The new folder's name lives in its parent, so it is the parent that is synced, before
        // anything is put below.
        if (auto s = sync_fd(dir.get()); !s) return std::unexpected(s.error());
      }
    }
    // A folder just made is opened like an existing one, so a symlink put in its place is refused
    // here too.
    auto next = open_dir_at(dir.get(), part);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
    auto st = fstat_fd(dir.get());
    if (!st) return std::unexpected(st.error());
    // Each component is held against the root's device, which stops the walk at a file system
    // mounted inside the tree.
    if (st->st_dev != root_st->st_dev) return std::unexpected(StoreError::unsafe_path("workspace mount boundary"));
  }
  return std::pair{std::move(dir), parts->back()};
}

// Folders made on the way stay when creating the file fails, for instance because the name exists
// already.
[[nodiscard]] std::expected<void, StoreError> create_file_below(int root, std::string_view relative, std::string_view bytes,
                                                  mode_t mode) {
  auto parent = open_parent_at(root, relative, true);
  if (!parent) return std::unexpected(parent.error());
  return create_new_file_at(parent->first.get(), parent->second, bytes, mode);
}

// Opens a root again by path and accepts it only if device and inode are the ones recorded
// earlier, so another folder now standing at the same path is refused.
[[nodiscard]] std::expected<UniqueFd, StoreError> open_root_checked(std::string_view path, std::uint64_t expected_dev,
                                                      std::uint64_t expected_ino) {
  auto opened = open_dir_path(path);
  if (!opened) return std::unexpected(opened.error());
  auto id = fd_identity(opened->dir.get());
  if (!id) return std::unexpected(id.error());
  if (id->dev != expected_dev || id->ino != expected_ino) {
    return std::unexpected(StoreError::unsafe_path(fmt::format("{}: root was replaced", path)));
  }
  return std::move(opened->dir);
}

}  // namespace zintu::projects
