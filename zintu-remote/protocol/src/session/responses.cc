#include "zintu/session/responses.h"

#include <fmt/format.h>

#include "zintu/session/session.h"
#include "zintu/wire/message.h"

namespace zintu::remote {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& json) {
  return {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()};
}

// Built outside the coroutines: g++ 12 may keep a temporary of an aggregate
// initialiser inside a coroutine alive on a stack the coroutine has left.
wire::Response error_answer(wire::ErrorCode code, std::string_view message) {
  return wire::Response{wire::Response::Error{code, wire::clip_error_message(message)}};
}

}  // namespace

boost::asio::awaitable<bool> write_response(p2p::SendStream& send, const HostLimits& limits,
                                            const wire::Response& answer) {
  auto json = wire::encode_message(answer, limits.max_response_bytes);
  if (!json) {
    if (json.error().kind == wire::FrameError::Kind::Oversized) {
      const std::string message = fmt::format("response exceeds {} bytes", limits.max_response_bytes);
      co_await write_error_response(send, limits, wire::ErrorCode::TooLarge, message);
    } else {
      log_host(spdlog::level::debug, "response could not be encoded", {"error", json.error().text()});
    }
    co_return false;
  }
  const std::span<const std::uint8_t> bytes = bytes_of(*json);
  wire::Payload none = wire::empty_payload();
  auto written = co_await wire::write_frame(send, bytes, std::move(none), limits.write_timeout);
  if (!written) {
    log_host(spdlog::level::debug, "response could not be written", {"error", written.error().text()});
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<void> respond_and_finish(p2p::SendStream& send, const HostLimits& limits,
                                                const wire::Response& answer) {
  const bool written = co_await write_response(send, limits, answer);
  if (written) static_cast<void>(send.finish());
}

boost::asio::awaitable<void> write_error_response(p2p::SendStream& send, const HostLimits& limits,
                                                  wire::ErrorCode code, std::string_view message) {
  const wire::Response answer = error_answer(code, message);
  auto json = wire::encode_message(answer, limits.max_response_bytes);
  if (!json) {
    log_host(spdlog::level::debug, "error response could not be written", {"error", json.error().text()});
  } else {
    const std::span<const std::uint8_t> bytes = bytes_of(*json);
    wire::Payload none = wire::empty_payload();
    auto written = co_await wire::write_frame(send, bytes, std::move(none), limits.write_timeout);
    if (!written) {
      log_host(spdlog::level::debug, "error response could not be written", {"error", written.error().text()});
    }
  }
  static_cast<void>(send.finish());
}

}  // namespace zintu::remote
