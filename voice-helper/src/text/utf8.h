#pragma once
// UTF-8 checks and repair. Pure functions; callable from any thread.

#include <string>
#include <string_view>

namespace zintu::voice::text {

//! True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

//! `bytes` with each ill-formed sequence (each maximal subpart of one)
//! replaced by U+FFFD; well-formed input comes back unchanged. The result is
//! never shorter than the input.
std::string repair_utf8(std::string_view bytes);

}  // namespace zintu::voice::text
