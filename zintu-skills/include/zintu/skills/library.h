#pragma once
// The skill library: the private folder in which installed skills live, one
// sub-folder each with its management manifest, beside the saved marketplace
// settings and the catalogue cache.
//
// Nothing in the library is trusted on reading: every read re-reads and
// re-hashes a skill's files against its manifest. Every change becomes visible
// in one rename. Every operation below takes the library lock (an exclusive
// flock on ".zintu-lock", opened anew each time) for its whole duration, so
// operations exclude each other across threads and processes alike; a
// SkillLibrary itself is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/os/change_watch.h"
#include "zintu/os/unique_fd.h"
#include "zintu/skills/error.h"
#include "zintu/skills/package.h"
#include "zintu/skills/records.h"

namespace zintu::skills {

//! Whether what a library writes is flushed to disk before an operation
//! reports it done. `Unsynced` is for a throwaway copy that nothing reads
//! after a crash nor before it is complete (a run's private projection, made
//! anew for every run and removed with it): it holds the same folders and
//! files, never flushed, and a new skill is written in place under its name
//! rather than staged and renamed (a failed one is deleted as its staging
//! folder would be).
enum class LibraryWrites : std::uint8_t { Synced = 0, Unsynced = 1 };

//! An open library: its absolute root, its budgets and its root folder handle.
class SkillLibrary {
 public:
  const std::string& root() const { return root_; }
  const ResourceLimits& limits() const { return limits_; }
  int dir() const { return dir_.get(); }
  LibraryWrites writes() const { return writes_; }

 private:
  friend Result<SkillLibrary> open_skill_library(std::string_view root, const ResourceLimits& limits,
                                                 LibraryWrites writes);
  SkillLibrary(std::string root, ResourceLimits limits, UniqueFd dir, LibraryWrites writes)
      : root_(std::move(root)), limits_(limits), dir_(std::move(dir)), writes_(writes) {}

