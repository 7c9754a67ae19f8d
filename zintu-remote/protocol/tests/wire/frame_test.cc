// Wire frames over real QUIC streams on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>
#include <future>

#include "p2p/loop.h"
#include "zintu/json/numbers.h"
#include "zintu/wire/frame.h"
#include "zintu/wire/message.h"
#include "zintu/wire/stream_pair.h"

namespace zintu::wire::frame_test {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using ReadResult = std::expected<std::optional<WireFrame>, FrameError>;

// A minimal message, so that the frame tests do not depend on any real message type.
struct Note {
  std::uint32_t n = 0;
  std::string text;
};

// The Tag argument brings Note's namespace into argument-dependent lookup, so an unqualified call
// from the JSON code can find this overload. Both tables are static because the function returns a
// reference. The field order is the order of the written members.
const json::Record& json_description(json::Tag<Note>) {
  static constexpr json::Field kFields[] = {json::field<&Note::n>("n"), json::field<&Note::text>("text")};
  static constexpr json::Record kRecord = json::record("Note", kFields);
  return kRecord;
}

// A frame starts with two big-endian 32-bit lengths, JSON first and payload second. header(1000,
// 0) gives 0, 0, 3, 232 and four zeros, since 3 * 256 + 232 is 1000.
Bytes header(std::uint32_t json, std::uint32_t payload) {
  return {static_cast<std::uint8_t>(json >> 24),    static_cast<std::uint8_t>(json >> 16),
          static_cast<std::uint8_t>(json >> 8),     static_cast<std::uint8_t>(json),
          static_cast<std::uint8_t>(payload >> 24), static_cast<std::uint8_t>(payload >> 16),
          static_cast<std::uint8_t>(payload >> 8),  static_cast<std::uint8_t>(payload)};
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Flattens the three outcomes of a read into one string: an error, a clean end between frames, or
// a frame with the sizes of its two parts, such as 2+10.
std::string describe(const ReadResult& read) {
  if (!read) return read.error().text();
  if (!*read) return "end of stream";
  return "frame of " + std::to_string((*read)->json.size()) + "+" + std::to_string((*read)->payload->size());
}

// Each test gets its own connected pair on loopback, with A dialling and B accepting.
class Frames : public testing::Test {
 protected:
  Frames() : a_(loop_.endpoint({})), b_(loop_.endpoint(p2p::test::kHostNames)), pair_(p2p::test::connect(loop_, a_, b_)) {}

  //! A stream from A to B on which A has written `bytes` (and finished it
  //! when `finish`); B's half.
  p2p::BiStream stream_with(const Bytes& bytes, bool finish) {
    auto opened = loop_.run([&]() -> asio::awaitable<std::expected<p2p::BiStream, p2p::TransportError>> {
      auto stream = co_await pair_.dialled.open_bi();
      if (!stream) co_return std::unexpected(stream.error());
      // The peer sees the stream with its first byte or its end.
      if (!bytes.empty()) (void)co_await stream->send.write_all(bytes);
      // With no bytes the finish alone makes the stream visible, so empty bytes without finish
      // would leave the accept below waiting.
      if (finish) (void)stream->send.finish();
      co_return std::move(*stream);
    });
    if (!opened) throw std::runtime_error(opened.error().text);
    // Keeps A's half in the order of the calls; tests reach back for it to send more or to see
    // what B did.
    sent_.push_back(*opened);
    // Every stream is accepted before the next is opened, so this is the one just opened.
    auto accepted = loop_.run([&] { return pair_.accepted.accept_bi(); });
    if (!accepted) throw std::runtime_error(accepted.error().text);
    return std::move(*accepted);
  }

  // Without a bound the read may wait forever, so the stream has to hold a full frame, an end or a
  // length over the limit.
  ReadResult read(p2p::BiStream& stream, std::uint64_t max_json, std::uint64_t max_payload,
                  std::optional<std::chrono::nanoseconds> bound = std::nullopt) {
    return loop_.run([&] { return read_frame(stream.receive, max_json, max_payload, bound); });
  }

  // Members are built in this order and destroyed in reverse, so the loop exists before the
  // endpoints and the connection and outlives them.
  p2p::test::Loop loop_;
  p2p::Endpoint a_;
  p2p::Endpoint b_;
  p2p::test::Pair pair_;
  std::vector<p2p::BiStream> sent_;
};

TEST_F(Frames, EndsLimitsAndTruncationsAsTheHeaderTellsThem) {
  struct Case {
    Bytes sent;
    std::uint64_t max_payload;
    std::string_view outcome;
  };
  // No bytes at all is a clean end, but three bytes are already a broken frame. The oversized
  // cases send a header and no body: the limit error shows that lengths are judged before any body
  // is read, or these would count as truncated. A length equal to the limit passes.
  const Case cases[] = {
      {{}, 1000, "end of stream"},
      {{0, 0, 0}, 1000, "stream ended inside a frame"},
      {join(header(5, 0), {'{', '"'}), 1000, "stream ended inside a frame"},
      {join(header(2, 4), {'{', '}', 1}), 1000, "stream ended inside a frame"},
      {join(header(1000, 0), Bytes(1000, ' ')), 1000, "frame of 1000+0"},
      {header(1001, 0), 1000, "frame of 1001 bytes exceeds the 1000-byte limit"},
      // Both parts too large: the JSON part is named.
      {header(2000, 3000), 1000, "frame of 2000 bytes exceeds the 1000-byte limit"},
      {header(2, 501), 500, "frame of 501 bytes exceeds the 500-byte limit"},
      {header(0, 0), 1000, "frame of 0+0"},
  };
  for (const Case& c : cases) {
    // The stream is finished, so a frame that is too short runs into the end instead of waiting
    // for more.
    p2p::BiStream stream = stream_with(c.sent, true);
    EXPECT_EQ(describe(read(stream, 1000, c.max_payload)), c.outcome) << testing::PrintToString(c.sent);
  }
}

// Two zero lengths make a valid frame; the failure comes one layer up, because empty text is not a
// JSON value.
TEST_F(Frames, AnEmptyFrameDecodesAsMalformed) {
  p2p::BiStream stream = stream_with(header(0, 0), true);
  auto frame = read(stream, 1000, 1000);
  // The outer test is for an error, the inner one for the end of the stream; both must be ruled
  // out before the frame is used.
  ASSERT_TRUE(frame && *frame);
  auto note = decode_message<Note>((*frame)->json);
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().kind, FrameError::Kind::Malformed);
  EXPECT_TRUE(note.error().text().starts_with("malformed payload: EOF while parsing a value")) << note.error().text();
}

TEST_F(Frames, ATimeBoundStopsAStalledReadAndNoBoundKeepsWaiting) {
  // Announces ten payload bytes but sends five and leaves the stream open, so a reader stalls in
  // the middle of the payload.
  const Bytes half_payload = join(join(header(2, 10), {'{', '}'}), Bytes(5, 7));
  p2p::BiStream unbounded = stream_with(half_payload, false);
  p2p::BiStream overflowing = stream_with(half_payload, false);
  p2p::BiStream bounded = stream_with(half_payload, false);
  auto waiting = loop_.spawn([&] { return read_frame(unbounded.receive, 100, 100, std::nullopt); });
  // The largest duration added to the current time would overflow; it has to act like no bound and
  // not like one that has already passed.
  auto overflow = loop_.spawn([&] { return read_frame(overflowing.receive, 100, 100, std::chrono::nanoseconds::max()); });

  // This read takes its full 200 ms, which also gives the two reads above time to fail wrongly
  // before they are polled.
  EXPECT_EQ(describe(read(bounded, 100, 100, std::chrono::milliseconds(200))), "timed out");
  // A wait of zero only polls: the timeout status means that the read is still pending.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(overflow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The rest of the payload completes the frame that has no bound.
  const Bytes rest_of_payload(5, 8);
  // Index 0 is A's half of the first stream opened, the one read without a bound.
  auto rest = loop_.run([&] { return sent_[0].send.write_all(rest_of_payload); });
  ASSERT_TRUE(rest);
  EXPECT_EQ(describe(waiting.get()), "frame of 2+10");
  // The rest of this payload is never sent, so without the cancel the get below would not return.
  overflowing.receive.cancel();
  EXPECT_EQ(describe(overflow.get()), "read failed: operation cancelled");
}

TEST_F(Frames, WritingPutsTheHeaderAndPartsAndNothingElse) {
  const Note note{7, "hi"};
  auto json = encode_message(note, 1000);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"n":7,"text":"hi"})");

  auto got = loop_.run([&]() -> asio::awaitable<std::expected<Bytes, std::string>> {
    auto stream = co_await pair_.dialled.open_bi();
    // The limit is exactly the JSON size, 19 bytes, so a size equal to the limit must go through.
    auto wrote = co_await write_message(stream->send, note, json->size(), std::chrono::seconds(10));
    if (!wrote) co_return std::unexpected(wrote.error().text());
    (void)stream->send.finish();
    auto incoming = co_await pair_.accepted.accept_bi();
    Bytes all;
    // Collects the raw bytes until an empty chunk marks the end of the stream. The finish above is
    // what lets this loop stop, and reading to the end proves that nothing follows the frame.
    for (;;) {
      auto some = co_await incoming->receive.read_some(4096);
      if (!some) co_return std::unexpected(some.error().text);
      if (some->empty()) co_return all;
      all.insert(all.end(), some->begin(), some->end());
    }
  });
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, join(header(static_cast<std::uint32_t>(json->size()), 0), Bytes(json->begin(), json->end())));

  // Over the limit nothing reaches the stream.
  auto refused = loop_.run([&] {
    // Connection and note are passed as parameters and not captured: parameters live in the
    // coroutine's frame, while captures would go with the temporary lambda as soon as it returns
    // its awaitable.
    return [](p2p::Connection& c, const Note& n) -> asio::awaitable<std::expected<void, FrameError>> {
      auto stream = co_await c.open_bi();
      co_return co_await write_message(stream->send, n, 18, std::chrono::seconds(10));
    }(pair_.dialled, note);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "frame of 19 bytes exceeds the 18-byte limit");
}

