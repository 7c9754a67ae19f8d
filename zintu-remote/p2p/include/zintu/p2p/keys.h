#pragma once
// Node keys: the Ed25519 key pairs that name the endpoints of the peer-to-peer
// network. A node's address is its 32-byte public key; its secret key is the
// 32-byte seed the key pair is derived from. Plain values; any thread may use
// its own.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "zintu/error/app_error.h"

namespace zintu::p2p {

//! The refusal of 32 bytes that are not the encoding of a point of the curve.
inline constexpr std::string_view kNotACurvePoint = "not a valid Ed25519 public key: no point of the curve";
//! The refusal of a key or seed of another length than 32 bytes.
inline constexpr std::string_view kBadKeyLength = "an Ed25519 key is 32 bytes long";

//! A node's public key: 32 bytes that decode to a point of the curve.
class PublicKey {
 public:
  //! The key of `bytes`: kBadKeyLength when they are not 32 bytes long,
  //! kNotACurvePoint when they decode to no point of the curve.
  [[nodiscard]] static std::expected<PublicKey, AppError> from_bytes(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;

 private:
  explicit PublicKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  friend class SecretKey;

  std::array<std::uint8_t, 32> bytes_{};
};

//! Whether `bytes` are the encoding of a point of the Ed25519 curve (the
//! decoding of a public key, RFC 8032 section 5.1.3).
bool is_curve_point(std::span<const std::uint8_t, 32> bytes);

//! A node's secret key: the 32-byte seed. Every copy overwrites its seed with
//! zeros when it is released.
class SecretKey {
 public:
  //! A fresh key from the operating system's secure random source.
  static SecretKey generate();
  //! The key of a 32-byte seed; kBadKeyLength for another length.
  [[nodiscard]] static std::expected<SecretKey, AppError> from_seed(std::span<const std::uint8_t> seed);

  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  //! The seed itself; the caller wipes whatever copies it makes.
  std::span<const std::uint8_t, 32> seed() const { return seed_; }
  //! The public key of the pair, computed when the key was made.
  const PublicKey& public_key() const { return public_; }

 private:
  SecretKey(const std::array<std::uint8_t, 32>& seed);

  std::array<std::uint8_t, 32> seed_{};
  PublicKey public_;
};

}  // namespace zintu::p2p
