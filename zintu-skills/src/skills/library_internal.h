#pragma once
// Steps the library, its settings and its cache share.

#include <string>
#include <string_view>

#include "zintu/skills/error.h"

namespace zintu::skills {

//! The prefix followed by a fresh random version-4 UUID.
std::string new_temporary_name(std::string_view prefix);
//! Renames `from` over `to` within one folder and flushes it; on failure
//! `from` is unlinked and the failure returned as Io.
Result<void> rename_replacing(int dir, const std::string& from, const std::string& to);

}  // namespace zintu::skills
