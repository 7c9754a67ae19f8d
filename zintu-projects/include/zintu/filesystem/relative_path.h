#pragma once
// The check of a relative path inside a confined tree. Pure function.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/project_records/store_error.h"

namespace zintu::projects {

//! Components of a relative path: 1..4096 bytes, no NUL, each piece 1..255
//! bytes and neither "." nor "..". Refusals carry the whole path.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> validate_relative_path(std::string_view path);

}  // namespace zintu::projects
