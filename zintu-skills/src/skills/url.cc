/*
 * Splits URLs into parts with libcurl's URL parser, compares a parsed URL with a host and port,
 * and percent-encodes path segments. parse owns the libcurl handle for the length of the call and
 * copies each part out, so a Url does not depend on libcurl memory.
 */
#include "zintu/skills/url.h"

#include <curl/curl.h>

#include <memory>

#include "zintu/skills/names.h"

namespace zintu::skills::url {
namespace {

struct HandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

// An absent part becomes nullopt. libcurl allocates the text, so it is copied and then released
// with curl_free.
std::optional<std::string> part(CURLU* h, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(h, which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace

[[nodiscard]] std::expected<Url, std::string> parse(std::string_view text) {
  std::unique_ptr<CURLU, HandleDeleter> h(curl_url());
  if (!h) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  // libcurl takes a C string, which would end at a NUL and drop the rest unseen.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(curl_url_strerror(CURLUE_MALFORMED_INPUT)));
  }
  const std::string owned(text);
  // The flag admits schemes libcurl cannot transfer, so callers have to check the scheme
  // themselves.
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  Url u;
  u.scheme = ascii_lower(part(h.get(), CURLUPART_SCHEME).value_or(""));
  u.host = ascii_lower(part(h.get(), CURLUPART_HOST).value_or(""));
  u.port = part(h.get(), CURLUPART_PORT);
  u.user = part(h.get(), CURLUPART_USER);
  u.password = part(h.get(), CURLUPART_PASSWORD);
  u.path = part(h.get(), CURLUPART_PATH).value_or("/");
  u.query = part(h.get(), CURLUPART_QUERY);
  u.fragment = part(h.get(), CURLUPART_FRAGMENT);
  return u;
}

bool same_authority(const Url& u, std::string_view authority) {
  std::string_view host = authority;
  std::string_view port = "443";
  // A colon followed by ] belongs to an IPv6 address: [::1] stays whole with port 443, while
  // [::1]:8443 splits into [::1] and 8443. Ports are compared as text, and the scheme is not
  // compared.
  if (const std::size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  return u.host == ascii_lower(host) && u.port.value_or("443") == port;
}

// Works byte by byte and escapes the slash too, so pass one segment, not a path: a/b gives a%2Fb.
std::string encode_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : segment) {
    // A plain char may be negative, which would give a bad index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace zintu::skills::url
