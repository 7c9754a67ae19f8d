#pragma once
// The tasks extension of the tool bridge's server capabilities.
//
// Not applied yet: the bridge refuses the task methods, so it must not
// announce the extension until it serves them.
// Pure; any thread may call it.

#include <string_view>

#include "zintu/json/value.h"

namespace zintu::bridge {

inline constexpr std::string_view kTasksExtension = "io.modelcontextprotocol/tasks";

//! `capabilities` (an object) with an `extensions` map holding
//! "io.modelcontextprotocol/tasks": {} (replacing any value under that key);
//! the map is created when missing, every other member is kept.
json::Value enable_tasks_extension(json::Value capabilities);

}  // namespace zintu::bridge
