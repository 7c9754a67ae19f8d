// The viewer side's mapping of failures to remote errors, on real loopback
// connections where the close reason matters.
#include <gtest/gtest.h>

#include "p2p/loop.h"
#include "zintu/client/client.h"

namespace zintu::remote::client_test {
namespace {

using p2p::test::Loop;
using wire::FrameError;

TEST(ViewerErrors, UnexpectedResponsesNameTheirVariant) {
  EXPECT_EQ(unexpected_response_error(wire::Response{wire::Response::Pong{}}).text(),
            "protocol: unexpected response Pong");
  wire::Response error{wire::Response::Error{wire::ErrorCode::Busy, "host is busy"}};
  EXPECT_EQ(unexpected_response_error(error).text(), "protocol: unexpected response Error");
}

TEST(ViewerErrors, FrameFailuresOnOpenAndClosedConnections) {
  Loop loop;
  p2p::Endpoint viewer = loop.endpoint({});
  p2p::Endpoint host = loop.endpoint(p2p::test::kHostNames);
  p2p::test::Pair open = p2p::test::connect(loop, viewer, host);
  const struct {
    FrameError error;
    const char* want;
  } cases[] = {
      {FrameError::oversized(9, 8), "limit exceeded: frame exceeds the configured limit"},
      {FrameError::of(FrameError::Kind::TimedOut), "timed out: response"},
      {FrameError::of(FrameError::Kind::Malformed, "expected value at line 1 column 1"),
       "protocol: expected value at line 1 column 1"},
      {FrameError::of(FrameError::Kind::Truncated), "transport: stream ended inside a frame"},
      {FrameError::of(FrameError::Kind::ReadFailed, "reset"), "transport: read failed: reset"},
  };
  EXPECT_EQ(connection_close_reason(open.dialled), std::nullopt);
  for (const auto& c : cases) EXPECT_EQ(frame_read_error(open.dialled, c.error).text(), c.want);

  // Once the host has closed the connection as revoked, a time-out or a
  // failed read reports the host's reason; a bad frame is still the frame's.
  open.accepted.close(2, {});
  loop.run([&] { return open.dialled.closed(); });
  ASSERT_TRUE(connection_close_reason(open.dialled));
  EXPECT_EQ(connection_close_reason(open.dialled)->kind, wire::CloseReason::Kind::Revoked);
  EXPECT_EQ(frame_read_error(open.dialled, FrameError::of(FrameError::Kind::TimedOut)).text(),
            "connection closed: device is revoked");
  EXPECT_EQ(frame_read_error(open.dialled, FrameError::of(FrameError::Kind::Truncated)).text(),
            "connection closed: device is revoked");
  EXPECT_EQ(frame_read_error(open.dialled, FrameError::oversized(9, 8)).text(),
            "limit exceeded: frame exceeds the configured limit");
  EXPECT_EQ(stream_error(open.dialled, wire::RemoteError::of(wire::RemoteError::Kind::Transport, "x")).text(),
            "connection closed: device is revoked");

  p2p::test::Pair closing = p2p::test::connect(loop, viewer, host);
  close_connection(closing.dialled);
  const auto end = loop.run([&] { return closing.accepted.closed(); });
  EXPECT_EQ(wire::connection_close_reason(end).text(), "closed normally");
  EXPECT_EQ(end.kind, p2p::ConnectionEnd::Kind::PeerClose);
  EXPECT_EQ(end.code, 0u);
  EXPECT_EQ(end.reason, "");
}

}  // namespace
}  // namespace zintu::remote::client_test
