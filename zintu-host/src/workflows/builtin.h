#pragma once
// The host's built-in workflows as the skills component sees them: a table
// of packages, the check of a selected built-in workflow against the host's
// own copy, and the table this host version ships.
//
// This host version carries no built-in workflow content yet: its table is
// empty, so every built-in workflow is refused as not included and packages
// of other origins pass. Pure; any thread may call these.

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "skills/selected_skill.h"
#include "skills/service.h"
#include "zintu/error/app_error.h"

namespace zintu::workflows {

inline constexpr std::string_view kBuiltinNotIncluded = "This built-in workflow is not included in this Zintu version";

//! Built-in workflows given as ready packages, in table order; each
//! package's origin is built-in with its workflow's name.
class BuiltinWorkflowTable final : public skills::WorkflowServices {
 public:
  explicit BuiltinWorkflowTable(std::vector<skills::SkillPackage> packages) : packages_(std::move(packages)) {}

  std::vector<std::string> builtin_workflow_names() const override;
  //! "This built-in workflow is not included in this Zintu version" for a
  //! name outside the table.
  std::expected<skills::SkillPackage, AppError> builtin_workflow_package(std::string_view name) const override;
  //! Passes other origins; a built-in one outside the table is not included,
  //! and one whose metadata, files or digest differ from the table's gives
  //! "Built-in workflow '{}' does not match the bundled content".
  std::expected<void, AppError> load_builtin_workflow(const skills::SelectedSkill& selected) const override;
  //! This host version offers no package updates: none.
  skills::AvailableUpdates find_available_updates(
      const skills::SkillsSnapshot& snapshot,
      const std::vector<std::shared_ptr<const skills::Marketplace>>& listings) const override;

 private:
  const skills::SkillPackage* find(std::string_view name) const;
  const std::vector<skills::SkillPackage> packages_;
};

//! The built-in workflows of this host version.
std::shared_ptr<const skills::WorkflowServices> host_builtin_workflows();

//! The check of host_builtin_workflows().
[[nodiscard]] std::expected<void, AppError> load_builtin_workflow(const skills::SelectedSkill& selected);

}  // namespace zintu::workflows
