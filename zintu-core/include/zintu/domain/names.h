#pragma once
// Lower-casing and the free-name test used to choose default names.
// Pure functions; any thread may call them.

#include <span>
#include <string>
#include <string_view>

namespace zintu::domain {

//! The full Unicode lower-case form of UTF-8 text (no locale rules; final sigma
//! handled). Ill-formed bytes become U+FFFD.
std::string unicode_lower(std::string_view text);

//! Whether `candidate` is free: no text of `taken` equals its lower-case form
//! byte for byte. The taken names are compared as given, so callers pass them
//! already lower-cased.
bool is_name_free(std::span<const std::string> taken, std::string_view candidate);

}  // namespace zintu::domain
