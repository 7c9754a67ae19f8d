/*
 * Converts an IP address and port between text, the kernel's sockaddr forms and SocketAddress. The
 * object holds the address bytes in network order and the port in host order; an IPv4 address uses
 * the first 4 of the bytes. parse takes numeric addresses only and gives the same error for each
 * refusal, and to_string writes the form that parse reads.
 */
#include "zintu/os/socket_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace zintu::os {
namespace {

AppError bad_socket_address() { return AppError::from_text(std::string(kBadSocketAddress)); }

}  // namespace

std::expected<SocketAddress, AppError> SocketAddress::parse(std::string_view text) {
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:443" the closing bracket is at 4, which gives the host "::1" and the port "443".
    // The opening bracket is what marks IPv6.
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected(bad_socket_address());
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(bad_socket_address());
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character it cannot use, so "80x" is refused by the end check,
  // and 65536 by the range check.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535 || port.front() == '+') {
    return std::unexpected(bad_socket_address());
  }
  out.port = static_cast<std::uint16_t>(value);
  if (const std::size_t percent = host.find('%'); out.v6 && percent != std::string_view::npos) {
    const std::string_view scope = host.substr(percent + 1);
    host = host.substr(0, percent);
    if (scope.empty()) return std::unexpected(bad_socket_address());
    // A scope is tried as a number first, and one such as "eth0" then as an interface name. 0 from
    // either is refused, as it names no interface.
    auto [scope_end, scope_ec] = std::from_chars(scope.data(), scope.data() + scope.size(), out.scope_id);
    if (scope_ec != std::errc() || scope_end != scope.data() + scope.size()) {
      out.scope_id = ::if_nametoindex(std::string(scope).c_str());
    }
    if (out.scope_id == 0) return std::unexpected(bad_socket_address());
  }
  const std::string host_text(host);
  if (::inet_pton(out.v6 ? AF_INET6 : AF_INET, host_text.c_str(), out.ip.data()) != 1) {
    return std::unexpected(bad_socket_address());
  }
  return out;
}

SocketAddress SocketAddress::from_sockaddr(const sockaddr_storage& storage) {
  SocketAddress out;
  // Any other family is read as AF_INET, so the caller must pass one of the two.
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    out.v6 = true;
    std::memcpy(out.ip.data(), &in6.sin6_addr, 16);
    out.port = ntohs(in6.sin6_port);
    out.scope_id = in6.sin6_scope_id;
  } else {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(storage);
    std::memcpy(out.ip.data(), &in4.sin_addr, 4);
    out.port = ntohs(in4.sin_port);
  }
  return out;
}

unsigned SocketAddress::to_sockaddr(sockaddr_storage& storage) const {
  // Zeroing clears the fields not set below, such as the IPv6 flow information. The returned size
  // is the address length that calls like bind take.
  storage = {};
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, ip.data(), 16);
    in6.sin6_port = htons(port);
    in6.sin6_scope_id = scope_id;
    return sizeof(sockaddr_in6);
  }
  auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
  in4.sin_family = AF_INET;
  std::memcpy(&in4.sin_addr, ip.data(), 4);
  in4.sin_port = htons(port);
  return sizeof(sockaddr_in);
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  if (v6 && scope_id != 0) return fmt::format("[{}%{}]:{}", buf, scope_id, port);
  if (v6) return fmt::format("[{}]:{}", buf, port);
  return fmt::format("{}:{}", buf, port);
}

bool SocketAddress::is_unspecified() const {
  const std::size_t length = v6 ? 16 : 4;
  for (std::size_t i = 0; i < length; ++i) {
    if (ip[i] != 0) return false;
  }
  return true;
}

bool SocketAddress::is_loopback() const {
  if (!v6) return ip[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

}  // namespace zintu::os
