// What the kernel's socket table says of a group's connections, against
// real loopback connections of this process's own group.

#include "zintu/os/process_io.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zintu::os::process_io_test {
namespace {

// This group's connection to `port`, if the table holds it.
std::optional<TcpConnection> connection_to(int port) {
  const std::optional<std::vector<TcpConnection>> all = group_tcp_connections(::getpgrp());
  if (!all) return std::nullopt;
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  const auto found = std::ranges::find(*all, peer, &TcpConnection::peer);
  return found == all->end() ? std::nullopt : std::optional(*found);
}

TEST(ProcessIoTest, ConnectionsSayWhatArrivedAndWhetherTheyWait) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const int port = ntohs(at.sin_port);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

  // A request that is not answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::send(client, "GET", 3, 0), 3);
  std::optional<TcpConnection> c = connection_to(port);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->waiting);
  EXPECT_EQ(c->received, 0u);

  // Answered: ten bytes arrived, and it waits no longer.
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::send(server, "0123456789", 10, 0), 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c = connection_to(port);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->received, 10u);
  EXPECT_FALSE(c->waiting);

  for (const int fd : {server, client, listener}) ::close(fd);
  EXPECT_FALSE(connection_to(port));
  // Another group holds none of these.
  const std::optional<std::vector<TcpConnection>> none = group_tcp_connections(0x7ffffff0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace zintu::os::process_io_test
