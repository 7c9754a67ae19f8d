#pragma once
// Ed25519 signatures with node keys: how a relay client proves the key it
// names.

#include <array>
#include <cstdint>
#include <span>

#include "zintu/p2p/keys.h"

namespace zintu::p2p::detail {

std::array<std::uint8_t, 64> sign(const SecretKey& key, std::span<const std::uint8_t> message);
bool verify(const PublicKey& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);

}  // namespace zintu::p2p::detail
