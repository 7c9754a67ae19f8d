/*
 * Feeds bytes to one OpenSSL context and gives out the result once, raw or as hex. A failed step
 * or a finished digest clears a shared flag, after which updates do nothing and both digest calls
 * return nullopt.
 */
#include "git/object_digest.h"

namespace zintu::projects {

std::string hex_text(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // The high nibble goes first, so the byte 0xa5 becomes 'a' and then '5'.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

ObjectDigest::ObjectDigest(std::size_t hex_length) : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), hex_length == 40 ? EVP_sha1() : EVP_sha256(), nullptr) == 1;
}

void ObjectDigest::update(const void* data, std::size_t n) {
  if (ok_ && n > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, n) == 1;
}

std::optional<std::string> ObjectDigest::raw_digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1) return std::nullopt;
  ok_ = false;
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::optional<std::string> ObjectDigest::hex_digest() {
  auto raw = raw_digest();
  if (!raw) return std::nullopt;
  return hex_text(reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
}

}  // namespace zintu::projects
