#pragma once
// The naming rules the whole skills library shares (skill names, path
// components, relative paths, built-in revisions) and its one digest.
//
// Pure functions of their text; any thread may call them.

#include <cstdint>
#include <string>
#include <string_view>

#include "zintu/os/digest.h"
#include "zintu/os/text.h"
#include "zintu/skills/error.h"

namespace zintu::skills {

//! 1 to 64 bytes of a-z, 0-9 and single inner hyphens, starting with a letter;
//! also a valid path component. Else InvalidSkill "invalid skill name: {}".
Result<void> validate_skill_name(std::string_view name);
//! One portable, unreserved path component, else UnsafeInput
//! "invalid or reserved path component: {}".
Result<void> validate_path_component(std::string_view component);
//! 1 to 4096 bytes of at most `max_components` valid components joined by "/".
Result<void> validate_relative_path(std::string_view path, std::uint64_t max_components);
//! 1 to 128 bytes of letters, digits, '-', '.', '_', starting with a letter or digit.
Result<void> validate_builtin_revision(std::string_view revision);

//! The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
using os::sha256_hex;

//! Whether the text is exactly `n` characters of 0-9 and a-f.
bool is_lower_hex(std::string_view text, std::size_t n);

//! The text with ASCII letters lowered.
std::string ascii_lower(std::string_view text);

}  // namespace zintu::skills

namespace zintu::skills {

//! Whether the text holds anything but Unicode white space.
inline bool has_non_white(std::string_view text) { return !os::trim_white_space(text).empty(); }

}  // namespace zintu::skills
