/*
 * Carries DevTools messages over a Unix stream socket, each ended by a NUL byte. devtools_send
 * numbers and writes a command; devtools_request does the same and then reads messages until the
 * one with its id comes, passing the others to hand_on(), as devtools_drain does with whatever has
 * arrived. Reading goes through next_message(), which parses what read_message() cuts out of the
 * shared buffer. Bytes past a NUL stay in that buffer for the next call, and skipping_ remembers
 * that the stream stands inside an unwanted message, so that reading resumes at a boundary.
 */
#include "zintu/devtools/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/io.h"

namespace zintu::devtools {
namespace {

AppError os_error(int err) { return AppError::from_failure(os_failure(err)); }

[[nodiscard]] std::expected<void, AppError> set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  // Split into seconds and microseconds: 4500 ms become 4 s and 500000 µs. A limit of zero turns
  // the socket's timeout off.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(os_error(errno));
  return {};
}

// The lowest descriptor the child's end may take: above 3 and 4, where Chrome
// expects it, with room to spare.
constexpr int kChromeEndFloor = 10;

// The reply id a message's opening bytes give it: Chrome writes a reply's
// "id" first, so that the id of a message too long to read is still known.
// An id written any other way (a fraction, a sign, text) is none, as it is
// for a message read whole.
std::optional<std::uint64_t> leading_id(std::string_view text) {
  std::size_t at = 0;
  const auto skip_space = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  };
  const auto expect = [&](std::string_view word) {
    skip_space();
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  };
  // From {"id":7,"result": this gives 7. An event, which opens with "method", gives none.
  if (!expect("{") || !expect("\"id\"") || !expect(":")) return std::nullopt;
  skip_space();
  std::uint64_t id = 0;
  const char* end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data() + at, end, id);
  // A number too large for 64 bits is reported as an error and gives no id.
  if (error != std::errc() || next == text.data() + at) return std::nullopt;
  at = static_cast<std::size_t>(next - text.data());
  skip_space();
  // The digits must be followed by a comma or a brace. 7.5 stops at the point and is refused, and
  // so is text that ends right after the digits, where more of them might have followed.
  if (at >= text.size() || (text[at] != ',' && text[at] != '}')) return std::nullopt;
  return id;
}

// What a request whose reply the JSON reader refused fails with: a value
// nested past the reader's bound is told in words, any other fault as the
// reader gives it.
AppError unreadable(const AppError& cause) {
  const std::string why = cause.text();
  // Matched against the reader's own wording: if that changes, the reader's text is passed on as
  // it stands.
  constexpr std::string_view kTooDeep = "recursion limit exceeded";
  return AppError::from_text(fmt::format("{}: {}", kResultUnreadable,
                                         why.starts_with(kTooDeep) ? "nested deeper than 127 levels" : why));
}

}  // namespace

[[nodiscard]] std::expected<PipeEnds, AppError> make_pipe(const PipeTimings& timings) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(os_error(errno));
  UniqueFd host(fds[0]);
  UniqueFd chrome_low(fds[1]);
  // The timeouts belong to the socket, not to the descriptor, so the duplicate that open() makes
  // for writing has them too.
  if (auto ok = set_timeout(host.get(), SO_RCVTIMEO, timings.socket); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = set_timeout(host.get(), SO_SNDTIMEO, timings.socket); !ok) return std::unexpected(std::move(ok.error()));
  // Takes the lowest free descriptor from 10 up. The low one closes when this function returns,
  // leaving this as the only copy of Chrome's end.
  UniqueFd chrome(::fcntl(chrome_low.get(), F_DUPFD_CLOEXEC, kChromeEndFloor));
  if (!chrome.valid()) return std::unexpected(AppError::wrap(os_failure(errno), std::string(kPipeNotPrepared)));
  return PipeEnds{std::move(host), std::move(chrome)};
}

// The buffer lives on the heap, so a move passes on a pointer together with the bytes not yet
// consumed. A moved-from connection has no buffer and must not be read.
DevToolsConnection::DevToolsConnection(UniqueFd reader, UniqueFd writer, const PipeTimings& timings)
    : reader_(std::move(reader)), buffer_(std::make_unique<Buffer>()), writer_(std::move(writer)), timings_(timings) {}

