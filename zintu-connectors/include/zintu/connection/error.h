#pragma once
// The one error type of the connector library, ConnectorError, whose text is
// what an agent reads when a connector call fails, and the errors that travel
// with it: the secret store's SecretStoreError, TooLargeError, the HTTP
// transport's HttpTransportError, and ServiceError, the failure of one request
// as the JSON-RPC client layer reports it, mapped onto ConnectorError by
// service_error_to_connector_error.
//
// Every error here is an ErrorCause: a text form, a debugging form and an
// optional cause, so that a transport failure can be searched along its chain
// of causes. All are plain values, copied whole; any thread may use them.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zintu/connection/secret_ref.h"
#include "zintu/json/value.h"

namespace zintu::connection {

//! What a request answered by a message the host cannot read fails with
//! (`Protocol`), before why: the server did take the request.
inline constexpr std::string_view kUnreadableAnswer = "the answer could not be read: ";

//! One link of an error's chain of causes.
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
  //! The text form, what a reader is shown.
  virtual std::string text() const = 0;
  //! The debugging form; never shown to a user.
  virtual std::string debug() const = 0;
  //! The next link of the chain, or nullptr.
  virtual const ErrorCause* source() const { return nullptr; }
};

//! A failure of a SecretStore.
class SecretStoreError final : public ErrorCause {
 public:
  struct Unsupported {
    SecretRef reference;
  };
  struct ReadOnly {
    SecretRef reference;
  };
  struct Backend {
    std::string message;
  };
  using Variant = std::variant<Unsupported, ReadOnly, Backend>;

  //! From a variant or any one of its alternatives.
  template <class T>
    requires std::constructible_from<Variant, T&&>
  SecretStoreError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }

  std::string text() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

//! A payload over its byte limit.
class TooLargeError final : public ErrorCause {
 public:
  explicit TooLargeError(std::uint64_t limit) : limit(limit) {}
  std::uint64_t limit;
  //! "payload exceeds {} bytes".
  std::string text() const override;
  //! "TooLargeError { limit: {} }".
  std::string debug() const override;
};

class ConnectorError final : public ErrorCause {
 public:
  struct InvalidSpec {
    std::string message;
  };
  struct Secret {
    SecretStoreError error;
  };
  struct Launch {
    std::string message;
  };
  struct Connect {
    std::string message;
  };
  struct AuthorizationRequired {
    std::optional<std::string> challenge;
  };
  struct Authorization {
    std::string message;
  };
  struct Server {
    std::int32_t code = 0;
    std::string message;
    std::optional<json::Value> data;
  };
  struct Protocol {
    std::string message;
  };
  struct Timeout {};
  struct Cancelled {};
  struct Closed {};
  struct TooLarge {
    std::uint64_t limit = 0;
  };
  using Variant = std::variant<InvalidSpec, Secret, Launch, Connect, AuthorizationRequired, Authorization, Server,
                               Protocol, Timeout, Cancelled, Closed, TooLarge>;

  //! From a variant or any one of its alternatives.
  template <class T>
    requires std::constructible_from<Variant, T&&>
  ConnectorError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  //! The text an agent reads, e.g. "server error -32602: Invalid params".
  std::string text() const override;
  //! The variant name with its fields, e.g. `Server { code: -32602, message: "Invalid params", data: None }`.
  std::string debug() const override;
  //! The SecretStoreError of `Secret`; nothing for the others.
  const ErrorCause* source() const override;

 private:
  Variant v_;
};

//! The HTTP client's own failure, with its chain of causes.
class HttpClientError final : public ErrorCause {
 public:
  explicit HttpClientError(std::string message, std::shared_ptr<const ErrorCause> cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string text() const override { return message_; }
  std::string debug() const override;
  const ErrorCause* source() const override { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const ErrorCause> cause_;
};

//! A server that asked for authorization, with its challenge (the text of its
//! WWW-Authenticate answer). Raised by the HTTP transports.
class AuthorizationChallenge final : public ErrorCause {
 public:
  enum class Reason : std::uint8_t { Required, InsufficientScope };
  AuthorizationChallenge(Reason reason, std::string challenge) : reason(reason), challenge(std::move(challenge)) {}
  Reason reason;
  std::string challenge;
  std::string text() const override;
  std::string debug() const override;
};

//! The error of the HTTP transport.
class HttpTransportError final : public ErrorCause {
 public:
  struct Request {
    HttpClientError error;
  };
  struct TooLarge {
    TooLargeError error;
  };
  struct Connector {
    ConnectorError error;
  };
  using Variant = std::variant<Request, TooLarge, Connector>;

  //! From a variant or any one of its alternatives.
  template <class T>
    requires std::constructible_from<Variant, T&&>
  HttpTransportError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }

  std::string text() const override;
  std::string debug() const override;
  //! The client error, the TooLargeError, or the inner ConnectorError itself.
  const ErrorCause* source() const override;

 private:
  Variant v_;
};

//! A failure of one request as the JSON-RPC client layer reports it.
struct ServiceError {
  //! The server answered with a JSON-RPC error.
  struct JsonRpc {
    std::int32_t code = 0;
    std::string message;
    std::optional<json::Value> data;
  };
  //! Sending over the transport failed; `failure` heads the chain of causes.
  struct Transport {
    std::shared_ptr<const ErrorCause> failure;
  };
  struct TransportClosed {};
  struct Cancelled {};
  struct Timeout {};
  //! Anything else, such as an answer of the wrong kind.
  struct Other {
    std::string message;
  };
  std::variant<JsonRpc, Transport, TransportClosed, Cancelled, Timeout, Other> v;
};

//! The ConnectorError a client-layer failure maps onto; never fails.
ConnectorError service_error_to_connector_error(const ServiceError& error);

}  // namespace zintu::connection
