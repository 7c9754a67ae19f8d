#pragma once
// Paths compared as the caller wrote them, component by component: a trailing
// slash, repeated separators and "." components make no difference; symbolic
// links are not resolved. Pure; any thread.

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

}  // namespace zintu::providers
