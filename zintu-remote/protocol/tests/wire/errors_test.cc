// Remote errors and the close reasons of real connections on loopback.
#include <gtest/gtest.h>

#include "p2p/loop.h"
#include "zintu/json/message.h"
#include "zintu/wire/errors.h"

namespace zintu::wire::errors_test {
namespace {

using p2p::test::Loop;
using namespace std::chrono_literals;

// The accepting side closes with a code and the dialling side must turn that code into a reason.
TEST(CloseReasons, FollowHowTheConnectionEnded) {
  Loop loop;
  p2p::Endpoint a = loop.endpoint({});
  p2p::Endpoint b = loop.endpoint(p2p::test::kHostNames);
  struct Case {
    std::uint64_t code;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "closed normally"},
      {5, "host session limit reached"},
      {6, "connection timed out"},
      {7, "transport error: application close code 7"},
  };
  for (const Case& c : cases) {
    // A closed connection cannot be used again, so each case dials a new pair between the same two
    // endpoints.
    p2p::test::Pair pair = p2p::test::connect(loop, a, b);
    pair.accepted.close(c.code, {});
    // Waits until the close has arrived at the other side; the reason is not known there before
    // that.
    const CloseReason reason = connection_close_reason(loop.run([&] { return pair.dialled.closed(); }));
    EXPECT_EQ(reason.text(), c.text);
    // Code 7 has no reason of its own and ends up as a transport error, so its text is checked but
    // not its code.
    if (c.code <= 6) {
      EXPECT_EQ(reason.code(), std::optional(c.code));
    }
    // The side that closed sees a normal close.
    EXPECT_EQ(connection_close_reason(*pair.accepted.close_reason()).kind, CloseReason::Kind::Normal);
  }
  p2p::test::Pair pair = p2p::test::connect(loop, a, b);
  pair.accepted.close(5, {});
  const CloseReason limit = connection_close_reason(loop.run([&] { return pair.dialled.closed(); }));
  EXPECT_EQ(limit.kind, CloseReason::Kind::Limit);
  // Wrapping the reason in an error puts a prefix before its text and keeps the rest unchanged.
  EXPECT_EQ(RemoteError::closed(limit).text(), "connection closed: host session limit reached");
}

TEST(CloseReasons, AnIdleConnectionTimesOut) {
  Loop loop;
  // Both ends get the same short idle time and then send nothing. No close code is passed here, so
  // the Timeout kind has to come from the expiry itself, unlike code 6 above.
  p2p::Endpoint a = loop.endpoint({}, {.key = p2p::SecretKey::generate(), .idle_timeout = 300ms});
  p2p::Endpoint b = loop.endpoint(p2p::test::kHostNames, {.key = p2p::SecretKey::generate(), .idle_timeout = 300ms});
  p2p::test::Pair pair = p2p::test::connect(loop, a, b);
  EXPECT_EQ(connection_close_reason(loop.run([&] { return pair.dialled.closed(); })).kind, CloseReason::Kind::Timeout);
}

TEST(RemoteErrors, DisplayForms) {
  using K = RemoteError::Kind;
  // An io error adds the system's text and number for the errno value, here 2 for ENOENT. The
  // other kinds put a fixed prefix before the message, and a rejection names its code as well.
  const std::pair<RemoteError, std::string_view> cases[] = {
      {RemoteError::rejected(ErrorCode::Busy, "host is busy"), "rejected by host (Busy): host is busy"},
      {RemoteError::io("reading /x", ENOENT), "reading /x: No such file or directory (os error 2)"},
      {RemoteError::of(K::Identity, "m"), "identity: m"},
      {RemoteError::of(K::Registry, "m"), "registry: m"},
      {RemoteError::of(K::Invitation, "m"), "invitation: m"},
      {RemoteError::of(K::Bind, "m"), "bind: m"},
      {RemoteError::of(K::Connect, "m"), "connect: m"},
      {RemoteError::of(K::Transport, "m"), "transport: m"},
      {RemoteError::of(K::Protocol, "m"), "protocol: m"},
      {RemoteError::of(K::Timeout, "response"), "timed out: response"},
      {RemoteError::of(K::Limit, "m"), "limit exceeded: m"},
      {RemoteError::closed(CloseReason::from_code(2)), "connection closed: device is revoked"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(RemoteErrors, RequestTooLarge) {
  // The limit is printed as plain digits, without grouping or conversion to larger units.
  EXPECT_EQ(format_request_too_large(1000), "request exceeds 1000 bytes");
  EXPECT_EQ(format_request_too_large(16777216), "request exceeds 16777216 bytes");
}

TEST(RemoteErrors, ErrorCodesReadAndWriteByName) {
  EXPECT_EQ(json::to_json(ErrorCode::InvalidRequest), "\"InvalidRequest\"");
  // A code is written as a bare name, but the object form with null is read too.
  EXPECT_EQ(json::from_message<ErrorCode>(R"({"Expired":null})").value(), ErrorCode::Expired);
  auto unknown = json::from_message<ErrorCode>(R"("Nope")");
  ASSERT_FALSE(unknown);
  // Column 6 is the closing quote of the name. The list of names follows in a fixed order, so a
  // new code changes this text.
  EXPECT_EQ(unknown.error().text(),
            "unknown variant `Nope`, expected one of `Unauthorized`, `Revoked`, `InvalidRequest`, `TooLarge`, "
            "`Busy`, `Timeout`, `Denied`, `Failed`, `Unsupported`, `Expired` at line 1 column 6");
}

}  // namespace
}  // namespace zintu::wire::errors_test
