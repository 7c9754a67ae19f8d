/*
 * Reads and writes frames made of an 8-byte header, a JSON part and a binary payload, each
 * operation under an optional or fixed time bound. The header holds the two lengths as big-endian
 * 32-bit numbers, JSON first. read_frame and write_frame start a Deadline, run the parts in order,
 * and ask the Deadline last, since a passed bound overrides whatever result was obtained. The code
 * for a StreamPair also stands here: it ends both halves unless ownership has moved on.
 */
#include "zintu/wire/frame.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <functional>
#include <mutex>

#include "zintu/wire/stream_pair.h"

namespace zintu::wire {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A time bound over one frame operation: when it passes first, it cancels the
// stream's pending operation and the operation reports TimedOut. An
// operation that ends after the bound passed reports TimedOut too, whatever
// it got: the cancellation may still be pending on the half, which the
// caller then drops.
class Deadline {
 public:
  Deadline(asio::any_io_executor executor, std::optional<std::chrono::nanoseconds> bound,
           std::function<void()> cancel)
      : timer_(executor), state_(std::make_shared<State>()) {
    // Without a bound the timer is never started, and passed() simply returns false.
    if (!bound) return;
    const Clock::time_point now = Clock::now();
    // A bound beyond what the clock can hold is no bound.
    if (*bound > Clock::time_point::max() - now) return;
    timer_.expires_at(now + std::chrono::duration_cast<Clock::duration>(*bound));
    // The handler owns a share of the state and its own `cancel`, because it may still run after
    // the Deadline is gone. It must not capture `this`.
    timer_.async_wait([state = state_, cancel = std::move(cancel)](const boost::system::error_code& error) {
      // An error here means the wait was cancelled, normally by the destructor.
      if (error) return;
      std::lock_guard lock(state->mu);
      // Cancelling a timer does not call back a handler that is already queued, so a late one must
      // see that the operation is over and leave the stream alone.
      if (state->done) return;
      state->fired = true;
      // Called with the lock held: passed() then waits until the cancellation has been issued, and
      // can't return false while one is still to come. `cancel` must therefore not call passed(),
      // which would lock the same mutex again.
      cancel();
    });
  }
  ~Deadline() { timer_.cancel(); }

  //! Ends the bound; whether it had passed.
  bool passed() {
    // Setting `done` and reading `fired` under one lock settles the race with the timer: either it
    // fired before and the caller learns of it, or it never will.
    std::lock_guard lock(state_->mu);
    state_->done = true;
    return state_->fired;
  }

