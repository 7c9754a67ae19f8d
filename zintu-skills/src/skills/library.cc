/*
 * Keeps installed skills as folders below one private root, where a manifest in the skill's folder
 * must agree with the files read back. Public operations take a lock on a file in the root, then
 * work through open directory handles. An install checks the package, builds its folder under a
 * temporary name and renames it into place, except that a library without flushing writes a new
 * skill directly. load_managed_skill and install_into_library do not lock: their callers must hold
 * the lock, and taking it a second time would block.
 */
#include "zintu/skills/library.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "json_text.h"
#include "library_internal.h"
#include "zintu/json/uuid.h"
#include "zintu/os/io.h"
#include "zintu/os/private_file.h"
#include "zintu/skills/catalog.h"
#include "zintu/skills/files.h"
#include "zintu/skills/github.h"
#include "zintu/skills/names.h"

namespace zintu::skills {
namespace {

constexpr std::string_view kLockName = ".zintu-lock";
// Caps the manifest both when written and when read, so one that was accepted for writing is not
// too large to load.
constexpr std::uint64_t kManifestBytes = 4194304;

std::unexpected<SkillError> library_io_error(int err) { return std::unexpected(SkillError::io(err)); }
std::unexpected<SkillError> integrity_failure(std::string detail) {
  return std::unexpected(SkillError(SkillErrorKind::IntegrityFailed, std::move(detail)));
}

// A root of "/" already ends in a slash, so this gives "/name" and not "//name".
std::string join(const std::string& root, std::string_view name) {
  return root.ends_with('/') ? root + std::string(name) : root + "/" + std::string(name);
}

// Deletes the staging folder when the install does not get through.
class StagingGuard {
 public:
  // The root handle is borrowed and must stay open longer than the guard. The name limit is passed
  // on to remove_tree.
  StagingGuard(int root, std::string name, std::uint64_t max_names)
      : root_(root), name_(std::move(name)), max_names_(max_names) {}
  ~StagingGuard() {
    // A destructor has no way to report a failure, so the result is dropped. What gets deleted is
    // whatever has the name at that moment, which write_checked_package relies on after it has
    // swapped two folders.
    if (armed_) (void)remove_tree(root_, name_, max_names_);
  }
  // A copy would delete the folder a second time, or delete it after the original was disarmed.
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  int root_;
  std::string name_;
  std::uint64_t max_names_;
  bool armed_ = true;
};

// Checks that origin and revision fit together: a built-in skill needs a revision and its own
// metadata name, a local one needs an absolute directory and no revision, and a GitHub one needs a
// full commit ID as revision.
Result<void> check_origin(const SkillManifest& m) {
  if (const auto* b = std::get_if<SkillOrigin::BuiltIn>(&m.origin.v)) {
    if (auto r = validate_skill_name(b->name); !r) return r;
    if (!m.revision) return integrity_failure("missing built-in revision");
    if (auto r = validate_builtin_revision(*m.revision); !r) return r;
    if (b->name != m.metadata.name) return integrity_failure("built-in metadata name");
  } else if (const auto* l = std::get_if<SkillOrigin::Local>(&m.origin.v)) {
    if (!l->directory.starts_with('/') || m.revision) return integrity_failure("manifest local origin");
  } else {
    const GitHubSource& s = std::get<SkillOrigin::GitHub>(m.origin.v).source;
    if (auto r = validate_github_source(s); !r) return r;
    // A ref such as "main" goes with any commit ID, but a ref that is itself a commit ID must
    // equal the revision.
    if (!m.revision || !is_commit_id(*m.revision) || (is_commit_id(s.git_ref) && s.git_ref != *m.revision)) {
      return integrity_failure("manifest GitHub revision");
    }
  }
  return {};
}

// Flushes `fd` unless the library's writes are not flushed.
Result<void> flush_for(LibraryWrites writes, int fd) {
  return writes == LibraryWrites::Synced ? sync_fd(fd) : Result<void>{};
}

// Makes (or accepts) a folder below `dir`, flushing `dir` when it was made.
Result<UniqueFd> make_child_directory(int dir, const std::string& name, LibraryWrites writes) {
  // c_str() ends at the first NUL byte, so a name with one inside would create a folder with a
  // shorter name than the one asked for.
  if (name.find('\0') != std::string::npos) return library_io_error(EINVAL);
  if (auto made = os::make_private_directory_at(dir, name.c_str()); made) {
    // A new folder is an entry in its parent, so it is the parent that has to be flushed.
    if (auto r = flush_for(writes, dir); !r) return std::unexpected(std::move(r.error()));
  } else if (made.error() != EEXIST) {
    return library_io_error(made.error());
  }
  return open_child_directory(dir, name);
}

// Walks each path down from the staging folder: for "a/b/c.txt" it makes or opens a, then b inside
// it, and creates c.txt there. Files in the same folder simply find it already made.
Result<void> write_files(int stage, const PackageFiles& files, LibraryWrites writes) {
  for (const auto& [path, bytes] : files) {
    // Owns the handle of the folder reached so far, while `dir` only borrows it. The assignment in
    // the loop closes the parent after the child has been opened through it.
    UniqueFd holder;
    int dir = stage;
    std::size_t start = 0;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
      auto child = make_child_directory(dir, path.substr(start, slash - start), writes);
      if (!child) return std::unexpected(std::move(child.error()));
      holder = std::move(*child);
      dir = holder.get();
      start = slash + 1;
    }
    const bool flush = writes == LibraryWrites::Synced;
    if (auto r = create_private_file(dir, path.substr(start), bytes, flush); !r) return r;
    // The file's bytes are flushed as it is created; this flushes the folder entry that names it.
    if (auto r = flush_for(writes, dir); !r) return r;
  }
  return {};
}

}  // namespace

