#include "remote_service/remote.h"

#include <boost/asio/co_spawn.hpp>
#include <utility>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "host/async_runtime.h"
#include "host/execute.h"
#include "host/handle.h"
#include "host/state.h"
#include "zintu/async/race.h"
#include "zintu/identity/node_key.h"
#include "zintu/os/text.h"
#include "zintu/os/threads.h"
#include "zintu/p2p/endpoint.h"
#include "zintu/session/session.h"

namespace zintu::remote_service {

using domain::Principal;

RemoteState::RemoteState(std::filesystem::path remote_dir, TransportSettings settings,
                         remote::TransportOptions binding_choices)
    : remote_dir(std::move(remote_dir)),
      network_settings(std::move(settings)),
      binding(std::move(binding_choices)) {
  status.network_settings = network_settings;
}

async::WatchReceiver<std::uint64_t> RemoteState::watch_generation() {
  async::WatchReceiver<std::uint64_t> receiver = generation_watch_.second;
  receiver.borrow_and_mark();
  return receiver;
}

void RemoteState::publish_generation(std::uint64_t value) {
  std::lock_guard lock(generation_watch_mu_);
  generation_watch_.first.send(value);
}

async::WatchReceiver<std::uint64_t> RemoteState::watch_changes() {
  async::WatchReceiver<std::uint64_t> receiver = change_watch_.second;
  receiver.borrow_and_mark();
  return receiver;
}

void RemoteState::notify_change() {
  std::lock_guard lock(change_watch_mu_);
  change_watch_.first.send(change_watch_.first.current() + 1);
}

async::WatchReceiver<std::uint64_t> RemoteState::watch_tick_work() {
  async::WatchReceiver<std::uint64_t> receiver = tick_work_.second;
  receiver.borrow_and_mark();
  return receiver;
}

void RemoteState::notify_tick_work() {
  std::lock_guard lock(tick_work_mu_);
  tick_work_.first.send(tick_work_.first.current() + 1);
}

std::uint64_t RemoteState::change_count() const {
  std::lock_guard lock(change_watch_mu_);
  return change_watch_.first.current();
}

namespace {

void run_service_thread(ServiceInputs inputs, const ServiceTask& task) {
  std::shared_ptr<RemoteState> state = inputs.state;
  auto result = host::run_multi_thread(
      2,
      [&](boost::asio::io_context& context, std::function<void(host::TaskResult)> complete) {
        boost::asio::co_spawn(context, task(std::move(inputs)),
                              [complete](std::exception_ptr) { complete(host::TaskResult()); });
      },
      std::chrono::milliseconds(100));
  if (!result) set_last_error(*state, result.error());
}

void clear_viewer_fields(RemoteStatus& status) {
  status.viewer_connected = false;
  status.viewer_connecting = false;
  status.native_panes = false;
  status.compact_native_frames = false;
  status.remote_state.reset();
}

}  // namespace

[[nodiscard]] std::expected<std::shared_ptr<RemoteService>, AppError> open_remote_service(const std::filesystem::path& data_dir) {
  auto settings = load_transport_settings(data_dir);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto binding = validate_transport_config(*settings);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto state = std::make_shared<RemoteState>(data_dir / "remote", std::move(*settings), std::move(*binding));
  return std::make_shared<RemoteService>(std::move(state));
}

void start_remote_service(RemoteService& service, const std::shared_ptr<host::Host>& host, ServiceTask task) {
  std::lock_guard lane(service.commands_mu);
  RemoteState& state = *service.state;
  if (service.commands || state.closed) return;
  {
    std::lock_guard lock(state.host_mu);
    state.host = HostHandle{host};
  }
  auto [commands_tx, commands_rx] = async::bounded_queue<QueuedRemoteCommand>(kCommandLane);
  auto [a_tx, a_rx] = async::bounded_queue<NativeIoJob>(kNativeLaneA);
  auto [b_tx, b_rx] = async::bounded_queue<NativeIoJob>(kNativeLaneB);
  auto [c_tx, c_rx] = async::bounded_queue<NativeIoJob>(kNativeLaneC);
  {
    std::lock_guard lock(service.side_c_mu);
    service.side_c = std::move(c_tx);
  }
  {
    std::lock_guard lock(service.side_a_mu);
    service.side_a = std::move(a_tx);
  }
  {
    std::lock_guard lock(service.side_b_mu);
    service.side_b = std::move(b_tx);
  }
  auto [stop_tx, stop_rx] = async::watch<bool>(false);
  service.commands = std::move(commands_tx);
  {
    std::lock_guard lock(service.stop_mu);
    service.stop = std::move(stop_tx);
  }
  ServiceInputs inputs{service.state, std::move(commands_rx), std::move(a_rx), std::move(b_rx), std::move(c_rx),
                       std::move(stop_rx)};
  // The state goes with the thread's inputs, before its end is told.
  auto thread = os::WorkerThread::start("zintu-remote", os::Overdue::Reap,
                                        [inputs = std::move(inputs), task = std::move(task)]() mutable {
                                          run_service_thread(std::move(inputs), task);
                                        });
  if (!thread) {
    std::fputs("remote service thread\n", stderr);
    std::abort();
  }
  std::lock_guard lock(service.thread_mu);
  service.thread = std::move(*thread);
}

bool send_remote_command(RemoteService& service, RemoteCommand command) {
  RemoteState& state = *service.state;
  if (!remote_available(state)) {
    request_service_stop(service);
    return false;
  }
  const Principal principal = host::current_principal();
  const CommandRules rules = command.rules();
  if (principal.kind != Principal::Kind::User && rules.queued_by == QueuedBy::SettingsManager &&
      !may_manage_settings(state)) {
    return false;
  }
  std::lock_guard lane(service.commands_mu);
  if (!service.commands) {
    set_last_error(state, std::string(kServiceUnavailable));
    return false;
  }
  if (service.commands->can_send() != async::SendResult::Sent) {
    set_last_error(state, std::string(kServiceBusy));
    return false;
  }
  std::uint64_t generation = 0;
  if (rules.on_queue == OnQueue::Rebinds) {
    {
      std::lock_guard lock(state.status_mu);
      generation = state.generation.fetch_add(1) + 1;
      clear_viewer_fields(state.status);
    }
    {
      std::lock_guard lock(state.notice_mu);
      state.viewer_notice.reset();
    }
    state.publish_generation(generation);
    state.notify_change();
    reset_viewer_view(state);
  } else {
    std::lock_guard lock(state.status_mu);
    generation = state.generation.load();
  }
  QueuedRemoteCommand queued{std::move(command), generation, state.change_count(), principal};
  // The lane's mutex serialises sends, so the room seen above is still there.
  if (send_numbered(service, std::move(queued)) != async::SendResult::Sent) {
    set_last_error(state, std::string(kServiceBusy));
    return false;
  }
  return true;
}

async::SendResult send_numbered(RemoteService& service, QueuedRemoteCommand queued) {
  RemoteState& state = *service.state;
  queued.sequence = state.commands_sent.load() + 1;
  const std::uint64_t sequence = queued.sequence;
  const async::SendResult sent = service.commands->try_send(std::move(queued));
  if (sent == async::SendResult::Sent) state.commands_sent = sequence;
  return sent;
}

void request_service_stop(RemoteService& service) {
  close_remote_state(*service.state);
  std::lock_guard lock(service.stop_mu);
  if (!service.stop) return;
  service.stop->send(true);
  service.stop.reset();
}

bool stop_remote_service(RemoteService& service, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  request_service_stop(service);
  os::WorkerThread thread;
  {
    std::lock_guard lock(service.thread_mu);
    thread = std::move(service.thread);
  }
  const bool ended = thread.join(limit, "the remote service, taking its host down");
  // The closed state ends every sign-in watch at its next look.
  (void)service.state->provider_setups.watches.join_until(deadline, limit, "watching a remote provider sign-in");
  return ended;
}

bool remote_available(const RemoteState& state) { return !state.closed; }

bool hosting_enabled(RemoteState& state) {
  if (state.closed) return false;
  {
    std::lock_guard lock(state.config_mu);
    if (!state.config.enabled) return false;
  }
  std::lock_guard lock(state.host_mu);
  return !state.host.host.expired();
}

[[nodiscard]] std::expected<std::shared_ptr<host::Host>, AppError> upgrade_host(RemoteState& state) {
  // A closed state serves no request, whether or not the host still lives.
  if (state.closed) return fail(kZintuClosing);
  std::shared_ptr<host::Host> host;
  {
    std::lock_guard lock(state.host_mu);
    host = state.host.host.lock();
  }
  if (!host) return fail(kZintuClosing);
  return host;
}

std::shared_ptr<RunningHost> bound_host(RemoteState& state) {
  std::lock_guard lock(state.bound_mu);
  return state.bound;
}

void close_remote_state(RemoteState& state) {
  if (state.closed.exchange(true)) return;
  state.publish_generation(state.generation.fetch_add(1) + 1);
  state.notify_change();
  std::optional<PublishedSession> link;
  {
    std::lock_guard lock(state.viewer.session_mu);
    link = std::move(state.viewer.published);
    state.viewer.published.reset();
  }
  if (link && link->session) link->session->connection.close(wire::close_code(wire::CloseReason::Kind::Normal), {});
  clear_native_session(state);
  clear_setups(state.provider_setups);
  {
    std::lock_guard lock(state.status_mu);
    state.status.host_starting = false;
    state.status.relay_connected = false;
    clear_viewer_fields(state.status);
  }
  {
    std::lock_guard lock(state.notice_mu);
    state.viewer_notice.reset();
  }
  reset_viewer_view(state);
  native_panes::forget_native_viewers(*state.native_panes);
  state.closing.raise();
}

[[nodiscard]] std::expected<void, AppError> save_remote_config(RemoteState& state) {
  std::lock_guard lock(state.config_mu);
  return write_remote_config(state.remote_dir / "config.json", state.config);
}

// ----- settings and status -----

bool device_may_manage_settings(std::span<const domain::Device> devices, const Uuid& device) {
  for (const domain::Device& d : devices) {
    if (d.id != device) continue;
    return !d.revoked && d.access.all_desktops && d.access.control &&
           d.access.settings == domain::SettingsAccess::Manage;
  }
  return false;
}

bool may_manage_settings(RemoteState& state) {
  const Principal principal = host::current_principal();
  switch (principal.kind) {
    case Principal::Kind::User:
      return true;
    case Principal::Kind::Agent:
      return false;
    case Principal::Kind::Device:
      break;
  }
  auto host = upgrade_host(state);
  if (!host) return false;
  auto app = host::shared_app_state(**host);
  if (!app) return false;
  return device_may_manage_settings((*app)->devices, principal.id);
}

namespace {

// No control character: none below U+0020, none of U+007F to U+009F (the
// C1 controls are 0xC2 0x80 to 0xC2 0x9F in UTF-8).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<AppError> machine_name_fault(std::string_view name) {
  const std::string_view trimmed = os::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > 128 || has_control_character(trimmed)) {
    return AppError::from_text("Use a machine name of 1–128 bytes without control characters");
  }
  return std::nullopt;
}

