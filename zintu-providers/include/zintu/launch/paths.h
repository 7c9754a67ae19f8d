#pragma once
// Paths compared as the caller wrote them, component by component: a trailing
// slash, repeated separators and "." components make no difference; symbolic
// links are not resolved. Pure (but canonical_path, which asks the file
// system); any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zintu::providers {

//! The components of a path, empty and "." ones left out.
std::vector<std::string_view> path_components(std::string_view path);
//! Both absolute or both relative, with equal components.
bool same_path(std::string_view a, std::string_view b);
//! `path` is `dir` or lies inside it.
bool path_within(std::string_view path, std::string_view dir);
//! `dir` and `name` joined by one "/" (none added after a trailing one).
std::string join_path(std::string_view dir, std::string_view name);
//! The folder above the path's last component (trailing slashes ignored);
//! the path itself when it has none ("/", "name").
std::string parent_path(std::string_view path);
//! The path's last component, trailing slashes ignored.
std::string_view last_component(std::string_view path);
//! The absolute path with every symbolic link resolved; none when it cannot
//! be resolved (a missing path included).
std::optional<std::string> canonical_path(const std::string& path);

}  // namespace zintu::providers
