#include "zintu/p2p/keys.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "zintu/os/random.h"

namespace zintu::p2p {

namespace {

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_new() {
  Bn bn(BN_new());
  if (!bn) std::abort();  // out of memory
  return bn;
}

Bn bn_word(BN_ULONG word) {
  Bn bn = bn_new();
  BN_set_word(bn.get(), word);
  return bn;
}

// The public key of a seed, as OpenSSL derives it (SHA-512 of the seed, the
// clamped scalar times the base point). A seed of 32 bytes cannot fail.
std::array<std::uint8_t, 32> derive_public(const std::array<std::uint8_t, 32>& seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
  std::array<std::uint8_t, 32> out{};
  std::size_t length = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    std::abort();  // only an exhausted allocator makes OpenSSL refuse a 32-byte seed
  }
  return out;
}

}  // namespace

bool is_curve_point(std::span<const std::uint8_t, 32> bytes) {
  // The encoding is y (little-endian, 255 bits) with the sign of x in the top
  // bit. Recover x from x^2 = (y^2 - 1) / (d y^2 + 1) mod p, p = 2^255 - 19.
  std::array<std::uint8_t, 32> little{};
  std::copy(bytes.begin(), bytes.end(), little.begin());
  const bool x_sign = (little[31] & 0x80) != 0;
  little[31] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) std::abort();
  Bn p = bn_new();
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  Bn y(BN_lebin2bn(little.data(), static_cast<int>(little.size()), nullptr));
  if (!y) std::abort();
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = -121665 / 121666 mod p
  Bn d = bn_new();
  Bn inverse(BN_mod_inverse(nullptr, bn_word(121666).get(), p.get(), ctx.get()));
  if (!inverse) std::abort();
  BN_mod_mul(d.get(), bn_word(121665).get(), inverse.get(), p.get(), ctx.get());
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());

  Bn y2 = bn_new(), u = bn_new(), v = bn_new();
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());

  // x = u v^3 (u v^7)^((p-5)/8)
  Bn v3 = bn_new(), v7 = bn_new(), t = bn_new(), exponent = bn_new(), x = bn_new();
  BN_mod_sqr(v3.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(v3.get(), v3.get(), v.get(), p.get(), ctx.get());
  BN_mod_sqr(v7.get(), v3.get(), p.get(), ctx.get());
  BN_mod_mul(v7.get(), v7.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(t.get(), u.get(), v7.get(), p.get(), ctx.get());
  BN_copy(exponent.get(), p.get());
  BN_sub_word(exponent.get(), 5);
  BN_rshift(exponent.get(), exponent.get(), 3);
  BN_mod_exp(t.get(), t.get(), exponent.get(), p.get(), ctx.get());
  BN_mod_mul(x.get(), u.get(), v3.get(), p.get(), ctx.get());
  BN_mod_mul(x.get(), x.get(), t.get(), p.get(), ctx.get());

  // v x^2 must be u (x is a root) or -u (x times sqrt(-1) is).
  Bn vx2 = bn_new(), minus_u = bn_new();
  BN_mod_sqr(vx2.get(), x.get(), p.get(), ctx.get());
  BN_mod_mul(vx2.get(), vx2.get(), v.get(), p.get(), ctx.get());
  BN_mod_sub(minus_u.get(), p.get(), u.get(), p.get(), ctx.get());
  if (BN_cmp(vx2.get(), u.get()) == 0) {
    // x is a root
  } else if (BN_cmp(vx2.get(), minus_u.get()) == 0) {
    Bn root_minus_one = bn_new();
    BN_copy(exponent.get(), p.get());
    BN_sub_word(exponent.get(), 1);
    BN_rshift(exponent.get(), exponent.get(), 2);
    BN_mod_exp(root_minus_one.get(), bn_word(2).get(), exponent.get(), p.get(), ctx.get());
    BN_mod_mul(x.get(), x.get(), root_minus_one.get(), p.get(), ctx.get());
  } else {
    return false;
  }
  // x = 0 has no negative twin: the sign bit must then be clear.
  return !(BN_is_zero(x.get()) && x_sign);
}

std::expected<PublicKey, AppError> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return fail(kBadKeyLength);
  if (!is_curve_point(bytes.first<32>())) return fail(kNotACurvePoint);
  std::array<std::uint8_t, 32> copy{};
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return PublicKey(copy);
}

SecretKey::SecretKey(const std::array<std::uint8_t, 32>& seed) : seed_(seed), public_(derive_public(seed)) {}

SecretKey SecretKey::generate() {
  std::array<std::uint8_t, 32> seed{};
  os::fill_random(seed);
  SecretKey key(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

std::expected<SecretKey, AppError> SecretKey::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return fail(kBadKeyLength);
  std::array<std::uint8_t, 32> copy{};
  std::copy(seed.begin(), seed.end(), copy.begin());
  SecretKey key(copy);
  OPENSSL_cleanse(copy.data(), copy.size());
  return key;
}

SecretKey::SecretKey(const SecretKey& other) = default;

SecretKey& SecretKey::operator=(const SecretKey& other) = default;

SecretKey::~SecretKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

}  // namespace zintu::p2p
