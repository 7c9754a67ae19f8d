// A stop of a registry ends every connection that is not busy at once (a
// read blocked on it wakes), lets a busy one finish until the deadline and
// then ends it too (a write blocked on it fails), and refuses every later
// connection and request.

#include "zintu/os/connection_registry.h"

#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zintu/os/io.h"

namespace zintu::os::connection_registry_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a wait that should end at once must not take anywhere near it.
constexpr auto kLong = 20s;

struct Pair {
  UniqueFd server;
  UniqueFd client;
};

Pair socket_pair() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Whether the peer of `client` has shut its side down: an end of stream is readable.
bool ended(const UniqueFd& client) {
  pollfd p{client.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char byte;
  return ::recv(client.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

TEST(ConnectionRegistry, AStopEndsIdleConnectionsAtOnceAndRefusesWhatComesAfter) {
  auto registry = std::make_shared<ConnectionRegistry>();
  Pair idle = socket_pair();
  Pair busy = socket_pair();
  Pair handed = socket_pair();
  auto reading = registry->admit(std::move(idle.server));
  auto working = registry->admit(std::move(busy.server));
  auto released = registry->admit(std::move(handed.server));
  ASSERT_TRUE(reading && working && released);
  ASSERT_TRUE(working->begin_request());
  EXPECT_EQ(registry->busy(), 1u);
  UniqueFd taken = released->release();

  // A read blocked on the idle connection wakes with the end of its stream.
  auto read = std::async(std::launch::async, [&] { return read_bounded(reading->fd(), 100); });
  registry->begin_stop();
  ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
  ASSERT_TRUE(read.get());
  EXPECT_TRUE(ended(idle.client));
  EXPECT_FALSE(ended(busy.client)) << "a busy connection finishes its request";
  EXPECT_FALSE(ended(handed.client)) << "a released socket is its new holder's";
  EXPECT_TRUE(registry->stopping());

  // The idle one's request, read whole just as the stop came, does not run.
  EXPECT_FALSE(reading->begin_request());
  Pair late = socket_pair();
  EXPECT_FALSE(registry->admit(std::move(late.server)));
  EXPECT_TRUE(ended(late.client)) << "a connection refused at the stop is closed";

  ASSERT_TRUE(send_all(working->fd(), "reply"));
  working->end_request();
  EXPECT_TRUE(registry->finish_stop(Clock::now() + kLong));
  EXPECT_EQ(read_bounded(busy.client.get(), 100).value(), "reply") << "the whole reply, then the end";
  EXPECT_FALSE(ended(handed.client));
}

TEST(ConnectionRegistry, AFinishWaitsForTheBusyUntilTheDeadlineThenEndsThem) {
  for (const bool in_time : {true, false}) {
    auto registry = std::make_shared<ConnectionRegistry>();
    Pair pair = socket_pair();
    auto connection = registry->admit(std::move(pair.server));
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->begin_request());
    // The reply is written to a client that reads nothing: the write blocks
    // once the socket's buffers are full.
    auto writing = std::async(std::launch::async, [&] {
      auto written = send_all(connection->fd(), std::string(16 << 20, 'x'));
      if (in_time) connection->end_request();
      return written;
    });
    registry->begin_stop();
    const auto start = Clock::now();
    if (in_time) {
      // The client reads everything: the request ends before the deadline.
      auto drained = std::async(std::launch::async, [&] { return read_bounded(pair.client.get(), 32 << 20); });
      EXPECT_TRUE(registry->finish_stop(start + kLong));
      ASSERT_TRUE(writing.get());
      connection.reset();
      EXPECT_EQ(drained.get().value().size(), std::size_t{16 << 20});
    } else {
      EXPECT_FALSE(registry->finish_stop(start + 200ms));
      EXPECT_GE(Clock::now() - start, 200ms);
      // The connection is shut down: the blocked write fails.
      ASSERT_EQ(writing.wait_for(kLong), std::future_status::ready);
      auto written = writing.get();
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), EPIPE);
      EXPECT_EQ(registry->busy(), 1u);
      connection.reset();
      EXPECT_EQ(registry->busy(), 0u) << "a connection that goes is no longer busy";
    }
  }
}

}  // namespace
}  // namespace zintu::os::connection_registry_test
