#pragma once
// The references through which a provider tool's own terminal finds the
// enabled skills of its skill root: one per projected skill, with a
// sanitised, collision-free name for the tool's skill folder.
//
// This holds the building of the references from a verified skill root;
// writing them into the provider tools' folders comes with the terminal
// launch. Any thread may call these.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/error/app_error.h"

namespace zintu::tui {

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
std::expected<void, AppError> assign_scoped_names(std::vector<NativeSkillReference>& references,
                                                  const std::vector<std::string>& source_names);

//! Gives each reference its native name, visiting "zintu-" names first;
//! "Duplicate scoped native skill references" when no alternative is free.
std::expected<void, AppError> assign_native_names(std::vector<NativeSkillReference>& references);

//! The references of the skills in `skill_root`, built-in ones first, each
//! group by install name: "The verified skill projection was changed" when
//! the listing has any problem, "Too many native skill references" above 128.
std::expected<std::vector<NativeSkillReference>, AppError> build_native_skill_references(std::string_view skill_root);

}  // namespace zintu::tui
