/*
 * Treats a plugin as a set of skills and keeps three records of it in step: the package folders in
 * the library, the selection records in the app state and the receipt that lists its members.
 * Installation writes an incomplete receipt, then the packages, then disabled records, and
 * completes the receipt last; a failure on the way is rolled back. Enabling checks the library
 * against the receipt and tries out the whole resulting selection before it commits. Removal
 * disables the members, deletes packages and records, and drops the receipt at the end.
 * Installing, switching and removing hold the skills lock throughout, and the helpers that take an
 * open library rely on that.
 */
#include "host_skills/plugins.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <variant>

#include <fmt/format.h>

#include "host/execute.h"
#include "host/state.h"
#include "host_skills/prompts.h"
#include "host_skills/selections.h"
#include "host_skills/workflow_records.h"
#include "zintu/json/writer.h"
#include "zintu/os/sys_error.h"
#include "zintu/os/utf8.h"
#include "zintu/skills/catalog.h"
#include "zintu/skills/names.h"

namespace zintu::host_skills {

using os::sha256_hex;
using skills::ascii_lower;
using skills::install_skill;
using skills::list_installed_skills;
using skills::ManagedSkill;
using skills::Marketplace;
using skills::PluginIdentity;
using skills::read_installed_skill;
using skills::read_skill_manifest;
using skills::remove_skill;
using skills::resolve_plugin;
using skills::ResolvedPlugin;
using skills::SkillLibrary;
using skills::SkillOrigin;
using skills::SkillPackage;
using skills::validate_plugin_identity;

namespace {

// The slug part of an install name is cut at this many characters, leaving
// room for a hyphen and the 16 digits within 64.
constexpr std::size_t kSlugRoom = 47;

bool builtin_origin(const SkillOrigin& origin) { return std::holds_alternative<SkillOrigin::BuiltIn>(origin.v); }

// A package without a plugin identity belongs to no plugin, so it never matches.
bool names_plugin(const std::optional<PluginIdentity>& plugin, const PluginIdentity& identity) {
  return plugin && plugin_identity_eq(*plugin, identity);
}

// The pointers lead into `state`, which must outlive them. Names are compared exactly, case
// included, and more than one record can match.
std::vector<const domain::Skill*> records_named(const domain::AppState& state, std::string_view name) {
  std::vector<const domain::Skill*> out;
  for (const domain::Skill& s : state.skills) {
    if (s.name == name) out.push_back(&s);
  }
  return out;
}

[[nodiscard]] std::expected<void, AppError> commit_skill_action(host::Host& host, commands::Action action) {
  auto receipt = host::execute_action(host, std::move(action));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return {};
}

[[nodiscard]] std::expected<void, AppError> upsert_record(host::Host& host, domain::Skill record) {
  return commit_skill_action(host, commands::Action{commands::Action::UpsertSkill{std::move(record)}});
}

[[nodiscard]] std::expected<void, AppError> remove_record(host::Host& host, const Uuid& id) {
  return commit_skill_action(host, commands::Action{commands::Action::RemoveSkill{id}});
}

[[nodiscard]] std::expected<std::vector<ManagedSkill>, AppError> installed_skills(const SkillLibrary& library) {
  auto listing = list_installed_skills(library);
  if (!listing) return std::unexpected(skill_app_error(listing.error()));
  return std::move(listing->installed);
}

// What an installation made so far, for its roll-back.
struct PluginInstallProgress {
  // `records` is filled only after the last package is installed, so it is empty when a package
  // fails and never longer than `installed`.
  std::vector<ManagedSkill> installed;
  std::vector<domain::Skill> records;
};

// Installs every package under its name, records each disabled, and marks
// the receipt (the last of `receipts`) complete.
[[nodiscard]] std::expected<void, AppError> install_plugin_packages(host::Host& host, const SkillsService& service,
                                                      const SkillLibrary& library, const ResolvedPlugin& plugin,
                                                      const std::vector<std::string>& names,
                                                      std::vector<PluginReceipt>& receipts,
                                                      PluginInstallProgress& progress) {
  // `names[i]` belongs to `packages[i]`; `install_plugin` builds the names in the same order. Each
  // success is noted at once, so a failure at the third package leaves exactly two to undo.
  for (std::size_t i = 0; i < plugin.packages.size(); ++i) {
    auto installed = install_skill(library, plugin.packages[i], names[i]);
    if (!installed) return std::unexpected(skill_app_error(installed.error()));
    progress.installed.push_back(std::move(*installed));
  }
  // Records start only when every package is in place, so no record is committed for a plugin
  // whose files are still arriving.
  for (const ManagedSkill& skill : progress.installed) {
    domain::Skill record = new_skill_record(skill.manifest, skill.path, new_id(), false);
    if (auto ok = upsert_record(host, record); !ok) return ok;
    progress.records.push_back(std::move(record));
  }
  // If this write fails, the caller rolls back the whole installation, although the packages and
  // records are already there.
  receipts.back().complete = true;
  return write_plugin_receipts(service, receipts);
}

// Undoes what `progress` holds, newest first, removing only packages that are
// still the ones installed; `cause` becomes the final error's cause.
AppError roll_back_plugin_install(host::Host& host, const SkillsService& service, const SkillLibrary& library,
                                  const PluginIdentity& identity, std::vector<PluginReceipt>& receipts,
                                  const PluginInstallProgress& progress, AppError cause) {
  // A step that fails does not stop the roll-back; it is remembered, and the rest is still undone
  // as far as possible.
  bool leftover = false;
  // Records go before packages, so no record is left pointing at a folder that this roll-back has
  // just deleted.
  for (auto it = progress.records.rbegin(); it != progress.records.rend(); ++it) {
    if (!remove_record(host, it->id)) leftover = true;
  }
  for (auto it = progress.installed.rbegin(); it != progress.installed.rend(); ++it) {
    const std::string& name = it->manifest.install_name;
    // The removal is the last operand of the condition below, so it runs only once the manifest
    // was read and both identity and content hash match. A package that someone else put under
    // this name stays and counts as a leftover.
    auto manifest = read_skill_manifest(library, name);
    if (!manifest || !names_plugin(manifest->plugin, identity) ||
        manifest->content_sha256 != it->manifest.content_sha256 || !remove_skill(library, name)) {
      leftover = true;
    }
  }
  // The receipt is dropped only when nothing is left over. Otherwise it stays on disk, so the
  // plugin is still known and `remove_plugin` can work from its list. A failed write of the
  // shortened receipts also ends in the leftovers message.
  if (!leftover) {
    receipts.pop_back();
    if (write_plugin_receipts(service, receipts)) {
      return AppError::wrap(std::move(cause), std::string(kPluginInstallRolledBack));
    }
  }
  return AppError::wrap(std::move(cause), std::string(kPluginInstallLeftovers));
}

// Commits the enabled record of each skill not enabled yet; on a failed
// commit, puts back what the earlier commits replaced.
[[nodiscard]] std::expected<void, AppError> commit_plugin_selections(host::Host& host, const SkillLibrary& library,
                                                       const domain::AppState& state,
                                                       const std::vector<ManagedSkill>& skills) {
  // An empty `replaced` means the record was new, and undoing it removes it; otherwise undoing
  // commits the former record again.
  struct Change {
    domain::Skill record;
    std::optional<domain::Skill> replaced;
  };
  std::vector<Change> changes;
  for (const ManagedSkill& skill : skills) {
    const std::string& name = skill.manifest.install_name;
    const std::vector<const domain::Skill*> existing = records_named(state, name);
    // A skill that is already enabled is neither committed nor noted, so a later roll-back leaves
    // it enabled.
    if (!existing.empty() && existing.front()->enabled) continue;
    // An existing record keeps its id, so it is updated in place and can be restored under the
    // same id; only a skill without a record gets a new one.
    Change change{new_skill_record(skill.manifest, installed_skill_folder(library, name),
                                              existing.empty() ? new_id() : existing.front()->id, true),
                  existing.empty() ? std::nullopt : std::optional<domain::Skill>(*existing.front())};
    auto committed = upsert_record(host, change.record);
    if (committed) {
      changes.push_back(std::move(change));
      continue;
    }
    bool restored = true;
    // The commit that failed was never added to `changes`, so only the successful ones are undone,
    // newest first. A failed undo does not stop the others; it only changes the message.
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      auto undone = it->replaced ? upsert_record(host, *it->replaced) : remove_record(host, it->record.id);
      if (!undone) restored = false;
    }
    return std::unexpected(AppError::wrap(std::move(committed.error()),
                                          restored ? "Plugin selections were restored"
                                                   : "Some selections could not be restored; review the plugin's "
                                                     "enabled skills"));
  }
  return {};
}

// What enabling, disabling and removing a plugin start from: the skills
// lock held, the library open and the receipts read.
struct PluginWork {
  // The guard is declared first because members are destroyed in reverse order: the library and
  // receipts are gone before the lock is released.
  os::PoisonMutex::Guard guard;
  SkillLibrary library;
  std::vector<PluginReceipt> receipts;
};

// The receipts are read under the lock that the caller keeps until it writes them back, so no
// other holder of the lock can change them in between.
[[nodiscard]] std::expected<PluginWork, AppError> begin_plugin_work(SkillsService& service) {
  auto guard = service.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto library = open_private_library(service);
  if (!library) return std::unexpected(std::move(library.error()));
  auto receipts = read_plugin_receipts(service);
  if (!receipts) return std::unexpected(std::move(receipts.error()));
  return PluginWork{std::move(*guard), std::move(*library), std::move(*receipts)};
}

}  // namespace

