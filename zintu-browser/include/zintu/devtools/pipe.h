#pragma once
// Chrome's DevTools pipe: one connected pair of Unix stream sockets per
// Chrome process, never a network port. A message in either direction is one
// compact JSON text followed by one NUL byte. A command goes through
// devtools_request, which writes it and waits for its reply, or through
// devtools_send, which writes it and leaves its reply to come later. What
// Chrome says besides the reply a request waits for (events, replies to
// commands sent without waiting, late replies to earlier requests) goes to
// the connection's sink, when it has one, and is dropped otherwise;
// devtools_drain hands the sink what has arrived without waiting for more.
// A message over its bound is skipped to its NUL: the request it answers
// fails alone ("Browser result exceeds 2 MiB"), and everything after it is
// read from a message boundary, as it is after a message cut short by a
// failed read. A message read whole that the JSON reader cannot take (a
// value nested past its bound) fails the request it answers alone too
// ("Browser result could not be read: ..."); a lone surrogate escape, which
// Chrome writes for a JavaScript string cut inside an emoji, is read as
// U+FFFD. Nothing is retried, and a failed request leaves the connection
// usable.
//
// A connection belongs to one thread (the browser worker's) and serves one
// request at a time; it needs no lock.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/json/value.h"
#include "zintu/os/unique_fd.h"

namespace zintu::devtools {

//! The longest request text (without its NUL).
inline constexpr std::size_t kRequestLimit = 1'048'576;
//! The longest incoming message, its NUL included.
inline constexpr std::size_t kMessageLimit = 2'097'152;

inline constexpr std::string_view kRequestTooLarge = "Browser request exceeds limits";
inline constexpr std::string_view kInvalidResponse = "Invalid Chrome response";
inline constexpr std::string_view kResultTooLarge = "Browser result exceeds 2 MiB";
//! The start of the failure of a request whose reply could not be read,
//! followed by ": " and why.
inline constexpr std::string_view kResultUnreadable = "Browser result could not be read";
inline constexpr std::string_view kTimedOut = "Chrome operation timed out; it was not retried";
inline constexpr std::string_view kChromeRefused = "Chrome could not complete the operation";
inline constexpr std::string_view kPipeNotPrepared = "Could not prepare Chrome pipe";

//! How long a request waits for its reply, from the moment it was written
//! (checked before each message is read), and how long one blocked read or
//! write of the socket may take.
struct PipeTimings {
  std::chrono::milliseconds reply{5000};
  std::chrono::milliseconds socket{4000};
};

//! The two ends of a new pipe. The host's has its receive and send timeouts
//! set; Chrome's is close-on-exec on a descriptor numbered 10 or higher, so
//! that its duplication onto 3 and 4 in the child always clears the flag (a
//! descriptor duplicated onto itself keeps it, and Chrome would find its pipe
//! closed).
struct PipeEnds {
  UniqueFd host;
  UniqueFd chrome;
};

//! The socket pair and the set-up of its ends: a failure of the socket calls
//! unchanged, "Could not prepare Chrome pipe" when Chrome's end cannot be
//! moved.
[[nodiscard]] std::expected<PipeEnds, AppError> make_pipe(const PipeTimings& timings = {});

//! Takes each message a connection reads that is no awaited reply: a JSON
//! object (other values are dropped).
using MessageSink = std::function<void(json::Object&&)>;
//! Takes the id of each reply no request waits for that could not be taken
//! (over the bound and skipped, or unreadable), with what its request fails
//! with; events of that kind are dropped unseen.
using FailedReplySink = std::function<void(std::uint64_t id, const AppError& failure)>;

class DevToolsConnection {
 public:
  //! A connection over the host's end (`next_id` 0); a failure to duplicate
  //! it for the writer is returned unchanged.
  [[nodiscard]] static std::expected<DevToolsConnection, AppError> open(UniqueFd host_end, const PipeTimings& timings = {});

  DevToolsConnection(DevToolsConnection&&) noexcept = default;
  DevToolsConnection& operator=(DevToolsConnection&&) noexcept = default;

  //! The number of requests made on this connection.
  std::uint64_t next_id() const { return next_id_; }

  //! Where the messages no request waits for go from now on.
  void set_sink(MessageSink sink, FailedReplySink failed = {}) {
    sink_ = std::move(sink);
    failed_sink_ = std::move(failed);
  }

