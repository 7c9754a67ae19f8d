#pragma once
// Two small looks at the file system that never follow a symbolic link, never
// create or change anything and bound their work: a child folder that may be
// created, and the listing of a folder of at most 256 entries. The Claude Code
// session check and the Cursor chat discovery use them. Any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zintu::providers {

inline constexpr std::size_t kMaxListedEntries = 256;

//! `parent`/`name` when that path is a directory or does not exist; none when
//! it is something else (a file, a symbolic link) or its status cannot be read
//! for another reason than absence.
std::optional<std::string> child_dir(std::string_view parent, std::string_view name);

//! The full paths of the entries of a directory, in the order the system
//! returns them; empty when the path does not exist. None when it is not a
//! directory (a link to one included), cannot be read, or has more than 256
//! entries.
std::optional<std::vector<std::string>> list_dir_bounded(std::string_view path);

}  // namespace zintu::providers
