#pragma once
// The fixed vocabulary that keeps credentials, dependency trees and private
// keys out of private copies, and the check of paths to copy. Pure functions
// except file_has_private_key, which reads one file under a directory handle.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/filesystem/relative_path.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

//! A credential location (compared after ASCII lower-casing).
bool is_secret_name(std::string_view name);
//! A dependency or cache directory that walks skip (compared after ASCII lower-casing).
bool is_skipped_dir_name(std::string_view name);
//! The bytes hold the opening line of a PEM or OpenPGP private-key block.
bool contains_private_key(std::string_view bytes);
//! Searches the whole regular single-link file for a private-key block.
[[nodiscard]] std::expected<bool, StoreError> file_has_private_key(int dir, std::string_view name);

//! validate_relative_path, also refusing credential and skipped names.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> validate_copy_path(std::string_view path);

}  // namespace zintu::projects
