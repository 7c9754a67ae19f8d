#include "control/wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "zintu/domain/state.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/json/socket_address.h"
#include "zintu/json/writer.h"
#include "zintu/os/io.h"

namespace zintu::control {
namespace {

// About the length of a value's compact JSON text, without escapes: its
// strings and keys with their quotes, and a few bytes for everything else.
std::size_t text_bytes_about(const json::Value& value) {
  if (const auto* text = value.if_string()) return text->size() + 2;
  std::size_t total = 2;
  if (value.is_array()) {
    for (const json::Value& item : value.as_array()) total += 1 + text_bytes_about(item);
  } else if (value.is_object()) {
    for (const json::Member& member : value.as_object()) total += 4 + member.key.size() + text_bytes_about(member.value);
  } else {
    total += 20;
  }
  return total;
}

// A reply of this many bytes or more was made of large values (a connector's
// or a browser's result, a snapshot): what they left freed goes back to the
// system once it is written.
constexpr std::size_t kLargeReply = 256 * 1024;

// The allocator keeps what a large answer freed on the way (the message
// read, the result in its forms, the reply text) in the free lists of the
// threads that made them, and a host that answered many of them would
// hold megabytes it no longer uses; it is given back after each.
void release_after_large_reply(std::string reply) {
  const bool large = reply.size() >= kLargeReply;
  reply = std::string();
  if (large) ::malloc_trim(0);
}

// A frame cut by the end of its stream.
constexpr std::string_view kEndOfStream = "failed to fill whole buffer";

// The cause under a refusal of an oversized frame, followed by its length.
constexpr std::string_view kFrameAnnounces = "announced frame length: ";

std::array<char, 4> length_header(std::uint32_t len) {
  return {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
          static_cast<char>(len)};
}

AppError wire_os_error(int err) { return AppError::from_failure(os_failure(err)); }

[[nodiscard]] std::expected<void, AppError> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(wire_os_error(errno));
  return {};
}

[[nodiscard]] std::expected<void, AppError> set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(wire_os_error(errno));
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  // An accepted connection is already blocking: no second call for it.
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return std::unexpected(wire_os_error(errno));
  return {};
}

