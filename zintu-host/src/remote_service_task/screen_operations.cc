/*
 * Runs one queued command to its result, choosing the branch by the alternative the command holds.
 * Commands that change the network settings or machine name drop the viewer link, write the file,
 * update the shared state, then stop and bind the host again so it takes up the new values.
 * Revocation works on the bound host instead and waits for the device's sessions to leave its
 * table.
 */
#include "remote_service_task/screen_operations.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <vector>

#include "remote_service/transport.h"
#include "zintu/async/clock.h"
#include "zintu/host_state/host_state.h"
#include "zintu/session/session.h"

namespace zintu::remote_service_task {

using remote_hosting::bind_remote_host;
using remote_hosting::stop_remote_host;
using remote_service::bound_host;
using remote_service::RemoteCommand;
using remote_service::RemoteConfig;
using remote_service::RemoteState;
using remote_service::RunningHost;
using remote_service::TransportSettings;
using remote_service::validate_transport_config;
using remote_service::write_remote_config;
using remote_service::write_transport_settings;
using remote_viewer::enroll_viewer;
using remote_viewer::link_viewer;
using remote_viewer::unlink_viewer;

namespace asio = boost::asio;

namespace {

[[nodiscard]] ScreenResult screen_failure(const AppError& error) { return std::unexpected(ScreenError{error.text()}); }

[[nodiscard]] ScreenResult bind_result(const std::expected<void, AppError>& bound) {
  if (!bound) return screen_failure(bound.error());
  return {};
}

// The running host stopped and bound again, so that it takes up what
// changed; the bind's error is the result.
asio::awaitable<ScreenResult> restart_host(const std::shared_ptr<RemoteState>& state) {
  co_await stop_remote_host(state);
  // A failed bind rolls nothing back: the callers have already stored the new values, and the
  // service tick tries the bind again while hosting is wanted.
  co_return bind_result(co_await bind_remote_host(state));
}

asio::awaitable<ScreenResult> apply_network_settings(const ScreenContext& context, TransportSettings settings) {
  RemoteState& state = *context.state;
  // Checked first, so settings that break a rule return before this function touches the link, the
  // file or the running host.
  if (auto valid = validate_transport_config(settings); !valid) co_return screen_failure(valid.error());
  co_await unlink_viewer(*context.viewer, state);
  if (auto written = write_transport_settings(settings, state.remote_dir); !written) {
    co_return screen_failure(written.error());
  }
  {
    std::lock_guard lock(state.status_mu);
    state.status.network_settings = std::move(settings);
    state.status.operation_pending = true;
  }
  // Moves before the restart is awaited, so the pending flag set above is announced while the host
  // is still going down and up.
  ++state.status_revision;
  co_return co_await restart_host(context.state);
}

asio::awaitable<ScreenResult> apply_machine_name(const ScreenContext& context, std::string name) {
  RemoteState& state = *context.state;
  co_await unlink_viewer(*context.viewer, state);
  // The name is changed in a copy, so state.config still holds the old one if the write fails.
  RemoteConfig config;
  {
    std::lock_guard lock(state.config_mu);
    config = state.config;
  }
  config.host_name = name;
  if (auto written = write_remote_config(state.remote_dir / "config.json", config); !written) {
    co_return screen_failure(written.error());
  }
  {
    std::lock_guard lock(state.config_mu);
    state.config = std::move(config);
  }
  {
    std::lock_guard lock(state.status_mu);
    state.status.machine_name = std::move(name);
  }
  co_return co_await restart_host(context.state);
}

asio::awaitable<ScreenResult> revoke_device(const ScreenContext& context, const Uuid& device) {
  auto running = bound_host(*context.state);
  if (!running) co_return ScreenResult{};
  auto revoked = co_await revoke_device_on_host(std::move(running), device, context.clock);
  // The remote library's error is passed on whole, so the service task records it as a rejection
  // and not as plain text.
  if (!revoked) co_return std::unexpected(ScreenError{std::move(revoked.error())});
  co_return ScreenResult{};
}

// The sessions of `device` in `sessions`, by their session identifiers.
std::vector<std::pair<Uuid, remote::HostSession>> sessions_of(const remote::SessionTable& sessions,
                                                              const Uuid& device) {
  std::vector<std::pair<Uuid, remote::HostSession>> out;
  for (const auto& [id, session] : sessions) {
    if (session.device == device) out.emplace_back(id, session);
  }
  return out;
}

}  // namespace

asio::awaitable<std::expected<RevocationReport, wire::RemoteError>> revoke_device_on_host(
    std::shared_ptr<RunningHost> running, Uuid device, std::shared_ptr<async::Clock> clock) {
  remote::RemoteHostState& host = *running->host;
  // Comes first because it is the one step here whose error is returned. An empty key list is no
  // error: invitations and sessions are still dealt with.
  auto keys = host.registry->revoke_device(device);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  {
    auto invitations = remote::lock_invitations(host);
    std::erase_if(*invitations, [&](const auto& entry) { return entry.second.device == device; });
  }
  std::vector<std::pair<Uuid, remote::HostSession>> signalled;
  {
    auto sessions = remote::lock_host_sessions(host);
    signalled = sessions_of(*sessions, device);
  }
  for (auto& [id, session] : signalled) session.signal.raise();

  const async::Clock::time_point since = clock->now();
  for (;;) {
    std::vector<remote::HostSession> open;
    {
      // The lock lives in this block so that it is released before the sleep below; held across
      // it, sessions could not leave the table.
      auto sessions = remote::lock_host_sessions(host);
      for (const auto& [id, session] : signalled) {
        if (sessions->contains(id)) open.push_back(session);
      }
    }
    if (open.empty()) break;
    // Strictly later than the grace: with looks exactly 20 ms apart, the one at 2000 ms still
    // waits and the one at 2020 ms closes what is left, without waiting for the table to empty.
    if (clock->now() - since > kRevocationGrace) {
      const std::string_view reason = wire::kPhraseRevoked;
      for (remote::HostSession& session : open) {
        session.connection.close(wire::close_code(wire::CloseReason::Kind::Revoked),
                                 std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
      }
      break;
    }
    co_await async::sleep(*clock, kRevocationPoll);
  }
  remote::log_host(spdlog::level::info, "device revoked", {"device", device.to_string()},
                   {"keys", fmt::format("{}", keys->size())}, {"sessions", fmt::format("{}", signalled.size())});
  // Counts the sessions signalled, however they ended: three signalled, one of them closed after
  // the grace, reports 3.
  co_return RevocationReport{keys->size(), signalled.size()};
}

// Both parameters live in the coroutine's frame, which keeps the references given to the helpers
// valid across their waits, even after the service task has given the operation up.
asio::awaitable<ScreenResult> run_screen_operation(RemoteCommand command, ScreenContext context) {
  using C = RemoteCommand;
  if (std::holds_alternative<C::ApplyHosting>(command.v)) {
    co_await unlink_viewer(*context.viewer, *context.state);
    co_return bind_result(co_await bind_remote_host(context.state));
  }
  if (auto* network = std::get_if<C::ApplyNetworkSettings>(&command.v)) {
    co_return co_await apply_network_settings(context, std::move(network->settings));
  }
  if (auto* name = std::get_if<C::SetMachineName>(&command.v)) {
    co_return co_await apply_machine_name(context, std::move(name->name));
  }
  if (auto* revoke = std::get_if<C::RevokeDevice>(&command.v)) {
    co_return co_await revoke_device(context, revoke->device);
  }
  if (auto* enroll = std::get_if<C::Enroll>(&command.v)) {
    // Read now, because the next line moves the command's contents away.
    const bool link_after = enroll->link;
    if (auto enrolled = co_await enroll_viewer(std::move(*enroll), *context.viewer, context.state); !enrolled) {
      co_return enrolled;
    }
    if (!link_after) co_return ScreenResult{};
    co_return co_await link_viewer(context.generation, *context.viewer, context.state);
  }
  if (std::holds_alternative<C::Link>(command.v) || std::holds_alternative<C::Relink>(command.v)) {
    co_return co_await link_viewer(context.generation, *context.viewer, context.state);
  }
  // Reached by whatever the tests above let through, so a new command without a branch of its own
  // would disconnect.
  co_await unlink_viewer(*context.viewer, *context.state);  // Disconnect
  co_return ScreenResult{};
}

}  // namespace zintu::remote_service_task