// A frame with a 3-byte payload, then one without.
asio::awaitable<std::expected<void, FrameError>> write_two(p2p::SendStream& send, const Bytes& json) {
  // Built outside the co_await: g++ 12 mishandles temporaries beside one.
  Payload three = std::make_shared<const Bytes>(Bytes{1, 2, 3});
  // The stream and the JSON are held by reference across the suspension, so the caller has to keep
  // both until the coroutine is done.
  auto first = co_await write_frame(send, json, std::move(three), std::chrono::seconds(10));
  if (!first) co_return std::unexpected(first.error());
  Payload none;  // a null payload is an empty one
  co_return co_await write_frame(send, json, std::move(none), std::chrono::seconds(10));
}

TEST_F(Frames, AFrameWithAPayloadRoundTrips) {
  const Bytes json = {'[', '1', ']'};
  auto opened = loop_.run([&] { return pair_.dialled.open_bi(); });
  ASSERT_TRUE(opened);
  auto wrote = loop_.run([&] { return write_two(opened->send, json); });
  ASSERT_TRUE(wrote) << wrote.error().text();
  auto incoming = loop_.run([&] { return pair_.accepted.accept_bi(); });
  ASSERT_TRUE(incoming);
  // Both limits equal the sizes sent, so this also checks that three bytes pass a limit of three.
  auto first = read(*incoming, 3, 3);
  ASSERT_TRUE(first && *first) << describe(first);
  EXPECT_EQ((*first)->json, json);
  EXPECT_EQ(*(*first)->payload, (Bytes{1, 2, 3}));
  // A payload limit of 0 still admits a frame without payload.
  auto second = read(*incoming, 3, 0);
  ASSERT_TRUE(second && *second) << describe(second);
  // The payload was written as a null pointer but is read back as an empty one that can be
  // dereferenced.
  EXPECT_TRUE((*second)->payload->empty());
}

