#pragma once
// The host's built-in workflows as the skills component sees them: the
// compiled instruction texts, the four-file package built for each, the check
// of an installed or selected built-in workflow against the package the
// running host builds, and the table this host version ships.
//
// Pure; any thread may call these. Packages are built anew in memory on every
// call: an installed copy is accepted only while it equals, byte for byte,
// what this host builds from its own content.

#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "host_skills/selected_skill.h"
#include "host_skills/skills_service.h"
#include "zintu/error/app_error.h"

namespace zintu::workflows {

inline constexpr std::string_view kBuiltinNotIncluded = "This built-in workflow is not included in this Zintu version";
inline constexpr std::string_view kNoCompiledMapping = "This built-in workflow has no compiled role mapping";
//! The revision of every built-in package; a change of the texts, the
//! mappings or the package layout raises it.
inline constexpr std::string_view kBuiltinRevision = "5";

//! One built-in workflow's compiled instruction text (front matter, title,
//! body; it ends with a line break).
struct BuiltinWorkflowText {
  std::string_view name;
  std::string_view text;
};

//! The 28 built-in workflows in catalogue order.
std::span<const BuiltinWorkflowText> builtin_workflow_texts();
//! The text appended to every instruction text.
std::string_view execution_contract();

//! The package of the built-in workflow `name` with the instruction text
//! `instruction_text`: SKILL.md (the text, a line break, the execution
//! contract), WORKFLOW.json (the compiled mapping), LICENSE.upstream and
//! NOTICE.md, origin built-in `name`, revision "5", under the host's package
//! limits. "This built-in workflow has no compiled role mapping" for a name
//! outside the catalogue; the library's checks' errors otherwise.
[[nodiscard]] std::expected<skills::SkillPackage, AppError> build_builtin_package(std::string_view name,
                                                                                std::string_view instruction_text);

//! Whether an installed or selected package equals the one the host built in
//! every member: metadata, body, origin, revision, plugin, totals, the file
//! list with each file's size and digest, the content digest, and the file
//! contents when the given package carries them (a package read from its
//! manifest alone has none; its file digests still pin every byte).
bool same_skill_package(const skills::SkillPackage& given, const skills::SkillPackage& own);

//! Built-in workflows given as ready packages, in table order; each
//! package's origin is built-in with its workflow's name. Tests give their
//! own packages; the host's table is host_builtin_workflows().
class BuiltinWorkflowTable final : public host_skills::WorkflowServices {
 public:
  explicit BuiltinWorkflowTable(std::vector<skills::SkillPackage> packages) : packages_(std::move(packages)) {}

  std::vector<std::string> builtin_workflow_names() const override;
  //! "This built-in workflow is not included in this Zintu version" for a
  //! name outside the table.
  [[nodiscard]] std::expected<skills::SkillPackage, AppError> builtin_workflow_package(std::string_view name) const override;
  //! Passes other origins; a built-in one outside the table is not included,
  //! and one that differs from the table's in any member gives "Built-in
  //! workflow '{}' does not match the bundled content".
  [[nodiscard]] std::expected<void, AppError> load_builtin_workflow(
      const host_skills::SelectedSkill& selected) const override;
  //! pending_skill_updates over the snapshot.
  host_skills::AvailableUpdates find_available_updates(
      const host_skills::SkillsSnapshot& snapshot,
      const std::vector<std::shared_ptr<const skills::Marketplace>>& listings) const override;

 private:
  const skills::SkillPackage* find(std::string_view name) const;
  const std::vector<skills::SkillPackage> packages_;
};

//! The built-in workflows of this host version: the 28 compiled ones.
std::shared_ptr<const host_skills::WorkflowServices> host_builtin_workflows();

//! The check of host_builtin_workflows(): passes a package whose origin is
//! not built-in; "This built-in workflow is not included in this Zintu
//! version" when no compiled workflow has the origin's name (byte for byte);
//! "Built-in workflow '{}' does not match the bundled content" when the
//! package differs from the one built anew.
[[nodiscard]] std::expected<void, AppError> load_builtin_workflow(const host_skills::SelectedSkill& selected);

}  // namespace zintu::workflows
