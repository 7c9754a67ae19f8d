#include "zintu/identities/http_client.h"

#include <utility>

namespace zintu::identities {

os::HttpsRequest identity_request(std::string method, std::string url) {
  os::HttpsRequest call;
  call.method = std::move(method);
  call.url = std::move(url);
  call.allow_plain_http = true;
  call.http_1_1 = true;
  return call;
}

os::HttpsRequest json_reply_post(std::string url, bool json_body, std::string_view body) {
  os::HttpsRequest call = identity_request("POST", std::move(url));
  call.headers = {{"content-type", json_body ? "application/json" : "application/x-www-form-urlencoded"},
                  {"accept", "application/json"}};
  call.body = body;
  return call;
}

[[nodiscard]] std::expected<HttpReply, os::HttpsError> http_call(const os::HttpsRequest& request) {
  std::expected<os::HttpsReply, os::HttpsError> reply = os::https_call(request);
  if (!reply) {
    os::HttpsError error = std::move(reply.error());
    if (error.kind == os::HttpsFailure::Setup) error.kind = os::HttpsFailure::Connect;
    return std::unexpected(std::move(error));
  }
  HttpReply out{reply->status, std::nullopt};
  if (reply->body) out.body = SecretBytes::take(std::move(*reply->body));
  return out;
}

}  // namespace zintu::identities
