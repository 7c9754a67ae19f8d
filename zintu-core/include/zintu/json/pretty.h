#pragma once
// The indented JSON writer: two spaces per level, each member or element on
// its own line, a key followed by ": ", empty objects and arrays as {} and [],
// keys in their stored order, strings escaped as the compact writer does, no
// new line after the last closing bracket. Pure; any thread.

#include <string>

#include "zintu/json/value.h"

namespace zintu::json {

//! The indented text of `value`.
std::string to_pretty_text(const Value& value);

}  // namespace zintu::json
