/*
 * Turns the connection layer's error values into two strings, a plain message from text() and a
 * structured form from debug(), and maps service errors onto ConnectorError. The error classes
 * that wrap alternatives keep them in a variant and pick the wording by visiting it. Where one
 * error holds another, source() exposes the inner one, so a failure can be walked as a linked
 * chain down to its root. service_error_to_connector_error relies on that walk to recover a
 * specific cause, such as a missing authorization or an exceeded size limit, from a generic
 * transport failure.
 */
#include "zintu/connection/error.h"

#include <fmt/format.h>

#include "zintu/json/writer.h"

namespace zintu::connection {
namespace {

// The Some wrapper keeps a present but empty string distinct from an absent one, which prints
// None.
std::string optional_debug(const std::optional<std::string>& s) {
  return s ? "Some(" + json::debug_text(*s) + ")" : std::string("None");
}

// Merges several lambdas into one overload set for std::visit, which then selects by the
// alternative's type. None of the visitors here has a catch-all, so adding an alternative to a
// variant fails to compile until each visitor handles it. The handlers of one visit must also
// return the same type, which is why bare literals are wrapped in std::string.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string SecretRef::debug() const { return "SecretRef(" + text_ + ")"; }

std::string SecretStoreError::text() const {
  return std::visit(
      Overloaded{
          [](const Unsupported& e) {
            return fmt::format("secret reference {} is not supported by this store", e.reference.text());
          },
          [](const ReadOnly& e) { return fmt::format("secret reference {} is read only", e.reference.text()); },
          [](const Backend& e) { return fmt::format("secret store failure: {}", e.message); },
      },
      v_);
}

std::string SecretStoreError::debug() const {
  return std::visit(Overloaded{
                        [](const Unsupported& e) { return "Unsupported(" + e.reference.debug() + ")"; },
                        [](const ReadOnly& e) { return "ReadOnly(" + e.reference.debug() + ")"; },
                        [](const Backend& e) { return "Backend(" + json::debug_text(e.message) + ")"; },
                    },
                    v_);
}

std::string TooLargeError::text() const { return fmt::format("payload exceeds {} bytes", limit); }
// Doubled braces are fmt's escape for literal ones: a limit of 1024 prints as TooLargeError {
// limit: 1024 }.
std::string TooLargeError::debug() const { return fmt::format("TooLargeError {{ limit: {} }}", limit); }

// Leaves out the authorization challenge and the server's extra data; both appear in debug() only.
std::string ConnectorError::text() const {
  return std::visit(Overloaded{
                        [](const InvalidSpec& e) { return "invalid connector spec: " + e.message; },
                        [](const Secret& e) { return "secret store: " + e.error.text(); },
                        [](const Launch& e) { return "launch failed: " + e.message; },
                        [](const Connect& e) { return "connect failed: " + e.message; },
                        [](const AuthorizationRequired&) { return std::string("authorization required"); },
                        [](const Authorization& e) { return "authorization failed: " + e.message; },
                        [](const Server& e) { return fmt::format("server error {}: {}", e.code, e.message); },
                        [](const Protocol& e) { return "protocol error: " + e.message; },
                        [](const Timeout&) { return std::string("timed out"); },
                        [](const Cancelled&) { return std::string("cancelled"); },
                        [](const Closed&) { return std::string("connection closed"); },
                        [](const TooLarge& e) { return fmt::format("payload exceeds {} bytes", e.limit); },
                    },
                    v_);
}

std::string ConnectorError::debug() const {
  return std::visit(
      Overloaded{
          [](const InvalidSpec& e) { return "InvalidSpec(" + json::debug_text(e.message) + ")"; },
          [](const Secret& e) { return "Secret(" + e.error.debug() + ")"; },
          [](const Launch& e) { return "Launch(" + json::debug_text(e.message) + ")"; },
          [](const Connect& e) { return "Connect(" + json::debug_text(e.message) + ")"; },
          [](const AuthorizationRequired& e) {
            return "AuthorizationRequired { challenge: " + optional_debug(e.challenge) + " }";
          },
          [](const Authorization& e) { return "Authorization(" + json::debug_text(e.message) + ")"; },
          [](const Server& e) {
            // The data is already JSON, so it is serialised as it stands, while the message beside
            // it goes through debug_text.
            const std::string data = e.data ? "Some(" + json::to_text(*e.data) + ")" : std::string("None");
            return fmt::format("Server {{ code: {}, message: {}, data: {} }}", e.code, json::debug_text(e.message), data);
          },
          [](const Protocol& e) { return "Protocol(" + json::debug_text(e.message) + ")"; },
          [](const Timeout&) { return std::string("Timeout"); },
          [](const Cancelled&) { return std::string("Cancelled"); },
          [](const Closed&) { return std::string("Closed"); },
          [](const TooLarge& e) { return fmt::format("TooLarge {{ limit: {} }}", e.limit); },
      },
      v_);
}

// Secret is the one alternative that wraps another error, so the others end the chain here. The
// pointer refers into this object's variant: it must not outlive the error or an assignment to it.
const ErrorCause* ConnectorError::source() const {
  if (const auto* s = std::get_if<Secret>(&v_)) return &s->error;
  return nullptr;
}

std::string HttpClientError::debug() const {
  std::string out = "HttpClientError(" + json::debug_text(message_);
  if (cause_) out += ", " + cause_->debug();
  return out + ")";
}

std::string AuthorizationChallenge::text() const {
  return reason == Reason::Required ? "authorization required" : "insufficient scope";
}

std::string AuthorizationChallenge::debug() const {
  return fmt::format("AuthorizationChallenge {{ reason: {}, challenge: {} }}",
                     reason == Reason::Required ? "Required" : "InsufficientScope", json::debug_text(challenge));
}

// Only a failed request gets a prefix; the other two pass on the inner error's message unchanged.
std::string HttpTransportError::text() const {
  return std::visit(Overloaded{
                        [](const Request& e) { return "HTTP request failed: " + e.error.text(); },
                        [](const TooLarge& e) { return e.error.text(); },
                        [](const Connector& e) { return e.error.text(); },
                    },
                    v_);
}

std::string HttpTransportError::debug() const {
  return std::visit(Overloaded{
                        [](const Request& e) { return "Request(" + e.error.debug() + ")"; },
                        [](const TooLarge& e) { return "TooLarge(" + e.error.debug() + ")"; },
                        [](const Connector& e) { return "Connector(" + e.error.debug() + ")"; },
                    },
                    v_);
}

// The explicit return types are required: each lambda would otherwise yield a pointer to a
// different class, which std::visit rejects. The result is never null and points into this object.
const ErrorCause* HttpTransportError::source() const {
  return std::visit(Overloaded{
                        [](const Request& e) -> const ErrorCause* { return &e.error; },
                        [](const TooLarge& e) -> const ErrorCause* { return &e.error; },
                        [](const Connector& e) -> const ErrorCause* { return &e.error; },
                    },
                    v_);
}

namespace {

// The search of a transport failure's chain: each kind through the whole
// chain before the next kind.
std::optional<ConnectorError> search_chain(const ErrorCause* head) {
  // A challenge wins at any depth: one found third in the chain still beats a size limit found
  // first. A null head skips all four loops.
  for (const ErrorCause* c = head; c != nullptr; c = c->source()) {
    if (const auto* a = dynamic_cast<const AuthorizationChallenge*>(c)) {
      return ConnectorError(ConnectorError::AuthorizationRequired{a->challenge});
    }
  }
  // For a transport error holding a TooLargeError with limit 4096, the head itself does not match,
  // but its source() does, giving TooLarge with 4096.
  for (const ErrorCause* c = head; c != nullptr; c = c->source()) {
    if (const auto* t = dynamic_cast<const TooLargeError*>(c)) return ConnectorError(ConnectorError::TooLarge{t->limit});
  }
  // Returned as a copy, since the chain still belongs to the failure. The outermost connector
  // error is taken, so a Secret is kept whole and not replaced by the store error inside it.
  for (const ErrorCause* c = head; c != nullptr; c = c->source()) {
    if (const auto* e = dynamic_cast<const ConnectorError*>(c)) return *e;
  }
  // The passes above have already followed source() into the nested errors, so what remains to be
  // settled here is a request failure with no more specific cause.
  for (const ErrorCause* c = head; c != nullptr; c = c->source()) {
    const auto* h = dynamic_cast<const HttpTransportError*>(c);
    if (h == nullptr) continue;
    return std::visit(Overloaded{
                          [](const HttpTransportError::Connector& e) { return e.error; },
                          [](const HttpTransportError::TooLarge& e) {
                            return ConnectorError(ConnectorError::TooLarge{e.error.limit});
                          },
                          [&](const HttpTransportError::Request& e) {
                            // Restarts one level further in, so the recursion ends with the chain.
                            // If nothing turns up, the outer error's text is used, which keeps the
                            // "HTTP request failed: " prefix.
                            if (auto found = search_chain(&e.error)) return *found;
                            return ConnectorError(ConnectorError::Protocol{h->text()});
                          },
                      },
                      h->variant());
  }
  // None of the four kinds was met, as with a lone HttpClientError; the caller then falls back to
  // the failure's own text.
  return std::nullopt;
}

}  // namespace

// Every service error yields some connector error. Only Transport needs a search; the other
// alternatives map directly, with Other becoming a Protocol error that carries its message.
ConnectorError service_error_to_connector_error(const ServiceError& error) {
  return std::visit(
      Overloaded{
          [](const ServiceError::JsonRpc& e) { return ConnectorError(ConnectorError::Server{e.code, e.message, e.data}); },
          [](const ServiceError::Transport& e) {
            // The failure pointer may be null: the search then finds nothing and the result is a
            // Protocol error with an empty message.
            if (auto found = search_chain(e.failure.get())) return *found;
            return ConnectorError(ConnectorError::Protocol{e.failure ? e.failure->text() : std::string()});
          },
          [](const ServiceError::TransportClosed&) { return ConnectorError(ConnectorError::Closed{}); },
          [](const ServiceError::Cancelled&) { return ConnectorError(ConnectorError::Cancelled{}); },
          [](const ServiceError::Timeout&) { return ConnectorError(ConnectorError::Timeout{}); },
          [](const ServiceError::Other& e) { return ConnectorError(ConnectorError::Protocol{e.message}); },
      },
      error.v);
}

}  // namespace zintu::connection
