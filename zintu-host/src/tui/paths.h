#pragma once
// Paths compared as sequences of components: repeated and trailing
// separators and "." components in the middle do not count, so "/a//b/./c/"
// equals "/a/b/c"; nothing is resolved on disk.
//
// Pure functions; any thread may call them.

#include <optional>
#include <string>
#include <string_view>

namespace zintu::tui {

//! Whether the two paths have the same components.
bool same_path(std::string_view a, std::string_view b);

//! The path without its last component; none for "/", "" and paths that end
//! in a root or prefix (a relative single name has the empty path as parent).
std::optional<std::string> parent_path(std::string_view path);

inline bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

}  // namespace zintu::tui
