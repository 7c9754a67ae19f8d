#include "remote_service_task/service_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <mutex>
#include <variant>

#include "host/handle.h"
#include "host/state.h"
#include "remote_hosting/binding.h"
#include "remote_hosting/native_pane_calls.h"
#include "remote_viewer/native_io_worker.h"
#include "zintu/async/race.h"
#include "zintu/async/task.h"
#include "zintu/client/client.h"
#include "zintu/client/exchange.h"
#include "zintu/identity/identity_file.h"
#include "zintu/identity/node_key.h"

namespace zintu::remote_service_task {

using remote_hosting::bind_remote_host;
using remote_hosting::native_viewer_people_watched;
using remote_hosting::refresh_native_viewer_people;
using remote_hosting::stop_remote_host;
using remote_service::bound_host;
using remote_service::close_remote_state;
using remote_service::device_may_manage_settings;
using remote_service::Freshness;
using remote_service::hosting_enabled;
using remote_service::kBindRetry;
using remote_service::kServiceTick;
using remote_service::kServiceUnavailable;
using remote_service::QueuedRemoteCommand;
using remote_service::read_remote_config;
using remote_service::record_remote_rejection;
using remote_service::remote_available;
using remote_service::RemoteCommand;
using remote_service::RemoteConfig;
using remote_service::RemoteState;
using remote_service::reset_viewer_view;
using remote_service::ServiceInputs;
using remote_service::ServiceTask;
using remote_service::set_last_error;
using remote_service::upgrade_host;
using remote_viewer::load_viewer_device_key;
using remote_viewer::relink_retryable;
using remote_viewer::run_native_io_worker;
using remote_viewer::unlink_viewer;
using remote_viewer::ViewerState;

namespace asio = boost::asio;
using domain::Principal;

namespace service_detail {

// A generation change, or never when `watch` is null.
struct GenerationBranch {
  using Output = bool;
  std::optional<bool> poll(const async::WakerRef& waker) {
    if (watch == nullptr) return std::nullopt;
    return watch->changes().poll(waker);
  }
  async::WatchReceiver<std::uint64_t>* watch = nullptr;
};

// The tick while one of its steps has something to watch; otherwise a
// notice of tick work, after which the loop looks again. True: a tick.
struct TickBranch {
  using Output = bool;
  std::optional<bool> poll(const async::WakerRef& waker) {
    if (ticking) return ticker->next_tick().poll(waker).transform([](auto) { return true; });
    return tick_work->changes().poll(waker).transform([](bool) { return false; });
  }
  bool ticking = false;
  async::Interval* ticker = nullptr;
  async::WatchReceiver<std::uint64_t>* tick_work = nullptr;
};

}  // namespace service_detail

namespace {

using service_detail::GenerationBranch;
using service_detail::TickBranch;

// Whether the queued device still may manage Settings; other principals
// pass.
bool principal_still_allowed(RemoteState& state, const Principal& principal) {
  if (principal.kind != Principal::Kind::Device) return true;
  auto host = upgrade_host(state);
  if (!host) return false;
  auto app = host::shared_app_state(**host);
  if (!app) return false;
  return device_may_manage_settings((*app)->devices, principal.id);
}

void record_screen_error(RemoteState& state, const ScreenError& error) {
  if (const auto* remote = std::get_if<wire::RemoteError>(&error.v)) {
    record_remote_rejection(state, *remote);
    return;
  }
  set_last_error(state, std::get<std::string>(error.v));
}

// Ends what a given-up operation left in its viewer state: the event task,
// the link's connection and the client. The remote state is left alone: the
// service task unlinked it when it gave the operation up.
asio::awaitable<void> discard_viewer(std::shared_ptr<ViewerState> viewer) {
  if (viewer->events) {
    viewer->events->abort.raise();
    (void)co_await viewer->events->done.receive();
    viewer->events.reset();
  }
  if (viewer->session) remote::close_connection(viewer->session->connection);
  viewer->session.reset();
  if (viewer->client) {
    remote::RemoteClient client = std::move(*viewer->client);
    viewer->client.reset();
    co_await remote::client::close(client);
  }
}

// The operation as a task of its own, so that a race can give it up; one
// given up (`abandoned` set) cleans up after itself when it ends.
asio::awaitable<ScreenResult> screen_task(RemoteCommand command, ScreenContext context,
                                          std::shared_ptr<std::atomic<bool>> abandoned) {
  std::shared_ptr<ViewerState> viewer = context.viewer;
  ScreenResult result = co_await run_screen_operation(std::move(command), std::move(context));
  if (*abandoned) co_await discard_viewer(std::move(viewer));
  co_return result;
}

asio::awaitable<std::expected<void, AppError>> hosting_task(std::shared_ptr<RemoteState> state) {
  co_return co_await bind_remote_host(std::move(state));
}

// One hosting pass; false when the loop is to end.
asio::awaitable<bool> hosting_pass(ServiceLoop& loop) {
  auto executor = co_await asio::this_coro::executor;
  auto pass = async::start_task(executor, hosting_task(loop.state));
  auto outcome = co_await async::race(async::RaceOrder::Fixed, loop.halt.on_raise(), pass.value());
  if (outcome.index() == 0) {
    // The bind runs on: the service's end waits for it, so that the last
    // stop finds the host it installed (or the bind, seeing the state
    // closed, has stopped that host itself) before the runtime winds down.
    (void)co_await pass.receive();
    co_return false;
  }
  auto& bound = std::get<1>(outcome);
  if (bound && *bound) {
    loop.bind_retry_at.reset();
  } else {
    set_last_error(*loop.state, bound ? bound->error() : AppError::from_text(std::string(kServiceUnavailable)));
    loop.bind_retry_at = loop.clock->after(kBindRetry);
  }
  co_return true;
}

asio::awaitable<bool> reconcile_hosting(ServiceLoop& loop) {
  const bool wanted = hosting_enabled(*loop.state);
  const bool running = bound_host(*loop.state) != nullptr;
  if (wanted == running) co_return true;
  if (loop.bind_retry_at && loop.clock->now() < *loop.bind_retry_at) co_return true;
  co_return co_await hosting_pass(loop);
}

// The start-up reading of config.json and the two key files: false when
// the task is to end.
bool load_configuration_and_keys(RemoteState& state) {
  auto config = read_remote_config(state.remote_dir / "config.json");
  if (!config) {
    set_last_error(state, config.error());
    return false;
  }
  if (*config) {
    // Hosting switched through the service since it started is newer than
    // the file: the switch stays. Each section checks the flag itself, since
    // the switch sets it before its own status write.
    RemoteConfig& read = **config;
    {
      std::lock_guard lock(state.status_mu);
      if (!state.hosting_switched) state.status.hosting_enabled = read.enabled;
      state.status.allow_settings_view = read.allow_settings_view;
      state.status.machine_name = read.host_name;
      state.status.linked_machine_name =
          read.enrollment ? std::optional<std::string>(read.enrollment->host_name) : std::nullopt;
    }
    std::lock_guard lock(state.config_mu);
    if (state.hosting_switched) read.enabled = state.config.enabled;
    state.config = std::move(read);
  }
  auto host_key = identity::load_or_create_identity(state.remote_dir / "host.key", identity::IdentityRole::Host);
  if (!host_key) {
    set_last_error(state, host_key.error().text());
    return false;
  }
  const std::string host_text = identity::fmt_public_key(host_key->secret.public_key());
  auto viewer_key = load_viewer_device_key(state);
  if (!viewer_key) {
    set_last_error(state, viewer_key.error().text());
    return false;
  }
  const std::string viewer_text = identity::fmt_public_key(viewer_key->secret.public_key());
  {
    std::lock_guard lock(state.status_mu);
    state.status.host_key = host_text;
    state.status.viewer_key = viewer_text;
  }
  ++state.status_revision;
  return true;
}

// Dispatches one command; false when the loop is to end.
asio::awaitable<bool> dispatch(ServiceLoop& loop, async::WatchReceiver<std::uint64_t>& generation_watch,
                               QueuedRemoteCommand queued) {
  RemoteState& state = *loop.state;
  if (!remote_available(state)) {
    close_remote_state(state);
    co_await unlink_viewer(*loop.viewer, state);
    co_return false;
  }
  if (!principal_still_allowed(state, queued.principal)) co_return true;
  const bool fresh_only = queued.command.rules().freshness == Freshness::QueuedGeneration;
  const std::uint64_t watched = generation_watch.borrow_and_mark();
  if (fresh_only && (queued.generation != watched || queued.generation != state.generation)) co_return true;
  {
    std::lock_guard lock(state.status_mu);
    state.status.last_error.reset();
  }
  // A relink's attempt, read before the command moves into the operation.
  std::optional<std::uint8_t> relink_attempt;
  if (const auto* relink = std::get_if<RemoteCommand::Relink>(&queued.command.v)) relink_attempt = relink->attempt;
  ScreenContext context{loop.state, loop.viewer, queued.principal.kind, queued.generation, loop.clock};
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto executor = co_await asio::this_coro::executor;
  auto operation = async::start_task(executor, screen_task(std::move(queued.command), std::move(context), abandoned));
  auto outcome = co_await async::race(async::RaceOrder::Fixed, loop.halt.on_raise(),
                                      GenerationBranch{fresh_only ? &generation_watch : nullptr}, operation.value());
  if (outcome.index() != 2) {
    // Given up: the operation goes on alone with the viewer state it holds
    // and cleans that up when it ends; the loop goes on with a fresh one.
    *abandoned = true;
    loop.viewer = std::make_shared<ViewerState>();
  }
  if (outcome.index() == 0) co_return false;
  std::optional<ScreenError> error;
  if (outcome.index() == 1) {
    co_await unlink_viewer(*loop.viewer, state);
  } else {
    auto& result = std::get<2>(outcome);
    if (!result) {
      error = ScreenError{std::string(kServiceUnavailable)};
    } else if (!*result) {
      error = std::move(result->error());
      if (fresh_only) co_await unlink_viewer(*loop.viewer, state);
    }
  }
  {
    std::lock_guard lock(state.status_mu);
    state.status.viewer_connecting = loop.relink.due.has_value();
    state.status.operation_pending = false;
  }
  if (error) {
    if (relink_attempt && relink_retryable(*error)) {
      schedule_relink(state, loop.relink, *loop.clock, queued.generation, *relink_attempt + 1);
    } else {
      record_screen_error(state, *error);
    }
  }
  ++state.status_revision;
  co_return true;
}

// The availability watch and the stop signal: raises `halt` when either
// ends the service, or when `halt` rose already. The service becomes
// unavailable only through close_remote_state, which raises `closing`
// once `closed` is set: the watch wakes for that instead of looking again
// every so often.
asio::awaitable<void> watch_service_end(std::shared_ptr<RemoteState> state, async::WatchReceiver<bool>& stop,
                                        async::Signal halt) {
  for (;;) {
    if (!remote_available(*state)) {
      close_remote_state(*state);
      break;
    }
    auto next = co_await async::race(async::RaceOrder::Fixed, halt.on_raise(), state->closing.on_raise(),
                                     stop.changes());
    if (next.index() != 1) break;
  }
  halt.raise();
}

// Whether a step of the tick has something to watch. While none has, each
// tick would do nothing, so the loop waits without the ticker until a step
// gets something: through its own steps, which it looks at after each
// pass, or through a notice of tick work from outside.
bool tick_has_work(ServiceLoop& loop) {
  RemoteState& state = *loop.state;
  if (native_viewer_people_watched(state)) return true;
  if (hosting_enabled(state) != (bound_host(state) != nullptr)) return true;
  return loop.viewer->events.has_value() || loop.relink.due.has_value();
}

// The tick's link upkeep: a finished event task asking for a reconnect
// arms a relink; a due relink runs as a lane command would. False when the loop
// is to end.
asio::awaitable<bool> keep_link(ServiceLoop& loop, async::WatchReceiver<std::uint64_t>& generation_watch,
                                async::WatchReceiver<std::uint64_t>& change_watch) {
  RemoteState& state = *loop.state;
  ViewerState& viewer = *loop.viewer;
  if (viewer.events) {
    auto probe = std::make_shared<async::Waker>();
    if (auto ended = viewer.events->done.value().poll(probe)) {
      viewer.events.reset();
      if (*ended && **ended) {
        schedule_relink(state, loop.relink, *loop.clock, viewer.session_generation, 0);
      }
    }
  }
  if (!loop.relink.due) co_return true;
  if (!remote_available(state) || loop.relink.generation != state.generation.load()) {
    loop.relink = RelinkSchedule{};
    co_return true;
  }
  if (loop.clock->now() < *loop.relink.due) co_return true;
  const RelinkSchedule due = loop.relink;
  loop.relink = RelinkSchedule{};
  QueuedRemoteCommand relink{RemoteCommand{RemoteCommand::Relink{due.attempt}}, due.generation,
                             change_watch.current(), Principal::user()};
  co_return co_await dispatch(loop, generation_watch, std::move(relink));
}

}  // namespace

void schedule_relink(RemoteState& state, RelinkSchedule& schedule, const async::Clock& clock,
                     std::uint64_t generation, std::uint8_t attempt) {
  if (!remote_available(state)) return;
  {
    std::lock_guard lock(state.status_mu);
    if (attempt > kLastRelinkAttempt || generation != state.generation.load()) return;
    schedule.due = clock.after(kFirstRelinkDelay * (1u << attempt));
    schedule.generation = generation;
    schedule.attempt = attempt;
    state.status.viewer_connecting = true;
  }
  ++state.status_revision;
}

asio::awaitable<void> run_remote_service(ServiceLoop& loop, async::QueueReceiver<QueuedRemoteCommand>& commands) {
  RemoteState& state = *loop.state;
  if (!load_configuration_and_keys(state)) co_return;
  loop.bind_retry_at.reset();
  if (!co_await hosting_pass(loop)) co_return;
  loop.viewer = std::make_shared<ViewerState>();
  loop.relink = RelinkSchedule{};
  async::WatchReceiver<std::uint64_t> generation_watch = state.watch_generation();
  async::WatchReceiver<std::uint64_t> change_watch = state.watch_changes();
  async::WatchReceiver<std::uint64_t> tick_work = state.watch_tick_work();
  async::Interval ticker(*loop.clock, kServiceTick);
  for (;;) {
    const TickBranch tick{tick_has_work(loop), &ticker, &tick_work};
    auto next = co_await async::race_on(state.service_waker, async::RaceOrder::Fixed, loop.halt.on_raise(),
                                        change_watch.changes(), commands.next(), tick);
    switch (next.index()) {
      case 0:
        co_return;
      case 1:
        reset_viewer_view(state);
        break;
      case 2: {
        auto& message = std::get<2>(next);
        if (!message) {
          co_await unlink_viewer(*loop.viewer, state);
          co_return;
        }
        const std::uint64_t sequence = message->sequence;
        const bool go_on = co_await dispatch(loop, generation_watch, std::move(*message));
        state.commands_done = sequence;
        if (!go_on) co_return;
        break;
      }
      case 3:
        if (!std::get<3>(next)) break;  // tick work: looked at in the next pass
        refresh_native_viewer_people(state);
        if (!co_await reconcile_hosting(loop)) co_return;
        if (!co_await keep_link(loop, generation_watch, change_watch)) co_return;
        break;
    }
  }
}

asio::awaitable<void> serve_until_stopped(std::shared_ptr<RemoteState> state,
                                          async::QueueReceiver<QueuedRemoteCommand>& commands,
                                          async::WatchReceiver<bool>& stop, std::shared_ptr<async::Clock> clock) {
  auto executor = co_await asio::this_coro::executor;
  ServiceLoop loop{state, clock};
  // The end watch and the loop share `halt`: whichever ends first ends the
  // other at its next wait.
  auto watcher = async::start_task(executor, [](std::shared_ptr<RemoteState> s, async::WatchReceiver<bool>& st,
                                                async::Signal h) -> asio::awaitable<bool> {
    co_await watch_service_end(std::move(s), st, std::move(h));
    co_return true;
  }(state, stop, loop.halt));
  co_await run_remote_service(loop, commands);
  loop.halt.raise();
  (void)co_await watcher.receive();
}

asio::awaitable<void> remote_service_task_on(ServiceInputs inputs, std::shared_ptr<async::Clock> clock) {
  auto executor = co_await asio::this_coro::executor;
  if (!clock) clock = std::make_shared<async::SteadyClock>(executor);
  std::shared_ptr<RemoteState> state = inputs.state;
  async::Signal workers_abort;
  for (auto* lane : {&inputs.side_a, &inputs.side_b, &inputs.side_c}) {
    asio::co_spawn(executor, run_native_io_worker(state, std::move(*lane), clock, workers_abort), asio::detached);
  }
  co_await serve_until_stopped(state, inputs.commands, inputs.stop, clock);
  close_remote_state(*state);
  workers_abort.raise();
  co_await stop_remote_host(state);
}

ServiceTask remote_service_task_with(std::shared_ptr<async::Clock> clock) {
  return [clock](ServiceInputs inputs) { return remote_service_task_on(std::move(inputs), clock); };
}

asio::awaitable<void> remote_service_task(ServiceInputs inputs) {
  co_await remote_service_task_on(std::move(inputs), nullptr);
}

}  // namespace zintu::remote_service_task
