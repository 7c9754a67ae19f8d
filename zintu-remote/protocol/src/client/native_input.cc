#include "zintu/client/native_input.h"

#include "zintu/client/client.h"
#include "zintu/messages/messages.h"
#include "zintu/wire/frame.h"
#include "zintu/wire/message.h"

namespace zintu::remote::client {

using wire::RemoteError;

namespace {

std::expected<void, RemoteError> confirmation_of(const wire::WireFrame& frame) {
  auto answer = wire::decode_message<wire::Response>(frame.json);
  if (!answer) return std::unexpected(RemoteError::of(RemoteError::Kind::Protocol, answer.error().text()));
  if (std::holds_alternative<wire::Response::NativeInputAccepted>(answer->v)) return {};
  if (const auto* error = std::get_if<wire::Response::Error>(&answer->v)) {
    return std::unexpected(RemoteError::rejected(error->code, error->message));
  }
  return std::unexpected(unexpected_response_error(*answer));
}

}  // namespace

boost::asio::awaitable<std::expected<void, RemoteError>> read_native_input_confirmation(p2p::ReceiveStream& receive,
                                                                                       const HostLimits& limits) {
  auto frame = co_await wire::read_frame(receive, limits.max_response_bytes, 0, std::nullopt);
  if (!frame) co_return std::unexpected(RemoteError::of(RemoteError::Kind::Transport, frame.error().text()));
  if (!frame->has_value()) {
    co_return std::unexpected(RemoteError::of(RemoteError::Kind::Protocol, "native input stream ended"));
  }
  co_return confirmation_of(**frame);
}

}  // namespace zintu::remote::client