TEST_F(Frames, DroppingARequestStreamResetsAndStopsItsHalves) {
  // Halves already finished: nothing to report, nothing fails.
  {
    // The frame and the end behind it are both read, and the sending half is finished, so both
    // directions are over before the pair is destroyed.
    p2p::BiStream stream = stream_with(header(0, 0), true);
    ASSERT_TRUE(read(stream, 1, 1));
    ASSERT_EQ(describe(read(stream, 1, 1)), "end of stream");
    ASSERT_TRUE(stream.send.finish());
    StreamPair finished(std::move(stream));
  }
  // A live pair: the peer's read sees the reset, its writes the stop, both code 0.
  p2p::BiStream live = stream_with(header(0, 0), false);
  { StreamPair dropped(std::move(live)); }
  auto peer = loop_.run([&]() -> asio::awaitable<std::pair<p2p::TransportError, p2p::TransportError>> {
    // A's half of the live stream, the last one opened. It was left unfinished, so dropping B's
    // half really cuts it off.
    p2p::BiStream& mine = sent_.back();
    auto read = co_await mine.receive.read_exact(1);
    std::expected<void, p2p::TransportError> wrote;
    const Bytes chunk(1024, 1);
    // The stop takes time to travel, so the first writes may still succeed. The loop ends at the
    // first failure, or after 1000 chunks of 1024 bytes so that a missing stop cannot hang the
    // test.
    for (int i = 0; i < 1000 && wrote; ++i) wrote = co_await mine.send.write_all(chunk);
    co_return std::pair{read ? p2p::TransportError{} : read.error(), wrote ? p2p::TransportError{} : wrote.error()};
  });
  EXPECT_EQ(peer.first.kind, p2p::TransportError::Kind::Reset);
  EXPECT_EQ(peer.first.code, 0u);
  EXPECT_EQ(peer.second.kind, p2p::TransportError::Kind::Stopped);
  EXPECT_EQ(peer.second.code, 0u);
}

