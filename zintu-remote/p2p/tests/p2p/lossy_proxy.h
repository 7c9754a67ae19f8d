#pragma once
// A UDP proxy on 127.0.0.1 that loses and reorders datagrams: the dialler
// sends to address(); the proxy forwards to the target from a socket of its
// own and sends the answers back. Every tenth datagram (in each direction) is
// dropped, and every seventh is held back and sent after the next one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zintu/os/socket_address.h"

namespace zintu::p2p::test {

class LossyProxy {
 public:
  explicit LossyProxy(const os::SocketAddress& target) : target_(target) {
    front_ = open_socket();
    back_ = open_socket();
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~LossyProxy() {
    thread_.request_stop();
    thread_.join();
    ::close(front_);
    ::close(back_);
  }

  os::SocketAddress address() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&storage), &length);
    return os::SocketAddress::from_sockaddr(storage);
  }

 private:
  struct Direction {
    std::size_t count = 0;
    std::optional<std::vector<std::uint8_t>> held;
  };

  static int open_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("proxy socket");
    }
    return fd;
  }

  static void forward(Direction& direction, int fd, const sockaddr_storage& to, socklen_t length,
                      std::vector<std::uint8_t> datagram) {
    const std::size_t n = ++direction.count;
    if (n % 10 == 0) return;
    auto send = [&](const std::vector<std::uint8_t>& bytes) {
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), length);
    };
    if (n % 7 == 0 && !direction.held) {
      direction.held = std::move(datagram);
      return;
    }
    send(datagram);
    if (direction.held) {
      send(*direction.held);
      direction.held.reset();
    }
  }

  void run(std::stop_token stop) {
    sockaddr_storage target{};
    const socklen_t target_length = target_.to_sockaddr(target);
    sockaddr_storage client{};
    socklen_t client_length = 0;
    Direction out, back;
    std::vector<std::uint8_t> buffer(65536);
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        ssize_t n = ::recvfrom(front_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n > 0) {
          client = from;
          client_length = from_length;
          forward(out, back_, target, target_length, {buffer.begin(), buffer.begin() + n});
        }
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::recv(back_, buffer.data(), buffer.size(), 0);
        if (n > 0 && client_length > 0) forward(back, front_, client, client_length, {buffer.begin(), buffer.begin() + n});
      }
    }
  }

  const os::SocketAddress target_;
  int front_ = -1;
  int back_ = -1;
  std::jthread thread_;  // last: joined before the sockets close
};

}  // namespace zintu::p2p::test
