/*
 * Walks the built-in workflows under one hold of the skills lock and brings library copies and
 * selection records into line. For each workflow it collects candidate names from the installed
 * copies and from the records, then hands them one by one to WorkflowPass. The passes share
 * `working`, a private copy of the app state's records that is updated after each successful
 * action, so a later name or workflow sees the earlier changes. The installed listing is taken
 * once and not refreshed.
 */
#include "host_skills/reconcile.h"

#include <algorithm>
#include <set>
#include <vector>

#include "host/execute.h"
#include "host/state.h"
#include "host_skills/workflow_records.h"
#include "zintu/skills/names.h"

namespace zintu::host_skills {

using skills::ascii_lower;
using skills::install_skill;
using skills::list_installed_skills;
using skills::ManagedSkill;
using skills::SkillErrorKind;
using skills::SkillLibrary;
using skills::SkillPackage;
using skills::upgrade_builtin_skill;

namespace {

// One workflow's candidate name, reconciled against the working records.
struct WorkflowPass {
  host::Host& host;
  const SkillLibrary& library;
  const std::vector<ManagedSkill>& installed;
  std::vector<domain::Skill>& working;
  const std::string& workflow;
  const SkillPackage& package;

  // Success also covers leaving the name alone; an error means that a library call or an action
  // failed.
  std::expected<void, AppError> reconcile(const std::string& name) {
    const domain::Skill* existing = nullptr;
    std::size_t same_name = 0;
    for (const domain::Skill& r : working) {
      if (ascii_lower(r.name) != ascii_lower(name)) continue;
      ++same_name;
      existing = &r;
    }
    if (same_name > 1) return {};
    // A record that differs in case, or whose source is not this workflow, belongs to something
    // else: for the candidate "draft", a record named "Draft" ends the pass here.
    if (existing && (existing->name != name || !is_builtin_source(*existing, workflow))) return {};

    std::optional<ManagedSkill> in_use;
    const auto copy = std::ranges::find_if(installed, [&](const ManagedSkill& m) {
      return m.manifest.origin == package.origin && m.manifest.install_name == name;
    });
    if (copy != installed.end()) {
      if (copy->manifest.content_sha256 == package.content_sha256 && copy->manifest.revision == package.revision) {
        in_use = *copy;
      } else {
        // Without a record there is nothing to compare the outdated copy with, so it stays as it
        // is.
        if (!existing) return {};
        // Upgraded only while the record still describes the copy; the
        // library checks the copy's revision again under its lock.
        if (new_skill_record(copy->manifest, copy->path, existing->id, existing->enabled) != *existing) {
          return {};
        }
        auto upgraded = upgrade_builtin_skill(library, name, copy->manifest.revision.value_or(""), package);
        if (!upgraded) return std::unexpected(skill_app_error(upgraded.error()));
        in_use = std::move(*upgraded);
      }
    } else {
      auto made = install_skill(library, package, name);
      if (!made) {
        // Something other than a listed copy of this workflow holds the name; it is left in place
        // and no record is made.
        if (made.error().kind() == SkillErrorKind::NameExists) return {};
        return std::unexpected(skill_app_error(made.error()));
      }
      in_use = std::move(*made);
    }

    // A known record keeps its id and enabled flag. A new one starts enabled only under the
    // workflow's own name: a copy of "draft" installed as "my-draft" gets a disabled record.
    const domain::Skill record =
        new_skill_record(in_use->manifest, in_use->path, existing ? existing->id : new_id(),
                                    existing ? existing->enabled : name == workflow);
    if (existing && *existing == record) return {};
    auto receipt = host::execute_action(host, commands::Action{commands::Action::UpsertSkill{record}});
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    // Invalidates `existing`, so it must follow its last use; it also follows the action, so a
    // failed action leaves `working` unchanged.
    std::erase_if(working, [&](const domain::Skill& r) { return r.id == record.id; });
    working.push_back(record);
    return {};
  }
};

}  // namespace

[[nodiscard]] std::expected<void, AppError> reconcile_builtin_workflows(SkillsService& service, host::Host& host) {
  auto guard = service.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto library = open_private_library(service);
  if (!library) return std::unexpected(std::move(library.error()));
  auto listing = list_installed_skills(*library);
  if (!listing) return std::unexpected(skill_app_error(listing.error()));
  std::vector<domain::Skill> working;
  {
    auto state = host::shared_app_state(host);
    if (!state) return std::unexpected(std::move(state.error()));
    working = (*state)->skills;
  }

  const WorkflowServices& workflows = service.workflows();
  for (const std::string& workflow : workflows.builtin_workflow_names()) {
    auto package = workflows.builtin_workflow_package(workflow);
    if (!package) return std::unexpected(std::move(package.error()));
    std::set<std::string> candidates;
    for (const ManagedSkill& m : listing->installed) {
      if (m.manifest.origin == package->origin) candidates.insert(m.manifest.install_name);
    }
    for (const domain::Skill& r : working) {
      if (is_builtin_source(r, workflow)) candidates.insert(r.name);
    }
    // Reached when no copy or record of the workflow exists. One under another name is enough to
    // keep the default name from being added.
    if (candidates.empty()) candidates.insert(workflow);
    WorkflowPass pass{host, *library, listing->installed, working, workflow, *package};
    for (const std::string& name : candidates) {
      if (auto ok = pass.reconcile(name); !ok) return ok;
    }
  }
  return {};
}

}  // namespace zintu::host_skills
