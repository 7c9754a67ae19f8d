/*
 * Performs one HTTP request with libcurl and returns the reply, a reply without its body, or an
 * error. Each call has its own handle and a Transfer that the header and body callbacks fill while
 * curl_easy_perform runs. The callbacks stop a transfer by returning 0 after setting a flag, and
 * https_call reads those flags before curl's own result code. Body buffers that are outgrown or
 * not handed on are wiped.
 */
#include "zintu/os/https.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace zintu::os {
namespace {

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void wipe_buffer(std::string& s) {
  // Covers the capacity, not just the size, as bytes of earlier content may lie beyond the current
  // end. OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is
  // not read again.
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

// What one transfer collected; the body is wiped when it is not handed on.
struct Transfer {
  CURL* easy = nullptr;
  // The most body bytes accepted; on_body keeps body.size() at or below it.
  std::size_t limit = 0;
  std::string body;
  bool declared_over_limit = false;
  bool over_limit = false;
  bool head_done = false;
  ~Transfer() { wipe_buffer(body); }
};

// At the end of each reply head: a 2xx reply that declares more than the
// limit ends the transfer before its body is read.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_off_t declared = -1;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    // Interim replies such as 100 also end with an empty line, but are not the final head.
    if (status >= 200) t.head_done = true;
    // The declared length is -1 when the reply gives none; such a body is checked only as it
    // arrives.
    if (status >= 200 && status < 300 && declared >= 0 && static_cast<std::uint64_t>(declared) > t.limit) {
      t.declared_over_limit = true;
      return 0;  // ends the transfer
    }
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  // Compared with the room left, which cannot wrap because the body never exceeds the limit. With
  // a limit of 1000 and 900 bytes held, a piece of 200 is refused whole.
  if (bytes > t.limit - t.body.size()) {
    t.over_limit = true;
    return 0;  // ends the transfer
  }
  if (t.body.size() + bytes > t.body.capacity()) {
    // Grow by hand so that no unwiped copy of the old buffer is left behind.
    std::string bigger;
    // Doubles the capacity but stays within the limit: 600 bytes held, 200 arriving and a limit of
    // 1000 reserve 1000, not 1200. The check above ensures that this is enough.
    bigger.reserve(std::min(std::max(t.body.capacity() * 2, t.body.size() + bytes), t.limit));
    bigger.assign(t.body);
    wipe_buffer(t.body);
    t.body = std::move(bigger);
  }
  t.body.append(data, bytes);
  return bytes;
}

void global_init() {
  static std::once_flag once;
  // Threads making their first calls at the same time wait here until the one initialization is
  // done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpsFailure classify_transfer_failure(int curl_code, bool connected) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpsFailure::Resolve;
    case CURLE_COULDNT_CONNECT:
      return HttpsFailure::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      // One code for every time-out: before the connection was made it is a
      // time-out of resolving or connecting.
      return connected ? HttpsFailure::Other : HttpsFailure::Connect;
    default:
      return HttpsFailure::Other;
  }
}

[[nodiscard]] std::expected<HttpsReply, HttpsError> https_call(const HttpsRequest& request) {
  global_init();
  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpsError{HttpsFailure::Setup, "the HTTP client could not be set up"});
  CURL* c = easy.get();
  Transfer transfer;
  transfer.easy = c;
  transfer.limit = request.body_limit;

  std::unique_ptr<curl_slist, CurlListDeleter> headers;
  const auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // The append returns the head of the list, usually the same pointer as before. Ownership is
    // released first, as reset would otherwise free the list it is about to hold.
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  // A name with no value removes the header that curl would add itself, so a larger upload does
  // not wait for a 100 reply.
  add_header("Expect:");

  const long timeout_ms = static_cast<long>(request.timeout.count());
  const long connect_ms = request.connect_timeout ? static_cast<long>(request.connect_timeout->count()) : timeout_ms;
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.allow_plain_http ? "http,https" : "https");
  if (request.http_1_1) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // A redirect is returned to the caller as an ordinary reply.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for time-outs, which would affect the whole process and its
  // other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  if (request.fail_on_error_status) curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  if (request.method == "POST" || request.method == "PATCH" || request.method == "DELETE") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Replaces only the method word; PATCH and DELETE are otherwise sent like a POST, with the
    // body.
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The explicit size allows NUL bytes in the body. curl does not copy the data, so the request
    // must outlive the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const auto reply_without_body = [&](HttpsBodyFault fault, std::string description = {}) {
    return HttpsReply{static_cast<std::uint16_t>(status), std::nullopt, fault, std::move(description)};
  };
  // A callback that returns 0 makes curl report a write error, so the flags are needed to tell a
  // limit from a real failure.
  if (transfer.declared_over_limit) return reply_without_body(HttpsBodyFault::DeclaredOverLimit);
  if (transfer.over_limit) return reply_without_body(HttpsBodyFault::OverLimit);
  if (code == CURLE_OK) {
    // Handed on whole: the buffer is moved, not copied.
    return HttpsReply{static_cast<std::uint16_t>(status), std::move(transfer.body)};
  }
  std::string description = detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
  // With a status known, a broken transfer still counts as a reply that lost its body. Time-outs
  // and statuses refused through CURLOPT_FAILONERROR are returned as errors instead.
  if (status > 0 && code != CURLE_OPERATION_TIMEDOUT && code != CURLE_HTTP_RETURNED_ERROR) {
    return reply_without_body(HttpsBodyFault::Interrupted, std::move(description));
  }
  // Stays zero if no connection was made, which is how a time-out while connecting is told from a
  // later one.
  curl_off_t connect_time = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_time);
  return std::unexpected(
      HttpsError{classify_transfer_failure(code, connect_time > 0), std::move(description), transfer.head_done});
}

}  // namespace zintu::os