// Takes no lock, since resolving may download. The result is handed to `install_plugin` later,
// which checks its identity and packages again.
[[nodiscard]] std::expected<ResolvedPlugin, AppError> fetch_plugin_for_review(const Marketplace& marketplace, std::string_view name) {
  auto plugin = resolve_plugin(marketplace, name, host_skill_limits());
  if (!plugin) return std::unexpected(skill_app_error(plugin.error(), "Could not download and inspect this plugin"));
  return std::move(*plugin);
}

// Builds a readable slug and adds digits from a hash of the JSON array of identity and skill name.
// The digits keep names apart when slugs agree: skills "a_b" and "a b" of one plugin both end in
// "a-b" but hash differently. The result depends only on the two arguments, so the same skill gets
// the same name each time.
[[nodiscard]] std::expected<std::string, AppError> plugin_skill_install_name(const PluginIdentity& identity, std::string_view skill) {
  const std::string identity_json = json::to_json(identity);
  // The identity can carry a path, whose bytes need not be valid UTF-8.
  if (!os::is_valid_utf8(identity_json)) return fail("path contains invalid UTF-8 characters");
  std::string input = "[" + identity_json + ",";
  // Writing the name as a JSON string escapes quotes, so a skill name cannot run into the identity
  // and make two different pairs hash alike.
  json::write_string(input, skill);
  input += "]";
  const std::string digits = sha256_hex(input).substr(0, 16);

  const std::string text = ascii_lower(fmt::format("plugin-{}-{}", identity.name, skill));
  std::string slug;
  for (const char c : text) {
    if (slug.size() >= kSlugRoom) break;
    // The cast is needed because `isalnum` is undefined for negative values, and the limit of 0x80
    // keeps out letters that a locale might add. A run of other characters becomes one hyphen:
    // "plugin-git tools-review__pr" gives "plugin-git-tools-review-pr".
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
      slug.push_back(c);
    } else if (!slug.ends_with('-')) {
      slug.push_back('-');
    }
  }
  while (slug.ends_with('-')) slug.pop_back();
  return slug + "-" + digits;
}

