#pragma once
// The host's one skills component: where the private skills library lies,
// the skills lock that serialises every host skills operation, and what the
// component asks of the built-in workflows. Start-up builds it once and every
// thread that serves skills work shares it.
//
// Any thread may call these. Every operation that reads or changes installed
// packages, selection records, receipts or marketplace settings holds the
// skills lock for its whole body and opens its own library handle under it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/poison_mutex.h"
#include "host_skills/selected_skill.h"
#include "zintu/domain/skill.h"
#include "zintu/error/app_error.h"
#include "zintu/skills/library.h"

namespace zintu::host_skills {

inline constexpr std::string_view kSkillsUnavailable = "Skills service is unavailable";

//! The budgets the host gives the library on every open and marketplace load.
inline constexpr skills::ResourceLimits host_skill_limits() { return skills::ResourceLimits{}; }

struct SkillsSnapshot;
struct AvailableUpdates;

//! What the skills component needs of the host's built-in workflows. The
//! workflows set it at start; a test sets a table of its own.
class WorkflowServices {
 public:
  virtual ~WorkflowServices() = default;
  //! The built-in workflow names, in table order.
  virtual std::vector<std::string> builtin_workflow_names() const = 0;
  //! The package the host builds for the workflow of that name (origin
  //! built-in with the name, its content digest and revision).
  [[nodiscard]] virtual std::expected<skills::SkillPackage, AppError> builtin_workflow_package(
      std::string_view name) const = 0;
  //! Passes a package whose origin is not built-in; a built-in one must be
  //! one of the host's workflows and equal its package.
  [[nodiscard]] virtual std::expected<void, AppError> load_builtin_workflow(const SelectedSkill& selected) const = 0;
  //! The updates the cached listings offer for the snapshot's installed
  //! standalone GitHub skills and plugins that have no problem.
  virtual AvailableUpdates find_available_updates(
      const SkillsSnapshot& snapshot,
      const std::vector<std::shared_ptr<const skills::Marketplace>>& listings) const = 0;
};

//! The two clocks of marketplace listings: the monotonic clock that paces
//! network attempts and the Unix time at which a listing was fetched.
class SkillsClock {
 public:
  virtual ~SkillsClock() = default;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  //! Seconds since 1970-01-01 UTC; 0 while the system clock reads earlier.
  virtual std::uint64_t unix_seconds() const = 0;
  //! How long before a package's stamp its entries must have changed for a
  //! reading to be kept (`skills::stamp_installed_skills`): a file system's
  //! coarsest times are 2 seconds apart.
  virtual std::chrono::nanoseconds stamp_settling() const { return std::chrono::seconds(2); }
};

//! The real clocks.
class SystemSkillsClock final : public SkillsClock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t unix_seconds() const override;
};

//! One marketplace's listing as this process last saw it.
struct CatalogCacheEntry {
  skills::MarketplaceSource source;
  //! What to show with the listing: a fetch or offline-copy failure, or a hint.
  std::optional<std::string> notice;
  //! When the last network attempt for the source started.
  std::optional<std::chrono::steady_clock::time_point> last_check;
  std::shared_ptr<const skills::Marketplace> listing;
  //! Unix seconds at which `listing` was fetched.
  std::uint64_t checked_at = 0;
};

//! The per-process listings, at most one per source, oldest first.
struct CatalogCache {
  os::PoisonMutex mu;
  std::vector<CatalogCacheEntry> entries;
};

//! The enabled selections as a projection last read and checked them, with
//! what they were read from: the library's root (its path and folder), the
//! enabled selection records in state order, and a watch over the packages
//! set before they were read (or, where no watch could be set, each package's
//! stamp, all settled). A later projection that finds all of it unchanged
//! (the watch quiet) takes these instead of reading and hashing every
//! package again.
struct SelectionReading {
  std::string library_root;
  std::uint64_t root_device = 0;
  std::uint64_t root_inode = 0;
  std::vector<domain::Skill> records;
  std::shared_ptr<os::ChangeWatch> watch;
  //! Without a watch.
  std::vector<skills::SkillStamp> stamps;
  //! The packages, without their file contents.
  std::shared_ptr<const std::vector<SelectedSkill>> selected;
  //! The name of their prepared view, once one was made.
  std::string view_name;
};

class SkillsService {
 public:
  SkillsService(std::filesystem::path root, std::shared_ptr<const WorkflowServices> workflows,
                std::shared_ptr<const SkillsClock> clock = nullptr)
      : root_(std::move(root)),
        workflows_(std::move(workflows)),
        clock_(clock ? std::move(clock) : std::make_shared<SystemSkillsClock>()) {}
  SkillsService(const SkillsService&) = delete;
  SkillsService& operator=(const SkillsService&) = delete;

  //! The data directory as start-up resolved it, joined with "skills".
  const std::filesystem::path& root() const { return root_; }
  const WorkflowServices& workflows() const { return *workflows_; }
  const SkillsClock& clock() const { return *clock_; }
  CatalogCache& catalog_cache() { return catalog_cache_; }
  //! The last projection's reading; only under the skills lock.
  std::optional<SelectionReading>& selection_reading() { return selection_reading_; }

  //! Waits for the skills lock; "Skills service is unavailable" for good
  //! once an operation ended abnormally while holding it.
  [[nodiscard]] std::expected<os::PoisonMutex::Guard, AppError> lock();

 private:
  const std::filesystem::path root_;
  const std::shared_ptr<const WorkflowServices> workflows_;
  const std::shared_ptr<const SkillsClock> clock_;
  os::PoisonMutex mu_;
  CatalogCache catalog_cache_;
  std::optional<SelectionReading> selection_reading_;  // guarded by mu_
};

//! The component of the data directory `data_dir` with the built-in
//! workflows `workflows` (the host passes its own); nothing is created or
//! checked.
std::shared_ptr<SkillsService> new_skills_service(std::filesystem::path data_dir,
                                                  std::shared_ptr<const WorkflowServices> workflows,
                                                  std::shared_ptr<const SkillsClock> clock = nullptr);

//! Opens the private library below the data directory, resolved anew on
//! every call: "The skills library has no app directory", "The app data
//! directory is unavailable" over the system error, "Could not open the
//! private skills library" over the library's. The caller holds the lock.
[[nodiscard]] std::expected<skills::SkillLibrary, AppError> open_private_library(const SkillsService& service);

//! The skills lock, held with the private library opened under it; the
//! library is dropped before the lock is released.
struct LockedLibrary {
  os::PoisonMutex::Guard guard;
  skills::SkillLibrary library;
};
//! Takes the skills lock and opens the private library.
[[nodiscard]] std::expected<LockedLibrary, AppError> lock_private_library(SkillsService& service);

//! A library failure as the host shows it: the error's display text.
AppError skill_app_error(const skills::SkillError& error);
//! `message` over a library failure.
AppError skill_app_error(const skills::SkillError& error, std::string_view message);

}  // namespace zintu::host_skills