// The fresh ID keeps names from clashing. The prefixes used here begin with a dot, so
// list_installed_skills passes over what is left of an interrupted operation.
std::string new_temporary_name(std::string_view prefix) { return std::string(prefix) + new_id().to_string(); }

namespace {

// The mask 0077 covers the group and other bits: modes 0700 and 0600 pass, 0750 does not. The
// owner is compared with the effective user.
Result<void> check_private_status(const struct stat& st) {
  if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return std::unexpected(SkillError::unsafe(
        "app skill storage must be owned by the current user with no group or other permissions"));
  }
  return {};
}

}  // namespace

// Works on the open handle, so what is checked is the folder that is then used, even if its path
// is changed meanwhile.
Result<void> check_private_owner(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return library_io_error(errno);
  return check_private_status(st);
}

// Opens the root, checks its owner and mode, makes sure the lock file exists, and tries the lock
// once. The root is checked before anything is created inside it.
Result<SkillLibrary> open_skill_library(std::string_view root, const ResourceLimits& limits, LibraryWrites writes) {
  if (auto r = validate_resource_limits(limits); !r) return std::unexpected(std::move(r.error()));
  auto path = absolute_path(root);
  if (!path) return std::unexpected(std::move(path.error()));
  auto dir = open_directory_path(*path, true);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto r = check_private_owner(dir->get()); !r) return std::unexpected(std::move(r.error()));
  // An existing lock file is the normal case after the first opening, so EEXIST is no failure. A
  // new one is flushed first, then the folder that holds its entry.
  auto lock_file = os::create_private_file_at(dir->get(), std::string(kLockName).c_str(), O_RDWR);
  if (lock_file) {
    if (auto r = flush_for(writes, lock_file->get()); !r) return std::unexpected(std::move(r.error()));
    lock_file->reset();
    if (auto r = flush_for(writes, dir->get()); !r) return std::unexpected(std::move(r.error()));
  } else if (lock_file.error() != EEXIST) {
    return library_io_error(lock_file.error());
  }
  SkillLibrary library(std::move(*path), limits, std::move(*dir), writes);
  // The lock is released again at the end of this statement. Taking it here makes a bad lock file
  // show up on opening rather than at the first operation; it also waits for a holder to finish.
  if (auto probe = lock_library(library); !probe) return std::unexpected(std::move(probe.error()));
  return library;
}