// `lstat` does not follow links, so even a dangling link counts as taken. Only ENOENT means free;
// other failures, such as a refused permission, are reported instead of being read as an answer.
[[nodiscard]] std::expected<bool, AppError> path_is_free(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  return std::unexpected(sys_error("lstat", path.native(), errno));
}

// Every check on every package is made before the first write, so a refused plugin leaves library,
// records and receipts unchanged. From the written receipt on, a failure goes through the
// roll-back.
[[nodiscard]] std::expected<void, AppError> install_plugin(SkillsService& service, host::Host& host, const ResolvedPlugin& plugin,
                                             bool enable) {
  auto guard = service.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const PluginIdentity& identity = plugin.identity;
  if (auto ok = validate_plugin_identity(identity); !ok) return std::unexpected(skill_app_error(ok.error()));
  if (plugin.packages.empty()) return fail("This plugin contains no compatible skills");
  if (plugin.packages.size() > kMostPluginSkills) return fail("This plugin contains too many skills");
  auto library = open_private_library(service);
  if (!library) return std::unexpected(std::move(library.error()));
  auto receipts = read_plugin_receipts(service);
  if (!receipts) return std::unexpected(std::move(receipts.error()));
  // An incomplete receipt blocks as well, so an interrupted installation has to be removed before
  // a new attempt.
  for (const PluginReceipt& receipt : *receipts) {
    if (plugin_identity_eq(receipt.identity, identity)) {
      return fail("This plugin already has an installation; remove it before reinstalling");
    }
  }
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  auto installed = installed_skills(*library);
  if (!installed) return std::unexpected(std::move(installed.error()));
  // Catches packages of this plugin that are installed without a receipt, which the loop above
  // cannot see.
  for (const ManagedSkill& skill : *installed) {
    if (names_plugin(skill.manifest.plugin, identity)) return fail("This plugin is already installed");
  }

  std::vector<std::string> names;
  std::vector<std::string> lowered_skills;
  PluginReceipt receipt{identity, {}, false};
  for (const SkillPackage& package : plugin.packages) {
    if (!names_plugin(package.plugin, identity)) return fail("A package does not belong to this reviewed plugin");
    if (builtin_origin(package.origin)) {
      // A built-in skill must have a workflow that loads; finding out here avoids an installation
      // that could not be enabled.
      if (auto ok = service.workflows().load_builtin_workflow(SelectedSkill{package.metadata.name, package}); !ok) {
        return ok;
      }
    }
    // Repeats are found without regard to case: "Review" and "review" in one plugin are refused.
    std::string lowered = ascii_lower(package.metadata.name);
    if (std::ranges::find(lowered_skills, lowered) != lowered_skills.end()) {
      return fail(fmt::format("This plugin repeats the skill name '{}'", package.metadata.name));
    }
    lowered_skills.push_back(std::move(lowered));
    auto name = plugin_skill_install_name(identity, package.metadata.name);
    if (!name) return std::unexpected(std::move(name.error()));
    const std::string lowered_name = ascii_lower(*name);
    // Both sides are lowered, because records and packages from elsewhere may use capitals and
    // would otherwise clash in all but case.
    const auto taken = [&](std::string_view other) { return ascii_lower(other) == lowered_name; };
    if (std::ranges::any_of((*state)->skills, [&](const domain::Skill& s) { return taken(s.name); }) ||
        std::ranges::any_of(*installed, [&](const ManagedSkill& s) { return taken(s.manifest.install_name); })) {
      return fail(kInstallNameTaken);
    }
    // Finds whatever lies at the target path without being in the listing, such as a stray folder
    // or link.
    auto free = path_is_free(installed_skill_folder(*library, *name));
    if (!free) return std::unexpected(std::move(free.error()));
    if (!*free) return fail(kInstallNameTaken);
    // The receipt keeps the hash of the reviewed package; `verify_plugin_installation` later
    // compares the installed manifest with it.
    receipt.skills.push_back(ReceiptSkill{*name, package.content_sha256});
    names.push_back(std::move(*name));
  }

  // The receipt comes first, so an interrupted installation is always known.
  receipts->push_back(std::move(receipt));
  if (auto written = write_plugin_receipts(service, *receipts); !written) return written;
  PluginInstallProgress progress;
  auto done = install_plugin_packages(host, service, *library, plugin, names, *receipts, progress);
  if (!done) {
    return std::unexpected(roll_back_plugin_install(host, service, *library, identity, *receipts, progress,
                                                    std::move(done.error())));
  }
  if (!enable) return {};
  // A failure here does not undo the installation: the plugin stays installed with its receipt
  // complete, and the error says that it was not enabled.
  if (auto enabled = enable_plugin_selections(service, host, *library, progress.installed); !enabled) {
    return std::unexpected(AppError::wrap(std::move(enabled.error()), std::string(kPluginNotEnabled)));
  }
  return {};
}

