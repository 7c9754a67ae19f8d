/*
 * Feeds one subscribed viewer with the host's events until the session is revoked, the host shuts
 * down, the viewer ends its half, the broadcast ends or a write fails. Each round of
 * write_event_stream() waits for whichever of these comes first and writes at most one event. Only
 * revocation gets a closing event of its own; the other endings just finish the stream.
 */
#include "zintu/session/event_stream.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "zintu/async/race.h"
#include "zintu/wire/message.h"

namespace zintu::remote {
namespace {

namespace asio = boost::asio;

// The viewer's half carries nothing; a few stray bytes are tolerated.
constexpr std::size_t kViewerHalfBytes = 8;

// Completes once the viewer finished or reset its half, sent more than
// kViewerHalfBytes, or the stream failed.
asio::awaitable<bool> watch_viewer_half(p2p::ReceiveStream receive) {
  std::size_t total = 0;
  for (;;) {
    // Asks for one byte more than is tolerated, so a single read can show the excess. Reads of 5
    // and 3 bytes make 8 and the watch goes on; one further byte makes 9 and ends it.
    auto got = co_await receive.read_some(kViewerHalfBytes + 1);
    if (!got || got->empty()) co_return true;
    total += got->size();
    if (total > kViewerHalfBytes) co_return true;
  }
}

asio::awaitable<std::expected<void, p2p::TransportError>> acknowledgement_of(p2p::SendStream send) {
  co_return co_await send.acknowledged();
}

wire::RemoteEvent lagged_event(std::uint64_t missed) { return wire::RemoteEvent{wire::RemoteEvent::Lagged{missed}}; }
wire::RemoteEvent revoked_event() { return wire::RemoteEvent{wire::RemoteEvent::Revoked{}}; }

template <class D>
async::Clock::duration event_wait_duration(D d) {
  return std::chrono::duration_cast<async::Clock::duration>(d);
}

// Writes Revoked, finishes the half and gives the peer up to
// `write_timeout` to take it.
asio::awaitable<void> write_revoked(p2p::SendStream& send, RemoteHostState& state) {
  const wire::RemoteEvent revoked = revoked_event();
  auto written = co_await wire::write_message(send, revoked, state.limits.max_event_bytes, state.limits.write_timeout);
  // Without a written event there is nothing to wait for, and the caller finishes the stream
  // anyway.
  if (!written) co_return;
  static_cast<void>(send.finish());
  auto executor = co_await asio::this_coro::executor;
  auto acknowledged = start_task(executor, acknowledgement_of(send));
  auto taken = acknowledged.value();
  auto deadline = async::sleep_for(*state.timers, event_wait_duration(state.limits.write_timeout));
  co_await async::race(async::RaceOrder::Fixed, std::move(taken), std::move(deadline));
}

// Skipped leaves the stream usable for the next event; Ended means that nothing more can be
// written.
enum class Written : std::uint8_t { Sent, Skipped, Ended };

asio::awaitable<Written> write_event(p2p::SendStream& send, const RemoteHostState& state,
                                     const wire::RemoteEvent& event) {
  const HostLimits& limits = state.limits;
  auto written = co_await wire::write_message(send, event, limits.max_event_bytes, limits.write_timeout);
  if (written) co_return Written::Sent;
  // Only the encoder measures the limit: an oversized frame never reaches
  // the stream, so the stream is still whole.
  if (written.error().kind == wire::FrameError::Kind::Oversized && written.error().limit == limits.max_event_bytes) {
    log_host(spdlog::level::warn, "event exceeds max_event_bytes; skipped",
             {"limit", fmt::format("{}", limits.max_event_bytes)});
    co_return Written::Skipped;
  }
  log_host(spdlog::level::debug, "event could not be written", {"error", written.error().text()});
  co_return Written::Ended;
}

}  // namespace

asio::awaitable<void> write_event_stream(p2p::ReceiveStream receive, p2p::SendStream send,
                                         std::shared_ptr<RemoteHostState> state,
                                         std::shared_ptr<RemoteSession> session) {
  auto subscription = state->events.subscribe();
  auto executor = co_await asio::this_coro::executor;
  // Started once for the whole stream, while its value is awaited anew in each round, so the read
  // is not restarted for each event.
  auto viewer_half = start_task(executor, watch_viewer_half(receive));
  const Uuid device = session->caller.device;

  for (;;) {
    auto revoked = session->signal.on_raise();
    auto shutdown = state->shutdown.on_raise();
    auto viewer_done = viewer_half.value();
    auto next = subscription.next();
    // The result index follows the argument order: 0 revoked, 1 shutdown, 2 viewer half done, 3
    // next broadcast item.
    auto event = co_await async::race(async::RaceOrder::Random, std::move(revoked), std::move(shutdown),
                                      std::move(viewer_done), std::move(next));
    if (event.index() == 0) {
      co_await write_revoked(send, *state);
      break;
    }
    if (event.index() != 3) break;
    auto item = std::move(std::get<3>(event));
    if (std::holds_alternative<async::BroadcastEnded>(item)) break;
    // This subscriber fell behind and the broadcast dropped items. The viewer is told how many,
    // and the stream continues with the items that remain.
    if (const auto* lost = std::get_if<async::Lagged>(&item)) {
      const wire::RemoteEvent lagged = lagged_event(lost->missed);
      auto written = co_await wire::write_message(send, lagged, state->limits.max_event_bytes,
                                                  state->limits.write_timeout);
      if (!written) break;
      continue;
    }
    const auto& envelope = std::get<0>(item);
    // Events meant for other devices are passed over silently, so the viewer gets no sign of them.
    if (!envelope || !audience_admits(*envelope, device)) continue;
    const Written outcome = co_await write_event(send, *state, envelope->event);
    if (outcome == Written::Ended) break;
  }

  // Reached from every way out of the loop. After a revocation write_revoked() may have finished
  // the half already, so the result is ignored.
  static_cast<void>(send.finish());
  // The watch task may still be waiting in a read on this half when another cause ended the loop.
  receive.cancel();
  receive.stop(0);
}

}  // namespace zintu::remote
