#pragma once
// The token endpoint client: one refresh of an OAuth login (a POST of a
// RefreshRequest) answered with a TokenReply or a RefreshFailure, and the
// rules every token endpoint reply is read by: which error replies are
// terminal, and what a successful reply holds. Also the broker's clock.
//
// The client and the clock hold no state beyond their settings; calls on
// different threads do not interact. A refresh blocks its thread for at most
// about the client's time limit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/identities/login_documents.h"
#include "zintu/identities/time.h"
#include "zintu/json/fwd.h"
#include "zintu/launch/text.h"

namespace zintu::identities {

enum class RefreshFailureKind : std::uint8_t {
  //! No request reached the server, or its error reply is transient.
  Transient,
  //! The endpoint is not allowed, or the server's error reply is terminal.
  Terminal,
  //! A request may have reached the server, but no usable answer was read.
  OutcomeUnknown,
};

struct RefreshFailure {
  RefreshFailureKind kind = RefreshFailureKind::Transient;
  std::string message;
  friend bool operator==(const RefreshFailure&, const RefreshFailure&) = default;
};

using RefreshResult = std::expected<TokenReply, RefreshFailure>;

class RefreshTransport {
 public:
  virtual ~RefreshTransport() = default;
  [[nodiscard]] virtual RefreshResult refresh_token_request(const RefreshRequest& request) const = 0;
};

//! The transport over HTTP(S).
class HttpRefreshTransport final : public RefreshTransport {
 public:
  //! `ca_file` replaces the system's certificate authorities (tests).
  explicit HttpRefreshTransport(std::chrono::milliseconds timeout, std::optional<std::string> ca_file = {})
      : timeout_(timeout), ca_file_(std::move(ca_file)) {}
  [[nodiscard]] RefreshResult refresh_token_request(const RefreshRequest& request) const override;

 private:
  std::chrono::milliseconds timeout_;
  std::optional<std::string> ca_file_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time now() const override { return Time::now(); }
};

//! The form encoding the provider runtime defines.
using providers::form_urlencode;

//! The request body: a form, or compact JSON when `json_body` is set.
SecretBytes refresh_body(const RefreshRequest& request);

//! Whether a refresh may be sent to `endpoint`: https, or plain http to
//! 127.0.0.1 or localhost.
bool refresh_endpoint_allowed(std::string_view endpoint);

struct TokenErrorVerdict {
  bool terminal = false;
  std::string message;
};

//! How an error reply of the token endpoint is read for `provider`.
TokenErrorVerdict classify_token_error(Provider provider, std::uint16_t status, const json::Value& reply);

//! The reply body as JSON (null when it is not JSON); the body is wiped.
json::Value take_json_reply(SecretBytes& body);
//! A successful reply; fails with "token endpoint reply had no access_token".
[[nodiscard]] std::expected<TokenReply, std::string> parse_token_reply(const json::Value& reply);

}  // namespace zintu::identities