// Goes by the identity in each manifest and needs no receipt, so `remove_plugin` can use it when
// there is none. An empty result is an error, so a caller that gets a list has at least one skill.
[[nodiscard]] std::expected<std::vector<ManagedSkill>, AppError> verified_plugin_skills(const SkillLibrary& library,
                                                                          const PluginIdentity& identity) {
  if (auto ok = validate_plugin_identity(identity); !ok) return std::unexpected(skill_app_error(ok.error()));
  auto installed = installed_skills(library);
  if (!installed) return std::unexpected(std::move(installed.error()));
  std::vector<ManagedSkill> kept;
  for (ManagedSkill& skill : *installed) {
    if (names_plugin(skill.manifest.plugin, identity)) kept.push_back(std::move(skill));
  }
  if (kept.empty()) return fail("This plugin has no verified installed skills");
  return kept;
}

// Demands exactly the set in the receipt. The sizes must agree, so with three members listed, a
// fourth package claiming this plugin is refused just like a missing one; then each member must
// match by name and content hash.
[[nodiscard]] std::expected<std::vector<ManagedSkill>, AppError> verify_plugin_installation(const SkillLibrary& library,
                                                                              const PluginReceipt& receipt) {
  auto verified = verified_plugin_skills(library, receipt.identity);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (verified->size() != receipt.skills.size()) {
    return fail("Some plugin packages are missing or changed; remove and reinstall the plugin");
  }
  for (const ReceiptSkill& member : receipt.skills) {
    const bool matched = std::ranges::any_of(*verified, [&](const ManagedSkill& s) {
      return s.manifest.install_name == member.name && s.manifest.content_sha256 == member.content_sha256;
    });
    if (!matched) return fail(fmt::format("Plugin skill '{}' no longer matches its installation receipt", member.name));
  }
  return verified;
}

