#pragma once
// An IP address and port as the system's sockets take them, and their text
// form "127.0.0.1:4000", "[::1]:4000" or, for a scoped IPv6 address,
// "[fe80::1%2]:4000" (the scope a number or an interface name when read, the
// number when written). Host names are not resolved. A plain value; any thread
// may use its own.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"

struct sockaddr_storage;

namespace zintu::os {

inline constexpr std::string_view kBadSocketAddress = "invalid socket address syntax";

struct SocketAddress {
  bool v6 = false;
  //! IPv4 in the first four bytes, network order.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  //! The scope (interface index) of an IPv6 address; 0 for none.
  std::uint32_t scope_id = 0;

  //! Reads the text form (a decimal port without sign, an IPv6 address in
  //! brackets); "invalid socket address syntax" when it is not one.
  [[nodiscard]] static std::expected<SocketAddress, AppError> parse(std::string_view text);
  //! An AF_INET6 address as v6, anything else read as AF_INET.
  static SocketAddress from_sockaddr(const sockaddr_storage& storage);
  //! Fills `storage`; returns the length of the address.
  unsigned to_sockaddr(sockaddr_storage& storage) const;
  std::string to_string() const;
  //! Any address of 127.0.0.0/8, or exactly ::1 (an IPv4-mapped address is not).
  bool is_loopback() const;

  //! Whether the IP is 0.0.0.0 or ::.
  bool is_unspecified() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace zintu::os
