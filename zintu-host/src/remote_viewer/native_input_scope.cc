#include "remote_viewer/native_input_scope.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "zintu/async/race.h"
#include "zintu/async/task.h"
#include "zintu/client/native_input.h"

// GCC 12 gives the frame it builds for a coroutine taking or holding a type
// of an anonymous namespace (here, or in the caller's file) linkage of its own,
// and warns of that frame, which nothing ever names, when the coroutine is
// defined in a file included into another (a header, or a unity build).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"

namespace zintu::remote_viewer {

using remote_service::InputOutcome;
using remote_service::InputReply;
using remote_service::kInputEnded;
using remote_service::RemoteState;

namespace asio = boost::asio;
using remote_service::NativeSessionKey;

namespace {

std::string input_ended_text() { return std::string(kInputEnded); }

// A deadline branch that never fires while there is no deadline.
struct OptionalDeadline {
  using Output = bool;
  std::optional<async::Sleep> sleep;
  std::optional<bool> poll(const async::WakerRef& waker) {
    if (!sleep) return std::nullopt;
    return sleep->poll(waker);
  }
};

using Opened = std::expected<std::optional<remote::client::NativeInputStream>, wire::RemoteError>;

// Opens the stream; a stream that opens after its opener gave up is reset
// at once, so that no half-open stream is left behind.
asio::awaitable<Opened> open_unless_abandoned(p2p::Connection connection, remote::HostLimits limits, async::Signal abandoned) {
  Opened opened = co_await remote::client::open_native_input_stream(std::move(connection), limits);
  if (abandoned.raised() && opened && *opened) {
    (*opened)->send.reset(0);
    (*opened)->receive.stop(0);
  }
  co_return opened;
}

using Confirmation = std::expected<void, wire::RemoteError>;

asio::awaitable<Confirmation> read_confirmation(p2p::ReceiveStream receive, remote::HostLimits limits) {
  co_return co_await remote::client::read_native_input_confirmation(receive, limits);
}

// Answers every caller of `input` with `outcome`; a caller gone is skipped.
void answer_all(std::vector<InputReply>& callers, const InputOutcome& outcome) {
  for (InputReply& caller : callers) caller.send(outcome);
}

}  // namespace

void close_confirmation_queue(ConfirmationQueue& queue) {
  queue.ended = true;
  while (!queue.pending.empty()) {
    PendingInput oldest = std::move(queue.pending.front());
    queue.pending.pop_front();
    const InputOutcome ended = std::unexpected(input_ended_text());
    answer_all(oldest.callers, ended);
  }
}

StreamingScope::StreamingScope(p2p::SendStream send_half, remote::HostLimits client_limits,
                               std::shared_ptr<async::Clock> confirmations_clock)
    : send(std::move(send_half)),
      limits(client_limits),
      clock(std::move(confirmations_clock)),
      wake(async::watch<std::uint64_t>(0).first) {}

StreamingScope::~StreamingScope() {
  reader_abort.raise();
  permits.close();
  end();
  send.reset(0);
}

bool StreamingScope::ended() {
  std::lock_guard lock(queue->mu);
  return queue->ended;
}

std::optional<PendingInput> StreamingScope::append(PendingInput input) {
  {
    std::lock_guard lock(queue->mu);
    if (queue->ended) return std::optional<PendingInput>(std::move(input));
    queue->pending.push_back(std::move(input));
  }
  wake.send(wake.current() + 1);
  return std::nullopt;
}

void StreamingScope::end() {
  std::lock_guard lock(queue->mu);
  close_confirmation_queue(*queue);
}

asio::awaitable<InputScope> open_input_scope(NativeContext context, std::shared_ptr<RemoteState> state,
                                             std::optional<Uuid> target, NativeSessionKey key,
                                             std::shared_ptr<async::Clock> clock) {
  std::shared_ptr<remote_service::ViewerNativeState> native;
  {
    std::lock_guard lock(state->viewer.native_mu);
    native = state->viewer.native;
  }
  InputScope scope{key, BrokenScope{std::string(remote_service::kNativeSessionChanged)}};
  if (!native) co_return scope;
  auto connection_watch = native->connection_watch.subscribe();
  auto desktop_watch = native->desktop_watch.subscribe();
  auto session = check_native_session(context, *state, target, key);
  if (!session) {
    scope.state = BrokenScope{session.error()};
    co_return scope;
  }

  auto executor = co_await asio::this_coro::executor;
  async::Signal abandoned;
  auto opening = async::start_task(executor, open_unless_abandoned(session->connection, session->limits, abandoned));
  auto connection_changed = connection_watch.changes();
  auto desktop_changed = desktop_watch.changes();
  auto opened_branch = opening.value();
  auto event = co_await async::race(async::RaceOrder::Fixed, std::move(connection_changed), std::move(desktop_changed),
                                    std::move(opened_branch));
  if (event.index() != 2) {
    abandoned.raise();
    scope.state = BrokenScope{input_ended_text()};
    co_return scope;
  }
  std::optional<Opened> opened = std::move(std::get<2>(event));
  if (!opened || !opened->has_value()) {
    scope.state = BrokenScope{input_ended_text()};
    co_return scope;
  }
  std::optional<remote::client::NativeInputStream> stream = std::move(opened->value());

  auto again = check_native_session(context, *state, target, key);
  if (!again) {
    if (stream) {
      stream->send.reset(0);
      stream->receive.stop(0);
    }
    scope.state = BrokenScope{again.error()};
    co_return scope;
  }
  if (!stream) {
    scope.state = PerRequestScope{};
    co_return scope;
  }

  auto streaming = std::make_unique<StreamingScope>(stream->send, stream->limits, clock);
  ConfirmationReader reader{stream->receive,
                            stream->limits,
                            streaming->queue,
                            streaming->wake.subscribe(),
                            streaming->permits,
                            std::move(connection_watch),
                            std::move(desktop_watch),
                            state,
                            clock,
                            streaming->reader_abort};
  asio::co_spawn(executor, run_confirmation_reader(std::move(reader)), asio::detached);
  scope.state = std::move(streaming);
  co_return scope;
}

asio::awaitable<void> run_confirmation_reader(ConfirmationReader reader) {
  auto executor = co_await asio::this_coro::executor;
  // The answer being read survives wake-ups: one read at a time.
  std::optional<async::ReplyReceiver<Confirmation>> reading;
  for (;;) {
    OptionalDeadline deadline;
    {
      std::lock_guard lock(reader.queue->mu);
      if (!reader.queue->pending.empty()) deadline.sleep.emplace(*reader.clock, reader.queue->pending.front().deadline);
    }
    if (!reading) reading.emplace(async::start_task(executor, read_confirmation(reader.receive, reader.limits)));
    auto aborted = reader.abort.on_raise();
    auto connection_changed = reader.connection_watch.changes();
    auto desktop_changed = reader.desktop_watch.changes();
    auto answered = reading->value();
    auto woken = reader.wake.changes();
    auto event = co_await async::race(async::RaceOrder::Fixed, std::move(aborted), std::move(connection_changed),
                                      std::move(desktop_changed), std::move(deadline), std::move(answered),
                                      std::move(woken));
    if (event.index() == 0) break;
    if (event.index() == 5) {
      // The scope's sender is gone only when the scope was dropped.
      if (!std::get<5>(event)) break;
      continue;
    }
    if (event.index() != 4) break;
    std::optional<Confirmation> answer = std::move(std::get<4>(event));
    reading.reset();
    if (!answer || !answer->has_value()) break;
    std::optional<PendingInput> confirmed;
    {
      std::lock_guard lock(reader.queue->mu);
      if (!reader.queue->pending.empty()) {
        confirmed.emplace(std::move(reader.queue->pending.front()));
        reader.queue->pending.pop_front();
      }
    }
    if (!confirmed) break;
    ++reader.state->viewer.answered_inputs;
    const InputOutcome accepted;
    answer_all(confirmed->callers, accepted);
  }
  reader.permits.close();
  {
    std::lock_guard lock(reader.queue->mu);
    close_confirmation_queue(*reader.queue);
  }
  reader.receive.cancel();
  reader.receive.stop(0);
}

}  // namespace zintu::remote_viewer

#pragma GCC diagnostic pop