// Lists what has to be switched off or removed, which may differ from the receipt. Unlike
// `verify_plugin_installation`, it reports differences through the list instead of refusing them.
[[nodiscard]] std::expected<std::vector<ReceiptSkill>, AppError> plugin_members(const SkillLibrary& library,
                                                                  const PluginReceipt& receipt) {
  auto installed = installed_skills(library);
  if (!installed) return std::unexpected(std::move(installed.error()));
  std::vector<ReceiptSkill> members = receipt.skills;
  // For an interrupted installation, the hash found in the library replaces the one in the
  // receipt, so the later comparison in `remove_plugin` accepts the package. A complete receipt
  // keeps its own hashes, so a changed package is noticed there.
  if (!receipt.complete) {
    for (ReceiptSkill& member : members) {
      for (const ManagedSkill& skill : *installed) {
        if (skill.manifest.install_name == member.name && names_plugin(skill.manifest.plugin, receipt.identity)) {
          member.content_sha256 = skill.manifest.content_sha256;
        }
      }
    }
  }
  // Packages that claim this plugin but are not in the receipt are added with their present hash:
  // a receipt for two skills and a third in the library give three members.
  for (const ManagedSkill& skill : *installed) {
    if (!names_plugin(skill.manifest.plugin, receipt.identity)) continue;
    const bool listed =
        std::ranges::any_of(members, [&](const ReceiptSkill& m) { return m.name == skill.manifest.install_name; });
    if (!listed) members.push_back(ReceiptSkill{skill.manifest.install_name, skill.manifest.content_sha256});
  }
  return members;
}

// Takes the list by value so that the strings can be moved out. The hashes come from the library
// itself, as there is no receipt to compare with.
std::vector<ReceiptSkill> take_listing_parts(std::vector<ManagedSkill> records) {
  std::vector<ReceiptSkill> parts;
  parts.reserve(records.size());
  for (ManagedSkill& record : records) {
    parts.push_back(ReceiptSkill{std::move(record.manifest.install_name), std::move(record.manifest.content_sha256)});
  }
  return parts;
}

