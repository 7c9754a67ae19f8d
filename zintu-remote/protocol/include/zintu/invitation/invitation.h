#pragma once
// Invitations: the one-time, time-limited text with which the owner lets a
// new device enroll with a host. Its text is "zintu-invite-1." and the
// unpadded base64url of the compact InvitationWire JSON; that plaintext JSON
// (it holds the secret in hexadecimal) is wiped, spare capacity too, in both
// directions before its memory is returned. Pure; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zintu/host/address.h"
#include "zintu/json/epoch_time.h"
#include "zintu/json/uuid.h"
#include "zintu/wire/errors.h"

namespace zintu::remote {

inline constexpr std::string_view kInvitationPrefix = "zintu-invite-1.";
//! Bytes of an invitation text, white space around it left out.
inline constexpr std::size_t kMaxInvitationText = 16'384;
inline constexpr std::size_t kMaxInvitationHostName = 256;
inline constexpr std::size_t kMaxInvitationAddresses = 32;

struct Invitation {
  Uuid id;
  HostAddress host;
  std::string host_name;
  Uuid device;
  EpochTime expires_at;
  //! Proof of possession; zeroed when the invitation is released.
  std::array<std::uint8_t, 32> secret{};

  Invitation() = default;
  Invitation(const Invitation&) = default;
  Invitation(Invitation&&) = default;
  Invitation& operator=(const Invitation&) = default;
  Invitation& operator=(Invitation&&) = default;
  ~Invitation();
};

//! The invitation's text; the expiry cut to whole seconds (0 before the epoch).
std::string encode_invitation(const Invitation& invitation);

//! The invitation of a text, or the `Invitation` error with the first fault:
//! "invitation text is too long", "not a Zintu invitation", "invitation is
//! not valid base64url", "invitation payload is malformed", "unsupported
//! invitation version {}", "invitation payload exceeds bounds", "invitation
//! secret is malformed". An expired invitation parses.
[[nodiscard]] std::expected<Invitation, wire::RemoteError> parse_invitation(std::string_view text);

//! Whether `now` (by default the wall clock) is at or after the expiry.
bool invitation_expired(const Invitation& invitation, EpochTime now = EpochTime::now());

}  // namespace zintu::remote