std::expected<DevToolsConnection, AppError> DevToolsConnection::open(UniqueFd host_end, const PipeTimings& timings) {
  // Reader and writer are two descriptors of one socket. Chrome sees the end of its pipe only when
  // both are closed, which is why close() resets both.
  UniqueFd writer(::fcntl(host_end.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer.valid()) return std::unexpected(os_error(errno));
  return DevToolsConnection(std::move(host_end), std::move(writer), timings);
}

std::expected<std::string, AppError> DevToolsConnection::read_message() {
  // One byte above the bound tells a message that just fits from one that is too long: 2097152
  // bytes with the NUL are accepted, 2097153 mean it is over.
  constexpr std::size_t kReadLimit = kMessageLimit + 1;
  std::string message;
  if (skipping_) {
    auto skipped = skip_to_boundary();
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    // An empty string stands for the end of the stream; a real message has at least its NUL.
    if (!*skipped) return message;
  }
  Buffer& b = *buffer_;
  while (message.size() < kReadLimit) {
    // The socket is read only when the buffer is used up. One recv may bring several messages or a
    // piece of one, and asking again while bytes are left would overwrite them.
    if (b.start == b.end) {
      const ssize_t n = os::retry_eintr([&] { return ::recv(reader_.get(), b.bytes.data(), b.bytes.size(), 0); });
      if (n < 0) {
        // What came of this message is lost with it: the next read starts
        // after its end.
        const int err = errno;
        // Set only if part of a message was already taken. A timeout before its first byte leaves
        // the stream at a boundary, and skipping then would lose the next message whole.
        skipping_ = !message.empty();
        return std::unexpected(os_error(err));
      }
      // The stream ended; a message begun but not finished is returned without its NUL, by which
      // next_message() knows it.
      if (n == 0) break;
      b.start = 0;
      b.end = static_cast<std::size_t>(n);
    }
    const std::size_t room = std::min(b.end - b.start, kReadLimit - message.size());
    const char* from = b.bytes.data() + b.start;
    const void* nul = std::memchr(from, '\0', room);
    const std::size_t take = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - from) + 1 : room;
    message.append(from, take);
    b.start += take;
    if (nul) break;
  }
  return message;
}

std::expected<bool, AppError> DevToolsConnection::skip_to_boundary() {
  // Set before reading, so that a failure below leaves it set and the next read_message() goes on
  // skipping where this one stopped.
  skipping_ = true;
  Buffer& b = *buffer_;
  for (;;) {
    if (b.start == b.end) {
      const ssize_t n = os::retry_eintr([&] { return ::recv(reader_.get(), b.bytes.data(), b.bytes.size(), 0); });
      if (n < 0) return std::unexpected(os_error(errno));
      if (n == 0) {
        skipping_ = false;
        return false;
      }
      b.start = 0;
      b.end = static_cast<std::size_t>(n);
    }
    const char* from = b.bytes.data() + b.start;
    if (const void* nul = std::memchr(from, '\0', b.end - b.start)) {
      // Stops just past the NUL; what follows in the buffer is the start of the next message.
      b.start += static_cast<std::size_t>(static_cast<const char*>(nul) - from) + 1;
      skipping_ = false;
      return true;
    }
    b.start = b.end;
  }
}

std::expected<DevToolsConnection::Incoming, AppError> DevToolsConnection::next_message() {
  auto bytes = read_message();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->empty()) return fail(kInvalidResponse);
  if (bytes->size() > kMessageLimit) {
    // Only its opening is kept, for the id of the request it answers.
    Incoming over{.message = json::Value(), .failure = AppError::from_text(std::string(kResultTooLarge)),
                  .id = leading_id(*bytes)};
    // A message of exactly 2097153 bytes has its NUL as the last byte read, so the stream is
    // already at a boundary and skipping would swallow the message after it.
    if (bytes->back() != '\0') {
      *bytes = std::string();
      auto skipped = skip_to_boundary();
      if (!skipped) return std::unexpected(std::move(skipped.error()));
      if (!*skipped) return fail(kInvalidResponse);
    }
    return over;
  }
  // Without a NUL below the bound, the stream ended in the middle of a message.
  if (bytes->back() != '\0') return fail(kInvalidResponse);
  bytes->pop_back();
  auto message = json::parse_value(*bytes, json::LoneSurrogates::Replace);
  // One message Chrome wrote whole: the request it answers fails, the
  // stream goes on from the next.
  if (!message) {
    return Incoming{.message = json::Value(), .failure = unreadable(message.error()), .id = leading_id(*bytes)};
  }
  return Incoming{.message = std::move(*message), .failure = std::nullopt, .id = std::nullopt};
}

