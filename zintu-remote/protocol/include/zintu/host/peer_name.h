#pragma once
// The name check of enrolled devices and hosts, applied to names a peer
// gives. Pure; any thread.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zintu::remote {

inline constexpr std::size_t kMaxPeerNameBytes = 256;

//! Nothing, or the first fault: "name is blank" (nothing but Unicode white
//! space), "name exceeds 256 bytes" (the name as given, white space counted),
//! "name contains control characters" (U+0000 to U+001F, U+007F to U+009F).
[[nodiscard]] std::expected<void, std::string> validate_peer_name(std::string_view name);

}  // namespace zintu::remote
