#pragma once
// The one blocking HTTP client of the system, over libcurl: one handle per
// call (nothing is reused between calls), TLS checked against the system's
// certificate authorities or a given file, one time limit for the whole call,
// redirects never followed, an error status handed back as a reply, a bound
// on the reply body, and transport failures sorted by how far the call got.
// The reply body is collected in a buffer that is wiped whenever it grows or
// is dropped, so a reply that holds a secret leaves no stray copy behind.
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

namespace zintu::os {

struct HttpsRequest {
  //! "GET", or "POST", "PATCH" or "DELETE" with `body`.
  std::string method = "GET";
  std::string url;
  //! Sent in this order, each as "name: value", beside the library's own
  //! defaults. An "Expect:" line is always added (no 100-continue round trip).
  std::vector<std::pair<std::string, std::string>> headers;
  //! The body of a POST, PATCH or DELETE; not copied, so it must outlive the call (a caller that
  //! sends credentials wipes it).
  std::string_view body;
  //! Longer reply bodies cannot be read (see HttpsReply::fault).
  std::size_t body_limit = 262144;
  //! The whole call: connecting, sending, the reply head and its body.
  std::chrono::milliseconds timeout{30000};
  //! Resolving and connecting only; none: `timeout`.
  std::optional<std::chrono::milliseconds> connect_timeout;
  //! Certificate authorities to trust instead of the system's.
  std::optional<std::string> ca_file;
  //! Sent as User-Agent; empty: no User-Agent line.
  std::string user_agent;
  //! Plain "http" URLs are taken too (loopback stand-ins); otherwise only
  //! "https" ones, and any other URL fails before anything is sent.
  bool allow_plain_http = false;
  //! HTTP/1.1 only; otherwise HTTP/2 where the server offers it.
  bool http_1_1 = false;
  //! A status of 400 or above fails the call (HttpsFailure::Other with the
  //! library's description, e.g. "The requested URL returned error: 404")
  //! instead of being handed back with its body.
  bool fail_on_error_status = false;
};

//! Why a reply came without its body.
enum class HttpsBodyFault : std::uint8_t {
  //! The body is there.
  None,
  //! A 2xx reply declared a length above the limit; nothing of it was read.
  DeclaredOverLimit,
  //! The body grew past the limit while it was read.
  OverLimit,
  //! The connection failed after the reply head (HttpsReply::description).
  Interrupted,
};

struct HttpsReply {
  std::uint16_t status = 0;
  //! None unless `fault` is None.
  std::optional<std::string> body;
  HttpsBodyFault fault = HttpsBodyFault::None;
  //! Interrupted: the library's description of the failure.
  std::string description;
};

//! Why no reply was received.
enum class HttpsFailure : std::uint8_t {
  //! The client could not be set up (out of memory): nothing was sent.
  Setup,
  //! The host name resolved to no address.
  Resolve,
  //! No connection could be made (refused, unreachable, or a time-out while
  //! resolving or connecting): nothing was sent.
  Connect,
  //! Anything after the connection was made, or of unknown extent: other
  //! I/O failures, every later time-out, TLS and protocol failures, a URL
  //! the request does not allow, and an error status when
  //! `fail_on_error_status`.
  Other,
};

struct HttpsError {
  HttpsFailure kind = HttpsFailure::Other;
  //! The HTTP library's own description of the failure; for Setup "the HTTP
  //! client could not be set up".
  std::string description;
  //! A reply head had arrived when the call failed (a time-out while the
  //! body was read).
  bool head_received = false;
};

//! One call. Fails only when no reply head was received (or the status
//! failed it, see `fail_on_error_status`, or the reply timed out).
[[nodiscard]] std::expected<HttpsReply, HttpsError> https_call(const HttpsRequest& request);

//! The category of a failed transfer: `curl_code` is libcurl's result code,
//! `connected` whether a connection had been made by then.
HttpsFailure classify_transfer_failure(int curl_code, bool connected);

}  // namespace zintu::os
