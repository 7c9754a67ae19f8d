#include "remote_viewer/native_io_worker.h"

#include <boost/asio/this_coro.hpp>
#include <deque>
#include <optional>
#include <vector>

#include "remote_viewer/native_input_scope.h"
#include "remote_viewer/native_io.h"
#include "remote_viewer/native_terminal_stream.h"
#include "zintu/async/race.h"
#include "zintu/async/task.h"
#include "zintu/client/exchange.h"
#include "zintu/client/native_input.h"
#include "zintu/messages/messages.h"

// GCC 12 gives the frame it builds for a coroutine taking or holding a type
// of an anonymous namespace (here, or in the caller's file) linkage of its own,
// and warns of that frame, which nothing ever names, when the coroutine is
// defined in a file included into another (a header, or a unity build).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"

namespace zintu::remote_viewer {

using remote_service::InputOutcome;
using remote_service::InputReply;
using remote_service::kInputConnectionChanged;
using remote_service::kInputDesktopChanged;
using remote_service::kInputEnded;
using remote_service::kInputNotAccepted;
using remote_service::NativeIoJob;
using remote_service::RemoteState;

namespace asio = boost::asio;
using remote_service::NativeSessionKey;
using wire::NativePaneInput;

namespace {

struct Worker {
  std::shared_ptr<RemoteState> state;
  async::QueueReceiver<NativeIoJob> lane;
  std::shared_ptr<async::Clock> clock;
  async::Signal abort;
  std::shared_ptr<remote_service::ViewerNativeState> native;
  std::deque<NativeIoJob> look_ahead;
  std::optional<InputScope> scope;
};

void answer_callers(std::vector<InputReply>& callers, std::string_view text) {
  const InputOutcome failed = std::unexpected(std::string(text));
  for (InputReply& caller : callers) caller.send(failed);
}

bool every_caller_gone(const std::vector<InputReply>& callers) {
  for (const InputReply& caller : callers) {
    if (!caller.receiver_gone()) return false;
  }
  return true;
}

StreamingScope* streaming_of(InputScope& scope) {
  auto* streaming = std::get_if<std::unique_ptr<StreamingScope>>(&scope.state);
  return streaming ? streaming->get() : nullptr;
}

// Runs `work` for a caller who may stop waiting: the outcome is sent unless
// the caller left (or the worker was stopped) first; then it is dropped.
template <class T>
asio::awaitable<void> answer_unless_gone(Worker& worker, async::ReplySender<T>& reply, asio::awaitable<T> work) {
  if (reply.receiver_gone()) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto running = async::start_task(executor, std::move(work));
  auto stopped = worker.abort.on_raise();
  auto gone = reply.on_receiver_gone();
  auto done = running.value();
  auto event = co_await async::race(async::RaceOrder::Fixed, std::move(stopped), std::move(gone), std::move(done));
  if (event.index() != 2) co_return;
  std::optional<T> outcome = std::move(std::get<2>(event));
  if (outcome) reply.send(std::move(*outcome));
}

// Takes jobs off the lane without waiting until the look-ahead is full.
void fill_look_ahead(Worker& worker) {
  while (worker.look_ahead.size() < kLookAhead) {
    std::optional<NativeIoJob> next = worker.lane.try_receive();
    if (!next) return;
    worker.look_ahead.push_back(std::move(*next));
  }
}

// Appends to `bytes` the terminal bytes of the pane inputs that follow for
// the same pane and session, while the whole stays within kMaxBatchBytes;
// inputs whose callers left are dropped on the way.
void merge_following_bytes(Worker& worker, const NativeIoJob& first, const NativeIoJob::PaneInput& pane,
                           std::vector<std::uint8_t>& bytes, std::vector<InputReply>& callers) {
  while (!worker.look_ahead.empty()) {
    NativeIoJob& next = worker.look_ahead.front();
    auto* input = std::get_if<NativeIoJob::PaneInput>(&next.kind);
    if (!input) return;
    if (input->reply.receiver_gone()) {
      worker.look_ahead.pop_front();
      continue;
    }
    auto* more = std::get_if<NativePaneInput::TerminalBytes>(&input->input.v);
    if (!more || next.target != first.target || next.key != first.key || input->desktop != pane.desktop ||
        input->window != pane.window || input->generation != pane.generation ||
        bytes.size() + more->bytes.size() > kMaxBatchBytes) {
      return;
    }
    bytes.insert(bytes.end(), more->bytes.begin(), more->bytes.end());
    callers.push_back(std::move(input->reply));
    worker.look_ahead.pop_front();
  }
}

using InputAnswer = std::expected<remote::client::Answer, wire::RemoteError>;

asio::awaitable<InputAnswer> request_input(remote::ViewerSession session, wire::Request request) {
  co_return co_await remote::client::request(session, std::move(request));
}

asio::awaitable<InputOutcome> write_input(p2p::SendStream send, remote::HostLimits limits, wire::NativeInputRequest request) {
  co_return co_await remote::client::send_native_input(send, limits, std::move(request));
}

// What a caller of a single-request input is told of the answer.
[[nodiscard]] InputOutcome outcome_of_request(const std::optional<InputAnswer>& answer) {
  if (answer && answer->has_value() &&
      std::holds_alternative<wire::Response::NativeInputAccepted>((*answer)->response.v)) {
    return {};
  }
  // An answer that is no acceptance is the host's refusal; no answer at
  // all leaves the input's fate unknown.
  const bool answered = answer && (answer->has_value() || answer->error().kind == wire::RemoteError::Kind::Rejected);
  return std::unexpected(std::string(answered ? kInputNotAccepted : kInputEnded));
}

asio::awaitable<void> send_per_request(Worker& worker, const NativeIoJob& job, const NativeContext& context,
                                       wire::NativeInputRequest request, std::vector<InputReply>& callers) {
  auto connection_watch = worker.native->connection_watch.subscribe();
  auto desktop_watch = worker.native->desktop_watch.subscribe();
  auto session = check_native_session(context, *worker.state, job.target, job.key);
  if (!session) {
    answer_callers(callers, session.error());
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  remote::ViewerSession viewer{session->connection, session->limits, {}};
  wire::Request asked{wire::Request::NativeInput{std::move(request)}};
  auto sending = async::start_task(executor, request_input(std::move(viewer), std::move(asked)));
  auto stopped = worker.abort.on_raise();
  auto connection_changed = connection_watch.changes();
  auto desktop_changed = desktop_watch.changes();
  auto answered = sending.value();
  auto event = co_await async::race(async::RaceOrder::Fixed, std::move(stopped), std::move(connection_changed),
                                    std::move(desktop_changed), std::move(answered));
  switch (event.index()) {
    case 0:
      co_return;
    case 1:
      answer_callers(callers, kInputConnectionChanged);
      co_return;
    case 2:
      answer_callers(callers, kInputDesktopChanged);
      co_return;
    default: {
      const InputOutcome outcome = outcome_of_request(std::get<3>(event));
      for (InputReply& caller : callers) caller.send(outcome);
    }
  }
}

asio::awaitable<void> send_streamed(Worker& worker, StreamingScope& scope, const NativeIoJob& job,
                                    const NativeContext& context, wire::NativeInputRequest request,
                                    std::vector<InputReply> callers) {
  auto stopped = worker.abort.on_raise();
  auto permit_wait = scope.permits.acquiring(1);
  auto granted = co_await async::race(async::RaceOrder::Fixed, std::move(stopped), std::move(permit_wait));
  if (granted.index() == 0) co_return;
  auto& permit = std::get<1>(granted);
  if (!permit) {
    // The reader closed the permits: the stream has ended.
    answer_callers(callers, kInputEnded);
    co_return;
  }
  if (every_caller_gone(callers)) co_return;
  if (!check_native_session(context, *worker.state, job.target, job.key)) {
    scope.end();
    answer_callers(callers, kInputEnded);
    co_return;
  }
  PendingInput pending{std::move(callers), scope.clock->after(scope.limits.request_timeout), std::move(*permit)};
  if (std::optional<PendingInput> refused = scope.append(std::move(pending))) {
    answer_callers(refused->callers, kInputEnded);
    co_return;
  }

  // Appended before it is written, so the queue's order is the stream's.
  auto connection_watch = worker.native->connection_watch.subscribe();
  auto desktop_watch = worker.native->desktop_watch.subscribe();
  if (!check_native_session(context, *worker.state, job.target, job.key)) {
    scope.end();
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto writing = async::start_task(executor, write_input(scope.send, scope.limits, std::move(request)));
  auto halted = worker.abort.on_raise();
  auto connection_changed = connection_watch.changes();
  auto desktop_changed = desktop_watch.changes();
  auto written = writing.value();
  auto event = co_await async::race(async::RaceOrder::Fixed, std::move(halted), std::move(connection_changed),
                                    std::move(desktop_changed), std::move(written));
  if (event.index() == 0) co_return;
  if (event.index() == 3) {
    const std::optional<InputOutcome>& outcome = std::get<3>(event);
    if (outcome && outcome->has_value()) co_return;
  } else {
    scope.send.cancel();
  }
  scope.end();
}

// Drops the input scope (closing its stream) and opens one for `job`'s key.
asio::awaitable<void> reopen_scope(Worker& worker, const NativeIoJob& job, const NativeContext& context) {
  worker.scope.reset();
  auto opening = open_input_scope(context, worker.state, job.target, job.key, worker.clock);
  InputScope opened = co_await std::move(opening);
  worker.scope.emplace(std::move(opened));
}

asio::awaitable<void> run_pane_input(Worker& worker, NativeIoJob job, NativeContext context) {
  auto& pane = std::get<NativeIoJob::PaneInput>(job.kind);
  if (pane.reply.receiver_gone()) co_return;
  std::vector<InputReply> callers;
  callers.push_back(std::move(pane.reply));
  wire::NativeInputRequest request{pane.desktop, pane.window, pane.generation, std::move(pane.input)};
  fill_look_ahead(worker);
  if (auto* bytes = std::get_if<NativePaneInput::TerminalBytes>(&request.input.v)) {
    merge_following_bytes(worker, job, pane, bytes->bytes, callers);
  }

  if (!check_native_session(context, *worker.state, job.target, job.key)) {
    answer_callers(callers, remote_service::kNativeSessionChanged);
    co_return;
  }
  if (!worker.scope || worker.scope->key != job.key) {
    co_await reopen_scope(worker, job, context);
  }
  if (auto* broken = std::get_if<BrokenScope>(&worker.scope->state)) {
    answer_callers(callers, broken->text);
    co_return;
  }
  if (StreamingScope* streaming = streaming_of(*worker.scope)) {
    co_await send_streamed(worker, *streaming, job, context, std::move(request), std::move(callers));
    co_return;
  }
  co_await send_per_request(worker, job, context, std::move(request), callers);
  ++worker.state->viewer.answered_inputs;
}

asio::awaitable<void> run_prepare_input(Worker& worker, const NativeIoJob& job, const NativeContext& context) {
  if (worker.scope && worker.scope->key == job.key) {
    if (StreamingScope* streaming = streaming_of(*worker.scope)) {
      // Every permit free means every input sent is confirmed or given up.
      auto stopped = worker.abort.on_raise();
      auto all_permits = streaming->permits.acquiring(kInputsInFlight);
      auto barrier = co_await async::race(async::RaceOrder::Fixed, std::move(stopped), std::move(all_permits));
      if (barrier.index() == 0) co_return;
    }
  }
  bool reopen = !worker.scope || worker.scope->key != job.key ||
                std::holds_alternative<BrokenScope>(worker.scope->state);
  if (!reopen) {
    StreamingScope* streaming = streaming_of(*worker.scope);
    reopen = streaming && streaming->ended();
  }
  if (!reopen) co_return;
  if (!check_native_session(context, *worker.state, job.target, job.key)) co_return;
  co_await reopen_scope(worker, job, context);
}

void run_watch_terminal(Worker& worker, NativeIoJob& job, const NativeContext& context) {
  auto& watch = std::get<NativeIoJob::WatchTerminal>(job.kind);
  if (!check_native_session(context, *worker.state, job.target, job.key)) {
    watch.pane->send(remote_service::TerminalPaneState(std::string(remote_viewer::kTerminalStreamEnded)));
    return;
  }
  remote_viewer::start_native_terminal_stream(worker.native, std::move(watch.pane), job.key, std::move(watch.request));
}

asio::awaitable<void> run_job(Worker& worker, NativeIoJob job) {
  NativeContext context = native_context(*worker.state, job.key.generation);
  if (auto* upload = std::get_if<NativeIoJob::Upload>(&job.kind)) {
    auto work = upload_native_attachments(std::move(upload->target), std::move(upload->files), context, worker.state,
                                          job.key, job.target);
    co_await answer_unless_gone(worker, upload->reply, std::move(work));
  } else if (auto* read = std::get_if<NativeIoJob::ReadDesktop>(&job.kind)) {
    auto work = read_native_desktop(read->request, context, worker.state, job.key, job.target);
    co_await answer_unless_gone(worker, read->reply, std::move(work));
  } else if (std::holds_alternative<NativeIoJob::PaneInput>(job.kind)) {
    co_await run_pane_input(worker, std::move(job), std::move(context));
  } else if (std::holds_alternative<NativeIoJob::WatchTerminal>(job.kind)) {
    run_watch_terminal(worker, job, context);
  } else {
    co_await run_prepare_input(worker, job, context);
  }
}

}  // namespace

asio::awaitable<void> run_native_io_worker(std::shared_ptr<RemoteState> state, async::QueueReceiver<NativeIoJob> lane,
                                           std::shared_ptr<async::Clock> clock, async::Signal abort) {
  auto executor = co_await asio::this_coro::executor;
  if (!clock) clock = std::make_shared<async::SteadyClock>(executor);
  Worker worker{state, std::move(lane), std::move(clock), std::move(abort), viewer_native_state(*state, executor), {},
                {}};
  auto connection_watch = worker.native->connection_watch.subscribe();
  auto desktop_watch = worker.native->desktop_watch.subscribe();
  while (!worker.abort.raised()) {
    std::optional<NativeIoJob> job;
    if (!worker.look_ahead.empty()) {
      job.emplace(std::move(worker.look_ahead.front()));
      worker.look_ahead.pop_front();
    } else {
      auto stopped = worker.abort.on_raise();
      auto connection_changed = connection_watch.changes();
      auto desktop_changed = desktop_watch.changes();
      auto next = worker.lane.next();
      auto event = co_await async::race(async::RaceOrder::Fixed, std::move(stopped), std::move(connection_changed),
                                        std::move(desktop_changed), std::move(next));
      if (event.index() == 0) break;
      if (event.index() == 1 || event.index() == 2) {
        worker.scope.reset();
        continue;
      }
      std::optional<NativeIoJob>& taken = std::get<3>(event);
      if (!taken) break;
      job.emplace(std::move(*taken));
    }
    co_await run_job(worker, std::move(*job));
  }
  worker.scope.reset();
  worker.look_ahead.clear();
  // Jobs still queued go with the lane: their callers see closed channels.
  worker.lane.close();
  while (worker.lane.try_receive()) {
  }
}

}  // namespace zintu::remote_viewer

#pragma GCC diagnostic pop
