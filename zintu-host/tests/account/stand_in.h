#pragma once
// Helpers of the account tests that talk to the loopback stand-in of the
// account service.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "zintu/json/value.h"

namespace zintu::account::testing {

//! A loopback port nothing listens on.
inline int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

//! The value of header `name` of one logged request, "(absent)" without it.
inline std::string header(const json::Value& request, std::string_view name) {
  for (const json::Value& h : request.as_object().find("headers")->as_array()) {
    if (h.as_array()[0].as_string() == name) return h.as_array()[1].as_string();
  }
  return "(absent)";
}

}  // namespace zintu::account::testing