[[nodiscard]] std::expected<void, AppError> set_machine_name(RemoteService& service, std::string_view name) {
  if (!may_manage_settings(*service.state)) return fail("Machine name requires Settings management");
  if (auto fault = machine_name_fault(name)) return std::unexpected(std::move(*fault));
  const std::string_view trimmed = os::trim_white_space(name);
  if (!send_remote_command(service, RemoteCommand{RemoteCommand::SetMachineName{std::string(trimmed)}})) {
    return fail(kServiceBusy);
  }
  return {};
}

void set_hosting_enabled(RemoteService& service, bool enabled) {
  RemoteState& state = *service.state;
  if (!may_manage_settings(state)) return;
  {
    std::lock_guard lock(state.config_mu);
    state.config.enabled = enabled;
    state.hosting_switched = true;
  }
  {
    std::lock_guard lock(state.status_mu);
    state.status.hosting_enabled = enabled;
  }
  (void)send_remote_command(service, RemoteCommand{RemoteCommand::ApplyHosting{}});
  // Should the lane refuse the command, the tick still sees the switch.
  state.notify_tick_work();
  ++state.status_revision;
}

[[nodiscard]] std::expected<void, AppError> set_network_settings(RemoteService& service, TransportSettings settings) {
  if (!may_manage_settings(*service.state)) return fail("Network settings require Settings management");
  if (auto valid = validate_transport_config(settings); !valid) return std::unexpected(std::move(valid.error()));
  if (!send_remote_command(service, RemoteCommand{RemoteCommand::ApplyNetworkSettings{std::move(settings)}})) {
    return fail(kServiceBusy);
  }
  ++service.state->network_settings_generation;
  return {};
}

