#include "remote_hosting/binding.h"

#include <algorithm>
#include <fmt/format.h>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "remote_hosting/host_handler.h"
#include "remote_hosting/provider_account_setup.h"
#include "zintu/async/race.h"
#include "zintu/async/task.h"
#include "zintu/host/endpoint.h"
#include "zintu/host/limits.h"
#include "zintu/host/peer_name.h"
#include "zintu/host/registry.h"
#include "zintu/identity/identity_file.h"
#include "zintu/identity/node_key.h"
#include "zintu/session/connection.h"
#include "zintu/session/session.h"
#include "zintu/wire/errors.h"

namespace zintu::remote_hosting {

using remote_service::bound_host;
using remote_service::hosting_enabled;
using remote_service::note_bind_failure;
using remote_service::note_bind_success;
using remote_service::note_relay_entries;
using remote_service::note_relay_failure;
using remote_service::note_relay_reachability;
using remote_service::RelayMode;
using remote_service::RelayWatchHandle;
using remote_service::RemoteState;
using remote_service::RunningHost;
using remote_service::save_remote_config;
using remote_service::TransportSettings;
using remote_service::validate_transport_config;

namespace asio = boost::asio;
using wire::RemoteError;

namespace {

std::unexpected<AppError> remote_failure(const RemoteError& error) { return fail(error.text()); }

std::unexpected<AppError> bind_failure(std::string text) {
  return remote_failure(RemoteError::of(RemoteError::Kind::Bind, std::move(text)));
}

// Runs the accept task, then raises `ended`.
asio::awaitable<void> accept_then_raise(std::shared_ptr<remote::RemoteHostState> host, async::Signal ended) {
  co_await remote::accept_connections(std::move(host));
  ended.raise();
}

// Runs the relay watch, then raises `ended`.
asio::awaitable<void> watch_then_raise(std::shared_ptr<RemoteState> state, std::shared_ptr<RunningHost> running,
                                       std::uint64_t binding, async::Signal abort, async::Signal ended) {
  co_await watch_relay(std::move(state), std::move(running), binding, std::move(abort));
  ended.raise();
}

// Why none of the relays has taken the host in: their last errors (or
// that one has not answered yet), in order; none once one has, or while
// some relay's first attempt has neither ended nor been long unanswered.
remote_service::RelayFailure relay_failure_of(const p2p::RelayStatus& status) {
  remote_service::RelayFailure failure;
  for (const p2p::RelayEntry& entry : status.entries) {
    if (entry.ready || entry.error.empty()) return {};
    if (!failure.text.empty()) failure.text += "; ";
    failure.text += entry.error;
    failure.pending = failure.pending || entry.unanswered;
  }
  return failure;
}

// Waits until a relay takes the host in, noting and logging why none has
// meanwhile; false when aborted.
asio::awaitable<bool> relay_reached(std::shared_ptr<RemoteState> state, std::shared_ptr<RunningHost> running,
                                    std::uint64_t binding, async::Signal abort) {
  co_await wait_for_relay(running->host, abort, [&](const p2p::RelayStatus& status) {
    note_relay_failure(*state, *running, binding, relay_failure_of(status));
    note_relay_entries(*state, *running, binding, status);
  });
  co_return !abort.raised();
}

bool some_relay_ready(const p2p::RelayStatus& status) {
  return std::ranges::any_of(status.entries, [](const p2p::RelayEntry& e) { return e.ready; });
}

// The relay that has taken the host in, and why the others have not.
std::string ready_relay(const p2p::RelayStatus& status) {
  for (const p2p::RelayEntry& entry : status.entries) {
    if (entry.ready) return entry.url.url;
  }
  return {};
}

// Completes once no relay holds the host any more (the status then), or
// when `abort` rises or the endpoint stops (none). `seen_status` hears every
// status before that one: what the other relays say meanwhile.
asio::awaitable<std::optional<p2p::RelayStatus>> wait_for_relay_loss(
    std::shared_ptr<remote::RemoteHostState> host, async::Signal abort,
    const std::function<void(const p2p::RelayStatus&)>& seen_status) {
  auto executor = co_await asio::this_coro::executor;
  p2p::RelayStatus status = host->endpoint->relay_status();
  for (;;) {
    if (!some_relay_ready(status)) co_return status;
    seen_status(status);
    auto changed = async::start_task(executor, host->endpoint->relay_status_changed(status.version));
    auto next = co_await async::race(async::RaceOrder::Fixed, abort.on_raise(), changed.value());
    if (next.index() == 0) co_return std::nullopt;
    const std::optional<p2p::RelayStatus>& seen = std::get<1>(next);
    if (!seen || seen->version <= status.version) co_return std::nullopt;
    status = *seen;
  }
}

// Logs what the relays of the binding report (built outside the watch's
// coroutine, whose frame may hold no type without linkage).
std::function<void(const p2p::RelayStatus&)> entries_noter(std::shared_ptr<RemoteState> state,
                                                           std::shared_ptr<RunningHost> running,
                                                           std::uint64_t binding) {
  return [state = std::move(state), running = std::move(running), binding](const p2p::RelayStatus& status) {
    note_relay_entries(*state, *running, binding, status);
  };
}

// Why the relay that held the host let it go: the error it reports, or that
// the link ended.
std::string loss_text(const p2p::RelayStatus& status, const std::string& relay) {
  for (const p2p::RelayEntry& entry : status.entries) {
    if (entry.url.url == relay && !entry.error.empty()) return entry.error;
  }
  return fmt::format("relay {}: the link ended", relay);
}

[[nodiscard]] std::expected<std::shared_ptr<RunningHost>, AppError> make_bound_host(const std::shared_ptr<RemoteState>& state,
                                                                      asio::any_io_executor executor) {
  TransportSettings settings;
  {
    std::lock_guard lock(state->status_mu);
    settings = state->status.network_settings;
  }
  std::string host_name;
  {
    std::lock_guard lock(state->config_mu);
    host_name = state->config.host_name;
  }
  auto identity = identity::load_or_create_identity(state->remote_dir / "host.key", identity::IdentityRole::Host);
  if (!identity) return remote_failure(identity.error());
  const remote::HostLimits limits;
  auto handler = std::make_shared<HostServiceHandler>(state);
  if (auto valid = remote::validate_host_limits(limits); !valid) return remote_failure(valid.error());
  if (auto named = remote::validate_peer_name(host_name); !named) {
    return bind_failure(fmt::format("host name: {}", named.error()));
  }
  auto registry = remote::open_registry(state->remote_dir / "devices.json");
  if (!registry) return remote_failure(registry.error());

  auto transport = validate_transport_config(settings);
  if (!transport) return std::unexpected(std::move(transport.error()));
  auto options =
      remote::configure_endpoint(identity->secret, {std::string(remote::kSessionAlpn), std::string(remote::kEnrollAlpn)},
                                 *transport, limits, transport->public_address_lookup);
  if (!options) return remote_failure(options.error());
  auto endpoint = p2p::Endpoint::bind(executor, std::move(*options));
  if (!endpoint) return bind_failure(endpoint.error().message());
  auto shared_endpoint = std::make_shared<p2p::Endpoint>(std::move(*endpoint));

  std::shared_ptr<async::Clock> timers = state->host_timers;
  if (!timers) timers = std::make_shared<async::SteadyClock>(executor);
  auto host = std::make_shared<remote::RemoteHostState>(host_name, limits, shared_endpoint, std::move(*registry),
                                                        std::move(handler), std::move(timers));
  host->relay = settings_use_relays(settings);
  const std::string key = identity::key_text(shared_endpoint->key().bytes());
  remote::log_host(spdlog::level::info, "remote host bound", {"key", key});

  auto running = std::make_shared<RunningHost>();
  running->host = host;
  async::Signal accept_ended;
  running->accept_ended = accept_ended;
  asio::co_spawn(executor, accept_then_raise(host, accept_ended), asio::detached);
  {
    std::lock_guard lock(state->status_mu);
    state->status.host_starting = true;
    state->status.host_key = key;
  }
  return running;
}

}  // namespace

bool settings_use_relays(const TransportSettings& settings) {
  return settings.relay_mode == RelayMode::Public || settings.relay_mode == RelayMode::Private;
}

asio::awaitable<std::expected<void, AppError>> bind_remote_host(std::shared_ptr<RemoteState> state) {
  if (auto saved = save_remote_config(*state); !saved) co_return std::unexpected(std::move(saved.error()));
  if (hosting_enabled(*state)) {
    if (!bound_host(*state)) {
      auto executor = co_await asio::this_coro::executor;
      auto running = make_bound_host(state, executor);
      if (!running) {
        note_bind_failure(*state, running.error());
        co_return std::unexpected(std::move(running.error()));
      }
      note_bind_success(*state);
      const std::uint64_t binding = state->binding_number.fetch_add(1) + 1;
      (*running)->binding = binding;
      bool installed = false;
      RelayWatchHandle watch;
      {
        // The service's last stop runs after the state is closed; a bind
        // that finishes on another thread after that stop must not leave
        // a host, or a relay watch holding it, that nothing will stop. The
        // host and its watch appear together, in the section the stop
        // takes both in.
        std::lock_guard lock(state->bound_mu);
        if (!state->closed) {
          std::lock_guard watch_lock(state->relay_watch_mu);
          state->relay_watch = watch;
          state->bound = *running;
          installed = true;
        }
      }
      if (!installed) {
        co_await shutdown_remote_host(*running);
        co_return std::expected<void, AppError>{};
      }
      asio::co_spawn(executor, watch_then_raise(state, *running, binding, watch.abort, watch.ended), asio::detached);
    }
  } else {
    co_await stop_remote_host(state);
  }
  ++state->status_revision;
  co_return std::expected<void, AppError>{};
}

asio::awaitable<void> stop_remote_host(std::shared_ptr<RemoteState> state) {
  // The tables that handler operations keep for the running host are
  // emptied by the modules that keep them.
  clear_setups(*state);
  ++state->binding_number;
  std::optional<RelayWatchHandle> watch;
  std::shared_ptr<RunningHost> running;
  {
    // The watch and the host together: a bind finishing on another thread
    // publishes both in one section, so this stop sees both or neither.
    std::lock_guard lock(state->bound_mu);
    std::lock_guard watch_lock(state->relay_watch_mu);
    watch = std::move(state->relay_watch);
    state->relay_watch.reset();
    running = state->bound;
  }
  if (watch) {
    watch->abort.raise();
    co_await watch->ended.wait();
  }
  {
    std::lock_guard lock(state->status_mu);
    state->status.host_starting = false;
    state->status.relay_connected = false;
  }
  if (running) co_await shutdown_remote_host(running);
  {
    std::lock_guard lock(state->bound_mu);
    state->bound.reset();
  }
  ++state->status_revision;
}

asio::awaitable<void> shutdown_remote_host(std::shared_ptr<RunningHost> running) {
  std::optional<async::Signal> accept_ended;
  {
    std::lock_guard lock(running->accept_mu);
    accept_ended = std::move(running->accept_ended);
    running->accept_ended.reset();
  }
  if (!accept_ended) co_return;
  remote::RemoteHostState& host = *running->host;
  host.shutdown.raise();
  {
    auto invitations = remote::lock_invitations(host);
    // Each entry wipes its secret as it is dropped.
    invitations->clear();
  }
  remote::SessionTable sessions;
  {
    auto table = remote::lock_host_sessions(host);
    sessions.swap(*table);
  }
  const std::string_view reason = wire::kPhraseHostShutdown;
  for (auto& [id, session] : sessions) {
    session.connection.close(wire::close_code(wire::CloseReason::Kind::HostShutdown),
                             {reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()});
  }
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, close_endpoint_after(*accept_ended, running->host, running->stopped), asio::detached);
  co_await running->stopped.wait();
}

