#pragma once
// The account service's HTTP client: every call of the host to the account
// service goes through these, each with a client of its own (8 seconds for
// the whole exchange, no redirects, at most 1 MiB of answer). The answer's
// body is parsed as JSON before its status is looked at.
//
// Blocking; called from the account worker thread (and the intelligence
// evaluation), never with the account lock held.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "account/service.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"
#include "zintu/os/https.h"

namespace zintu::account {

inline constexpr std::string_view kUnsupportedMethod = "Unsupported account request method";
inline constexpr std::string_view kUnreachable = "Could not reach the Zintu account service";
inline constexpr std::string_view kResponseTooLarge = "Account response exceeds its limit";
//! The answer's head came but its body stopped arriving within the time limit.
inline constexpr std::string_view kResponseTimedOut = "The Zintu account service timed out while answering";
//! The connection broke while the answer's body was read.
inline constexpr std::string_view kResponseCutOff = "The Zintu account service's answer was cut off";
inline constexpr std::string_view kInvalidResponse = "Invalid account response";
//! Filled with the status number.
inline constexpr std::string_view kServiceReturned = "Account service returned HTTP {}";
inline constexpr std::string_view kSignInExpired = "Your Zintu sign-in expired. Sign in again.";

inline constexpr std::size_t kAccountResponseLimit = 1048576;
inline constexpr std::chrono::milliseconds kAccountRequestTimeout{8000};

//! A status and the JSON value of the body.
struct AccountResponse {
  std::uint16_t status = 0;
  json::Value value;
};

//! The settings every account-service exchange shares: the time limit, the
//! body bound, no redirect; plain HTTP only for the loopback origins the
//! configuration accepts. `timeout` is shortened by tests only.
os::HttpsRequest account_http_request(std::string method, std::string url,
                                      std::chrono::milliseconds timeout = kAccountRequestTimeout);

//! Sends `request` with `body` in the indented JSON form and the content type
//! "application/json; charset=utf-8" (unless the request names one). A
//! header value holding a control character other than tab, or DEL, fails
//! before anything is sent (HttpsFailure::Setup).
[[nodiscard]] std::expected<os::HttpsReply, os::HttpsError> send_json_body(os::HttpsRequest request, const json::Value& body);

//! One exchange with "{origin without trailing /}/v1{path}": GET without a
//! body, POST, PATCH and DELETE with `body`. Every status but a redirect
//! (3xx, never followed) is a result; a redirect is "Account service
//! returned HTTP {}" whatever its body. A body that stops arriving within
//! the time limit is kResponseTimedOut, one whose connection breaks
//! kResponseCutOff, one over the bound kResponseTooLarge.
[[nodiscard]] std::expected<AccountResponse, AppError> account_request(const AccountService& account, std::string_view method,
                                                         std::string_view path,
                                                         const std::optional<std::string>& token,
                                                         const json::Value& body = json::Value(json::Object{}),
                                                         std::chrono::milliseconds timeout = kAccountRequestTimeout);

//! account_request where a status outside 200–299 is "Account service
//! returned HTTP {}".
[[nodiscard]] std::expected<AccountResponse, AppError> account_call(const AccountService& account, std::string_view method,
                                                      std::string_view path, const std::optional<std::string>& token,
                                                      const json::Value& body = json::Value(json::Object{}),
                                                      std::chrono::milliseconds timeout = kAccountRequestTimeout);

//! account_call with the saved session's bearer token; nothing is sent while
//! signed out ("Sign in to Zintu first") or once the session has expired.
[[nodiscard]] std::expected<AccountResponse, AppError> signed_in_account_call(AccountService& account, std::string_view method,
                                                                std::string_view path,
                                                                const json::Value& body = json::Value(json::Object{}));

}  // namespace zintu::account