[[nodiscard]] std::expected<TransportSettings, AppError> check_network_settings_current(RemoteState& state,
                                                                          const std::filesystem::path& target_data_dir) {
  const std::filesystem::path data_dir = state.remote_dir.parent_path();
  if (data_dir.empty()) return fail("Remote data directory is unavailable");
  auto saved = load_transport_settings(data_dir);
  if (!saved) return std::unexpected(std::move(saved.error()));
  TransportSettings in_force;
  {
    std::lock_guard lock(state.status_mu);
    in_force = state.status.network_settings;
  }
  if (!(*saved == in_force)) return fail("Network settings changed; retry the account connection");
  for (os::SocketAddress& address : in_force.bind_addresses) address.port = 0;
  if (auto written = write_transport_settings(in_force, target_data_dir / "remote"); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return in_force;
}

RemoteStatus remote_status(RemoteService& service) {
  RemoteState& state = *service.state;
  if (!remote_available(state)) request_service_stop(service);
  RemoteStatus status;
  {
    std::lock_guard lock(state.status_mu);
    status = state.status;
  }
  if (auto bound = bound_host(state); bound && bound->host) {
    status.devices = remote::list_host_devices(*bound->host);
    status.invitations = remote::list_pending_invitations(*bound->host);
    status.sessions = remote::list_sessions(*bound->host);
  }
  return status;
}

std::optional<std::string> host_node_id(RemoteState& state) {
  std::lock_guard lock(state.config_mu);
  if (!state.config.enrollment) return std::nullopt;
  return identity::key_text(state.config.enrollment->host.key.bytes);
}

bool set_account_linked(RemoteState& state, bool linked) {
  if (host::current_principal().kind != Principal::Kind::User) return false;
  if (state.account_linked.exchange(linked) == linked) return false;
  {
    std::lock_guard lock(state.status_mu);
    state.status.account_linked = linked;
  }
  state.notify_change();
  reset_viewer_view(state);
  return true;
}

namespace {

std::string_view rejection_text(std::string_view message) {
  if (message == "Hosting disabled") return "Remote access is turned off on the host.";
  if (message == "Command denied" || message == "Surface input denied" || message == "Desktop viewing denied") {
    return "This action is not permitted. Review this device’s desktop and Settings access on the host.";
  }
  if (message == "Input paused while the host is showing private content") {
    return "Input is paused while the host shows private content. Select a shared desktop or return to it on the "
           "host.";
  }
  return "The remote machine rejected this request. Review its device access or create a new invitation.";
}

}  // namespace

void record_remote_rejection(RemoteState& state, const wire::RemoteError& error) {
  if (error.kind != wire::RemoteError::Kind::Rejected) {
    set_last_error(state, error.text());
    return;
  }
  set_last_error(state, fmt::format("{} ({})", rejection_text(error.message), wire::error_code_name(error.code)));
}

void set_last_error(RemoteState& state, std::string text) {
  {
    std::lock_guard lock(state.status_mu);
    state.status.last_error = std::move(text);
  }
  ++state.status_revision;
}

void set_last_error(RemoteState& state, const AppError& error) { set_last_error(state, error.text()); }

void set_last_io_error(RemoteState& state, int os_error) { set_last_error(state, os_failure(os_error).text); }

void note_relay_reachability(RemoteState& state, const RunningHost& reporter, std::uint64_t binding, bool reachable) {
  auto running = bound_host(state);
  if (running.get() != &reporter || running->binding != binding || state.binding_number.load() != binding ||
      !hosting_enabled(state)) {
    return;
  }
  {
    std::lock_guard lock(state.status_mu);
    state.status.relay_connected = reachable;
    state.status.host_starting = false;
    if (!reachable) {
      state.status.last_error = std::string(kRelayNotice);
    } else if (state.status.last_error == kRelayNotice) {
      state.status.last_error.reset();
    }
  }
  ++state.status_revision;
}

void note_bind_failure(RemoteState& state, const AppError& error) {
  {
    std::lock_guard lock(state.bind_failure_mu);
    if (state.bind_failure == error.text()) return;
    state.bind_failure = error.text();
  }
  remote::log_host(spdlog::level::warn, "remote host bind failed", {"error", error.text()});
}

void note_bind_success(RemoteState& state) {
  std::lock_guard lock(state.bind_failure_mu);
  state.bind_failure.reset();
}

namespace {

bool reports_for_binding(RemoteState& state, const RunningHost& reporter, std::uint64_t binding) {
  auto running = bound_host(state);
  return running.get() == &reporter && running->binding == binding && state.binding_number.load() == binding;
}

}  // namespace

void note_relay_failure(RemoteState& state, const RunningHost& reporter, std::uint64_t binding, RelayFailure failure) {
  if (!reports_for_binding(state, reporter, binding)) return;
  std::lock_guard lock(state.relay_failure_mu);
  if (failure.text.empty()) {
    state.relay_failure.reset();
    return;
  }
  state.relay_failure = std::pair{binding, std::move(failure.text)};
  state.relay_failure_pending = failure.pending;
}

void note_relay_entries(RemoteState& state, const RunningHost& reporter, std::uint64_t binding,
                        const p2p::RelayStatus& status) {
  if (!reports_for_binding(state, reporter, binding)) return;
  // The default relay is a placeholder nobody set up: that it cannot be
  // reached is worth a note, not a warning, to a user who never asked for
  // remote access.
  bool placeholder = false;
  {
    std::lock_guard lock(state.status_mu);
    placeholder = relays_only_placeholders(state.status.network_settings);
  }
  const bool held = std::ranges::any_of(status.entries, [](const p2p::RelayEntry& e) { return e.ready; });
  struct Line {
    spdlog::level::level_enum level;
    std::string_view message;
    std::string error;
  };
  std::vector<Line> lines;
  {
    std::lock_guard lock(state.relay_failure_mu);
    for (const p2p::RelayEntry& entry : status.entries) {
      if (entry.ready && entry.pingless && state.relay_pingless_logged.insert(entry.url.url).second) {
        lines.push_back({spdlog::level::warn, kRelayPingless,
                         fmt::format("relay {}: it forwards traffic but answers no ping, so it is watched by its "
                                     "traffic only; update zintu-p2p-relay",
                                     entry.url.url)});
      }
      if (entry.ready) {
        state.relay_logged.erase(entry.url.url);
        continue;
      }
      if (entry.error.empty()) continue;
      // A first attempt long unanswered may still be answered: a note, and
      // only while it matters, no relay holding the host.
      if (entry.unanswered && held) continue;
      RelayLogged& logged = state.relay_logged[entry.url.url];
      if (logged.lost || logged.cause == entry.error) continue;
      logged.cause = entry.error;
      if (entry.unanswered) {
        lines.push_back({spdlog::level::info, "remote relay slow to answer", entry.error});
      } else {
        if (!placeholder) state.relay_trouble_logged = true;
        lines.push_back({placeholder ? spdlog::level::info : spdlog::level::warn, "remote relay unreachable",
                         entry.error});
      }
    }
  }
  for (const Line& line : lines) {
    remote::log_host(line.level, line.message, {line.message == kRelayPingless ? "detail" : "error", line.error});
  }
}

void note_relay_loss(RemoteState& state, const RunningHost& reporter, std::uint64_t binding, RelayFailure failure,
                     const std::string& relay, const std::string& cause) {
  if (!reports_for_binding(state, reporter, binding)) return;
  {
    std::lock_guard lock(state.relay_failure_mu);
    if (!failure.text.empty()) {
      state.relay_failure = std::pair{binding, std::move(failure.text)};
      state.relay_failure_pending = failure.pending;
    }
    state.relay_logged[relay] = RelayLogged{.cause = cause, .lost = true};
    state.relay_trouble_logged = true;
  }
  remote::log_host(spdlog::level::warn, "remote relay lost", {"error", cause});
}

bool take_relay_trouble(RemoteState& state) {
  std::lock_guard lock(state.relay_failure_mu);
  return std::exchange(state.relay_trouble_logged, false);
}

std::optional<std::string> connection_blocker(RemoteService& service) {
  RemoteState& state = *service.state;
  auto running = bound_host(state);
  if (!running) {
    std::lock_guard lock(state.bind_failure_mu);
    if (state.bind_failure) return state.bind_failure;
  }
  TransportSettings settings;
  bool connected = false;
  {
    std::lock_guard lock(state.status_mu);
    settings = state.status.network_settings;
    connected = state.status.relay_connected;
  }
  if (!relays_only_placeholders(settings)) {
    if (!running || connected) return std::nullopt;
    std::lock_guard lock(state.relay_failure_mu);
    if (!state.relay_failure || state.relay_failure->first != running->binding) return std::nullopt;
    // A relay that has taken this host in before is only slow: waiting helps.
    if (state.relay_failure_pending && state.relay_reached.load()) return std::nullopt;
    return state.relay_failure->second;
  }
  return fmt::format("{}; remote access needs a reachable relay or relay_mode \"direct\" in remote/transport.json",
                     p2p::kPlaceholderRelayText);
}

void clear_native_session(RemoteState& state) {
  std::shared_ptr<ViewerNativeState> native;
  {
    std::lock_guard lock(state.viewer.native_mu);
    native = state.viewer.native;
  }
  if (!native) return;
  native->set_native_session(std::nullopt, NativeSessionKey{state.generation.load(), 0});
  native->connection_watch.send(native->connection_watch.current() + 1);
}

void reset_viewer_view(RemoteState& state) {
  {
    std::lock_guard lock(state.status_mu);
    ++state.status.viewer_view;
  }
  ++state.status_revision;
}

void end_event_stream(RemoteState& state, std::uint64_t generation) {
  if (generation != state.generation.load()) return;
  reset_viewer_view(state);
  {
    std::lock_guard lock(state.notice_mu);
    state.viewer_notice.reset();
  }
  state.notify_change();
}

}  // namespace zintu::remote_service
