#include "host_projects/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "host/loop_wake.h"
#include "zintu/os/io.h"
#include "zintu/os/private_file.h"
#include "zintu/projects/store_open.h"

namespace zintu::host_projects {
namespace {

constexpr std::string_view kSchema =
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS bindings ("
    "id TEXT PRIMARY KEY, agent TEXT NOT NULL, current INTEGER NOT NULL CHECK(current IN (0, 1)), "
    "record TEXT NOT NULL CHECK(length(record) <= 65536));"
    "CREATE UNIQUE INDEX IF NOT EXISTS current_agent ON bindings(agent) WHERE current=1;"
    "CREATE TABLE IF NOT EXISTS folders ("
    "id TEXT PRIMARY KEY, desktop TEXT NOT NULL, path TEXT NOT NULL, "
    "removed INTEGER NOT NULL CHECK(removed IN (0, 1)), record TEXT NOT NULL CHECK(length(record) <= 65536), "
    "UNIQUE(desktop, path));"
    "CREATE TABLE IF NOT EXISTS direct_folders (agent TEXT PRIMARY KEY, folder TEXT NOT NULL REFERENCES folders(id));"
    "CREATE TABLE IF NOT EXISTS shell_folders (window TEXT PRIMARY KEY, folder TEXT NOT NULL REFERENCES folders(id));";

// The refusal of a directory that is not private, with what to do about it.
// `owner` is the owner it must have (the one it has where owners are not
// compared).
AppError not_private(const std::filesystem::path& path, const struct stat& st, uid_t owner) {
  std::string text = fmt::format(fmt::runtime(kPrivateDirectory), path.native());
  if (std::string why = os::not_private_because(path.native(), st, os::PrivateKind::Directory, owner); !why.empty()) {
    text += ": " + why;
  }
  return AppError::from_text(std::move(text));
}

[[nodiscard]] std::expected<struct stat, AppError> lstat_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(sys_error("lstat", path.native(), errno));
  return st;
}

bool private_dir(const struct stat& st) { return S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0; }

[[nodiscard]] std::expected<void, AppError> fsync_dir(const std::filesystem::path& path) {
  if (auto synced = os::sync_directory(path.native()); !synced) return std::unexpected(os::as_app_error(synced.error()));
  return {};
}

// Creates `path` alone (mode 0700) when missing and requires a private
// directory of the reference owner.
[[nodiscard]] std::expected<void, AppError> ensure_private_dir(const std::filesystem::path& path, uid_t owner) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(sys_error("lstat", path.native(), errno));
    if (auto made = os::make_private_directory_at(AT_FDCWD, path.c_str()); !made) {
      return std::unexpected(sys_error("mkdir", path.native(), made.error()));
    }
    if (!path.has_relative_path() || !path.has_parent_path()) return std::unexpected(AppError::from_text(std::string(kNoParent)));
    if (auto synced = fsync_dir(path.parent_path()); !synced) return synced;
  }
  auto again = lstat_of(path);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!private_dir(*again) || again->st_uid != owner) return std::unexpected(not_private(path, *again, owner));
  return {};
}

// A database file or side file may be absent; when present it must be a
// private regular file with one link, owned by the reference owner. The
// refusal names the file and what to do about it.
[[nodiscard]] std::expected<void, AppError> check_database_file(const std::filesystem::path& path, uid_t owner) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(sys_error("lstat", path.native(), errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != owner || (st.st_mode & 077) != 0) {
    return std::unexpected(AppError::from_text(fmt::format(
        "{}: {}", kPrivateBindingFiles, os::not_private_because(path.native(), st, os::PrivateKind::File, owner))));
  }
  return {};
}

}  // namespace

AppError copy_store_error(const projects::StoreError& error) { return AppError::from_text(error.display()); }

std::expected<ProjectStoreGuard, AppError> ProjectStore::lock() {
  auto held = mu_.lock();
  if (!held) return std::unexpected(AppError::from_text(std::string(kFolderServiceUnavailable)));
  const std::filesystem::path* dirs[] = {&paths_.data_dir, &paths_.project_state, &paths_.project_work,
                                         &paths_.seeds};
  for (std::size_t i = 0; i < 4; ++i) {
    auto st = lstat_of(*dirs[i]);
    if (!st) return std::unexpected(std::move(st.error()));
    if (!private_dir(*st)) return std::unexpected(not_private(*dirs[i], *st, st->st_uid));
    if (DirIdentity{st->st_dev, st->st_ino} != identities_[i]) {
      return std::unexpected(AppError::from_text(std::string(kDirectoryReplaced)));
    }
  }
  return ProjectStoreGuard(std::move(*held), &contents_, &paths_, &changes_);
}

