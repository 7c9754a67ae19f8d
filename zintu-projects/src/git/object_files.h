#pragma once
// Recognising the files of a repository's object store by their content. A
// plain local clone hard-links the object store of the repository it came
// from; such a link is harmless when the file is exactly the object (or pack,
// index or graph) its name and place say, which its content proves: a loose
// object hashes to its name, and every file git writes with a trailing
// checksum hashes to that checksum. Starts no process; reads only the file.

#include <string_view>

namespace zintu::projects {

//! True when the file `name` under `dir`, at `path` below ".git" (for example
//! "objects/ab/cdef…" or "objects/pack/pack-….pack"), is a regular file whose
//! content is the Git object store file its path names. Anything else,
//! unreadable files included, is false.
bool is_verified_object_file(int dir, std::string_view name, std::string_view path);

}  // namespace zintu::projects
