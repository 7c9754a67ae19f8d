#pragma once
// Steps the library, its settings and its cache share.

#include <string>
#include <string_view>

#include "zintu/skills/error.h"

namespace zintu::skills {

//! The prefix followed by a fresh random version-4 UUID.
std::string new_temporary_name(std::string_view prefix);

}  // namespace zintu::skills