  std::string root_;
  ResourceLimits limits_;
  UniqueFd dir_;
  LibraryWrites writes_;
};

//! Opens or creates a library: checks the limits, walks to the root without
//! following links creating missing folders (0700), checks that the root is
//! private, creates the lock file (0600) when missing and probes the lock once.
Result<SkillLibrary> open_skill_library(std::string_view root, const ResourceLimits& limits,
                                        LibraryWrites writes = LibraryWrites::Synced);

//! The library lock; held until dropped.
class LibraryLock {
 public:
  explicit LibraryLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};
Result<LibraryLock> lock_library(const SkillLibrary& library);
//! Owned by the effective user with no group or other permission bits.
Result<void> check_private_owner(int fd);

struct VerifiedSkill {
  SkillManifest manifest;
  SkillPackage package;
};
struct ManagedSkill {
  SkillManifest manifest;
  std::string path;
};
struct LibraryIssue {
  std::string path;
  std::string message;
};
struct LibraryListing {
  std::vector<ManagedSkill> installed;
  std::vector<LibraryIssue> issues;
};

Result<LibraryListing> list_installed_skills(const SkillLibrary& library);
//! The verified package with its file contents.
Result<SkillPackage> read_installed_skill(const SkillLibrary& library, std::string_view name);
//! Reads each of `names` in order as read_installed_skill does, all under one
//! hold of the library lock, and gives `take` each name with its package or
//! error (a lock that cannot be taken is every read's error); stops after a
//! `take` that returns false.
using InstalledSkillTaker = std::function<bool(const std::string& name, Result<SkillPackage> package)>;
void read_installed_skills(const SkillLibrary& library, std::span<const std::string> names,
                           const InstalledSkillTaker& take);
//! The verified package without its file contents.
Result<SkillPackage> read_skill_manifest(const SkillLibrary& library, std::string_view name);

//! What an installed skill's folder holds as its entries' status shows it:
//! for the folder and every entry below it, in name order and without
//! following links, its path, inode, type and mode, owner, link count, size
//! and its change and modification times. A change that a read of the skill
//! could see (a file written, added, removed, renamed in or over, its mode or
//! owner changed) changes the change time at least, so it gives another
//! stamp, unless it came within the clock tick in which the stamp's newest
//! entry changed: `settled` says that every entry changed before the tick in
//! which the stamp was begun, so that any later change gives another stamp.
struct SkillStamp {
  std::string status;
  bool settled = false;
  friend bool operator==(const SkillStamp&, const SkillStamp&) = default;
};
//! The stamps of `names` in order, all under one hold of the library lock;
//! a skill that is missing or not a folder is its error (NotManaged when
//! missing), as is a walk past the library's entry and depth limits.
//! `settling`: how long before the stamp an entry must have changed to count
//! as settled, at least the file system's time granularity.
Result<std::vector<SkillStamp>> stamp_installed_skills(const SkillLibrary& library, std::span<const std::string> names,
                                                       std::chrono::nanoseconds settling);
//! A watch over `names` (their folders, every entry below them, and the
//! library's root entries), set under one hold of the library lock: quiet
//! while nothing a stamp would show changed, whenever the change came. Set
//! before the skills are read, it sees what changes while they are read.
//! None when a watch cannot be set (the system's watch limits) or a walk
//! fails: the caller then stamps them.
std::optional<os::ChangeWatch> watch_installed_skills(const SkillLibrary& library, std::span<const std::string> names);
//! Installs a checked package as a new skill (named by its metadata when no name is given).
Result<ManagedSkill> install_skill(const SkillLibrary& library, const SkillPackage& package,
                                   std::optional<std::string> install_name = std::nullopt);
//! Installs a copy of `package` as read_installed_skill read it from
//! `source`, as a new skill named `install_name`: what that reading checked
//! under `source`'s limits is not checked again when the limits are the same.
Result<ManagedSkill> install_read_skill(const SkillLibrary& library, const SkillLibrary& source,
                                        const SkillPackage& package, std::string_view install_name);
struct SkillCopy {
  const SkillPackage* package = nullptr;
  std::string_view install_name;
};
//! Installs the copies in order, each as install_read_skill would, under one
//! hold of the library lock and one listing of the library. The first failure
//! is returned; copies made before it stay.
Result<void> install_read_skills(const SkillLibrary& library, const SkillLibrary& source,
                                 std::span<const SkillCopy> copies);
//! Replaces an installed built-in skill whose revision is `expected_revision`.
Result<ManagedSkill> upgrade_builtin_skill(const SkillLibrary& library, std::string_view install_name,
                                           std::string_view expected_revision, const SkillPackage& package);
Result<void> remove_skill(const SkillLibrary& library, std::string_view name);

// ----- internal steps, for callers that hold the lock -----

Result<VerifiedSkill> load_managed_skill(const SkillLibrary& library, std::string_view name);
Result<ManagedSkill> install_into_library(const SkillLibrary& library, const SkillPackage& package,
                                          std::string_view install_name, bool replace);
Result<void> remove_tree(int parent, std::string_view name, std::uint64_t max_names);
//! The names other than ".zintu-lock", ".zintu-marketplace.json" and ".zintu-marketplace-cache".
std::uint64_t count_library_entries(const std::vector<std::string>& names);

// ----- marketplace settings -----

Result<MarketplaceSource> selected_marketplace(const SkillLibrary& library);
Result<std::vector<MarketplaceSource>> read_marketplace_settings(const SkillLibrary& library);
Result<bool> marketplace_auto_update(const SkillLibrary& library);
//! Saves the source when it is not saved yet and selects it.
Result<void> update_marketplace_settings(const SkillLibrary& library, const MarketplaceSource& source);
//! Forgets a saved source and its cached catalogue.
Result<void> remove_marketplace(const SkillLibrary& library, const MarketplaceSource& source);
//! Reads, migrates and checks the settings file (the defaults when it is missing).
Result<MarketplaceSettings> load_marketplace_settings(const SkillLibrary& library);
//! Replaces the settings file atomically.
Result<void> save_marketplace_settings(const SkillLibrary& library, const MarketplaceSettings& settings);

// ----- catalogue cache -----

struct CachedListing {
  Marketplace marketplace;
  std::uint64_t checked_at = 0;
};
//! Stores or replaces the cache entry of a saved marketplace.
Result<void> write_marketplace_cache(const SkillLibrary& library, const Marketplace& marketplace,
                                     std::uint64_t checked_at);
//! The verified cache entry of the source, or nothing.
Result<std::optional<CachedListing>> read_marketplace_cache(const SkillLibrary& library,
                                                            const MarketplaceSource& source);
//! Deletes the source's entry; the caller holds the lock.
Result<void> remove_marketplace_cache(const SkillLibrary& library, const MarketplaceSource& source);

//! The notice when there is one and the two sources are equal, else nothing.
std::optional<std::string> keep_notice_for_source(std::optional<std::string> notice, const MarketplaceSource& loaded,
                                                  const MarketplaceSource& selected);

}  // namespace zintu::skills
