/*
 * Builds a skill package for each compiled workflow and compares packages from elsewhere with
 * them. Instruction texts are paired with catalogue rows once; a package is then assembled from a
 * text, the shared contract, a generated mapping and two notice files, and passed through the
 * skill library's checks. Two tables offer the same service: one holds ready packages given to it,
 * the other builds each compiled package on first use and keeps the result. Both let packages of
 * other origins pass and require built-in ones to equal their own. The free check at the end goes
 * through the single process-wide compiled table.
 */
#include "workflows/builtin.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "host_skills/snapshot.h"
#include "host_skills/updates.h"
#include "workflows/content_files.h"
#include "zintu/domain/workflow.h"
#include "zintu/skills/names.h"
#include "zintu/skills/package.h"

namespace zintu::workflows {

namespace {

constexpr std::string_view kContractFile = "execution-contract.md";
constexpr std::string_view kLicenseFile = "LICENSE.upstream";
constexpr std::string_view kNoticeFile = "NOTICE.md";

// Gives an empty view for an unknown name instead of an error, so callers can't tell a missing
// file from an empty one.
constexpr std::string_view content_file(std::string_view name) {
  for (const ContentFile& f : kContentFiles) {
    if (f.name == name) return f.text;
  }
  return {};
}

// Sizes both the text table and the per-workflow build slots below, which share one index, so the
// two must stay equal in length.
constexpr std::size_t kCompiledWorkflows = 28;

// The instruction texts in catalogue order; a workflow of the catalogue
// without its file would leave an empty text, which the package check refuses.
const std::array<BuiltinWorkflowText, kCompiledWorkflows>& texts() {
  // A function-local static is initialized once even when several threads arrive together, and
  // later calls only read it.
  static const std::array<BuiltinWorkflowText, kCompiledWorkflows> kTexts = [] {
    std::array<BuiltinWorkflowText, kCompiledWorkflows> out{};
    const auto rows = domain::compiled_workflows();
    // Bounded by both lengths: catalogue rows past the array's end are left out, and slots without
    // a row keep an empty name and text.
    for (std::size_t i = 0; i < out.size() && i < rows.size(); ++i) {
      out[i] = BuiltinWorkflowText{rows[i].name, content_file(fmt::format("{}.md", rows[i].name))};
    }
    return out;
  }();
  return kTexts;
}

// Null for any other origin. The pointer leads into the given origin, so it must not outlive it.
const std::string* builtin_name(const skills::SkillOrigin& origin) {
  const auto* b = std::get_if<skills::SkillOrigin::BuiltIn>(&origin.v);
  return b ? &b->name : nullptr;
}

// Adds the quotes without escaping, so the text must not contain a quote or a backslash.
std::string quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

// The shared-role kinds as WORKFLOW.json names them, in AgentRole order.
constexpr std::string_view kSharedKindNames[] = {"Main", "Planner", "Builder", "Reviewer", "Researcher", "Worker"};

// {"workflow":…,"roles":[…],"shared":[…]}: names are plain lower-case words
// and hyphens, so they need no escaping.
std::string workflow_json(const domain::CompiledWorkflow& row) {
  // The result becomes a package file and so takes part in the equality check: a change of spacing
  // or key order here makes installed copies differ. A workflow "x" with no roles and a shared
  // Worker gives {"workflow":"x","roles":[],"shared":["Worker"]}.
  std::string out = "{\"workflow\":" + quoted(row.name) + ",\"roles\":[";
  for (std::size_t i = 0; i < row.roles.size(); ++i) {
    if (i > 0) out += ',';
    out += quoted(domain::workflow_role_name(row.roles[i]));
  }
  out += "],\"shared\":[";
  const auto shared = domain::unselected_lead_roles(row);
  for (std::size_t i = 0; i < shared.size(); ++i) {
    if (i > 0) out += ',';
    // The enum value is the index, so reordering the roles or adding one means changing the name
    // table with it.
    out += quoted(kSharedKindNames[static_cast<std::size_t>(shared[i])]);
  }
  out += "]}";
  return out;
}

// Returns the unexpected wrapper itself, so functions with different result types can all return
// it directly.
std::unexpected<AppError> library_failure(const skills::SkillError& error) {
  return std::unexpected(host_skills::skill_app_error(error));
}

[[nodiscard]] std::expected<void, AppError> matches(const skills::SkillPackage& given, const skills::SkillPackage& own,
                                      const std::string& name) {
  if (!same_skill_package(given, own)) {
    return fail(fmt::format("Built-in workflow '{}' does not match the bundled content", name));
  }
  return {};
}

}  // namespace

std::span<const BuiltinWorkflowText> builtin_workflow_texts() { return texts(); }

std::string_view execution_contract() { return content_file(kContractFile); }

[[nodiscard]] std::expected<skills::SkillPackage, AppError> build_builtin_package(std::string_view name,
                                                                    std::string_view instruction_text) {
  // The contract follows after one added line break, so a text that already ends with one gets a
  // blank line in between.
  std::string skill_md;
  skill_md.reserve(instruction_text.size() + 1 + execution_contract().size());
  skill_md.append(instruction_text).append("\n").append(execution_contract());

  const domain::CompiledWorkflow* row = domain::workflow_role_mapping(name);
  // Must come before the file list, where the row is dereferenced to write the mapping.
  if (row == nullptr) return fail(kNoCompiledMapping);
  if (auto ok = skills::validate_skill_name(name); !ok) return library_failure(ok.error());
  if (auto ok = skills::validate_builtin_revision(kBuiltinRevision); !ok) return library_failure(ok.error());

  const std::pair<std::string_view, std::string> files[] = {
      {"SKILL.md", std::move(skill_md)},
      {"WORKFLOW.json", workflow_json(*row)},
      {kLicenseFile, std::string(content_file(kLicenseFile))},
      {kNoticeFile, std::string(content_file(kNoticeFile))},
  };
  skills::PackageFiles contents;
  for (const auto& [path, bytes] : files) {
    // Emplace keeps the first entry and reports a repeated path, so a file added twice to the list
    // above is an error, not a silent loss.
    if (!contents.emplace(std::string(path), bytes).second) {
      return library_failure(skills::SkillError::invalid("duplicate embedded file"));
    }
  }
  auto package = skills::check_skill_package(std::move(contents),
                                             skills::SkillOrigin{skills::SkillOrigin::BuiltIn{std::string(name)}},
                                             std::string(kBuiltinRevision), host_skills::host_skill_limits());
  if (!package) return library_failure(package.error());
  // The name found in the metadata must equal the one asked for; otherwise a text filed under the
  // wrong workflow would yield a package whose origin and metadata disagree.
  if (package->metadata.name != name) {
    return library_failure(skills::SkillError::invalid("built-in name differs from metadata"));
  }
  return std::move(*package);
}

// The arguments are not interchangeable: only the given package may lack its contents. If it has
// them, they must equal the host's, while the digests, file list and totals are compared in either
// case.
bool same_skill_package(const skills::SkillPackage& given, const skills::SkillPackage& own) {
  return given.plugin == own.plugin && skills::skill_metadata_eq(given.metadata, own.metadata) &&
         given.body == own.body && given.content_sha256 == own.content_sha256 &&
         skills::skill_files_eq(given.files, own.files) && given.revision == own.revision &&
         given.origin == own.origin && given.total_bytes == own.total_bytes &&
         (given.contents.empty() || given.contents == own.contents);
}

// The first match wins if two packages share a name, and packages of other origins are skipped.
// The pointer stays valid as long as the table, whose list is const.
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
  // The caller receives a copy, so changing it leaves the table as it was.
  const skills::SkillPackage* own = find(name);
  if (own == nullptr) return fail(kBuiltinNotIncluded);
  return *own;
}

