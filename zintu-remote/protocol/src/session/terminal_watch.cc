#include "zintu/session/terminal_watch.h"

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "zintu/async/clock.h"
#include "zintu/async/race.h"
#include "zintu/session/host_calls.h"
#include "zintu/session/responses.h"

namespace zintu::remote {
namespace {

namespace asio = boost::asio;

// The change subscription while it is open; once it closed the watch no
// longer waits on it.
struct OpenChanges {
  using Output = bool;
  std::optional<bool> poll(const async::WakerRef& waker) {
    if (!changes) return std::nullopt;
    return changes->changes().poll(waker);
  }
  async::WatchReceiver<std::monostate>* changes;
};

asio::awaitable<bool> viewer_half_read(p2p::ReceiveStream receive) {
  co_await receive.read_some(1);
  co_return true;
}

// The frame in preparation, shared with the watch: once the watch gave it
// up it is not written, and a write under way is broken off.
struct FrameInHand {
  std::mutex mu;
  bool abandoned = false;  // guarded by mu
  bool writing = false;    // guarded by mu

  bool start_writing() {
    std::lock_guard lock(mu);
    if (abandoned) return false;
    writing = true;
    return true;
  }
  //! Whether a write was under way.
  bool abandon() {
    std::lock_guard lock(mu);
    abandoned = true;
    return writing;
  }
};

wire::Response compressed_answer(std::string frame) {
  return wire::Response{wire::Response::NativeDesktopCompressed{std::move(frame)}};
}

// Makes and writes one frame; false when the watch ends with it.
asio::awaitable<bool> produce_and_write(p2p::SendStream send, std::shared_ptr<RemoteHostState> state,
                                        SessionCaller caller, wire::NativeTerminalRequest request, bool compact,
                                        std::shared_ptr<FrameInHand> in_hand,
                                        std::shared_ptr<LastTerminalFrame> last) {
  // At most one frame of a watch is in preparation: `last` has one user.
  auto op = [caller, request, compact, last](HostHandler& handler) {
    return watched_terminal_frame(handler, caller, request, compact, *last);
  };
  auto frame = co_await run_handler_call(state, std::move(op));
  if (!frame || !in_hand->start_writing()) co_return false;
  const wire::Response answer = compressed_answer(std::move(*frame));
  const bool written = co_await write_response(send, state->limits, answer);
  co_return written;
}

}  // namespace

HandlerResult<std::string> watched_terminal_frame(HostHandler& handler, const SessionCaller& caller,
                                                  const wire::NativeTerminalRequest& request, bool compact,
                                                  LastTerminalFrame& last) {
  // Taken before the frame: a change while it is made gives a newer frame
  // under an older key, and the next key differs, so nothing stale is sent.
  const std::optional<TerminalFrameKey> key = handler.terminal_frame_key(caller, request, compact);
  if (key && last.key == key) return last.text;
  last.key.reset();
  wire::NativeDesktopRequest pane = wire::native_pane_request(request.desktop, request.window);
  auto frame = compact ? handler.native_desktop_compact(caller, pane) : handler.native_desktop(caller, pane);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (wire::validate_watched_terminal_frame(request, *frame)) {
    return std::unexpected(HostCallbackError::failed(std::string(kTerminalProcessChanged)));
  }
  auto encoded = wire::encode_compressed_native_frame(*frame);
  if (!encoded) return std::unexpected(HostCallbackError::failed(std::string(kTerminalFrameTooLarge)));
  if (key) {
    last.key = key;
    last.text = *encoded;
  }
  return std::move(*encoded);
}

asio::awaitable<void> serve_terminal_watch(p2p::ReceiveStream receive, p2p::SendStream send,
                                           std::shared_ptr<RemoteHostState> state,
                                           std::shared_ptr<RemoteSession> session, TerminalWatch watch,
                                           wire::NativeTerminalRequest request, bool compact) {
  auto executor = co_await asio::this_coro::executor;
  async::Clock& clock = *state->timers;
  const auto period = std::chrono::duration_cast<async::Clock::duration>(kTerminalFramePeriod);
  const auto heartbeat = std::chrono::duration_cast<async::Clock::duration>(kTerminalHeartbeat);
  auto viewer = start_task(executor, viewer_half_read(receive));
  bool dirty = true;
  bool changes_closed = !watch.changes;
  // None before the first frame, which goes at once.
  std::optional<async::Clock::time_point> last_sent;
  auto last = std::make_shared<LastTerminalFrame>();

  for (;;) {
    // The next frame's time: a change waits out the period since the last
    // frame, folding the changes within it together; without one the watch
    // sleeps until the heartbeat, with no wake-up in between.
    const async::Clock::time_point due =
        !last_sent ? clock.now() : *last_sent + (dirty ? period : heartbeat);
    auto shutdown = state->shutdown.on_raise();
    auto revoked = session->signal.on_raise();
    auto viewer_read = viewer.value();
    async::Sleep pace(clock, due);
    OpenChanges changes{changes_closed ? nullptr : watch.changes.get()};
    auto event = co_await async::race(async::RaceOrder::Fixed, std::move(shutdown), std::move(revoked),
                                      std::move(viewer_read), std::move(pace), std::move(changes));
    if (event.index() < 3) break;
    const async::Clock::time_point now = clock.now();
    if (event.index() == 4) {
      dirty = true;
      if (!std::get<4>(event)) changes_closed = true;
      // After a quiet spell the change goes out at once.
      if (last_sent && now - *last_sent < period) continue;
    }
    dirty = false;
    last_sent = now;

    auto in_hand = std::make_shared<FrameInHand>();
    auto frame = start_task(executor, produce_and_write(send, state, session->caller, request, compact, in_hand, last));
    auto shutdown_again = state->shutdown.on_raise();
    auto revoked_again = session->signal.on_raise();
    auto viewer_again = viewer.value();
    auto made = frame.value();
    auto outcome = co_await async::race(async::RaceOrder::Fixed, std::move(shutdown_again), std::move(revoked_again),
                                        std::move(viewer_again), std::move(made));
    if (outcome.index() < 3) {
      if (in_hand->abandon()) {
        send.reset(0);
        co_return;
      }
      break;
    }
    const std::optional<bool> written = std::get<3>(outcome);
    if (!written || !*written || changes_closed) break;
  }

  static_cast<void>(send.finish());
  receive.cancel();
}

}  // namespace zintu::remote
