#pragma once
// Removing a folder with everything below it, by open folders.

#include <string>

namespace zintu::os {

//! Removes the folder `path` with everything below it, never following a
//! symbolic link (a link is removed, not what it points to), walking by open
//! folders so that no path is looked up twice. Best effort: what cannot be
//! removed stays, and so do the folders that hold it. Nothing to do when
//! `path` does not exist; a `path` that is not a folder is left alone.
void remove_tree(const std::string& path);

}  // namespace zintu::os
