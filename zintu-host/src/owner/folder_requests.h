#pragma once
// The owner's folder and project requests, handed to the project
// operations: each answers one JSON value, serialized at most 768 KiB, or
// one error carrying only its outermost message.
//
// Runs on the owner socket's thread, which holds no host lock.

#include <cstddef>
#include <expected>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_projects {
class ProjectStore;
}

namespace zintu::owner {

struct Request;

inline constexpr std::string_view kNotFileOperation = "Not a file operation";
inline constexpr std::string_view kFileResponseTooLarge = "File response exceeds limits; narrow the selection";
inline constexpr std::size_t kFileResponseLimit = 786432;

//! Answers one of the twelve folder and project requests; any other gives
//! "Not a file operation"; without the project folders, "Folder service is
//! unavailable".
[[nodiscard]] std::expected<json::Value, AppError> handle_folder_request(host::Host& host, host_projects::ProjectStore* projects,
                                                           const Request& request);

}  // namespace zintu::owner
