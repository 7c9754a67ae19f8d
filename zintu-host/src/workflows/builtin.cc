#include "workflows/builtin.h"

#include <fmt/format.h>

#include <variant>

#include "skills/snapshot.h"

namespace zintu::workflows {

namespace {

const std::string* builtin_name(const skills::SkillOrigin& origin) {
  const auto* b = std::get_if<skills::SkillOrigin::BuiltIn>(&origin.v);
  return b ? &b->name : nullptr;
}

}  // namespace

const skills::SkillPackage* BuiltinWorkflowTable::find(std::string_view name) const {
  for (const skills::SkillPackage& p : packages_) {
    const std::string* own = builtin_name(p.origin);
    if (own && *own == name) return &p;
  }
  return nullptr;
}

std::vector<std::string> BuiltinWorkflowTable::builtin_workflow_names() const {
  std::vector<std::string> names;
  for (const skills::SkillPackage& p : packages_) {
    if (const std::string* own = builtin_name(p.origin)) names.push_back(*own);
  }
  return names;
}

std::expected<skills::SkillPackage, AppError> BuiltinWorkflowTable::builtin_workflow_package(
    std::string_view name) const {
  const skills::SkillPackage* own = find(name);
  if (own == nullptr) return fail(kBuiltinNotIncluded);
  return *own;
}

std::expected<void, AppError> BuiltinWorkflowTable::load_builtin_workflow(const skills::SelectedSkill& selected) const {
  const std::string* name = builtin_name(selected.package.origin);
  if (name == nullptr) return {};
  const skills::SkillPackage* own = find(*name);
  if (own == nullptr) return fail(kBuiltinNotIncluded);
  const skills::SkillPackage& p = selected.package;
  if (!skills::skill_metadata_eq(p.metadata, own->metadata) || !skills::skill_files_eq(p.files, own->files) ||
      p.content_sha256 != own->content_sha256) {
    return fail(fmt::format("Built-in workflow '{}' does not match the bundled content", *name));
  }
  return {};
}

skills::AvailableUpdates BuiltinWorkflowTable::find_available_updates(
    const skills::SkillsSnapshot&, const std::vector<std::shared_ptr<const skills::Marketplace>>&) const {
  return {};
}

std::shared_ptr<const skills::WorkflowServices> host_builtin_workflows() {
  static const std::shared_ptr<const skills::WorkflowServices> kTable =
      std::make_shared<BuiltinWorkflowTable>(std::vector<skills::SkillPackage>{});
  return kTable;
}

std::expected<void, AppError> load_builtin_workflow(const skills::SelectedSkill& selected) {
  return host_builtin_workflows()->load_builtin_workflow(selected);
}

}  // namespace zintu::workflows
