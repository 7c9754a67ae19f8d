/*
 * Creates files and directories with access for their owner only, and words what is wrong with an
 * existing one. Creation goes through create_private_file_at and make_private_directory_at, which
 * pass each new entry to created_private_entry; with ZINTU_KILL_POINTS defined, that call can end
 * the process right after a chosen creation. not_private_because creates nothing: it judges a stat
 * the caller has taken and returns a message with a remedy, or an empty text.
 */
#include "zintu/os/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"

#include <cstdint>

#ifdef ZINTU_KILL_POINTS
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdlib>
#endif

namespace zintu::os {
namespace {

constexpr int kCreateFlags = O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

#ifdef ZINTU_KILL_POINTS
// The creation ZINTU_KILL_AFTER_CREATION names (counted from 1); 0 when unset.
std::uint64_t wanted_kill_point() {
  // Read once and kept for the life of the process. Text that does not start with a number leaves
  // 0, which switches the kill point off.
  static const std::uint64_t wanted = [] {
    const char* text = std::getenv("ZINTU_KILL_AFTER_CREATION");
    std::uint64_t n = 0;
    if (text != nullptr) std::from_chars(text, text + std::char_traits<char>::length(text), n);
    return n;
  }();
  return wanted;
}

std::atomic<std::uint64_t> private_creations{0};

std::string path_of(int dir, std::string_view name) {
  if (dir == AT_FDCWD || name.starts_with('/')) return std::string(name);
  char folder[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(dir);
  const ssize_t n = ::readlink(link.c_str(), folder, sizeof folder);
  if (n <= 0) return std::string(name);
  return std::string(folder, static_cast<std::size_t>(n)) + "/" + std::string(name);
}
#endif

}  // namespace

void created_private_entry(int dir, std::string_view name) {
#ifdef ZINTU_KILL_POINTS
  const std::uint64_t wanted = wanted_kill_point();
  // fetch_add returns the count before this call: with 3 wanted, the call that gets 2 goes on to
  // the kill, and no other thread can get the same number.
  if (wanted == 0 || private_creations.fetch_add(1) + 1 != wanted) return;
  const std::string line = "kill point " + std::to_string(wanted) + ": " + path_of(dir, name) + "\n";
  (void)write_all(STDERR_FILENO, line);
  ::kill(::getpid(), SIGKILL);
#else
  (void)dir;
  (void)name;
#endif
}

[[nodiscard]] std::expected<UniqueFd, int> create_private_file_at(int dir, const char* name, int flags) {
  // O_EXCL makes the call fail with EEXIST for a name already taken, even by a dangling link. The
  // umask can only narrow 0600.
  UniqueFd fd(retry_eintr([&] { return ::openat(dir, name, flags | kCreateFlags, 0600); }));
  if (!fd.valid()) return std::unexpected(errno);
  created_private_entry(dir, name);
  return fd;
}

[[nodiscard]] std::expected<OpenedFile, int> open_or_create_private_file_at(int dir, const char* name, int flags) {
  // Exclusive creation first, so that the call knows whether it made the
  // file; a name taken meanwhile is opened on the next round.
  for (;;) {
    auto made = create_private_file_at(dir, name, flags);
    if (made) return OpenedFile{std::move(*made), true};
    if (made.error() != EEXIST) return std::unexpected(made.error());
    // ENOENT here means that the name vanished after creation had found it taken, so the loop
    // tries to create it again; any other failure ends it.
    UniqueFd fd(retry_eintr([&] { return ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC); }));
    if (fd.valid()) return OpenedFile{std::move(fd), false};
    if (errno != ENOENT) return std::unexpected(errno);
  }
}

[[nodiscard]] std::expected<void, int> make_private_directory_at(int dir, const char* name) {
  if (::mkdirat(dir, name, 0700) != 0) return std::unexpected(errno);
  created_private_entry(dir, name);
  return {};
}

// For /a/b/c with only /a there, the calls go up to /a and then make b and c on the way back.
// Directories already there keep their mode, and stat follows links, so a link to a directory
// counts as one.
[[nodiscard]] std::expected<void, int> make_private_directories(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    return {};
  }
  if (errno != ENOENT) return std::unexpected(errno);
  if (const std::filesystem::path parent = path.parent_path(); !parent.empty() && parent != path) {
    if (auto above = make_private_directories(parent); !above) return above;
  }
  // EEXIST counts as success: another process may have made the directory since the stat.
  if (auto made = make_private_directory_at(AT_FDCWD, path.c_str()); !made && made.error() != EEXIST) return made;
  return {};
}

std::string chown_command(uid_t owner, bool recursive, std::string_view path) {
  return fmt::format("{}chown {}{} {}", owner == 0 ? "" : "sudo ", recursive ? "-R " : "", owner, shell_quote(path));
}

// The first failed check gives the answer, so the order matters: kind of entry, hard links, owner,
// mode. The symbolic link check can only match a stat taken without following links, as lstat
// does.
std::string not_private_because(std::string_view path, const struct stat& st, PrivateKind kind, uid_t owner) {
  const bool file = kind == PrivateKind::File;
  if (S_ISLNK(st.st_mode)) {
    return fmt::format("{} is a symbolic link; put the {} it points to in its place", path,
                       file ? "file" : "directory");
  }
  if (file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) {
    return fmt::format("{} is not a {}; move it out of the way", path, file ? "regular file" : "directory");
  }
  if (file && st.st_nlink != 1) {
    return fmt::format("{} has {} hard links; remove the others, so that this is its only name", path,
                       static_cast<std::uint64_t>(st.st_nlink));
  }
  // Must stand before the next check, which would match the same case and tell root to take the
  // directory.
  if (st.st_uid != owner && owner == 0 && kind == PrivateKind::DataDirectory) {
    // Root taking a user's data directory would leave the user locked out of
    // it: root is sent to run as its owner instead, or to one of its own.
    return fmt::format("{} belongs to user {}, not to root; run zintu-host as its owner, for example: sudo -u '#{}' "
                       "{} serve --root {}, or give root a data directory of its own",
                       path, st.st_uid, st.st_uid, shell_quote(own_program_path().value_or("zintu-host")), shell_quote(path));
  }
  if (st.st_uid != owner && kind == PrivateKind::DataDirectory) {
    // What a restore by another user left is theirs throughout: one command
    // gives all of it back.
    return fmt::format("{} belongs to user {}, not to user {}; give it and what it holds back with: {}", path,
                       st.st_uid, owner, chown_command(owner, true, path));
  }
  if (st.st_uid != owner) {
    return fmt::format("{} belongs to user {}, not to user {}; give it back with: {}", path, st.st_uid, owner,
                       chown_command(owner, false, path));
  }
  // 077 covers group and others: 0640 leaves 040 and is reported, 0600 leaves 0.
  if ((st.st_mode & 077) != 0) {
    return fmt::format("{} is open to other users (mode {:04o}); make it private with: chmod {} {}", path,
                       st.st_mode & 07777, file ? "600" : "700", shell_quote(path));
  }
  return {};
}

}  // namespace zintu::os
