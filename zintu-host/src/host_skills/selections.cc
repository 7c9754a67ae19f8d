/*
 * Turns skill selections on and off and installs and removes skills, keeping the library's
 * packages and the app state's records in step. set_skill_enabled, install_and_select_skill and
 * uninstall_skill take the skills lock themselves, while the helpers they call for enabling,
 * disabling and interruption checks take none and rely on the caller's. Enabling checks the
 * complete selection that would result and writes one record at the end. Installing records the
 * skill as disabled before trying to enable it; uninstalling disables it before removing its
 * files, records and update receipt.
 */
#include "host_skills/selections.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "host/execute.h"
#include "host/state.h"
#include "host_skills/prompts.h"
#include "host_skills/receipts.h"
#include "host_skills/workflow_records.h"
#include "zintu/skills/install.h"
#include "zintu/skills/names.h"

namespace zintu::host_skills {

using skills::ascii_lower;
using skills::install_skill;
using skills::Marketplace;
using skills::read_installed_skill;
using skills::read_skill_manifest;
using skills::remove_skill;
using skills::resolve_catalog_entry;
using skills::SkillErrorKind;
using skills::SkillLibrary;
using skills::SkillOrigin;
using skills::SkillPackage;

namespace {

constexpr std::string_view kUpdateInterrupted =
    "A selected skill update was interrupted; remove and reinstall it before use";
constexpr std::string_view kPluginInterrupted =
    "A selected plugin update was interrupted; remove and reinstall it before use";

bool is_builtin(const SkillPackage& package) { return std::holds_alternative<SkillOrigin::BuiltIn>(package.origin.v); }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Matches byte for byte, unlike the case-insensitive clash checks below. It returns copies, so
// callers can go on using them after the state has changed.
std::vector<domain::Skill> records_named_exactly(const domain::AppState& state, std::string_view name) {
  std::vector<domain::Skill> out;
  for (const domain::Skill& s : state.skills) {
    if (s.name == name) out.push_back(s);
  }
  return out;
}

// The record's id decides the effect: a known id replaces that record, a new one adds a record.
[[nodiscard]] std::expected<void, AppError> commit_upsert(host::Host& host, domain::Skill record) {
  auto receipt = host::execute_action(host, commands::Action{commands::Action::UpsertSkill{std::move(record)}});
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return {};
}

// Packages of any other origin pass without a check. Callers hand in either a manifest or a fully
// read package.
[[nodiscard]] std::expected<void, AppError> check_builtin(const SkillsService& service, std::string_view name,
                                            const SkillPackage& package) {
  if (!is_builtin(package)) return {};
  return service.workflows().load_builtin_workflow(SelectedSkill{std::string(name), package});
}

}  // namespace

std::string installed_skill_folder(const SkillLibrary& library, std::string_view name) {
  return library.root() + "/" + std::string(name);
}

// Looks for an interruption in three ways: the name in the update receipts, the name among the
// members of an incomplete plugin receipt, and the plugin named by the installed manifest. A
// receipts file that cannot be read is an error, so it blocks enabling too.
[[nodiscard]] std::expected<void, AppError> refuse_interrupted_updates(const SkillsService& service,
                                                         const std::set<std::string>& names) {
  auto updates = read_update_receipts(service);
  if (!updates) return std::unexpected(std::move(updates.error()));
  auto plugins = read_plugin_receipts(service);
  if (!plugins) return std::unexpected(std::move(plugins.error()));
  for (const std::string& name : names) {
    if (updates->contains(name)) return fail(kUpdateInterrupted);
  }
  bool any_incomplete = false;
  for (const PluginReceipt& receipt : *plugins) {
    if (receipt.complete) continue;
    any_incomplete = true;
    for (const ReceiptSkill& member : receipt.skills) {
      if (names.contains(member.name)) return fail(kPluginInterrupted);
    }
  }
  // With no incomplete plugin the manifests cannot change the answer, so the library is not
  // opened.
  if (!any_incomplete) return {};
  auto library = open_private_library(service);
  if (!library) return std::unexpected(std::move(library.error()));
  // Covers an installed skill whose manifest names an interrupted plugin although the receipt does
  // not list the skill's name.
  for (const std::string& name : names) {
    auto manifest = read_skill_manifest(*library, name);
    // A manifest that cannot be read is not reported here; enable_skill_selection reads it again
    // and returns the error.
    if (!manifest || !manifest->plugin) continue;
    for (const PluginReceipt& receipt : *plugins) {
      if (!receipt.complete && plugin_identity_eq(receipt.identity, *manifest->plugin)) return fail(kPluginInterrupted);
    }
  }
  return {};
}

[[nodiscard]] std::expected<void, AppError> set_skill_enabled(SkillsService& service, host::Host& host, std::string_view name,
                                                bool enabled) {
  auto guard = service.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Disabling skips the interruption check, so a skill with an unfinished update can still be
  // turned off.
  if (!enabled) return disable_skill_selection(service, host, name);
  if (auto ok = refuse_interrupted_updates(service, {std::string(name)}); !ok) return ok;
  auto library = open_private_library(service);
  if (!library) return std::unexpected(std::move(library.error()));
  return enable_skill_selection(service, host, *library, name);
}

// Every check runs against the selection as it would be afterwards, and the record is written
// last, so a failure at any point leaves the state unchanged. The caller holds the skills lock.
[[nodiscard]] std::expected<void, AppError> enable_skill_selection(const SkillsService& service, host::Host& host,
                                                     const SkillLibrary& library, std::string_view name) {
  auto manifest = read_skill_manifest(library, name);
  if (!manifest) return std::unexpected(skill_app_error(manifest.error()));
  if (auto ok = check_builtin(service, name, *manifest); !ok) return ok;
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const std::vector<domain::Skill> exact = records_named_exactly(**state, name);
  // With several records of the same name it would be unclear which id to keep.
  if (exact.size() > 1) return fail("Duplicate selection records must be removed before enabling this skill");

  std::vector<SkillSelection> selections;
  for (const domain::Skill& s : (*state)->skills) selections.push_back(SkillSelection{s.name, s.enabled});
  auto enabled = validate_skill_selections(selections);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  // A skill that is already enabled is not added twice, but it still goes through the remaining
  // checks and has its record rewritten from the current manifest.
  if (std::find(enabled->begin(), enabled->end(), name) == enabled->end()) {
    for (const std::string& other : *enabled) {
      // Names that differ only in ASCII case clash: with "Draft" enabled, "draft" is refused.
      if (same_ignoring_ascii_case(other, name)) return fail("An enabled skill already uses this command name");
    }
    enabled->emplace_back(name);
  }
  if (enabled->size() > kMostSelectedSkills) return fail("Too many skills are selected for agent prompts");

  // The other enabled skills must still match their installed packages, so one mismatch blocks
  // this enable. The named skill is left out because its own record is about to be rewritten.
  for (const domain::Skill& record : (*state)->skills) {
    if (!record.enabled || record.name == name) continue;
    auto other = read_skill_manifest(library, record.name);
    if (!other) return std::unexpected(skill_app_error(other.error()));
    if (auto ok = verify_selected_skill_package(record, *other, installed_skill_folder(library, record.name));
        !ok) {
      return ok;
    }
  }

  std::vector<SelectedSkill> selected;
  std::size_t custom = 0;
  for (const std::string& each : *enabled) {
    auto installed = read_installed_skill(library, each);
    if (!installed) return std::unexpected(skill_app_error(installed.error()));
    if (auto ok = check_builtin(service, each, *installed); !ok) return ok;
    // Built-in skills count towards the overall limit above but not towards the one for custom
    // skills.
    if (!is_builtin(*installed)) ++custom;
    selected.push_back(SelectedSkill{each, std::move(*installed)});
  }
  if (custom > kMostCustomSkills) return fail("Too many custom skills are selected for agent prompts");
  const WorkflowServices& workflows = service.workflows();
  // A trial run whose text is discarded: a selection that cannot be rendered is refused now,
  // before it is recorded.
  auto rendered = render_skill_instructions(
      selected, "", [&](const SelectedSkill& s) { return workflows.load_builtin_workflow(s); });
  if (!rendered) return std::unexpected(std::move(rendered.error()));

  // Keeping the existing id makes the upsert replace the record instead of adding a second one.
  const Uuid id = exact.empty() ? new_id() : exact.front().id;
  return commit_upsert(host,
                       new_skill_record(*manifest, name, installed_skill_folder(library, name), id, true));
}

[[nodiscard]] std::expected<void, AppError> disable_skill_selection(const SkillsService& service, host::Host& host,
                                                      std::string_view name) {
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const std::vector<domain::Skill> exact = records_named_exactly(**state, name);
  if (!exact.empty()) {
    // Disables all records of the name, so duplicates, which enabling refuses, can still be turned
    // off. Records already disabled cause no write. If one write fails, those before it stay
    // disabled.
    for (domain::Skill record : exact) {
      if (!record.enabled) continue;
      record.enabled = false;
      if (auto ok = commit_upsert(host, std::move(record)); !ok) return ok;
    }
    return {};
  }
  auto library = open_private_library(service);
  if (!library) return std::unexpected(std::move(library.error()));
  auto manifest = read_skill_manifest(*library, name);
  // No record and no readable built-in package means there is nothing to turn off, which counts as
  // success.
  if (!manifest || !is_builtin(*manifest)) return {};
  // Without a record a built-in skill would be selected again at the next
  // start; this disabled record keeps it off.
  return commit_upsert(
      host, new_skill_record(*manifest, name, installed_skill_folder(*library, name), new_id(), false));
}

[[nodiscard]] std::expected<void, AppError> install_and_select_skill(SkillsService& service, host::Host& host,
                                                       const SkillPackage& package,
                                                       std::optional<std::string> install_name, bool enable) {
  auto guard = service.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto library = open_private_library(service);
  if (!library) return std::unexpected(std::move(library.error()));
  const std::string name = install_name ? *install_name : package.metadata.name;
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  // Checked before any file is installed. A disabled record blocks the name as well, and so does
  // one that differs only in ASCII case.
  for (const domain::Skill& s : (*state)->skills) {
    if (same_ignoring_ascii_case(s.name, name)) {
      return fail("A selection record already uses this name. Remove that record or choose another install name.");
    }
  }
  auto installed = install_skill(*library, package, install_name);
  if (!installed) return std::unexpected(skill_app_error(installed.error()));
  const std::string& own = installed->manifest.install_name;
  // Recorded as disabled first, because enabling may still be refused. The skill then remains
  // installed with a record that can be enabled later.
  auto recorded = commit_upsert(host, new_skill_record(installed->manifest, installed->path, new_id(), false));
  if (!recorded) {
    return std::unexpected(std::move(recorded.error())
                               .with_context("Files were installed, but selection could not be saved; the skill is "
                                             "not enabled"));
  }
  if (!enable) return {};
  // Reads the state afresh, finds the record just written and reuses its id, so the two writes
  // result in one record.
  if (auto ok = enable_skill_selection(service, host, *library, own); !ok) {
    return std::unexpected(std::move(ok.error()).with_context("The skill was installed but could not be enabled"));
  }
  return {};
}

[[nodiscard]] std::expected<SkillPackage, AppError> fetch_catalog_skill(const Marketplace& marketplace, std::string_view id) {
  auto package = resolve_catalog_entry(marketplace, id, host_skill_limits());
  if (!package) {
    return std::unexpected(skill_app_error(package.error(), "Could not download and inspect this catalog skill"));
  }
  return std::move(*package);
}

[[nodiscard]] std::expected<void, AppError> uninstall_skill(SkillsService& service, host::Host& host, std::string_view name) {
  auto guard = service.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto library = open_private_library(service);
  if (!library) return std::unexpected(std::move(library.error()));
  // Copied before disabling, because the ids are needed further down. The enabled flags in these
  // copies may be out of date by then, but they are not used.
  std::vector<domain::Skill> kept;
  {
    auto state = host::shared_app_state(host);
    if (!state) return std::unexpected(std::move(state.error()));
    kept = records_named_exactly(**state, name);
  }
  // Comes before the removal, so a later failure does not leave an enabled record for a package
  // that is gone.
  if (auto ok = disable_skill_selection(service, host, name); !ok) return ok;
  // A built-in skill is only disabled: its package and records stay.
  if (auto manifest = read_skill_manifest(*library, name); manifest && is_builtin(*manifest)) return {};
  // Also recognises a built-in skill by its records' source path, for the case that its manifest
  // could not be read.
  for (const domain::Skill& record : kept) {
    const auto* local = std::get_if<domain::SkillSource::Local>(&record.source.v);
    if (local && local->path.starts_with(kBuiltinSourcePrefix)) return {};
  }
  if (auto removed = remove_skill(*library, name); !removed) {
    // A name the library does not manage is accepted when records exist for it, so that leftover
    // records can still be removed. With no records either, the error is returned.
    if (removed.error().kind() != SkillErrorKind::NotManaged || kept.empty()) {
      return std::unexpected(skill_app_error(removed.error()));
    }
  }
  for (const domain::Skill& record : kept) {
    auto receipt = host::execute_action(host, commands::Action{commands::Action::RemoveSkill{record.id}});
    if (!receipt) {
      return std::unexpected(
          std::move(receipt.error()).with_context("The package was removed, but a disabled selection record remains"));
    }
  }
  // Clears the name from the unfinished updates; otherwise refuse_interrupted_updates would go on
  // refusing it after a fresh installation. The file is rewritten only if the name was in it.
  auto names = read_update_receipts(service);
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->erase(std::string(name)) == 0) return {};
  return write_update_receipts(service, *names);
}

}  // namespace zintu::host_skills
