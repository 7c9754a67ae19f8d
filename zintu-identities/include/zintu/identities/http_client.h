#pragma once
// The small blocking HTTP client of the identities subsystem: one handle per
// call (nothing reused between calls), HTTP/1.1 over TLS or plain loopback,
// one time limit for the whole call, redirects never followed, an error
// status handed back as a reply, a bound on the reply body, and transport
// failures sorted into the categories the token endpoint rules read.
//
// Calls share nothing and may run on any thread; each blocks its thread for
// at most about its time limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintu/identities/error.h"

namespace zintu::identities {

struct HttpRequest {
  //! "GET" or "POST".
  std::string method = "POST";
  std::string url;
  //! Sent in this order; the library adds its own defaults beside them.
  std::vector<std::pair<std::string, std::string>> headers;
  //! The POST body (may hold credentials; wiped by the caller).
  std::string_view body;
  //! Longer reply bodies cannot be read.
  std::size_t body_limit = 262144;
  //! The whole call: connecting, sending, the reply head and its body.
  std::chrono::milliseconds timeout{30000};
  //! Certificate authorities to trust instead of the system's (tests).
  std::optional<std::string> ca_file;
};

struct HttpReply {
  std::uint16_t status = 0;
  //! None when the body could not be read (too long, or the connection failed
  //! after the reply head).
  std::optional<SecretBytes> body;
};

//! Why no reply was received.
enum class HttpFailure : std::uint8_t {
  //! The host name resolved to no address.
  Resolve,
  //! No connection could be made (refused, unreachable, or a time-out while
  //! resolving or connecting): nothing was sent.
  Connect,
  //! Anything after the connection was made, or of unknown extent: other
  //! I/O failures, every later time-out, TLS and protocol failures.
  Other,
};

struct HttpError {
  HttpFailure kind = HttpFailure::Other;
  //! The HTTP library's own description of the failure.
  std::string description;
};

//! A POST of `body` (JSON when `json_body`, a form otherwise) that asks for a
//! JSON reply; the caller sets the bounds.
HttpRequest json_reply_post(std::string url, bool json_body, std::string_view body);

//! One call. Fails only when no reply head was received.
std::expected<HttpReply, HttpError> http_call(const HttpRequest& request);

//! The category of a failed transfer: `curl_code` is the library's result
//! code, `connected` whether a connection had been made by then.
HttpFailure classify_transfer_failure(int curl_code, bool connected);

}  // namespace zintu::identities