  //! The host's end, to wait on for Chrome's messages (-1 once closed).
  int descriptor() const { return reader_.get(); }

  //! Closes the host's end: Chrome reads the end of its pipe and quits.
  //! Every later request fails.
  void close() {
    reader_.reset();
    writer_.reset();
  }

 private:
  friend std::expected<json::Value, AppError> devtools_request(DevToolsConnection& connection,
                                                               const std::optional<std::string>& session,
                                                               std::string_view method, json::Value params);
  friend std::expected<std::uint64_t, AppError> devtools_send(DevToolsConnection& connection,
                                                              const std::optional<std::string>& session,
                                                              std::string_view method, json::Value params);
  friend std::expected<void, AppError> devtools_drain(DevToolsConnection& connection);
  struct Buffer {
    std::array<char, 8192> bytes;
    std::size_t start = 0;
    std::size_t end = 0;
  };
  // One message read: its JSON, or, for one that could not be taken (over
  // the bound and skipped to its end, or unreadable), what the request it
  // answers fails with and the reply id its opening bytes carry.
  struct Incoming {
    json::Value message;
    std::optional<AppError> failure;
    std::optional<std::uint64_t> id;
  };
  DevToolsConnection(UniqueFd reader, UniqueFd writer, const PipeTimings& timings);
  // The next message, up to and including its NUL, at most kMessageLimit + 1
  // bytes (a longer one is cut there); empty at end of stream. A failed read
  // leaves the rest of the message it was in to be skipped.
  [[nodiscard]] std::expected<std::string, AppError> read_message();
  // Reads past the NUL of the message under way; false at end of stream.
  [[nodiscard]] std::expected<bool, AppError> skip_to_boundary();
  // The next message as JSON, or the mark of one that could not be taken;
  // "Invalid Chrome response" at end of stream or for an unterminated one.
  [[nodiscard]] std::expected<Incoming, AppError> next_message();
  // Whether a message has (begun to) arrive(d): buffered bytes, or the socket
  // readable (end of stream included), without waiting.
  bool readable() const;
  void hand_on(Incoming&& incoming);

  UniqueFd reader_;
  std::unique_ptr<Buffer> buffer_;
  std::uint64_t next_id_ = 0;
  UniqueFd writer_;
  PipeTimings timings_;
  MessageSink sink_;
  FailedReplySink failed_sink_;
  // The stream stands inside a message that is not wanted any more (one
  // over the bound, or one a failed read broke off).
  bool skipping_ = false;
};

//! Sends `method` with `params` (and `sessionId` when a session is given) and
//! returns the reply's `result` (null when it has none). The request's id is
//! the connection's next number, used up even when the request then fails.
//! Failures: "Browser request exceeds limits" (nothing written), the
//! operating system's failure of a write or a read (a read that waits longer
//! than the socket timeout among them), "Chrome operation timed out; it was
//! not retried" when other messages keep the reply away past the deadline,
//! "Browser result exceeds 2 MiB" for a reply over the bound (skipped to its
//! end), "Browser result could not be read: ..." for one the JSON reader
//! cannot take, "Invalid Chrome response" (end of stream, an unterminated
//! message), and "Chrome could not complete the operation" for a reply with
//! an `error` member (its content is not passed on).
[[nodiscard]] std::expected<json::Value, AppError> devtools_request(DevToolsConnection& connection,
                                                      const std::optional<std::string>& session,
                                                      std::string_view method, json::Value params);

//! Writes `method` as devtools_request does, without waiting for the reply,
//! which reaches the sink with this id: the id, "Browser request exceeds
//! limits" (nothing written), or the write's failure.
[[nodiscard]] std::expected<std::uint64_t, AppError> devtools_send(DevToolsConnection& connection,
                                                                   const std::optional<std::string>& session,
                                                                   std::string_view method, json::Value params);

//! Hands the sink every message that has arrived, without waiting for more
//! (a message already begun is read to its end, within the socket timeout),
//! and the failed-reply sink each reply that could not be taken. A failure, as
//! devtools_request's reading has them, means the pipe is no use any more:
//! at its end ("Invalid Chrome response") Chrome has gone.
[[nodiscard]] std::expected<void, AppError> devtools_drain(DevToolsConnection& connection);

}  // namespace zintu::devtools
