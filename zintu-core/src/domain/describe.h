#pragma once
// Writing tests shared by the descriptions of the domain records.

namespace zintu::domain {

//! For `.omit_if`: leaves a boolean member out while it is false.
inline bool omit_false(const void* member) { return !*static_cast<const bool*>(member); }

}  // namespace zintu::domain