// Waits for the exclusive lock, which lasts as long as the returned object keeps the file open.
// The lock belongs to this opening of the file, so a second call by a thread that already holds
// one waits for itself and does not return.
Result<LibraryLock> lock_library(const SkillLibrary& library) {
  // O_NOFOLLOW makes a symbolic link fail to open. O_NONBLOCK concerns the open and not flock,
  // which still waits below.
  auto fd = open_at(library.dir(), kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return library_io_error(errno);
  // A second hard link would let the file be reached under another name, so just a regular file
  // with a single link is accepted.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(SkillError::unsafe("invalid library lock file"));
  if (auto r = check_private_status(st); !r) return std::unexpected(std::move(r.error()));
  // A signal can interrupt the wait, in which case the call is repeated.
  if (os::retry_eintr([&] { return ::flock(fd->get(), LOCK_EX); }) != 0) return library_io_error(errno);
  return LibraryLock(std::move(*fd));
}

// Leaves out the library's own three entries, which is why listings of the root allow max_entries
// + 3 names. Leftover staging and removal folders do count.
std::uint64_t count_library_entries(const std::vector<std::string>& names) {
  std::uint64_t n = 0;
  for (const std::string& name : names) {
    n += name != ".zintu-lock" && name != ".zintu-marketplace.json" && name != ".zintu-marketplace-cache";
  }
  return n;
}

// Deletes depth first, since a folder must be empty before it can be removed. The name limit
// applies to one folder at a time, not to the tree as a whole. The first failure stops the work
// and leaves the rest in place.
Result<void> remove_tree(int parent, std::string_view name, std::uint64_t max_names) {
  auto dir = open_child_directory(parent, name);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto names = list_directory(dir->get(), max_names);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& child : *names) {
    auto type = entry_type(dir->get(), child);
    if (!type) return std::unexpected(std::move(type.error()));
    if (*type == FileType::Directory) {
      if (auto r = remove_tree(dir->get(), child, max_names); !r) return r;
    } else if (::unlinkat(dir->get(), child.c_str(), 0) != 0) {
      return library_io_error(errno);
    }
  }
  // A string_view need not end in a NUL byte, which the system call requires.
  const std::string own(name);
  if (::unlinkat(parent, own.c_str(), AT_REMOVEDIR) != 0) return library_io_error(errno);
  return {};
}

// Reads a skill back and compares it with its manifest, so a file changed since the install makes
// it fail. The caller must hold the library lock, or a concurrent replacement could swap the
// folder between the reads.
Result<VerifiedSkill> load_managed_skill(const SkillLibrary& library, std::string_view name) {
  if (auto r = validate_skill_name(name); !r) return std::unexpected(std::move(r.error()));
  const auto not_managed = [&] { return std::unexpected(SkillError(SkillErrorKind::NotManaged, std::string(name))); };
  auto dir = open_child_directory(library.dir(), name);
  if (!dir) {
    // A missing folder and, below, a missing manifest both mean that the library does not manage
    // this name. Other errors are passed on, so an unreadable skill is not taken for an absent
    // one.
    if (dir.error().os_error() == ENOENT) return not_managed();
    return std::unexpected(std::move(dir.error()));
  }
  if (auto r = check_private_owner(dir->get()); !r) return std::unexpected(std::move(r.error()));
  auto text = read_regular_file(dir->get(), kSkillManifestName, kManifestBytes);
  if (!text) {
    if (text.error().os_error() == ENOENT) return not_managed();
    return std::unexpected(std::move(text.error()));
  }
  auto manifest = read_skill_manifest(*text);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // The manifest records the name it was installed under, so a folder renamed by hand no longer
  // matches.
  if (manifest->schema_version != 1 || manifest->install_name != name) {
    return integrity_failure("manifest version or install name");
  }
  if (auto r = check_origin(*manifest); !r) return std::unexpected(std::move(r.error()));
  const bool local = std::holds_alternative<SkillOrigin::Local>(manifest->origin.v);
  auto package = read_package_directory(dir->get(), manifest->origin, local ? std::nullopt : manifest->revision,
                                        library.limits(), true);
  if (!package) return std::unexpected(std::move(package.error()));
  // Plugin identity stands in the manifest and not in the package's files, so it is checked and
  // copied over separately.
  if (manifest->plugin) {
    if (auto r = validate_plugin_identity(*manifest->plugin); !r) return std::unexpected(std::move(r.error()));
    if (std::holds_alternative<SkillOrigin::BuiltIn>(manifest->origin.v)) {
      return integrity_failure("built-in workflows cannot carry external plugin provenance");
    }
    package->plugin = manifest->plugin;
  }
  // The package side is worked out from the files on disk, the manifest side was recorded at
  // install time. Metadata, hash, file list and total size must all agree.
  if (!skill_metadata_eq(package->metadata, manifest->metadata) ||
      package->content_sha256 != manifest->content_sha256 || !skill_files_eq(package->files, manifest->files) ||
      package->total_bytes != manifest->total_bytes) {
    return integrity_failure(std::string(name));
  }
  return VerifiedSkill{std::move(*manifest), std::move(*package)};
}

