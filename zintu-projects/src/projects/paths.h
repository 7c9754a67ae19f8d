#pragma once
// Absolute-path helpers that compare paths component by component (so a
// trailing or doubled "/" makes no difference) without touching the file system.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zintu::projects {

//! The non-empty components of a path.
std::vector<std::string_view> path_components(std::string_view path);
bool same_path(std::string_view a, std::string_view b);
//! `inner` is `outer` or lies below it.
bool path_within(std::string_view inner, std::string_view outer);
//! The parent of an absolute path; nullopt for "/".
std::optional<std::string> parent_dir(std::string_view path);
//! `dir` + "/" + `name`, without doubling a trailing "/".
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace zintu::projects