std::expected<void, AppError> BuiltinWorkflowTable::load_builtin_workflow(
    const host_skills::SelectedSkill& selected) const {
  const std::string* name = builtin_name(selected.package.origin);
  // Success here means only that the origin is not built-in; nothing about the package was
  // compared.
  if (name == nullptr) return {};
  const skills::SkillPackage* own = find(*name);
  if (own == nullptr) return fail(kBuiltinNotIncluded);
  return matches(selected.package, *own, *name);
}

host_skills::AvailableUpdates BuiltinWorkflowTable::find_available_updates(
    const host_skills::SkillsSnapshot& snapshot,
    const std::vector<std::shared_ptr<const skills::Marketplace>>& listings) const {
  // Works from the snapshot and listings alone; the table's own packages play no part.
  return host_skills::pending_skill_updates(snapshot, listings);
}

namespace {

// The compiled workflows. Their content is compiled in, so each package is
// built (and its digest computed) once, when first asked for: every run's
// start checks every enabled built-in workflow against its package.
class CompiledWorkflowTable final : public host_skills::WorkflowServices {
 public:
  // Reads the names from the texts, so listing them builds no package.
  std::vector<std::string> builtin_workflow_names() const override {
    std::vector<std::string> names;
    for (const BuiltinWorkflowText& t : builtin_workflow_texts()) names.emplace_back(t.name);
    return names;
  }

