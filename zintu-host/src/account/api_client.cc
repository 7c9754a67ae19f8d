#include "account/api_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "zintu/json/pretty.h"
#include "zintu/json/reader.h"

namespace zintu::account {

namespace {

AppError text(std::string_view message) { return AppError::from_text(std::string(message)); }

bool lower_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string target(const AccountService& account, std::string_view path) {
  std::string_view origin = account.origin();
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return fmt::format("{}/v1{}", origin, path);
}

AppError service_returned(std::uint16_t status) {
  return AppError::from_text(fmt::format(fmt::runtime(kServiceReturned), status));
}

}  // namespace

os::HttpsRequest account_http_request(std::string method, std::string url, std::chrono::milliseconds timeout) {
  os::HttpsRequest request;
  request.method = std::move(method);
  // The origin check lets plain HTTP through only for loopback origins.
  request.allow_plain_http = url.starts_with("http://");
  request.url = std::move(url);
  request.timeout = timeout;
  request.body_limit = kAccountResponseLimit;
  return request;
}

[[nodiscard]] std::expected<os::HttpsReply, os::HttpsError> send_json_body(os::HttpsRequest request, const json::Value& body) {
  const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                 [](const auto& h) { return lower_equal(h.first, "content-type"); });
  if (!typed) request.headers.emplace_back("content-type", "application/json; charset=utf-8");
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_value(value)) {
      return std::unexpected(os::HttpsError{os::HttpsFailure::Setup, "invalid header value"});
    }
  }
  const std::string text = json::to_pretty_text(body);
  request.body = text;
  return os::https_call(request);
}

[[nodiscard]] std::expected<AccountResponse, AppError> account_request(const AccountService& account, std::string_view method,
                                                         std::string_view path,
                                                         const std::optional<std::string>& token,
                                                         const json::Value& body, std::chrono::milliseconds timeout) {
  if (method != "GET" && method != "POST" && method != "PATCH" && method != "DELETE") {
    return std::unexpected(text(kUnsupportedMethod));
  }
  os::HttpsRequest request = account_http_request(std::string(method), target(account, path), timeout);
  request.headers.emplace_back("accept", "application/json");
  if (token) request.headers.emplace_back("authorization", "Bearer " + *token);

  std::expected<os::HttpsReply, os::HttpsError> reply;
  if (method == "GET") {
    if (!std::all_of(request.headers.begin(), request.headers.end(),
                     [](const auto& h) { return valid_header_value(h.second); })) {
      return std::unexpected(text(kUnreachable));
    }
    reply = os::https_call(request);
  } else {
    reply = send_json_body(std::move(request), body);
  }
  if (!reply) {
    // A time-out after the answer's head: the body stopped arriving.
    return std::unexpected(text(reply.error().head_received ? kResponseTimedOut : kUnreachable));
  }
  // Redirects are not followed; the owner learns where the service sent us
  // only as its status, whatever the body holds.
  if (reply->status >= 300 && reply->status <= 399) return std::unexpected(service_returned(reply->status));
  switch (reply->fault) {
    case os::HttpsBodyFault::None:
      break;
    case os::HttpsBodyFault::Interrupted:
      return std::unexpected(text(kResponseCutOff));
    case os::HttpsBodyFault::DeclaredOverLimit:
    case os::HttpsBodyFault::OverLimit:
      return std::unexpected(text(kResponseTooLarge));
  }
  if (!reply->body) return std::unexpected(text(kResponseTooLarge));
  auto value = json::parse_value(*reply->body);
  if (!value) return std::unexpected(text(kInvalidResponse));
  return AccountResponse{reply->status, std::move(*value)};
}

[[nodiscard]] std::expected<AccountResponse, AppError> account_call(const AccountService& account, std::string_view method,
                                                      std::string_view path, const std::optional<std::string>& token,
                                                      const json::Value& body, std::chrono::milliseconds timeout) {
  auto response = account_request(account, method, path, token, body, timeout);
  if (!response) return response;
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(service_returned(response->status));
  }
  return response;
}

[[nodiscard]] std::expected<AccountResponse, AppError> signed_in_account_call(AccountService& account, std::string_view method,
                                                                std::string_view path, const json::Value& body) {
  auto session = current_session(account);
  if (!session) return std::unexpected(std::move(session.error()));
  if (unix_time_secs() >= session->expires_at) return std::unexpected(text(kSignInExpired));
  return account_call(account, method, path, session->access_token, body);
}

}  // namespace zintu::account
