/*
 * Converts an Invitation to its text form and back. The text is a fixed prefix followed by
 * unpadded base64url of a JSON payload, in which the secret is written as 64 hex digits. Parsing
 * checks the cheap outer properties first, then the payload's version, sizes and secret. The
 * intermediate JSON is wiped on each way out, because it contains the secret.
 */
#include "zintu/invitation/invitation.h"

#include <string.h>

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "zintu/identity/node_key.h"
#include "zintu/identity/private_file.h"
#include "zintu/json/message.h"
#include "zintu/os/base64.h"
#include "zintu/os/text.h"

namespace zintu::remote {
namespace {

using wire::RemoteError;

RemoteError refusal(std::string text) { return RemoteError::of(RemoteError::Kind::Invitation, std::move(text)); }

}  // namespace

Invitation::~Invitation() { ::explicit_bzero(secret.data(), secret.size()); }

std::string encode_invitation(const Invitation& invitation) {
  InvitationWire payload;  // wipes its secret text when it goes
  payload.version = 1;
  payload.id = invitation.id;
  payload.host = invitation.host;
  payload.host_name = invitation.host_name;
  payload.device = invitation.device;
  // The payload's expiry is unsigned, so a time before the epoch is clamped: -5 becomes 0. The
  // part below a second is dropped.
  payload.expires_at = invitation.expires_at.secs < 0 ? 0 : static_cast<std::uint64_t>(invitation.expires_at.secs);
  payload.secret = identity::key_text(invitation.secret);
  std::string json;
  identity::WipeOnExit wipe_json(json);
  json.reserve(128);
  json::write(json, payload);
  std::string text(kInvitationPrefix);
  text += os::encode_base64(json, os::kBase64UrlUnpadded);
  return text;
}

[[nodiscard]] std::expected<Invitation, RemoteError> parse_invitation(std::string_view text) {
  // Trimmed before the length check, so white space around pasted text does not count towards the
  // limit.
  text = os::trim_white_space(text);
  if (text.size() > kMaxInvitationText) return std::unexpected(refusal("invitation text is too long"));
  if (!text.starts_with(kInvitationPrefix)) return std::unexpected(refusal("not a Zintu invitation"));
  auto decoded = os::decode_base64_strict(text.substr(kInvitationPrefix.size()), os::kBase64UrlUnpadded);
  if (!decoded) return std::unexpected(refusal("invitation is not valid base64url"));
  std::string& json = *decoded;
  // json refers into decoded, so this guard must be declared after it: it then runs first, while
  // the string still exists.
  identity::WipeOnExit wipe_json(json);

  auto payload = json::from_message<InvitationWire>(json);
  if (!payload) return std::unexpected(refusal("invitation payload is malformed"));
  // A point in time holds signed seconds: a later expiry has no form here.
  if (payload->expires_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(refusal("invitation payload is malformed"));
  if (payload->version != 1) return std::unexpected(refusal(fmt::format("unsupported invitation version {}", payload->version)));
  if (payload->host_name.size() > kMaxInvitationHostName || payload->host.addrs.size() > kMaxInvitationAddresses)
    return std::unexpected(refusal("invitation payload exceeds bounds"));
  // The same 64-digit lowercase form that key_text produced when the invitation was encoded.
  auto secret = identity::decode_key_text(payload->secret);
  if (!secret) return std::unexpected(refusal("invitation secret is malformed"));

  Invitation invitation;
  invitation.id = payload->id;
  invitation.host = std::move(payload->host);
  invitation.host_name = std::move(payload->host_name);
  invitation.device = payload->device;
  invitation.expires_at = EpochTime{static_cast<std::int64_t>(payload->expires_at), 0};
  invitation.secret = *secret;
  ::explicit_bzero(secret->data(), secret->size());
  return invitation;
}

// The expiry second itself already counts as expired. parse_invitation accepts an old invitation,
// so callers have to ask here.
bool invitation_expired(const Invitation& invitation, EpochTime now) { return now >= invitation.expires_at; }

}  // namespace zintu::remote