// Verifies each skill in full while holding the lock, so the time it takes grows with the size of
// the installed files.
Result<LibraryListing> list_installed_skills(const SkillLibrary& library) {
  auto lock = lock_library(library);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto names = list_directory(library.dir(), library.limits().max_entries + 3);
  if (!names) return std::unexpected(std::move(names.error()));
  LibraryListing listing;
  for (const std::string& name : *names) {
    // Skips the library's own files, temporary folders and names that no skill can have, without
    // reporting them.
    if (name.starts_with('.') || !validate_skill_name(name)) continue;
    auto skill = load_managed_skill(library, name);
    if (skill) {
      listing.installed.push_back(ManagedSkill{std::move(skill->manifest), join(library.root(), name)});
    } else if (skill.error().kind() != SkillErrorKind::NotManaged) {
      listing.issues.push_back(LibraryIssue{join(library.root(), name), skill.error().display()});
    }
  }
  return listing;
}

namespace {

// The verified package of `name`, its caller holding the library lock.
Result<SkillPackage> installed_package(const SkillLibrary& library, std::string_view name) {
  auto skill = load_managed_skill(library, name);
  if (!skill) return std::unexpected(std::move(skill.error()));
  return std::move(skill->package);
}

}  // namespace

Result<SkillPackage> read_installed_skill(const SkillLibrary& library, std::string_view name) {
  auto lock = lock_library(library);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return installed_package(library, name);
}

// Hands over one package per name, in order, until `take` returns false. `take` runs with the lock
// held, so it must not call a library operation that locks, as that would wait for itself.
void read_installed_skills(const SkillLibrary& library, std::span<const std::string> names,
                           const InstalledSkillTaker& take) {
  if (names.empty()) return;
  // Held across the reads: each read is then as read_installed_skill's own,
  // with no other library operation between two of them.
  auto lock = lock_library(library);
  for (const std::string& name : names) {
    // If the lock could not be had, its error is copied for each name, so the caller hears about
    // them in the same way as about a failed read.
    Result<SkillPackage> package = lock ? installed_package(library, name) : std::unexpected(lock.error());
    if (!take(name, std::move(package))) return;
  }
}

// Does the same full verification as read_installed_skill and then drops the file bytes, so it
// saves memory for the caller but not reading. It shares its name with the function that parses
// manifest text.
Result<SkillPackage> read_skill_manifest(const SkillLibrary& library, std::string_view name) {
  auto package = read_installed_skill(library, name);
  if (package) package->contents.clear();
  return package;
}

namespace {

// Strictly earlier: a time equal to the bound does not count.
bool earlier(const struct timespec& t, const struct timespec& bound) {
  return t.tv_sec < bound.tv_sec || (t.tv_sec == bound.tv_sec && t.tv_nsec < bound.tv_nsec);
}

// The statuses below one installed skill's folder, in name order.
struct StampWalk {
  // A reference, so the library that owns the limits has to outlive the walk.
  const ResourceLimits& limits;
  struct timespec settled_before;
  SkillStamp stamp;
  // Counts over the whole walk, while the limit given to a listing covers one folder.
  std::uint64_t entries = 0;

