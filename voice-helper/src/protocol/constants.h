#pragma once
// Protocol constants, fixed at build time.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zintu::voice::protocol {

inline constexpr std::int64_t kProtocolVersion = 1;
inline constexpr std::string_view kHelperVersion = "0.1.0";
//! Bytes of one request line.
inline constexpr std::size_t kMaxLineBytes = 1048576;
//! Characters of a text to speak.
inline constexpr std::size_t kMaxTextChars = 32768;
//! Entries of `contextual_strings`.
inline constexpr std::size_t kMaxContextStrings = 100;
//! Characters of one contextual string.
inline constexpr std::size_t kMaxContextStringChars = 100;
//! Nesting of arrays and objects in a request, and in a message written.
inline constexpr std::size_t kMaxJsonDepth = 128;

}  // namespace zintu::voice::protocol
