#pragma once
// The host's project folders component: the private directories
// "project-state", "project-work" and "project-state/seeds" of the data
// directory, the database "project-state/bindings.sqlite3" of registered
// folders and project bindings, and the private copy store at
// "project-state/copies".
//
// The host opens one ProjectStore at start-up and keeps it for its whole
// life. Everything behind the store's mutex (the connection, the copy store,
// the set of agents whose files are being deleted, the disk usage records) is
// reached only through a guard of lock_project_store(), which re-checks the
// four directories each time. Any thread may lock; a guard belongs to the
// thread that took it. Lock order: this lock first, then the run table's and
// the event store's.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "host/poison_mutex.h"
#include "host_projects/terminals.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/projects/store.h"
#include "zintu/store/sql.h"

namespace zintu::host_projects {

inline constexpr std::string_view kFolderServiceUnavailable = "Folder service is unavailable";
inline constexpr std::string_view kPrivateDirectory = "{} must be a host-owned private directory";
inline constexpr std::string_view kDirectoryReplaced = "A host-owned folder directory was replaced";
inline constexpr std::string_view kPrivateBindingFiles = "Project bindings must be private regular files";
inline constexpr std::string_view kDataDirUnavailable = "The app data directory is unavailable";
inline constexpr std::string_view kNoParent = "host directory has no parent";

//! The limits the copy store is opened with.
inline constexpr projects::Limits kCopyLimits{20000, 16777216, 268435456, 64, 524288};

//! Device and inode of a directory as the store saw it.
struct DirIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const DirIdentity&, const DirIdentity&) = default;
};

//! The four directories of the store: the canonical data directory and the
//! three below it.
struct StorePaths {
  std::filesystem::path data_dir;
  std::filesystem::path project_state;
  std::filesystem::path project_work;
  std::filesystem::path seeds;
};

//! The whole length of each list of an apply report.
struct ApplyListTotals {
  std::size_t applied = 0;
  std::size_t conflicts = 0;
  std::size_t skipped = 0;
  std::size_t remaining = 0;
};

//! What the projects view shows of a copy's last apply: the report with each
//! list cut to its start, and each list's whole length.
struct ApplyReportHead {
  projects::ApplyReport report;
  ApplyListTotals totals;
};

//! A copy's last apply as the projects view last read it, with the stamp of
//! the files it was read from.
struct ShownApply {
  std::string stamp;
  std::optional<ApplyReportHead> head;
};

//! How far an apply in hand has come: paths it applied so far and paths it
//! selected.
struct ApplyCounts {
  std::size_t applied = 0;
  std::size_t selected = 0;
};

//! The apply in hand of a copy: how far it has come, and the copy and its
//! last merge as they were when it began, which the views show meanwhile
//! rather than read the copy's records the apply is writing.
struct ApplyInHand {
  ApplyCounts counts;
  projects::WorkingCopy copy;
  std::optional<projects::MergeReport> last_merge;
};

//! What the store's mutex guards.
struct StoreContents {
  store::Connection db;
  projects::CopyStore copies;
  //! Agents whose files workspace deletion is removing.
  std::set<Uuid> deleting;
  //! Binding id to the measured size of its workspace, when measured.
  std::map<std::string, std::optional<std::uint64_t>> disk_usage;
  //! Copy id to its last apply as the projects view last read it: a large
  //! apply's report is read from its journals, which costs far more than
  //! checking that they did not change.
  std::map<std::string, ShownApply> shown_applies;
  //! Copy id to the apply in hand, which lets the store go while it writes
  //! the source folder (and between the requests of an apply of many): the
  //! copy is applying until it ends, whatever its manifest says meanwhile.
  std::map<std::string, ApplyInHand> applying;
};

class ProjectStore;

//! A held store lock; dropping it releases the store, and advances the
//! store's change counter when rows of its database changed meanwhile.
class ProjectStoreGuard {
 public:
  ProjectStoreGuard(ProjectStoreGuard&& other) noexcept;
  ProjectStoreGuard& operator=(ProjectStoreGuard&&) = delete;
  ~ProjectStoreGuard();

  store::Connection& db() { return contents_->db; }
  projects::CopyStore& copies() { return contents_->copies; }
  std::set<Uuid>& deleting() { return contents_->deleting; }
  std::map<std::string, std::optional<std::uint64_t>>& disk_usage() { return contents_->disk_usage; }
  std::map<std::string, ShownApply>& shown_applies() { return contents_->shown_applies; }
  std::map<std::string, ApplyInHand>& applying() { return contents_->applying; }
  const StorePaths& paths() const { return *paths_; }

 private:
  friend class ProjectStore;
  ProjectStoreGuard(host::PoisonMutex::Guard lock, StoreContents* contents, const StorePaths* paths,
                    std::atomic<std::uint64_t>* changes);
  host::PoisonMutex::Guard lock_;
  StoreContents* contents_;
  const StorePaths* paths_;
  //! Null once moved from.
  std::atomic<std::uint64_t>* changes_;
  std::int64_t rows_changed_at_lock_;
};

