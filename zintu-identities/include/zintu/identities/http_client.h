#pragma once
// The identities subsystem's calls over the one HTTPS client
// (zintu/os/https.h): HTTP/1.1, plain http taken too (loopback stand-ins),
// an error status handed back as a reply, and the reply body handed over as
// SecretBytes, wiped when dropped.
//
// Calls share nothing and may run on any thread; each blocks its thread for
// at most about its time limit.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/identities/error.h"
#include "zintu/os/https.h"

namespace zintu::identities {

struct HttpReply {
  std::uint16_t status = 0;
  //! None when the body could not be read (too long, or the connection failed
  //! after the reply head).
  std::optional<SecretBytes> body;
};

//! A request of `method` ("GET" or "POST") to `url`; the caller sets the
//! headers, the body and the bounds.
os::HttpsRequest identity_request(std::string method, std::string url);

//! A POST of `body` (JSON when `json_body`, a form otherwise) that asks for a
//! JSON reply; the caller sets the bounds.
os::HttpsRequest json_reply_post(std::string url, bool json_body, std::string_view body);

//! One call. Fails only when no reply head was received; a client that could
//! not be set up counts as a failed connection (nothing was sent).
[[nodiscard]] std::expected<HttpReply, os::HttpsError> http_call(const os::HttpsRequest& request);

}  // namespace zintu::identities