  std::expected<skills::SkillPackage, AppError> builtin_workflow_package(std::string_view name) const override {
    const Built* built = package_of(name);
    if (built == nullptr) return fail(kBuiltinNotIncluded);
    // Copies the stored result, which may be a build error instead of a package.
    return *built;
  }

  std::expected<void, AppError> load_builtin_workflow(const host_skills::SelectedSkill& selected) const override {
    const std::string* name = builtin_name(selected.package.origin);
    if (name == nullptr) return {};
    const Built* own = package_of(*name);
    if (own == nullptr) return fail(kBuiltinNotIncluded);
    // A failed build is reported with its own error, before the comparison that needs a package to
    // dereference.
    if (!*own) return std::unexpected(own->error());
    return matches(selected.package, **own, *name);
  }

  host_skills::AvailableUpdates find_available_updates(
      const host_skills::SkillsSnapshot& snapshot,
      const std::vector<std::shared_ptr<const skills::Marketplace>>& listings) const override {
    return host_skills::pending_skill_updates(snapshot, listings);
  }

 private:
  using Built = std::expected<skills::SkillPackage, AppError>;

  // The package of the workflow of that name, built on first use; none for
  // a name outside the catalogue.
  const Built* package_of(std::string_view name) const {
    const auto all = builtin_workflow_texts();
    const auto it = std::ranges::find(all, name, &BuiltinWorkflowText::name);
    if (it == all.end()) return nullptr;
    // The position in the text table selects both the once flag and the result slot: the third
    // workflow uses index 2 in each.
    const auto at = static_cast<std::size_t>(it - all.begin());
    // Callers racing for the same workflow wait for one build, while other workflows have flags of
    // their own and are not held up. An error result is stored like a package and not retried;
    // only an exception leaves the flag unset for another attempt.
    std::call_once(built_once_[at], [&] { built_[at].emplace(build_builtin_package(it->name, it->text)); });
    // The slot is filled once the call above returns and is not written again, so the pointer can
    // be read without a lock for the table's lifetime.
    return &*built_[at];
  }

  // Mutable because the const service methods fill these on first use. Each slot may be written
  // only under its own flag, and read only after it.
  mutable std::array<std::once_flag, kCompiledWorkflows> built_once_;
  mutable std::array<std::optional<Built>, kCompiledWorkflows> built_;
};

}  // namespace

std::shared_ptr<const host_skills::WorkflowServices> host_builtin_workflows() {
  // One table for the whole process, so packages built for one caller serve every later one.
  static const std::shared_ptr<const host_skills::WorkflowServices> kTable = std::make_shared<CompiledWorkflowTable>();
  return kTable;
}

[[nodiscard]] std::expected<void, AppError> load_builtin_workflow(const host_skills::SelectedSkill& selected) {
  return host_builtin_workflows()->load_builtin_workflow(selected);
}

}  // namespace zintu::workflows