//! Keeps `shown` as what the projects view last read of the copy's last apply.
void keep_shown_apply(ProjectStoreGuard& locked, const std::string& copy_id, ShownApply shown);

class ProjectStore {
 public:
  ProjectStore(StorePaths paths, std::array<DirIdentity, 4> identities, StoreContents contents)
      : paths_(std::move(paths)), identities_(identities), contents_(std::move(contents)) {}
  ProjectStore(const ProjectStore&) = delete;
  ProjectStore& operator=(const ProjectStore&) = delete;

  const StorePaths& paths() const { return paths_; }
  //! The terminal launch ledger, beside the store's mutex.
  TerminalLedger& terminals() const { return *terminals_; }

  //! Takes the mutex and checks that the data directory, project-state,
  //! project-work and seeds are still the private directories seen at
  //! opening. "Folder service is unavailable" when a holder failed; "{} must
  //! be a host-owned private directory" or "A host-owned folder directory was
  //! replaced" when a directory changed; a status failure as the system error.
  [[nodiscard]] std::expected<ProjectStoreGuard, AppError> lock();

  //! project_store_change_counter: advances whenever a held lock is released
  //! after the store's data changed. Read without the lock; only compared
  //! with an earlier value.
  std::uint64_t change_counter() const { return changes_.load(); }

  //! The turn of an apply into a source folder, taken with the store lock
  //! let go (never while holding it): one apply writes at a time.
  [[nodiscard]] std::unique_lock<std::mutex> apply_turn() { return std::unique_lock(applies_); }

  //! For tests: called on the thread of an apply request, a branch or a
  //! discard where its work in the folders begins with the store let go,
  //! with its name ("apply", "branch" or "discard"); it may hold it there.
  using FolderWorkPace = std::function<void(std::string_view work)>;
  void set_folder_work_pace(FolderWorkPace pace) {
    std::lock_guard lock(pace_mu_);
    pace_ = std::move(pace);
  }
  void pace_folder_work(std::string_view work) {
    FolderWorkPace pace;
    {
      std::lock_guard lock(pace_mu_);
      pace = pace_;
    }
    if (pace) pace(work);
  }

 private:
  const StorePaths paths_;
  // In the order of StorePaths: data_dir, project_state, project_work, seeds.
  const std::array<DirIdentity, 4> identities_;
  const std::shared_ptr<TerminalLedger> terminals_ = std::make_shared<TerminalLedger>();
  host::PoisonMutex mu_;
  StoreContents contents_;  // guarded by mu_
  std::atomic<std::uint64_t> changes_{0};
  std::mutex applies_;
  std::mutex pace_mu_;
  FolderWorkPace pace_;  // guarded by pace_mu_
};

//! Opens the store of the data directory `data_dir` (created and locked by
//! host start-up): checks the data directory, creates the private
//! directories, opens the copy store and the database and runs the schema.
//! Nothing created before a failing step is removed. Its bindings are not
//! recovered yet: open_project_store (host_projects/bindings.h) does both.
[[nodiscard]] std::expected<std::unique_ptr<ProjectStore>, AppError> open_unrecovered_project_store(
    const std::filesystem::path& data_dir);

[[nodiscard]] inline std::expected<ProjectStoreGuard, AppError> lock_project_store(ProjectStore& store) { return store.lock(); }

//! "Terminal ownership is unavailable" when the ledger failed; "Stop the
//! associated terminals before preparing, reviewing, or applying folder
//! changes" while the agent has an active terminal launch.
[[nodiscard]] inline std::expected<void, AppError> check_no_agent_terminals(ProjectStore& store, const Uuid& agent) {
  return store.terminals().check_none(agent);
}
inline bool agent_has_no_terminals(ProjectStore& store, const Uuid& agent) {
  return check_no_agent_terminals(store, agent).has_value();
}

//! A refusal of this component: one fixed sentence.
inline AppError refusal(std::string_view text) { return AppError::from_text(std::string(text)); }
//! A refusal whose sentence has places filled in.
template <class... Args>
AppError refusal_of(std::string_view pattern, Args&&... args) {
  return AppError::from_text(fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...));
}

//! A copy store error as the host passes it on: its display text.
AppError copy_store_error(const projects::StoreError& error);

//! Runs `statements` between "BEGIN DEFERRED" and "COMMIT"; any failure rolls
//! back and is returned.
template <class Body>
[[nodiscard]] std::expected<void, AppError> in_transaction(store::Connection& db, Body&& statements) {
  if (auto begun = store::run_script(db, "BEGIN DEFERRED"); !begun) return begun;
  if (auto done = statements(); !done) {
    store::rollback_quietly(db);
    return done;
  }
  return store::commit_or_rollback(db);
}

}  // namespace zintu::host_projects