  // Appends one record: the path, a NUL that no path can contain, and eleven 8-byte fields, 88
  // bytes in all. Access time is left out, so reading a skill does not change its stamp. Change
  // time is in, so an edit shows even if the modification time was set back.
  void add(const std::string& path, const struct stat& st) {
    stamp.status.append(path);
    stamp.status.push_back('\0');
    const std::int64_t fields[] = {static_cast<std::int64_t>(st.st_dev),   static_cast<std::int64_t>(st.st_ino),
                                   static_cast<std::int64_t>(st.st_mode),  static_cast<std::int64_t>(st.st_uid),
                                   static_cast<std::int64_t>(st.st_gid),   static_cast<std::int64_t>(st.st_nlink),
                                   static_cast<std::int64_t>(st.st_size),  st.st_mtim.tv_sec,
                                   st.st_mtim.tv_nsec,                     st.st_ctim.tv_sec,
                                   st.st_ctim.tv_nsec};
    stamp.status.append(reinterpret_cast<const char*>(fields), sizeof fields);
    // A file changed this recently could change again without getting a new time, so an equal
    // stamp later would prove nothing. One such entry marks the whole skill as not settled.
    if (!earlier(st.st_mtim, settled_before) || !earlier(st.st_ctim, settled_before)) stamp.settled = false;
  }

  // `dir` is the folder at `path`, opened for this visit and not read from
  // yet; its own status is taken from the handle, and its listing read
  // through it.
  Result<void> visit(int dir, const std::string& path, std::uint64_t depth) {
    // One level more than a package may have: the skill's own folder.
    if (depth > limits.max_depth) return std::unexpected(SkillError::limit("package depth"));
    struct stat st;
    if (::fstat(dir, &st) != 0) return library_io_error(errno);
    add(path, st);
    // The entries a package may have, and the management manifest.
    auto listed = list_opened_directory_entries(dir, limits.max_entries + 1);
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (const DirectoryEntry& entry : *listed) {
      // Ten folders of 100 entries would each pass the listing limit, so the total is checked here
      // as well.
      if (++entries > limits.max_entries + 1) return std::unexpected(SkillError::limit("package entries"));
      const std::string child = path + "/" + entry.name;
      if (entry.type == FileType::Directory) {
        auto opened = open_child_directory(dir, entry.name);
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (auto r = visit(opened->get(), child, depth + 1); !r) return r;
        continue;
      }
      // A symbolic link is recorded by its own status and not by its target's. Reusing `st` is
      // fine, as the folder's values were already added.
      if (::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return library_io_error(errno);
      if (S_ISDIR(st.st_mode)) {
        // A folder whose listing gave no type.
        auto opened = open_child_directory(dir, entry.name);
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (auto r = visit(opened->get(), child, depth + 1); !r) return r;
        continue;
      }
      add(child, st);
    }
    return {};
  }
};

}  // namespace

// Returns one stamp per name, in the given order, from file statuses alone: neither manifests nor
// contents are read, so a stamp tells whether something changed and not whether the skill is
// valid. One failing name fails the call.
Result<std::vector<SkillStamp>> stamp_installed_skills(const SkillLibrary& library, std::span<const std::string> names,
                                                       std::chrono::nanoseconds settling) {
  auto lock = lock_library(library);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Taken before any status, on the clock file times come from: a change
  // after it has a time at or after it. A change within `settling` before
  // it may share its time with a later change where times are that coarse.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  // Done in whole nanoseconds because subtracting from tv_nsec alone could go below zero: 10 s and
  // 200 ns less 300 ns gives 9 s and 999999900 ns.
  const std::int64_t bound =
      static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - static_cast<std::int64_t>(settling.count());
  now.tv_sec = static_cast<time_t>(bound / 1000000000);
  now.tv_nsec = static_cast<long>(bound % 1000000000);
  std::vector<SkillStamp> stamps;
  stamps.reserve(names.size());
  for (const std::string& name : names) {
    if (auto r = validate_skill_name(name); !r) return std::unexpected(std::move(r.error()));
    auto dir = open_child_directory(library.dir(), name);
    if (!dir) {
      if (dir.error().os_error() == ENOENT) return std::unexpected(SkillError(SkillErrorKind::NotManaged, name));
      return std::unexpected(std::move(dir.error()));
    }
    // Starts as settled, and the walk can just take that away. A new walk per skill also restarts
    // the entry count.
    StampWalk walk{library.limits(), now, SkillStamp{{}, true}, 0};
    if (auto r = walk.visit(dir->get(), name, 0); !r) return std::unexpected(std::move(r.error()));
    stamps.push_back(std::move(walk.stamp));
  }
  return stamps;
}

namespace {

// Watches every folder and file below one installed skill's folder, each
// folder before it is listed.
struct WatchWalk {
  // The limits and the watch belong to the caller; the walk adds to that watch and counts entries.
  const ResourceLimits& limits;
  os::ChangeWatch& watch;
  std::uint64_t entries = 0;

