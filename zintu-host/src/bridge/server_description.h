#pragma once
// What the tool server says about itself: the protocol versions it speaks,
// the version `initialize` settles on, and the description (capabilities,
// identity, instructions) carried by the `initialize` and `server/discover`
// answers. Everything here is built from constants; any thread may call.

#include <array>
#include <string>
#include <string_view>

#include "zintu/json/value.h"

namespace zintu::bridge {

//! The versions the server speaks, oldest first.
inline constexpr std::array<std::string_view, 5> kSupportedVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                       "2025-11-25", "2026-07-28"};
//! The version answered when the client's cannot be.
inline constexpr std::string_view kDefaultVersion = "2025-11-25";
//! The first version without an `initialize` handshake; later ones order at or above it.
inline constexpr std::string_view kHandshakeBoundary = "2026-07-28";

//! The name the protocol layer reports in `serverInfo`.
inline constexpr std::string_view kImplementationName = "zintu-mcp";

//! The text that tells an agent how the tools fit together (one line of ASCII).
extern const std::string_view kInstructions;

bool is_supported_version(std::string_view version);
//! Versions compare as byte strings; a prefix orders first.
inline bool before_handshake_boundary(std::string_view version) { return version < kHandshakeBoundary; }

//! The version `initialize` answers to a client that asked for `requested`
//! (absent when it sent no text): the requested one when it is supported and
//! has a handshake, else `fallback`.
std::string negotiate_version(const std::string* requested, std::string_view fallback = kDefaultVersion);

json::Object capabilities();
json::Object server_info();
//! The `initialize` answer for the negotiated version.
json::Object initialize_result(std::string_view negotiated);
//! The `server/discover` answer.
json::Object discover_result();

}  // namespace zintu::bridge
