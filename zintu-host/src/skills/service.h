#pragma once
// The host's one skills component: where the private skills library lies,
// the skills lock that serialises every host skills operation, and what the
// component asks of the built-in workflows. Start-up builds it once and every
// thread that serves skills work shares it.
//
// Any thread may call these. Every operation that reads or changes installed
// packages, selection records, receipts or marketplace settings holds the
// skills lock for its whole body and opens its own library handle under it.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/poison_mutex.h"
#include "skills/selected_skill.h"
#include "zintu/error/app_error.h"
#include "zintu/skills/library.h"

namespace zintu::skills {

inline constexpr std::string_view kSkillsUnavailable = "Skills service is unavailable";

//! The budgets the host gives the library on every open and marketplace load.
inline constexpr ResourceLimits host_skill_limits() { return ResourceLimits{}; }

//! What the skills component needs of the host's built-in workflows. The
//! workflows set it at start; a test sets a table of its own.
class WorkflowServices {
 public:
  virtual ~WorkflowServices() = default;
  //! The built-in workflow names, in table order.
  virtual std::vector<std::string> builtin_workflow_names() const = 0;
  //! The package the host builds for the workflow of that name (origin
  //! built-in with the name, its content digest and revision).
  virtual std::expected<SkillPackage, AppError> builtin_workflow_package(std::string_view name) const = 0;
  //! Passes a package whose origin is not built-in; a built-in one must be
  //! one of the host's workflows and equal its package.
  virtual std::expected<void, AppError> load_builtin_workflow(const SelectedSkill& selected) const = 0;
};

class SkillsService {
 public:
  SkillsService(std::filesystem::path root, std::shared_ptr<const WorkflowServices> workflows)
      : root_(std::move(root)), workflows_(std::move(workflows)) {}
  SkillsService(const SkillsService&) = delete;
  SkillsService& operator=(const SkillsService&) = delete;

  //! The data directory as start-up resolved it, joined with "skills".
  const std::filesystem::path& root() const { return root_; }
  const WorkflowServices& workflows() const { return *workflows_; }

  //! Waits for the skills lock; "Skills service is unavailable" for good
  //! once an operation ended abnormally while holding it.
  std::expected<os::PoisonMutex::Guard, AppError> lock();

 private:
  const std::filesystem::path root_;
  const std::shared_ptr<const WorkflowServices> workflows_;
  os::PoisonMutex mu_;
};

//! The component of the data directory `data_dir`; nothing is created or
//! checked. Without `workflows`, the host's own built-in workflows.
std::shared_ptr<SkillsService> new_skills_service(std::filesystem::path data_dir,
                                                  std::shared_ptr<const WorkflowServices> workflows = nullptr);

//! Opens the private library below the data directory, resolved anew on
//! every call: "The skills library has no app directory", "The app data
//! directory is unavailable" over the system error, "Could not open the
//! private skills library" over the library's. The caller holds the lock.
std::expected<SkillLibrary, AppError> open_private_library(const SkillsService& service);

//! A library failure as the host shows it: the error's display text.
AppError skill_app_error(const SkillError& error);
//! `message` over a library failure.
AppError skill_app_error(const SkillError& error, std::string_view message);

}  // namespace zintu::skills