ProjectStoreGuard::ProjectStoreGuard(host::PoisonMutex::Guard lock, StoreContents* contents, const StorePaths* paths,
                                     std::atomic<std::uint64_t>* changes)
    : lock_(std::move(lock)),
      contents_(contents),
      paths_(paths),
      changes_(changes),
      rows_changed_at_lock_(contents->db.total_changes()) {}

ProjectStoreGuard::ProjectStoreGuard(ProjectStoreGuard&& other) noexcept
    : lock_(std::move(other.lock_)),
      contents_(other.contents_),
      paths_(other.paths_),
      changes_(std::exchange(other.changes_, nullptr)),
      rows_changed_at_lock_(other.rows_changed_at_lock_) {}

ProjectStoreGuard::~ProjectStoreGuard() {
  // Still under the lock: the members are destroyed after this body.
  if (changes_ != nullptr && contents_->db.total_changes() != rows_changed_at_lock_) {
    changes_->fetch_add(1);
    host::wake_host_loop();
  }
}

[[nodiscard]] std::expected<std::unique_ptr<ProjectStore>, AppError> open_unrecovered_project_store(
    const std::filesystem::path& data_dir) {
  char resolved[PATH_MAX];
  if (::realpath(data_dir.c_str(), resolved) == nullptr) {
    return std::unexpected(AppError::wrap(sys_error("realpath", data_dir.native(), errno), std::string(kDataDirUnavailable)));
  }
  StorePaths paths;
  paths.data_dir = resolved;
  auto top = lstat_of(paths.data_dir);
  if (!top) return std::unexpected(std::move(top.error()));
  if (!private_dir(*top)) return std::unexpected(not_private(paths.data_dir, *top, top->st_uid));
  const uid_t owner = top->st_uid;

  paths.project_state = paths.data_dir / "project-state";
  paths.project_work = paths.data_dir / "project-work";
  paths.seeds = paths.project_state / "seeds";
  for (const auto* dir : {&paths.project_state, &paths.project_work, &paths.seeds}) {
    if (auto made = ensure_private_dir(*dir, owner); !made) return std::unexpected(std::move(made.error()));
  }

  auto copies = projects::open_store((paths.project_state / "copies").native(), kCopyLimits);
  if (!copies) return std::unexpected(copy_store_error(copies.error()));

  const std::filesystem::path database = paths.project_state / "bindings.sqlite3";
  for (std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
    if (auto checked = check_database_file(database.native() + std::string(suffix), owner); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  // A new database is made here, empty and private, for SQLite to open: it
  // would create one with the creation mask's mode, open to others until the
  // chmod below, and a host killed in between would be refused ever after.
  // (A mask set around SQLite's open would reach every thread's files.)
  if (auto made = os::create_private_file_at(AT_FDCWD, database.c_str(), O_RDONLY); !made && made.error() != EEXIST) {
    return std::unexpected(sys_error("create", database.native(), made.error()));
  }
  auto db = store::Connection::open_no_follow(database.native());
  if (!db) return std::unexpected(std::move(db.error()));
  if (::chmod(database.c_str(), 0600) != 0) return std::unexpected(sys_error("chmod", database.native(), errno));
  if (auto busy = db->set_busy_timeout(5000); !busy) return std::unexpected(std::move(busy.error()));
  // SQLite as Debian builds it leaves foreign keys off by default.
  if (auto fk = store::run_script(*db, "PRAGMA foreign_keys=ON"); !fk) return std::unexpected(std::move(fk.error()));
  if (auto schema = store::run_script(*db, kSchema); !schema) return std::unexpected(std::move(schema.error()));
  if (auto synced = fsync_dir(paths.project_state); !synced) return std::unexpected(std::move(synced.error()));

  std::array<DirIdentity, 4> identities{DirIdentity{top->st_dev, top->st_ino}};
  const std::filesystem::path* below[] = {&paths.project_state, &paths.project_work, &paths.seeds};
  for (std::size_t i = 0; i < 3; ++i) {
    auto st = lstat_of(*below[i]);
    if (!st) return std::unexpected(std::move(st.error()));
    identities[i + 1] = DirIdentity{st->st_dev, st->st_ino};
  }

  return std::make_unique<ProjectStore>(std::move(paths), identities,
                                        StoreContents{std::move(*db), std::move(*copies), {}, {}});
}

// The most copies whose last apply the view keeps; past it the view starts
// again from none, which costs one read of each report.
constexpr std::size_t kShownAppliesKept = 1024;

void keep_shown_apply(ProjectStoreGuard& locked, const std::string& copy_id, ShownApply shown) {
  auto& kept = locked.shown_applies();
  if (kept.size() >= kShownAppliesKept && !kept.contains(copy_id)) kept.clear();
  kept.insert_or_assign(copy_id, std::move(shown));
}

}  // namespace zintu::host_projects
