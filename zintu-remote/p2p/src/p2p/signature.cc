/*
 * Signs and verifies messages with Ed25519 through OpenSSL's EVP interface. Both functions build a
 * key object and a digest context per call and share no state. They part ways on failure: sign()
 * ends the process, while verify() answers false for a malformed signature, a library failure and
 * a mismatch alike.
 */
#include "p2p/signature.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace zintu::p2p::detail {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

std::array<std::uint8_t, 64> sign(const SecretKey& key, std::span<const std::uint8_t> message) {
  Key pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed().data(), key.seed().size()),
           &EVP_PKEY_free);
  Context ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> out{};
  std::size_t length = out.size();
  // A valid 32-byte seed cannot fail to sign; only memory can run out.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1) {
    std::abort();
  }
  return out;
}

bool verify(const PublicKey& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  // The length is settled before OpenSSL is involved: a signature of 63 or 65 bytes is simply
  // false.
  if (signature.size() != 64) return false;
  Key pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes().data(), key.bytes().size()),
           &EVP_PKEY_free);
  Context ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes internally, so the digest argument is null and the whole message goes through
  // the one-shot call below.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace zintu::p2p::detail