asio::awaitable<void> wait_for_relay(std::shared_ptr<remote::RemoteHostState> host, async::Signal abort,
                                     std::function<void(const p2p::RelayStatus&)> seen_status) {
  if (!host->relay) co_return;
  auto executor = co_await asio::this_coro::executor;
  p2p::RelayStatus status = host->endpoint->relay_status();
  for (;;) {
    if (seen_status) seen_status(status);
    if (some_relay_ready(status)) co_return;
    auto changed = async::start_task(executor, host->endpoint->relay_status_changed(status.version));
    auto next = co_await async::race(async::RaceOrder::Fixed, abort.on_raise(), changed.value());
    if (next.index() == 0) co_return;
    const std::optional<p2p::RelayStatus>& seen = std::get<1>(next);
    if (!seen || seen->version <= status.version) {
      // The endpoint has stopped: it will never reach a relay.
      co_await abort.wait();
      co_return;
    }
    status = *seen;
  }
}

asio::awaitable<void> watch_relay(std::shared_ptr<RemoteState> state, std::shared_ptr<RunningHost> running,
                                  std::uint64_t binding, async::Signal abort) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<remote::RemoteHostState> host = running->host;
  auto reached = async::start_task(executor, relay_reached(state, running, binding, abort));
  async::Clock& clock = *host->timers;
  auto first = co_await async::race(async::RaceOrder::Fixed, reached.value(),
                                    async::Sleep(clock, clock.after(kRelayDeadline)), abort.on_raise());
  if (first.index() == 2) co_return;
  if (first.index() == 1) {
    note_relay_reachability(*state, *running, binding, false);
    auto later = co_await async::race(async::RaceOrder::Fixed, reached.value(), abort.on_raise());
    if (later.index() == 1 || !std::get<0>(later).value_or(false)) co_return;
  } else if (!std::get<0>(first).value_or(false)) {
    co_return;
  }
  // Once in, the link is watched for as long as the binding runs: a lost
  // relay is noted (and logged) once, and so is its return; meanwhile the
  // owner's invitations wait or say why.
  if (!host->relay) {
    // Reached directly: there is no relay link to watch.
    note_relay_reachability(*state, *running, binding, true);
    co_return;
  }
  for (;;) {
    std::string relay = ready_relay(host->endpoint->relay_status());
    note_relay_reachability(*state, *running, binding, true);
    state->relay_reached = true;
    state->relay_binding = binding;
    // After a failure or a loss the return is a warning's answer.
    const auto level = remote_service::take_relay_trouble(*state) ? spdlog::level::warn : spdlog::level::info;
    remote::log_host(level, "remote relay reached", {"relay", relay});
    auto lost = co_await wait_for_relay_loss(host, abort, entries_noter(state, running, binding));
    if (!lost) co_return;
    note_relay_reachability(*state, *running, binding, false);
    remote_service::note_relay_loss(*state, *running, binding, relay_failure_of(*lost), relay,
                                    loss_text(*lost, relay));
    if (!co_await relay_reached(state, running, binding, abort)) co_return;
  }
}

asio::awaitable<void> close_endpoint_after(async::Signal accept_ended, std::shared_ptr<remote::RemoteHostState> host,
                                           async::Signal stopped) {
  co_await accept_ended.wait();
  host->connections.close();
  (void)co_await host->connections.wait_within(kConnectionDrain, *host->timers);
  co_await host->endpoint->close();
  stopped.raise();
}

}  // namespace zintu::remote_hosting