TEST(FrameErrors, DisplayTexts) {
  using K = FrameError::Kind;
  // Truncated and timed out are complete sentences without detail, whereas a read failure keeps
  // its colon and space even when the detail is empty.
  const std::pair<FrameError, std::string_view> cases[] = {
      {FrameError::oversized(1048577, 1048576), "frame of 1048577 bytes exceeds the 1048576-byte limit"},
      {FrameError::of(K::Truncated), "stream ended inside a frame"},
      {FrameError::of(K::TimedOut), "timed out"},
      {FrameError::of(K::ReadFailed), "read failed: "},
      {FrameError::of(K::WriteFailed, "stream stopped"), "write failed: stream stopped"},
      {FrameError::of(K::Malformed, "expected value at line 1 column 1"),
       "malformed payload: expected value at line 1 column 1"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(FrameErrors, EncodingPassesAtTheLimitAndFailsOneBelow) {
  const Note note{4294967295u, "x"};
  // The size is taken from the JSON itself. Here it is 27 bytes, so a limit of 27 passes and 26
  // fails, and the error carries the real size next to the limit.
  const std::size_t size = json::to_json(note).size();
  EXPECT_TRUE(encode_message(note, size));
  auto below = encode_message(note, size - 1);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error(), FrameError::oversized(size, size - 1));
  EXPECT_EQ(below.error().text(), fmt::format("frame of {} bytes exceeds the {}-byte limit", size, size - 1));
}

}  // namespace
}  // namespace zintu::wire::frame_test
