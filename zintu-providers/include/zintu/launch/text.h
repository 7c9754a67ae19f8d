#pragma once
// Text helpers the provider runtime and the adapters share: Unicode white
// space, TOML keys, strings, inline tables and arrays for generated settings
// and "-c" overrides and the major version of a tool's version output.
//
// Pure functions; none fails; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zintu::providers {

//! Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);
//! Whether the code point is a C0 or C1 control character (U+0000 to U+001F,
//! U+007F to U+009F).
bool is_control_character(char32_t c);
//! The text with the ASCII capitals A-Z made small; every other byte as it is.
std::string ascii_lower(std::string_view text);
//! The words of UTF-8 text split at runs of Unicode white space; empty words
//! are skipped. Invalid UTF-8 sequences are kept inside words as they are.
std::vector<std::string_view> split_white_space(std::string_view text);

//! A bare key when made only of A-Z a-z 0-9 _ -, else the quoted form; "" for
//! the empty key.
std::string toml_key(std::string_view key);
//! A TOML basic string, quotes included.
std::string toml_quote_string(std::string_view text);
//! "{k = "v", …}" in the map's (byte) order; "{}" when empty.
std::string toml_inline_table(const std::map<std::string, std::string>& table);
//! "["a", "b"]"; "[]" when empty.
std::string toml_string_array(const std::vector<std::string>& items);

//! The application/x-www-form-urlencoded form of `bytes`: letters, digits and
//! "*-._" unchanged, a space as "+", every other byte as "%XX".
std::string form_urlencode(std::string_view bytes);

//! The major version of the first word that reads as a three-part version
//! ("opencode 2.0.1" gives 2, "v1.4.0-beta.2" gives 1), or none.
std::optional<std::uint64_t> major_version(std::string_view text);

}  // namespace zintu::providers
