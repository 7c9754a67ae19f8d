#pragma once
// SHA-256 digests in lower-case hexadecimal, the form every stored digest of
// the program takes (file versions, manifests, cached documents). A Sha256
// belongs to one thread; sha256_hex may be called from any.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zintu::os {

//! A digest fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  //! The digest of everything fed so far, as 64 hex digits; the object is
  //! spent afterwards.
  std::string hex_digest();
  //! The same digest as its 32 bytes; the object is spent afterwards.
  std::array<std::uint8_t, 32> digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

//! The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
//! The SHA-256 of `bytes` as its 32 bytes.
std::array<std::uint8_t, 32> sha256_bytes(std::string_view bytes);

}  // namespace zintu::os