  // Watches do not reach into subfolders, so each folder is visited and added by itself. False
  // means that the set is incomplete, and the caller then gives it up.
  bool visit(int dir, const std::string& path, std::uint64_t depth) {
    // Adding the watch first means that an entry created while the folder is being listed still
    // raises an event. IN_DONT_FOLLOW puts the watch on a link itself.
    if (depth > limits.max_depth || !watch.add(path, os::ChangeWatch::kFolderEvents | IN_DONT_FOLLOW)) return false;
    auto listed = list_opened_directory_entries(dir, limits.max_entries + 1);
    if (!listed) return false;
    for (const DirectoryEntry& entry : *listed) {
      if (++entries > limits.max_entries + 1) return false;
      const std::string child = path + "/" + entry.name;
      struct stat st;
      // The status is asked for just when the listing gave no type. If that fails, the entry is
      // treated as a file and adding its watch decides the outcome.
      const bool folder = entry.type == FileType::Directory ||
                          (!entry.type && ::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISDIR(st.st_mode));
      if (folder) {
        auto opened = open_child_directory(dir, entry.name);
        if (!opened || !visit(opened->get(), child, depth + 1)) return false;
      } else if (!watch.add(child, os::ChangeWatch::kFileEvents | IN_DONT_FOLLOW)) {
        return false;
      }
    }
    return true;
  }
};

}  // namespace

// Returns a watch that covers all the names or nothing, since a partial one would miss changes
// without telling. The lock is held while the watches are set up and released on return, so later
// changes by library operations are reported too.
std::optional<os::ChangeWatch> watch_installed_skills(const SkillLibrary& library, std::span<const std::string> names) {
  auto lock = lock_library(library);
  if (!lock) return std::nullopt;
  os::ChangeWatch watch;
  // The root's entries: a skill's folder removed, renamed or replaced.
  if (!watch.add(library.root(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW)) {
    return std::nullopt;
  }
  for (const std::string& name : names) {
    if (!validate_skill_name(name)) return std::nullopt;
    auto dir = open_child_directory(library.dir(), name);
    if (!dir) return std::nullopt;
    WatchWalk walk{library.limits(), watch, 0};
    if (!walk.visit(dir->get(), library.root() + "/" + name, 0)) return std::nullopt;
  }
  return watch;
}

namespace {

// The library's entries, as a write checks a new name against them.
Result<std::vector<std::string>> library_entries(const SkillLibrary& library) {
  return list_directory(library.dir(), library.limits().max_entries + 3);
}

// Writes a package whose contents, metadata and digests are checked under
// the library's limits as `name`. `names` holds the library's entries; a new
// skill's name is added to it.
Result<ManagedSkill> write_checked_package(const SkillLibrary& library, const SkillPackage& fresh,
                                           const std::optional<PluginIdentity>& plugin, std::string_view name,
                                           bool replace, std::vector<std::string>& names) {
  const ResourceLimits& limits = library.limits();
  // Names are compared without regard to ASCII case, so "Notes" collides with an installed
  // "notes". A replacement may match its own exact name, but another spelling still collides.
  const std::string lowered = ascii_lower(name);
  for (const std::string& existing : names) {
    if (ascii_lower(existing) == lowered && (!replace || existing != name)) {
      return std::unexpected(SkillError(SkillErrorKind::NameExists, std::string(name)));
    }
  }
  // A replacement adds no entry, so a full library can still be upgraded.
  if (!replace && count_library_entries(names) >= limits.max_entries) {
    return std::unexpected(SkillError::limit("installed library entries"));
  }
  SkillManifest manifest = manifest_of(fresh, name, plugin);
  // The manifest text is made and measured before anything is created, so a failure up to here
  // leaves the disk untouched.
  auto text = write_skill_manifest(manifest);
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->size() > kManifestBytes) return std::unexpected(SkillError::limit("management manifest bytes"));

  const LibraryWrites writes = library.writes();
  const std::string target(name);
  // A throwaway copy is read only once it is complete, so a new skill is
  // written in place there: the staging folder and its rename would hide a
  // half-made skill from readers that do not exist. A failed one is deleted
  // again, as its staging folder would be.
  const bool in_place = writes == LibraryWrites::Unsynced && !replace;
  const std::string folder = in_place ? target : new_temporary_name(".zintu-stage-");
  // The guard is set up after this succeeds. If the folder already exists, the return comes first
  // and someone else's folder is not deleted.
  if (auto made = os::make_private_directory_at(library.dir(), folder.c_str()); !made) {
    if (in_place && made.error() == EEXIST) return std::unexpected(SkillError(SkillErrorKind::NameExists, target));
    return library_io_error(made.error());
  }
  // From here on an early return deletes the folder. One more name than a package may have is
  // allowed, for the manifest.
  StagingGuard guard(library.dir(), folder, limits.max_entries + 1);
  auto stage = open_child_directory(library.dir(), folder);
  if (!stage) return std::unexpected(std::move(stage.error()));
  if (auto r = write_files(stage->get(), fresh.contents, writes); !r) return std::unexpected(std::move(r.error()));
  // Written after the package's files: until it exists, load_managed_skill reports the folder as
  // not managed, so a half-written one is not taken for a skill.
  if (auto r = create_private_file(stage->get(), kSkillManifestName, *text, writes == LibraryWrites::Synced); !r) {
    return std::unexpected(r.error());
  }
  // The folder is flushed before the rename, so that after a crash the final name does not stand
  // for contents that had not reached the disk.
  if (auto r = flush_for(writes, stage->get()); !r) return std::unexpected(std::move(r.error()));

  if (!in_place) {
    // The exchange swaps both folders in one step, so the name refers to a complete skill
    // throughout. For a new skill, RENAME_NOREPLACE fails if the name has been taken instead of
    // overwriting it.
    const unsigned flags = replace ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(library.dir(), folder.c_str(), library.dir(), target.c_str(), flags) != 0) {
      if (errno == EEXIST || errno == ENOTEMPTY) {
        return std::unexpected(SkillError(SkillErrorKind::NameExists, target));
      }
      return library_io_error(errno);
    }
  }
  // After an exchange the old version lies under the staging name, so the guard stays armed and
  // deletes it on return. A new skill has to be kept, and its name is added for the next write
  // that uses the same list.
  if (!replace) {
    guard.disarm();
    names.push_back(target);
  }
  // Flushes the root, whose entries the rename or the new folder changed.
  if (auto r = flush_for(writes, library.dir()); !r) return std::unexpected(std::move(r.error()));
  return ManagedSkill{std::move(manifest), join(library.root(), name)};
}

}  // namespace

