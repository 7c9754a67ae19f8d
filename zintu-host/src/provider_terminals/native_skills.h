#pragma once
// The references through which a provider tool's own terminal finds the
// enabled skills of its skill root: one per projected skill, with a
// sanitised, collision-free name for the tool's skill folder.
//
// Here: building the references from a verified skill root and writing one
// reference directory, which appears whole under its name by a rename and
// carries the host's ownership marker. Any thread may call these.

#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/domain/config.h"
#include "zintu/error/app_error.h"
#include "zintu/os/unique_fd.h"
#include "zintu/skills/library.h"

namespace zintu::provider_terminals {

struct NativeSkillReference {
  //! Only ASCII lower-case letters, digits and "-"; unique in the list.
  std::string scoped_name;
  //! `scoped_name` with the prefix "zintu-", unique in the list.
  std::string native_name;
  std::string install_name;
  //! The first 400 characters of the front-matter description.
  std::string description;
  //! "<skill root>/<install name>/SKILL.md".
  std::string skill_file;
};

//! The first 48 bytes with letters lowered and every other byte but a digit
//! made "-", trimmed of "-"; "skill" when nothing is left.
std::string sanitize_native_skill_name(std::string_view source);

//! Gives each reference its scoped name from its source name (same order):
//! a name taken earlier becomes its first 40 bytes, "-" and 12 hex digits of
//! the install name's SHA-256; "Duplicate native skill references" when
//! that is taken too.
[[nodiscard]] std::expected<void, AppError> assign_scoped_names(std::vector<NativeSkillReference>& references,
                                                  const std::vector<std::string>& source_names);

//! The order in which skills are staged: the positions of `names`, those
//! beginning with "zintu-" first, each group in its given order.
std::vector<std::size_t> order_staged_skills(const std::vector<std::string>& names);

//! The order of the projected skills: built-in ones first, then the others,
//! each group by install name (equal keys keep their order).
void order_native_skill_references(std::vector<skills::ManagedSkill>& installed);

//! Gives each reference its native name, visiting "zintu-" names first;
//! "Duplicate scoped native skill references" when no alternative is free.
[[nodiscard]] std::expected<void, AppError> assign_native_names(std::vector<NativeSkillReference>& references);

//! The references of the skills in `skill_root`, built-in ones first, each
//! group by install name: "The verified skill projection was changed" when
//! the listing has any problem, "Too many native skill references" above 128.
[[nodiscard]] std::expected<std::vector<NativeSkillReference>, AppError> build_native_skill_references(std::string_view skill_root);

//! The ownership marker file of a reference directory and its 32 bytes.
inline constexpr std::string_view kNativeSkillMarkerFile = ".zintu-managed";
inline constexpr std::string_view kNativeSkillMarker = "zintu-native-skill-reference-v1\n";
inline constexpr std::size_t kMostNativeReferenceBytes = 16384;

//! The reference's SKILL.md under the skill name `name`: "path contains
//! invalid UTF-8 characters", "Skill reference has no parent".
[[nodiscard]] std::expected<std::string, AppError> native_reference_text(std::string_view name,
                                                           const NativeSkillReference& reference);

//! Creates a new file (never through a link), mode 0600, with `bytes`.
[[nodiscard]] std::expected<void, AppError> create_native_file(const std::filesystem::path& path, std::string_view bytes);

//! Opens an existing file without following a final link or blocking;
//! "A native skill file was replaced" unless it is a regular file with one
//! link owned by the effective user.
[[nodiscard]] std::expected<UniqueFd, AppError> open_native_file(const std::filesystem::path& path, bool writable);

//! Writes the reference directory `<folder>/<directory>` holding its
//! SKILL.md under `name` and the marker, through a staging directory that is
//! removed on failure: "A native skill directory already exists", "Native
//! skill reference is too large".
[[nodiscard]] std::expected<void, AppError> write_native_reference(const std::filesystem::path& folder, std::string_view directory,
                                                     const NativeSkillReference& reference, std::string_view name);

//! Makes the references of `skill_root` visible through the provider tool's
//! own skill mechanism: Codex references in `<home>/.agents/skills` (whose
//! earlier managed references are retired first, also without a skill
//! root), Claude's plugin or "--bare" folder and Cursor's launch plugin in
//! `launch_directory`; adds the launch arguments a provider needs to `args`
//! and at most one notice to `notices`. The first failure ends it; what was
//! written before stays.
[[nodiscard]] std::expected<void, AppError> project_native_skills(domain::Provider provider, const std::filesystem::path& home,
                                                    const std::filesystem::path& launch_directory,
                                                    const std::optional<std::string>& skill_root,
                                                    std::vector<std::string>& args,
                                                    std::vector<std::string>& notices);

}  // namespace zintu::provider_terminals