// Tests the selection as it would be afterwards, the skills already enabled plus those of the
// plugin, and commits only when all of it passes. It takes no lock; both callers hold the skills
// lock.
[[nodiscard]] std::expected<void, AppError> enable_plugin_selections(const SkillsService& service, host::Host& host,
                                                       const SkillLibrary& library,
                                                       const std::vector<ManagedSkill>& skills) {
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const domain::AppState& now = **state;
  std::vector<SkillSelection> selections;
  for (const domain::Skill& s : now.skills) selections.push_back(SkillSelection{s.name, s.enabled});
  auto names = validate_skill_selections(selections);
  if (!names) return std::unexpected(std::move(names.error()));

  for (const ManagedSkill& skill : skills) {
    const std::string& name = skill.manifest.install_name;
    const std::vector<const domain::Skill*> existing = records_named(now, name);
    if (existing.size() > 1) return fail("Duplicate selection records must be removed before enabling this plugin");
    if (existing.size() == 1) {
      const domain::Skill& record = *existing.front();
      // The expected record is rebuilt with the existing id and enabled flag, so only the details
      // taken from the package and its folder can differ.
      if (record != new_skill_record(skill.manifest, installed_skill_folder(library, name), record.id,
                                                record.enabled)) {
        return fail(fmt::format(
            "Selection metadata for '{}' does not match the installed package; disable and re-enable it after review",
            name));
      }
    }
    // A name that is already selected is not added twice. One that differs only in case is
    // refused, since both would answer to the same command name.
    if (std::ranges::find(*names, name) != names->end()) continue;
    const std::string lowered = ascii_lower(name);
    if (std::ranges::any_of(*names, [&](const std::string& n) { return ascii_lower(n) == lowered; })) {
      return fail(fmt::format("An enabled skill already uses the command name '{}'", name));
    }
    names->push_back(name);
  }
  if (names->size() > kMostSelectedSkills) return fail("Too many skills are selected for agent prompts");

  const WorkflowServices& workflows = service.workflows();
  std::vector<SelectedSkill> selected;
  // Counts custom skills over the whole selection, not just those of the plugin, because the limit
  // applies to everything enabled.
  std::size_t custom = 0;
  for (const std::string& name : *names) {
    auto package = read_installed_skill(library, name);
    if (!package) return std::unexpected(skill_app_error(package.error()));
    SelectedSkill skill{name, std::move(*package)};
    if (auto ok = workflows.load_builtin_workflow(skill); !ok) return ok;
    // Only skills already enabled in `now` have a record to verify here; for newly added ones the
    // lookup finds nothing, and any disabled record was compared in the loop above.
    if (const domain::Skill* record = domain::find_enabled_skill(now.skills, name)) {
      if (auto ok = verify_selected_skill_package(*record, skill.package,
                                                             installed_skill_folder(library, name));
          !ok) {
        return ok;
      }
    }
    if (!builtin_origin(skill.package.origin)) ++custom;
    selected.push_back(std::move(skill));
  }
  if (custom > kMostCustomSkills) {
    return fail("This plugin would exceed the limit of enabled custom skills; disable other skills before enabling it");
  }
  // A trial run: the text is dropped and only failure counts, so a selection that cannot be turned
  // into instructions is refused before any record changes.
  auto rendered = render_skill_instructions(selected, "",
                                            [&](const SelectedSkill& s) { return workflows.load_builtin_workflow(s); });
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  return commit_plugin_selections(host, library, now, skills);
}

// Enabling is strict and disabling lenient. Enabling needs a complete receipt that matches the
// library; disabling works from `plugin_members`, so an interrupted or altered plugin can still be
// switched off. Both need a receipt.
[[nodiscard]] std::expected<void, AppError> set_plugin_enabled(SkillsService& service, host::Host& host,
                                                 const PluginIdentity& identity, bool enabled) {
  auto work = begin_plugin_work(service);
  if (!work) return std::unexpected(std::move(work.error()));
  auto& [guard, library, receipts] = *work;
  const auto receipt = std::ranges::find_if(
      receipts, [&](const PluginReceipt& r) { return plugin_identity_eq(r.identity, identity); });
  if (receipt == receipts.end()) return fail("Reinstall this plugin to verify its complete set of skills");
  if (enabled) {
    if (!receipt->complete) return fail("Plugin installation was interrupted; remove it before reinstalling");
    auto verified = verify_plugin_installation(library, *receipt);
    if (!verified) return std::unexpected(std::move(verified.error()));
    return enable_plugin_selections(service, host, library, *verified);
  }
  auto members = plugin_members(library, *receipt);
  if (!members) return std::unexpected(std::move(members.error()));
  for (const ReceiptSkill& member : *members) {
    // Stops at the first failure; members handled before it stay disabled.
    if (auto ok = disable_skill_selection(service, host, member.name); !ok) return ok;
  }
  return {};
}

