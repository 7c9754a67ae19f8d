#include "remote_viewer/native_terminal_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "zintu/async/race.h"
#include "zintu/async/task.h"
#include "zintu/host/limits.h"
#include "zintu/messages/messages.h"
#include "zintu/session/session.h"
#include "zintu/wire/message.h"

namespace zintu::remote_viewer {

using remote_service::NativeSessionKey;
using remote_service::TerminalPaneState;
using remote_service::TerminalStateSender;
using remote_service::ViewerNativeState;
namespace {

namespace asio = boost::asio;

using FrameRead = std::expected<std::optional<wire::WireFrame>, wire::FrameError>;

asio::awaitable<FrameRead> read_watch_frame(p2p::ReceiveStream receive, std::uint64_t max_json,
                                            std::optional<std::chrono::nanoseconds> bound) {
  co_return co_await wire::read_frame(receive, max_json, 0, bound);
}

asio::awaitable<std::expected<p2p::BiStream, p2p::TransportError>> open_watch_stream(p2p::Connection connection) {
  co_return co_await connection.open_bi();
}

wire::Request watch_request(const wire::NativeTerminalRequest& request) {
  return wire::Request{wire::Request::WatchNativeTerminal{request}};
}

std::string pane_notice() { return std::string(kTerminalStreamEnded); }

// A frame of the watch as the pane shows it, or why the stream failed.
[[nodiscard]] std::expected<wire::NativeDesktopFrame, std::string> frame_of(const wire::Response& answer) {
  if (const auto* compressed = std::get_if<wire::Response::NativeDesktopCompressed>(&answer.v)) {
    return wire::decode_compressed_native_frame(compressed->frame);
  }
  if (const auto* plain = std::get_if<wire::Response::NativeDesktop>(&answer.v)) return plain->frame;
  if (const auto* error = std::get_if<wire::Response::Error>(&answer.v)) return std::unexpected(error->message);
  return std::unexpected(std::string(wire::kPhraseUnexpectedResponse));
}

asio::awaitable<void> run_terminal_stream(std::shared_ptr<ViewerNativeState> state, TerminalStateSender pane,
                                          NativeSessionKey key, wire::NativeTerminalRequest request) {
  auto connection = state->connection_watch.subscribe();
  auto desktop = state->desktop_watch.subscribe();
  async::Signal stop;
  auto executor = co_await asio::this_coro::executor;
  auto watching = async::start_task(executor, watch_remote_terminal(state, pane, key, request, stop));
  auto nobody = pane->receivers_gone();
  auto connection_changed = connection.changes();
  auto desktop_changed = desktop.changes();
  auto ended = watching.value();
  auto event = co_await async::race(async::RaceOrder::Fixed, std::move(nobody), std::move(connection_changed),
                                    std::move(desktop_changed), std::move(ended));
  stop.raise();
  if (event.index() == 0) co_return;
  if (event.index() == 3) {
    const auto& outcome = std::get<3>(event);
    if (outcome && outcome->has_value()) co_return;
  }
  pane->send(pane_notice());
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> watch_remote_terminal(std::shared_ptr<ViewerNativeState> state,
                                                                        TerminalStateSender pane, NativeSessionKey key,
                                                                        wire::NativeTerminalRequest request,
                                                                        async::Signal stop) {
  auto session = state->native_session(key);
  if (!session) co_return std::unexpected(session.error());
  const remote::HostLimits limits = session->limits;
  auto opened = co_await open_watch_stream(session->connection);
  if (!opened) co_return std::unexpected(opened.error().text);
  p2p::BiStream stream = std::move(*opened);
  const wire::Request asked = watch_request(request);
  auto sent = co_await wire::write_message(stream.send, asked, limits.max_request_bytes, limits.write_timeout);
  if (!sent) co_return std::unexpected(sent.error().text());

  auto executor = co_await asio::this_coro::executor;
  bool accepted = false;
  for (;;) {
    // The answer to the request comes within the request time; frames come
    // at least once a second from then on, but the host bounds that.
    std::optional<std::chrono::nanoseconds> bound;
    if (!accepted) bound = limits.request_timeout;
    auto reading = async::start_task(executor, read_watch_frame(stream.receive, limits.max_response_bytes, bound));
    auto stopped = stop.on_raise();
    auto read = reading.value();
    auto event = co_await async::race(async::RaceOrder::Fixed, std::move(stopped), std::move(read));
    if (event.index() == 0) {
      stream.receive.cancel();
      stream.receive.stop(0);
      stream.send.reset(0);
      co_return std::expected<void, std::string>();
    }
    std::optional<FrameRead> got = std::move(std::get<1>(event));
    if (!got) co_return std::unexpected(std::string("terminal stream ended"));
    if (!got->has_value()) co_return std::unexpected(got->error().text());
    if (!got->value()) {
      if (!accepted) co_return std::unexpected(std::string("stream ended inside a frame"));
      static_cast<void>(stream.send.finish());
      co_return std::expected<void, std::string>();
    }
    auto answer = wire::decode_message<wire::Response>(got->value()->json);
    if (!answer) co_return std::unexpected(answer.error().text());
    if (!accepted) {
      if (!std::holds_alternative<wire::Response::NativeTerminalWatching>(answer->v)) {
        auto refused = frame_of(*answer);
        co_return std::unexpected(refused ? std::string(wire::kPhraseUnexpectedResponse) : refused.error());
      }
      accepted = true;
      continue;
    }
    auto frame = frame_of(*answer);
    if (!frame) co_return std::unexpected(frame.error());
    pane->send(TerminalPaneState(std::move(*frame)));
  }
}

void start_native_terminal_stream(std::shared_ptr<ViewerNativeState> state, TerminalStateSender pane,
                                  NativeSessionKey key, wire::NativeTerminalRequest request) {
  auto runtime = state->runtime;
  asio::co_spawn(runtime, run_terminal_stream(std::move(state), std::move(pane), key, std::move(request)),
                 asio::detached);
}

}  // namespace zintu::remote_viewer
