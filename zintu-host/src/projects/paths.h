#pragma once
// Paths of the project store compared as their components: repeated
// separators, "." components and a trailing separator vanish when a path is
// split, so "/a//b/./c/" and "/a/b/c" are the same path. ".." is kept as a
// component of its own and never resolved. Pure functions on byte strings.

#include <string_view>
#include <vector>

namespace zintu::host_projects {

//! The components of `path`: "/" first when it is absolute, then each name.
std::vector<std::string_view> path_components(std::string_view path);

bool same_path(std::string_view a, std::string_view b);
//! Whether `path` equals `prefix` or lies below it, by whole components.
bool path_starts_with(std::string_view path, std::string_view prefix);
//! Whether `path` is absolute and every component after the root is a plain name.
bool absolute_plain_path(std::string_view path);

}  // namespace zintu::host_projects