bool DevToolsConnection::readable() const {
  // The buffer comes first: poll knows only the socket and would miss a message that an earlier
  // recv brought along.
  if (buffer_->start != buffer_->end) return true;
  if (!reader_.valid()) return false;
  struct pollfd ready{.fd = reader_.get(), .events = POLLIN, .revents = 0};
  // A closed peer counts as readable too, so that the caller goes on to read and learns of the
  // end.
  return os::retry_eintr([&] { return ::poll(&ready, 1, 0); }) > 0;
}

void DevToolsConnection::hand_on(Incoming&& incoming) {
  if (incoming.failure) {
    // Without an id it was no reply that could be matched to a command, so nobody is told.
    if (incoming.id && failed_sink_) failed_sink_(*incoming.id, *incoming.failure);
    return;
  }
  if (!sink_ || !incoming.message.is_object()) return;
  sink_(std::move(incoming.message.as_object()));
}

[[nodiscard]] std::expected<std::uint64_t, AppError> devtools_send(DevToolsConnection& connection,
                                                                   const std::optional<std::string>& session,
                                                                   std::string_view method, json::Value params) {
  // Counted before anything can fail, so ids start at 1 and a number is not used twice, even after
  // a refused or failed write.
  const std::uint64_t id = ++connection.next_id_;
  json::Object request;
  request.push_back("id", json::Value(id));
  request.push_back("method", json::Value(method));
  request.push_back("params", std::move(params));
  if (session) request.push_back("sessionId", json::Value(*session));
  std::string text = json::to_text(json::Value(std::move(request)));
  // Measured without the NUL: a text of 1048576 bytes is still sent.
  if (text.size() > kRequestLimit) return fail(kRequestTooLarge);
  text.push_back('\0');
  if (auto sent = os::send_all(connection.writer_.get(), text); !sent) return std::unexpected(os_error(sent.error()));
  return id;
}

[[nodiscard]] std::expected<json::Value, AppError> devtools_request(DevToolsConnection& connection,
                                                      const std::optional<std::string>& session,
                                                      std::string_view method, json::Value params) {
  auto sent = devtools_send(connection, session, method, std::move(params));
  if (!sent) return std::unexpected(std::move(sent.error()));
  const std::uint64_t id = *sent;
  const auto deadline = std::chrono::steady_clock::now() + connection.timings_.reply;
  for (;;) {
    // Checked between messages, not during a read. With the default timings a silent Chrome fails
    // the read after 4 s, before this deadline; it takes effect when other messages keep coming
    // for 5 s.
    if (std::chrono::steady_clock::now() >= deadline) return fail(kTimedOut);
    auto incoming = connection.next_message();
    if (!incoming) return std::unexpected(std::move(incoming.error()));
    if (incoming->failure) {
      // An unreadable message without an id compares unequal here and is handed on.
      if (incoming->id == id) return std::unexpected(std::move(*incoming->failure));
      connection.hand_on(std::move(*incoming));
      continue;
    }
    const json::Object* object = incoming->message.if_object();
    const json::Value* reply_id = object ? object->find("id") : nullptr;
    // An event has no id and a late reply has an older one; both go to the sink and the wait
    // continues.
    if (reply_id == nullptr || reply_id->if_u64() == nullptr || *reply_id->if_u64() != id) {
      connection.hand_on(std::move(*incoming));
      continue;
    }
    if (object->find("error") != nullptr) return fail(kChromeRefused);
    const json::Value* result = object->find("result");
    // Copied out, because the found value belongs to the message, which ends with this pass of the
    // loop.
    return result ? *result : json::Value(nullptr);
  }
}

[[nodiscard]] std::expected<void, AppError> devtools_drain(DevToolsConnection& connection) {
  while (connection.readable()) {
    auto incoming = connection.next_message();
    if (!incoming) return std::unexpected(std::move(incoming.error()));
    connection.hand_on(std::move(*incoming));
  }
  // A closed connection with an empty buffer is not readable, so the loop alone would report
  // success; this makes it a failure like the end of the stream.
  if (!connection.reader_.valid()) return fail(kInvalidResponse);
  return {};
}

}  // namespace zintu::devtools
