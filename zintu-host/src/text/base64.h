#pragma once
// Strict standard base64 (RFC 4648): the alphabet A-Z a-z 0-9 + /, "="
// padding to a multiple of four characters, no white space, and the bits
// left over in the last character zero. Pure functions.

#include <expected>
#include <string>
#include <string_view>

namespace zintu::host_text {

//! The decoded bytes, or what is wrong with the text.
std::expected<std::string, std::string> decode_base64_strict(std::string_view text);

}  // namespace zintu::host_text
