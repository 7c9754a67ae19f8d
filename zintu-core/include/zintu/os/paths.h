#pragma once
// Paths as the caller wrote them, compared and taken apart by components,
// with one meaning shared by every library. Lexical: nothing is looked up on
// disk, symbolic links are not followed, and ".." is a name like any other
// (never resolved). Repeated separators, a trailing separator and "."
// components do not count, so "/a//b/./c/" is "/a/b/c" and "./a" is "a"; an
// absolute path and a relative one are never the same path. The empty path
// and "." are both the empty relative path.
//
// Pure functions of their arguments (but canonical_path, which asks the file
// system); any thread may call them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zintu::os {

//! Whether `path` starts at the root ("/").
inline bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

//! The names of `path` in order, without the root: empty and "." components
//! are left out, ".." is kept. "/" and "" both have none. The views point
//! into `path`.
std::vector<std::string_view> path_components(std::string_view path);

//! Both absolute or both relative, with equal components.
bool same_path(std::string_view a, std::string_view b);

//! `inner` is `outer` or lies below it, by whole components ("/ab" is not
//! within "/a"); both absolute or both relative.
bool path_within(std::string_view inner, std::string_view outer);

//! The path without its last component, written plainly ("/a//b/" gives
//! "/a", "a/b" gives "a", "/a" gives "/", "name" gives ""); none for "/" and
//! for the empty path, which have no last component.
std::optional<std::string> parent_path(std::string_view path);

//! The last component ("/a/b/" gives "b"); "/" for the root and "" for the
//! empty path.
std::string_view last_component(std::string_view path);

//! `dir` and `name` joined by one "/", none added after a trailing one.
//! `name` is appended as given; an empty `dir` gives "/" + `name`.
std::string join_path(std::string_view dir, std::string_view name);

//! Whether `path` is absolute and has no ".." component.
bool absolute_plain_path(std::string_view path);

// --- On the file system -----------------------------------------------------

//! The absolute path with every symbolic link, "." and ".." resolved
//! (realpath); the errno value when it cannot be resolved, ENOENT for a
//! missing path among them.
[[nodiscard]] std::expected<std::string, int> canonical_path(const std::string& path);

//! The running program's own file (/proc/self/exe); the errno value when it
//! cannot be read.
[[nodiscard]] std::expected<std::string, int> own_program_path();

//! The absolute `path` opened with `flags` in one call that refuses every
//! symbolic link on the way (openat2 with RESOLVE_NO_SYMLINKS); -1 with errno
//! set when it cannot be, ENOSYS where the system lacks the call.
[[nodiscard]] int open_without_links(const std::string& path, int flags);

//! The folder `name` in the folder `dir` opened only to pass through it
//! (O_PATH, close-on-exec): enough for the *at calls below it and for
//! fstat, where a plain open would need the right to read it (a folder of
//! another user with mode 0711 may be searched, not read). As a plain open
//! with O_DIRECTORY | O_NOFOLLOW, it fails with ENOTDIR for a symbolic link
//! and for anything else that is not a folder; -1 with errno set.
[[nodiscard]] int open_passage_at(int dir, const char* name);

}  // namespace zintu::os
