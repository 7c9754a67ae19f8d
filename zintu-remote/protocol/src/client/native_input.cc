/*
 * Sends pane input to the host over one long-lived stream and reads the confirmations.
 * open_native_input_stream() starts with an ordinary exchange whose send half is left open, then
 * takes both halves out of the finished exchange. After that, separate calls write inputs on one
 * half and read confirmations from the other. No state here pairs them, so matching a confirmation
 * to its input is up to the caller.
 */
#include "zintu/client/native_input.h"

#include "zintu/client/client.h"
#include "zintu/client/exchange.h"
#include "zintu/messages/messages.h"
#include "zintu/wire/frame.h"
#include "zintu/wire/message.h"

namespace zintu::remote::client {

using wire::RemoteError;

namespace {

// NativeInputAccepted is the one success. An Error becomes a rejection with the host's code and
// message; other kinds are protocol errors.
[[nodiscard]] std::expected<void, RemoteError> confirmation_of(const wire::WireFrame& frame) {
  auto answer = wire::decode_message<wire::Response>(frame.json);
  if (!answer) return std::unexpected(RemoteError::of(RemoteError::Kind::Protocol, answer.error().text()));
  if (std::holds_alternative<wire::Response::NativeInputAccepted>(answer->v)) return {};
  if (const auto* error = std::get_if<wire::Response::Error>(&answer->v)) {
    return std::unexpected(RemoteError::rejected(error->code, error->message));
  }
  return std::unexpected(unexpected_response_error(*answer));
}

using Opened = std::expected<std::optional<NativeInputStream>, RemoteError>;

[[nodiscard]] Opened opened_stream(std::expected<Exchange, RemoteError> done, const HostLimits& limits) {
  if (!done) {
    const RemoteError& error = done.error();
    // These two codes are not treated as failures: the result is a value without a stream, so a
    // caller can tell a host that declined the request from an exchange that broke. Other
    // rejections stay errors.
    if (error.kind == RemoteError::Kind::Rejected &&
        (error.code == wire::ErrorCode::InvalidRequest || error.code == wire::ErrorCode::Unsupported)) {
      return std::optional<NativeInputStream>();
    }
    return std::unexpected(error);
  }
  if (!std::holds_alternative<wire::Response::NativeInputReady>(done->response.v)) {
    return std::unexpected(unexpected_response_error(done->response));
  }
  p2p::BiStream stream = done->stream.take();
  return NativeInputStream{std::move(stream.send), std::move(stream.receive), limits};
}

wire::Request open_input_request() { return wire::Request{wire::Request::OpenNativeInput{}}; }

}  // namespace

boost::asio::awaitable<Opened> open_native_input_stream(p2p::Connection connection, HostLimits limits) {
  ViewerSession session{connection, limits, {}};
  auto done = co_await exchange(session, open_input_request(), false);
  co_return opened_stream(std::move(done), limits);
}

boost::asio::awaitable<std::expected<void, std::string>> send_native_input(p2p::SendStream& send,
                                                                          HostLimits limits,
                                                                          wire::NativeInputRequest request) {
  // Checked before anything is written, so a refused input leaves the stream untouched for the
  // next one.
  if (auto refusal = wire::validate_native_pane_input(request.input)) co_return std::unexpected(*refusal);
  auto written = co_await wire::write_message(send, request, limits.max_request_bytes, limits.write_timeout);
  if (!written) co_return std::unexpected(written.error().text());
  co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<void, RemoteError>> read_native_input_confirmation(p2p::ReceiveStream& receive,
                                                                                       HostLimits limits) {
  // No time limit: the wait lasts until a frame arrives or the stream ends or fails. With no
  // connection at hand the close reason cannot be looked up, so the stream's own error is
  // reported.
  auto frame = co_await wire::read_frame(receive, limits.max_response_bytes, 0, std::nullopt);
  if (!frame) co_return std::unexpected(RemoteError::of(RemoteError::Kind::Transport, frame.error().text()));
  if (!frame->has_value()) {
    co_return std::unexpected(RemoteError::of(RemoteError::Kind::Protocol, "native input stream ended"));
  }
  co_return confirmation_of(**frame);
}

}  // namespace zintu::remote::client