// The caller must hold the library lock. The contents are checked afresh and that result is
// written, so metadata and hashes that came with `package` are not relied on. Its plugin identity
// is validated and passed on separately, because the fresh check does not receive it.
Result<ManagedSkill> install_into_library(const SkillLibrary& library, const SkillPackage& package,
                                          std::string_view name, bool replace) {
  if (auto r = validate_skill_name(name); !r) return std::unexpected(std::move(r.error()));
  auto fresh = check_skill_package(package.contents, package.origin, package.revision, library.limits());
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (package.plugin) {
    if (auto r = validate_plugin_identity(*package.plugin); !r) return std::unexpected(std::move(r.error()));
    if (std::holds_alternative<SkillOrigin::BuiltIn>(package.origin.v)) {
      return integrity_failure("built-in workflows cannot carry external plugin provenance");
    }
  }
  auto names = library_entries(library);
  if (!names) return std::unexpected(std::move(names.error()));
  return write_checked_package(library, *fresh, package.plugin, name, replace, *names);
}

// Writes without repeating the package check, so `package` must be an unchanged result of reading
// from `source`. It does not replace an existing skill.
Result<ManagedSkill> install_read_skill(const SkillLibrary& library, const SkillLibrary& source,
                                        const SkillPackage& package, std::string_view install_name) {
  // Reading it from `source` checked it as installing would, unless the
  // two libraries' limits differ.
  if (library.limits() != source.limits()) return install_skill(library, package, std::string(install_name));
  if (auto r = validate_skill_name(install_name); !r) return std::unexpected(std::move(r.error()));
  auto lock = lock_library(library);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto names = library_entries(library);
  if (!names) return std::unexpected(std::move(names.error()));
  return write_checked_package(library, package, package.plugin, install_name, false, *names);
}