 private:
  struct State {
    std::mutex mu;
    bool done = false;
    bool fired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Each byte is widened before the shift; as a promoted int, 0x80 << 24 would not fit. The bytes 00
// 00 01 02 give 258.
std::uint32_t big_endian(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

void put_big_endian(std::uint8_t* p, std::uint32_t n) {
  p[0] = static_cast<std::uint8_t>(n >> 24);
  p[1] = static_cast<std::uint8_t>(n >> 16);
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
}

// An end of stream partway through the requested bytes is a cut frame, not a failed read, and
// keeps no transport text.
FrameError read_failure(const p2p::TransportError& error) {
  if (error.kind == p2p::TransportError::Kind::EndedInside) return FrameError::of(FrameError::Kind::Truncated);
  return FrameError::of(FrameError::Kind::ReadFailed, error.text);
}

// Exactly `length` bytes inside a frame (none for 0): the end of the stream
// before them is a truncated frame.
asio::awaitable<std::expected<std::vector<std::uint8_t>, FrameError>> read_part(p2p::ReceiveStream& stream,
                                                                              std::uint64_t length) {
  if (length == 0) co_return std::vector<std::uint8_t>{};
  auto bytes = co_await stream.read_exact(static_cast<std::size_t>(length));
  if (!bytes) co_return std::unexpected(read_failure(bytes.error()));
  // An empty optional means the stream ended before the first requested byte. That is a regular
  // end only before a header, and here the header has been read.
  if (!*bytes) co_return std::unexpected(FrameError::of(FrameError::Kind::Truncated));
  co_return std::move(**bytes);
}

asio::awaitable<std::expected<std::optional<WireFrame>, FrameError>> read_parts(p2p::ReceiveStream& stream,
                                                                               std::uint64_t max_json,
                                                                               std::uint64_t max_payload) {
  auto header = co_await stream.read_exact(8);
  if (!header) co_return std::unexpected(read_failure(header.error()));
  // The stream ended exactly between two frames: success with no frame, which callers must tell
  // apart from an error.
  if (!*header) co_return std::nullopt;
  const std::uint64_t json_length = big_endian((*header)->data());
  const std::uint64_t payload_length = big_endian((*header)->data() + 4);
  // Both lengths come from the peer, so both are tested before any body is read. A frame with a
  // fitting JSON part but an oversized payload is refused without reading either. The stream then
  // stands just behind the header, not at the next frame.
  if (json_length > max_json) co_return std::unexpected(FrameError::oversized(json_length, max_json));
  if (payload_length > max_payload) co_return std::unexpected(FrameError::oversized(payload_length, max_payload));
  auto json = co_await read_part(stream, json_length);
  if (!json) co_return std::unexpected(std::move(json.error()));
  auto payload = co_await read_part(stream, payload_length);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  co_return WireFrame{std::move(*json), std::make_shared<const std::vector<std::uint8_t>>(std::move(*payload))};
}

// Frames up to this size go to the stream as one write.
constexpr std::size_t kOneWrite = 1 << 20;

asio::awaitable<std::expected<void, FrameError>> write_parts(p2p::SendStream& stream,
                                                             std::span<const std::uint8_t> header,
                                                             std::span<const std::uint8_t> json,
                                                             std::span<const std::uint8_t> payload) {
  // Each write is sent at once: written apart, a short frame's header would
  // travel in a packet of its own and its reader wake once for it and again
  // for the rest.
  if (header.size() + json.size() + payload.size() <= kOneWrite) {
    std::vector<std::uint8_t> whole;
    // `whole` lives in the coroutine's frame, so its bytes remain valid while write_all is
    // suspended.
    whole.reserve(header.size() + json.size() + payload.size());
    for (std::span<const std::uint8_t> part : {header, json, payload}) whole.insert(whole.end(), part.begin(), part.end());
    auto wrote = co_await stream.write_all(whole);
    if (!wrote) co_return std::unexpected(FrameError::of(FrameError::Kind::WriteFailed, wrote.error().text));
    co_return std::expected<void, FrameError>{};
  }
  // Larger frames are written part by part, which spares a second copy of more than 1 MiB. The
  // order must match read_parts.
  for (std::span<const std::uint8_t> part : {header, json, payload}) {
    // A part of length zero adds nothing to the stream; its length in the header already says so.
    if (part.empty()) continue;
    auto wrote = co_await stream.write_all(part);
    if (!wrote) co_return std::unexpected(FrameError::of(FrameError::Kind::WriteFailed, wrote.error().text));
  }
  co_return std::expected<void, FrameError>{};
}

}  // namespace

FrameError FrameError::oversized(std::uint64_t size, std::uint64_t limit) {
  FrameError error;
  error.kind = Kind::Oversized;
  error.size = size;
  error.limit = limit;
  return error;
}

FrameError FrameError::of(Kind kind, std::string message) {
  FrameError error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

std::string FrameError::text() const {
  switch (kind) {
    case Kind::Oversized:
      return fmt::format("frame of {} bytes exceeds the {}-byte limit", size, limit);
    case Kind::Truncated:
      return "stream ended inside a frame";
    case Kind::TimedOut:
      return "timed out";
    case Kind::ReadFailed:
      return "read failed: " + message;
    case Kind::WriteFailed:
      return "write failed: " + message;
    case Kind::Malformed:
      return "malformed payload: " + message;
  }
  return {};
}

// One shared empty buffer, created on first use, so that code behind a Payload need not handle
// null.
Payload empty_payload() {
  static const Payload kEmpty = std::make_shared<const std::vector<std::uint8_t>>();
  return kEmpty;
}

asio::awaitable<std::expected<std::optional<WireFrame>, FrameError>> read_frame(
    p2p::ReceiveStream& stream, std::uint64_t max_json, std::uint64_t max_payload,
    std::optional<std::chrono::nanoseconds> bound) {
  // The executor is taken in a statement of its own: g++ 12 destroys a
  // temporary of a full expression that holds a co_await twice.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The lambda holds its own copy of the stream handle, so a cancel never goes through the
  // caller's reference.
  Deadline deadline(executor, bound, [half = stream]() mutable { half.cancel(); });
  auto frame = co_await read_parts(stream, max_json, max_payload);
  // Asked even if a whole frame arrived. After TimedOut the stream must not be used for another
  // frame.
  if (deadline.passed()) co_return std::unexpected(FrameError::of(FrameError::Kind::TimedOut));
  co_return frame;
}

// `json` is only a view and must stay valid until the coroutine ends; the payload is held by
// shared ownership. A null payload is sent as an empty one.
asio::awaitable<std::expected<void, FrameError>> write_frame(p2p::SendStream& stream,
                                                             std::span<const std::uint8_t> json, Payload payload,
                                                             std::chrono::nanoseconds bound) {
  if (!payload) payload = empty_payload();
  // These tests come before the casts to 32 bits below, where a larger size would be cut and the
  // header would announce a wrong length.
  if (json.size() > kMaxPartLength) co_return std::unexpected(FrameError::oversized(json.size(), kMaxPartLength));
  if (payload->size() > kMaxPartLength) {
    co_return std::unexpected(FrameError::oversized(payload->size(), kMaxPartLength));
  }
  std::uint8_t header[8];
  put_big_endian(header, static_cast<std::uint32_t>(json.size()));
  put_big_endian(header + 4, static_cast<std::uint32_t>(payload->size()));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Deadline deadline(executor, bound, [half = stream]() mutable { half.cancel(); });
  auto wrote = co_await write_parts(stream, header, json, *payload);
  if (deadline.passed()) co_return std::unexpected(FrameError::of(FrameError::Kind::TimedOut));
  co_return wrote;
}

StreamPair& StreamPair::operator=(StreamPair&& other) noexcept {
  if (this != &other) {
    // Ends the pair held so far before taking over the other, which would otherwise be dropped
    // without a reset or stop.
    release();
    stream_ = std::move(other.stream_);
    live_ = other.live_;
    // The source no longer owns the streams, so its own release() does nothing.
    other.live_ = false;
  }
  return *this;
}

void StreamPair::release() {
  if (!live_) return;
  // Cleared first, so that a second call has no effect.
  live_ = false;
  stream_.send.reset(0);
  stream_.receive.stop(0);
}

}  // namespace zintu::wire