// Can be run again after a stop part-way. The receipt is kept until the end, so the next run
// starts from the same members and passes over those whose files are already gone.
[[nodiscard]] std::expected<void, AppError> remove_plugin(SkillsService& service, host::Host& host, const PluginIdentity& identity) {
  auto work = begin_plugin_work(service);
  if (!work) return std::unexpected(std::move(work.error()));
  auto& [guard, library, receipts] = *work;
  const auto receipt = std::ranges::find_if(
      receipts, [&](const PluginReceipt& r) { return plugin_identity_eq(r.identity, identity); });

  std::vector<ReceiptSkill> members;
  if (receipt != receipts.end()) {
    auto listed = plugin_members(library, *receipt);
    if (!listed) return std::unexpected(std::move(listed.error()));
    members = std::move(*listed);
  } else {
    // Without a receipt, the members are whatever installed packages name this plugin; if there
    // are none, removal is refused.
    auto verified = verified_plugin_skills(library, identity);
    if (!verified) return std::unexpected(std::move(verified.error()));
    members = take_listing_parts(std::move(*verified));
  }

  // Every member is off before any goes: a stop part-way leaves the rest
  // installed but never offered to agents.
  for (const ReceiptSkill& member : members) {
    if (auto ok = disable_skill_selection(service, host, member.name); !ok) return ok;
  }
  for (const ReceiptSkill& member : members) {
    auto manifest = read_skill_manifest(library, member.name);
    // An unreadable manifest with nothing at the path means the package is already gone, so only
    // its records remain to be cleared. If anything is still there, removal stops rather than
    // delete what it cannot verify.
    if (!manifest) {
      auto free = path_is_free(installed_skill_folder(library, member.name));
      if (!free) return std::unexpected(std::move(free.error()));
      if (!*free) {
        return std::unexpected(skill_app_error(
            manifest.error(),
            fmt::format("Plugin removal stopped at '{}': the package could not be verified; it remains disabled for "
                        "review",
                        member.name)));
      }
    } else {
      // The folder is deleted only while it holds the package on the list, so content changed
      // since then is kept.
      if (!names_plugin(manifest->plugin, identity) || manifest->content_sha256 != member.content_sha256) {
        return fail(fmt::format("Plugin removal stopped at '{}': the package changed; it remains disabled for review",
                                member.name));
      }
      if (auto removed = remove_skill(library, member.name); !removed) {
        return std::unexpected(skill_app_error(
            removed.error(), fmt::format("Plugin removal stopped at '{}'; remaining skills are disabled", member.name)));
      }
    }
    // Read anew for each member, after the commits that disabled the skills and removed earlier
    // records. Every record of that name is removed, duplicates included.
    auto state = host::shared_app_state(host);
    if (!state) return std::unexpected(std::move(state.error()));
    for (const domain::Skill* record : records_named(**state, member.name)) {
      if (auto removed = remove_record(host, record->id); !removed) {
        return std::unexpected(
            AppError::wrap(std::move(removed.error()), "Plugin files were removed, but a disabled selection record remains"));
      }
    }
  }
  // The receipt goes last, after each member's files and records; dropping it sooner would lose
  // the list that a repeated removal needs. This also ends the use of the `receipt` iterator,
  // which erasing invalidates.
  std::erase_if(receipts, [&](const PluginReceipt& r) { return plugin_identity_eq(r.identity, identity); });
  return write_plugin_receipts(service, receipts);
}

}  // namespace zintu::host_skills
