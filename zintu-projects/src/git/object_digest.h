#pragma once
// The digests of Git's object store: SHA-1 (40 hex digits) or SHA-256 (64),
// through OpenSSL. One ObjectDigest belongs to one thread.

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zintu::projects {

//! Lower-case hexadecimal of the bytes.
std::string hex_text(const unsigned char* bytes, std::size_t n);

class ObjectDigest {
 public:
  //! SHA-1 for a 40-digit name, SHA-256 otherwise.
  explicit ObjectDigest(std::size_t hex_length);
  void update(const void* data, std::size_t n);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  //! The digest's bytes; nullopt when OpenSSL failed on the way. Spends the object.
  std::optional<std::string> raw_digest();
  //! The same in hexadecimal.
  std::optional<std::string> hex_digest();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

}  // namespace zintu::projects