[[nodiscard]] std::expected<void, AppError> read_exact(int fd, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = os::retry_eintr([&] { return ::recv(fd, out + done, n - done, 0); });
    if (got == 0) return std::unexpected(AppError::from_text(std::string(kEndOfStream)));
    if (got < 0) return std::unexpected(wire_os_error(errno));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

[[nodiscard]] std::expected<UniqueFd, AppError> connect_with_timeout(const os::SocketAddress& address,
                                                       std::chrono::milliseconds timeout) {
  sockaddr_storage storage{};
  const socklen_t len = address.to_sockaddr(storage);
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(wire_os_error(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(wire_os_error(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (r < 0 && errno == EINTR) continue;  // the time left is measured again
      if (r < 0) return std::unexpected(wire_os_error(errno));
      if (r == 0) return std::unexpected(AppError::from_text("connection timed out"));
      break;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return std::unexpected(wire_os_error(errno));
    if (err != 0) return std::unexpected(wire_os_error(err));
  }
  if (auto ok = set_blocking(fd.get(), true); !ok) return std::unexpected(std::move(ok.error()));
  return fd;
}

}  // namespace

// ----- frames -----

[[nodiscard]] std::expected<std::string, AppError> read_control_frame(int fd, std::size_t limit) {
  // The length and a small body arrive together (the writer sends them in one
  // call): the first read takes as much as this buffer holds, the rest of the
  // body is read into place. Only one frame comes each way on a connection,
  // so nothing read past its end was meant for anyone.
  unsigned char first[4096];
  std::size_t got = 0;
  while (got < 4) {
    const ssize_t n = os::retry_eintr([&] { return ::recv(fd, first + got, sizeof first - got, 0); });
    if (n == 0) return std::unexpected(AppError::from_text(std::string(kEndOfStream)));
    if (n < 0) return std::unexpected(wire_os_error(errno));
    got += static_cast<std::size_t>(n);
  }
  const std::uint32_t len = (std::uint32_t{first[0]} << 24) | (std::uint32_t{first[1]} << 16) |
                            (std::uint32_t{first[2]} << 8) | std::uint32_t{first[3]};
  if (len == 0) return std::unexpected(AppError::from_text(std::string(kMessageTooLarge)));
  if (len > limit) {
    return std::unexpected(AppError::wrap(AppError::from_text(fmt::format("{}{}", kFrameAnnounces, len)),
                                          std::string(kMessageTooLarge)));
  }
  std::string body(len, '\0');
  const std::size_t have = std::min<std::size_t>(got - 4, len);
  std::memcpy(body.data(), first + 4, have);
  if (auto ok = read_exact(fd, body.data() + have, len - have); !ok) return std::unexpected(std::move(ok.error()));
  return body;
}

std::optional<std::uint64_t> oversized_frame_length(const AppError& error) {
  if (error.text() != kMessageTooLarge) return std::nullopt;
  const std::vector<std::string> causes = error.causes();
  if (causes.size() != 1 || !causes[0].starts_with(kFrameAnnounces)) return std::nullopt;
  const std::string_view digits = std::string_view(causes[0]).substr(kFrameAnnounces.size());
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return length;
}

[[nodiscard]] std::expected<void, AppError> write_control_frame(int fd, std::string_view body) {
  auto header = length_header(static_cast<std::uint32_t>(body.size()));
  // The length and the body go out in one call, so that the peer is woken
  // once for the frame rather than once for its length and again for the rest.
  iovec parts[2] = {{header.data(), header.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  while (message.msg_iovlen > 0) {
    const ssize_t sent = os::retry_eintr([&] { return ::sendmsg(fd, &message, MSG_NOSIGNAL); });
    if (sent < 0) return std::unexpected(wire_os_error(errno));
    if (sent == 0) return std::unexpected(wire_os_error(EIO));
    auto done = static_cast<std::size_t>(sent);
    while (message.msg_iovlen > 0 && done >= message.msg_iov->iov_len) {
      done -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + done;
      message.msg_iov->iov_len -= done;
    }
  }
  return {};
}

std::string reply_to_json(const HandlerResult& result) {
  std::string out;
  if (result) {
    out.append("{\"ok\":true,\"value\":");
    if (const auto* value = std::get_if<json::Value>(&*result)) {
      json::write_value(out, *value);
    } else if (const auto* command = std::get_if<AwaitedCommandReply>(&*result)) {
      // Room for the result's text at once: a reply grown by doubling holds
      // its old and new buffers together while it moves, twice the result.
      std::size_t room = 64;
      for (const json::Value& item : *command->result) room += text_bytes_about(item);
      out.reserve(out.size() + room + 1024);
      out.append("{\"receipt\":");
      json::write_value(out, command->receipt);
      out.append(",\"result\":[");
      for (std::size_t i = 0; i < command->result->size(); ++i) {
        if (i > 0) out.push_back(',');
        json::write_value(out, (*command->result)[i]);
      }
      out.append("]}");
    } else if (const auto* written = std::get_if<WrittenValue>(&*result)) {
      out.reserve(out.size() + written->text.size() + 1);
      out.append(written->text);
    } else {
      json::write(out, *std::get<std::shared_ptr<const domain::AppState>>(*result));
    }
  } else {
    out.append("{\"ok\":false,\"error\":");
    json::write_string(out, result.error().message());
  }
  out.push_back('}');
  return out;
}

[[nodiscard]] std::expected<void, AppError> serve_control_connection(int fd, const RequestHandler& handle,
                                                       std::chrono::milliseconds idle_limit) {
  if (auto ok = set_blocking(fd, true); !ok) return ok;
  if (auto ok = set_timeout(fd, SO_RCVTIMEO, idle_limit); !ok) return ok;
  if (auto ok = set_timeout(fd, SO_SNDTIMEO, idle_limit); !ok) return ok;
  auto body = read_control_frame(fd, kRequestLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  std::string reply = reply_to_json(handle(*body));
  if (reply.size() > kReplyLimit) {
    // Only the length goes out, so that the client can say how large the
    // reply would have been; it refuses the frame by its length alone.
    const auto header = length_header(static_cast<std::uint32_t>(std::min<std::size_t>(reply.size(), UINT32_MAX)));
    (void)os::retry_eintr([&] { return ::send(fd, header.data(), header.size(), MSG_NOSIGNAL); });
    release_after_large_reply(std::move(reply));
    return std::unexpected(AppError::from_text(std::string(kResponseTooLarge)));
  }
  auto written = write_control_frame(fd, reply);
  release_after_large_reply(std::move(reply));
  return written;
}

// ----- client -----

namespace {

// One connection: `body` sent, the reply's value or its failure.
[[nodiscard]] std::expected<json::Value, AppError> exchange(const ConnectionInfo& connection, const std::string& body,
                                                            const CallTimeouts& timeouts) {
  auto fd = connect_with_timeout(connection.address, timeouts.connect);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (auto ok = set_timeout(fd->get(), SO_RCVTIMEO, timeouts.read); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = set_timeout(fd->get(), SO_SNDTIMEO, timeouts.write); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (body.size() > kRequestLimit) return std::unexpected(AppError::from_text(std::string(kMessageTooLarge)));
  // A connection the host ended, as it does when it stops: while the request
  // went out, or before the whole reply came.
  const auto cut = [](const AppError& failure) {
    const std::string& text = failure.message();
    return text == kEndOfStream || text == wire_os_error(ECONNRESET).message() ||
           text == wire_os_error(EPIPE).message();
  };
  if (auto ok = write_control_frame(fd->get(), body); !ok) {
    if (cut(ok.error())) return std::unexpected(AppError::from_text(std::string(kStoppedBeforeAnswer)));
    return std::unexpected(std::move(ok.error()));
  }
  auto reply_text = read_control_frame(fd->get(), kReplyLimit);
  if (!reply_text) {
    if (reply_text.error().message() == wire_os_error(EAGAIN).message()) {
      return std::unexpected(AppError::from_text(
          fmt::format(fmt::runtime(kNoTimelyAnswer), std::chrono::ceil<std::chrono::seconds>(timeouts.read).count())));
    }
    if (cut(reply_text.error())) return std::unexpected(AppError::from_text(std::string(kStoppedBeforeAnswer)));
    return std::unexpected(std::move(reply_text.error()));
  }
  auto reply = json::parse_value(*reply_text);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (json::Object* obj = reply->if_object()) {
    const json::Value* ok = obj->find("ok");
    if (ok && ok->is_bool() && ok->as_bool()) {
      json::Value* value = obj->find("value");
      return value ? std::move(*value) : json::Value();
    }
    if (const json::Value* error = obj->find("error"); error && error->is_string()) {
      return std::unexpected(AppError::from_text(error->as_string()));
    }
  }
  return std::unexpected(AppError::from_text(std::string(kControlFailed)));
}

}  // namespace

[[nodiscard]] std::expected<json::Value, AppError> control_call(const ConnectionInfo& connection, Operation operation,
                                                  const CallTimeouts& timeouts, std::optional<std::string> data_dir) {
  if (!connection.address.is_loopback()) return std::unexpected(AppError::from_text(std::string(kNotLocal)));
  Request request{connection.token, std::move(operation), std::move(data_dir)};
  auto reply = exchange(connection, request_to_json(request), timeouts);
  // A host of an earlier version reads no data directory in a request and
  // refuses it unread: it is asked again without.
  if (!reply && request.data_dir && reply.error() == AppError::from_text(std::string(kInvalidRequest))) {
    request.data_dir.reset();
    return exchange(connection, request_to_json(request), timeouts);
  }
  return reply;
}

// ----- control.json -----

const json::Record& json_description(json::Tag<ConnectionInfo>) {
  static constexpr json::Field kFields[] = {
      json::field<&ConnectionInfo::address>("address"),
      json::field<&ConnectionInfo::token>("token"),
  };
  static constexpr json::Record kRecord = json::record("ConnectionInfo", kFields);
  return kRecord;
}

[[nodiscard]] std::expected<ConnectionInfo, AppError> connection_info_from_slice(std::string_view text) {
  return json::from_text<ConnectionInfo>(text);
}

std::string connection_info_to_json(const ConnectionInfo& info) { return json::to_json(info); }

}  // namespace zintu::control