Result<void> install_read_skills(const SkillLibrary& library, const SkillLibrary& source,
                                 std::span<const SkillCopy> copies) {
  // This has to come before the lock below, since install_skill takes the lock itself. The first
  // failure ends the call here as in the main path, and copies already written stay installed.
  if (library.limits() != source.limits()) {
    for (const SkillCopy& copy : copies) {
      if (auto r = install_skill(library, *copy.package, std::string(copy.install_name)); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    return {};
  }
  // Every library operation takes the lock: held throughout, the listing
  // stays the library's, with each new copy added to it.
  auto lock = lock_library(library);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto names = library_entries(library);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const SkillCopy& copy : copies) {
    if (auto r = validate_skill_name(copy.install_name); !r) return std::unexpected(std::move(r.error()));
    // The shared list grows with each copy, so two copies under one name collide and the entry
    // limit counts those just written, without listing the folder again.
    if (auto r = write_checked_package(library, *copy.package, copy.package->plugin, copy.install_name, false, *names);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return {};
}

// Uses the name from the package's metadata when none is given, and fails if that name is in use.
Result<ManagedSkill> install_skill(const SkillLibrary& library, const SkillPackage& package,
                                   std::optional<std::string> install_name) {
  auto lock = lock_library(library);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return install_into_library(library, package, install_name ? *install_name : package.metadata.name, false);
}

// Replaces a built-in skill under one lock from check to swap, so the revision that was compared
// is the one that gets replaced.
Result<ManagedSkill> upgrade_builtin_skill(const SkillLibrary& library, std::string_view install_name,
                                           std::string_view expected_revision, const SkillPackage& package) {
  auto lock = lock_library(library);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Loading verifies the files, so a skill edited since its install is an error here and is not
  // overwritten.
  auto installed = load_managed_skill(library, install_name);
  if (!installed) return std::unexpected(std::move(installed.error()));
  const auto* was = std::get_if<SkillOrigin::BuiltIn>(&installed->manifest.origin.v);
  const auto* now = std::get_if<SkillOrigin::BuiltIn>(&package.origin.v);
  // Both sides must be the same built-in skill. If the installed revision is no longer the
  // expected one, for instance after another upgrade, the call stops.
  if (!was || !now || was->name != now->name || installed->manifest.revision != expected_revision) {
    return integrity_failure("built-in upgrade ownership or revision");
  }
  return install_into_library(library, package, install_name, true);
}

// Removes a skill that passes full verification; an unmanaged or altered folder gives an error and
// stays.
Result<void> remove_skill(const SkillLibrary& library, std::string_view name) {
  auto lock = lock_library(library);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto skill = load_managed_skill(library, name); !skill) return std::unexpected(std::move(skill.error()));
  const std::string removal = new_temporary_name(".zintu-remove-");
  const std::string own(name);
  // The rename takes the skill out of the library in one step. If deleting then stops halfway,
  // what is left has a dot name that listings skip, and no half-deleted skill stays under its own
  // name.
  if (::renameat2(library.dir(), own.c_str(), library.dir(), removal.c_str(), RENAME_NOREPLACE) != 0) {
    return library_io_error(errno);
  }
  // The rename is flushed before the deletion starts, so a crash cannot bring the old name back
  // with files missing.
  if (auto r = sync_fd(library.dir()); !r) return r;
  if (auto r = remove_tree(library.dir(), removal, library.limits().max_entries + 1); !r) return r;
  return sync_fd(library.dir());
}

// A notice belongs to the source it was loaded from: once another source is selected it is
// dropped.
std::optional<std::string> keep_notice_for_source(std::optional<std::string> notice, const MarketplaceSource& loaded,
                                                  const MarketplaceSource& selected) {
  if (notice && marketplace_source_eq(loaded, selected)) return notice;
  return std::nullopt;
}

}  // namespace zintu::skills
