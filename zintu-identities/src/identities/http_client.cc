#include "zintu/identities/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace zintu::identities {

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one transfer collected; the body is wiped when it is not handed on.
struct Transfer {
  std::size_t limit = 0;
  std::string body;
  bool too_long = false;
  ~Transfer() { wipe_string(body); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  if (t.body.size() + bytes > t.limit) {
    t.too_long = true;
    return 0;  // ends the transfer
  }
  if (t.body.size() + bytes > t.body.capacity()) {
    // Grow by hand so that no unwiped copy of the old buffer is left behind.
    std::string bigger;
    bigger.reserve(std::min(std::max(t.body.capacity() * 2, t.body.size() + bytes), t.limit));
    bigger.assign(t.body);
    wipe_string(t.body);
    t.body = std::move(bigger);
  }
  t.body.append(data, bytes);
  return bytes;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpFailure classify_transfer_failure(int curl_code, bool connected) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailure::Resolve;
    case CURLE_COULDNT_CONNECT:
      return HttpFailure::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      // One code for every time-out: before the connection was made it is a
      // time-out of resolving or connecting.
      return connected ? HttpFailure::Other : HttpFailure::Connect;
    default:
      return HttpFailure::Other;
  }
}

HttpRequest json_reply_post(std::string url, bool json_body, std::string_view body) {
  HttpRequest call;
  call.url = std::move(url);
  call.headers = {{"content-type", json_body ? "application/json" : "application/x-www-form-urlencoded"},
                  {"accept", "application/json"}};
  call.body = body;
  return call;
}

std::expected<HttpReply, HttpError> http_call(const HttpRequest& request) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpError{HttpFailure::Connect, "the HTTP client could not be set up"});
  CURL* c = easy.get();
  Transfer transfer;
  transfer.limit = request.body_limit;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  const auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  add_header("Expect:");  // no 100-continue round trip

  const long timeout_ms = static_cast<long>(request.timeout.count());
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) return HttpReply{static_cast<std::uint16_t>(status), SecretBytes::take(std::move(transfer.body))};
  if (status > 0 && code != CURLE_OPERATION_TIMEDOUT) {
    // The head came; its body could not be read.
    return HttpReply{static_cast<std::uint16_t>(status), std::nullopt};
  }
  curl_off_t connect_time = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_time);
  return std::unexpected(HttpError{classify_transfer_failure(code, connect_time > 0),
                                   detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code))});
}

}  // namespace zintu::identities
