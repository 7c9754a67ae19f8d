#pragma once
// Marketplace plugins in the host's private skills library: a plugin is
// fetched for review, then installed as a whole (a receipt written first,
// every package under a name derived from the plugin and the skill, a
// disabled selection record each, the receipt completed last, and a roll-back
// of what this installation made when it fails part-way); installed plugins
// are checked against their receipts and manifests, enabled and disabled as a
// whole, and removed package by package, stopping at the first package that
// cannot be proven to be theirs.
//
// Functions that take the skills lock say so; the others expect the caller to
// hold it. Commands are committed through the host's command execution as the
// calling thread's principal; the caller holds no host lock.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host_skills/receipts.h"
#include "host_skills/skills_service.h"
#include "zintu/error/app_error.h"
#include "zintu/skills/install.h"
#include "zintu/skills/library.h"
#include "zintu/skills/records.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_skills {

//! The most packages one plugin installs.
inline constexpr std::size_t kMostPluginSkills = 128;

inline constexpr std::string_view kPluginInstallRolledBack =
    "Plugin installation did not complete; its new files and selections were removed";
inline constexpr std::string_view kPluginInstallLeftovers =
    "Plugin installation did not complete. Some disabled files or selection records remain in Installed; review them "
    "before retrying";
inline constexpr std::string_view kPluginNotEnabled =
    "The plugin was installed but could not be enabled; its skills remain disabled";
inline constexpr std::string_view kInstallNameTaken =
    "An installation already uses this plugin skill; remove it before reinstalling";

//! Fetches the plugin `name` of `marketplace` and checks its packages, with
//! the host's library limits; no lock, nothing changed. "Could not download
//! and inspect this plugin" over the library's failure.
[[nodiscard]] std::expected<skills::ResolvedPlugin, AppError> fetch_plugin_for_review(
    const skills::Marketplace& marketplace, std::string_view name);

//! The library folder name of the plugin's skill `skill`: "plugin-", a slug
//! of the plugin and skill names, a hyphen and 16 hexadecimal digits of a
//! digest over the identity and the skill name; at most 64 characters.
[[nodiscard]] std::expected<std::string, AppError> plugin_skill_install_name(const skills::PluginIdentity& identity,
                                                                             std::string_view skill);

//! Whether nothing at all (not even a dangling link) is at `path`.
[[nodiscard]] std::expected<bool, AppError> path_is_free(const std::filesystem::path& path);

//! Takes the skills lock and installs a reviewed plugin, enabling its skills
//! when `enable` is set.
[[nodiscard]] std::expected<void, AppError> install_plugin(SkillsService& service, host::Host& host,
                                                           const skills::ResolvedPlugin& plugin, bool enable);

//! Takes the skills lock and enables or disables every skill of the plugin.
[[nodiscard]] std::expected<void, AppError> set_plugin_enabled(SkillsService& service, host::Host& host,
                                                               const skills::PluginIdentity& identity, bool enabled);

//! Takes the skills lock and removes the plugin's packages, selection records
//! and receipt.
[[nodiscard]] std::expected<void, AppError> remove_plugin(SkillsService& service, host::Host& host,
                                                          const skills::PluginIdentity& identity);

//! The installed skills, in listing order, whose manifest names the plugin;
//! "This plugin has no verified installed skills" when none does.
[[nodiscard]] std::expected<std::vector<skills::ManagedSkill>, AppError> verified_plugin_skills(
    const skills::SkillLibrary& library, const skills::PluginIdentity& identity);

//! The plugin's installed skills when they are exactly the receipt's members.
[[nodiscard]] std::expected<std::vector<skills::ManagedSkill>, AppError> verify_plugin_installation(
    const skills::SkillLibrary& library, const PluginReceipt& receipt);

//! The members that disabling and removal work on: the receipt's, in its
//! order (an incomplete receipt's taking the hash an installed manifest of the
//! plugin gives), then any other installed skill that names the plugin.
[[nodiscard]] std::expected<std::vector<ReceiptSkill>, AppError> plugin_members(const skills::SkillLibrary& library,
                                                                                const PluginReceipt& receipt);

//! The install name and content hash of each installed skill, in order, as
//! the members that disabling and removal work on; the rest of each record
//! is released with the list.
std::vector<ReceiptSkill> take_listing_parts(std::vector<skills::ManagedSkill> records);

//! Enables the selections of `skills` within the prompt limits; a failed
//! commit puts back what the earlier ones changed.
[[nodiscard]] std::expected<void, AppError> enable_plugin_selections(const SkillsService& service, host::Host& host,
                                                                     const skills::SkillLibrary& library,
                                                                     const std::vector<skills::ManagedSkill>& skills);

}  // namespace zintu::host_skills
