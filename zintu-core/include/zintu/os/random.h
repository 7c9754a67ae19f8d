#pragma once
// Random bytes from the operating system (getrandom). Without a random source
// nothing secret or unique can be made, so a failing source ends the process.
// Any thread may call. Identifiers (version 4 UUIDs) are made by new_id() in
// zintu/json/uuid.h, which draws from here.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zintu::os {

//! Fills `out` with random bytes.
void fill_random(std::span<std::uint8_t> out);

//! `n` random characters from A–Z, a–z and 0–9.
std::string random_alphanumeric(std::size_t n);

}  // namespace zintu::os
