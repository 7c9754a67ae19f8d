#pragma once
// The remote service: the host component through which paired devices reach
// this host and through which this host, as a viewer, reaches another
// machine. Start-up keeps one RemoteService beside the host; its RemoteState
// is shared with the service thread `zintu-remote` (a runtime of two workers
// running the service task) and with the host handler.
//
// This is the service's spine. What stands on it: hosting paired devices
// (remote_hosting/: the host handler and its binding), viewing another
// machine (remote_viewer/), and the service thread's task
// (remote_service_task/), which runs the lane's commands on either side.
//
// The rest of the host changes the service through the synchronous
// operations below: each runs on the caller's thread, holds a state mutex
// only briefly and hands work that needs the network to the service thread
// as a RemoteCommand on a lane of 256 that never waits. Their failures go
// into the status's last error, never back to a caller that queued.
//
// Lock order: the command lane's mutex, then the status mutex, then the
// viewer notice mutex; the configuration mutex is taken alone. No lock is
// held across a call into another component. Any thread may call anything
// here, except that the service task's inputs belong to the service thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "native_panes/pane_registry.h"
#include "remote_service/native_jobs.h"
#include "remote_service/provider_setups.h"
#include "remote_service/transport.h"
#include "remote_service/viewer_shared.h"
#include "zintu/async/channel.h"
#include "zintu/async/clock.h"
#include "zintu/async/signal.h"
#include "zintu/async/watch.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/host/registry.h"
#include "zintu/host_state/host_state.h"
#include "zintu/json/uuid.h"
#include "zintu/os/worker_thread.h"
#include "zintu/p2p/connection.h"
#include "zintu/p2p/endpoint.h"
#include "zintu/p2p/keys.h"
#include "zintu/wire/errors.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_projects {
class ProjectStore;
}
namespace zintu::identities {
class IdentityBroker;
}

namespace zintu::remote_service {

//! Who may queue a command: anyone the host acts for, or, besides the local
//! user, only a caller with Settings management (may_manage_settings).
enum class QueuedBy : std::uint8_t { Anyone, SettingsManager };
//! What queuing a command does to the current binding and the viewer's view:
//! keeps them, or outdates them (the generation is bumped as it is queued).
enum class OnQueue : std::uint8_t { KeepsBinding, Rebinds };
//! Which generation a command runs in: any, or only the one it was queued
//! under (the service task drops it when the generation moved on before it
//! starts, and drops it and unlinks the viewer when it moves on meanwhile).
enum class Freshness : std::uint8_t { AnyGeneration, QueuedGeneration };

//! How the service treats one kind of command. Every rule is given, each by
//! its own type, so that none can be left out or swapped.
struct CommandRules {
  constexpr CommandRules(QueuedBy queued_by, OnQueue on_queue, Freshness freshness)
      : queued_by(queued_by), on_queue(on_queue), freshness(freshness) {}
  QueuedBy queued_by;
  OnQueue on_queue;
  Freshness freshness;
};

//! The commands of the service lane. Each variant states its rules as
//! `kRules`; RemoteCommand::rules() reads them through a visit, so a variant
//! added without rules does not compile.
struct RemoteCommand {
  //! Hosting was switched; the new setting is in the configuration.
  struct ApplyHosting {
    static constexpr CommandRules kRules{QueuedBy::SettingsManager, OnQueue::Rebinds, Freshness::AnyGeneration};
  };
  //! New network settings, already validated.
  struct ApplyNetworkSettings {
    static constexpr CommandRules kRules{QueuedBy::SettingsManager, OnQueue::Rebinds, Freshness::AnyGeneration};
    TransportSettings settings;
  };
  //! The trimmed machine name.
  struct SetMachineName {
    static constexpr CommandRules kRules{QueuedBy::SettingsManager, OnQueue::Rebinds, Freshness::AnyGeneration};
    std::string name;
  };
  //! A device whose access was revoked; the only command that leaves the
  //! binding in force.
  struct RevokeDevice {
    static constexpr CommandRules kRules{QueuedBy::SettingsManager, OnQueue::KeepsBinding, Freshness::AnyGeneration};
    Uuid device;
  };
  //! Enroll this machine with another host as an account device.
  struct Enroll {
    static constexpr CommandRules kRules{QueuedBy::Anyone, OnQueue::Rebinds, Freshness::QueuedGeneration};
    std::string invitation;
    std::string device_name = "Zintu account device";
    //! The device key to enroll with; none: one is made.
    std::optional<p2p::SecretKey> device_key;
    //! Link once enrolled.
    bool link = true;
  };
  //! Link to the enrolled machine.
  struct Link {
    static constexpr CommandRules kRules{QueuedBy::Anyone, OnQueue::Rebinds, Freshness::QueuedGeneration};
  };
  //! Retry a lost link (built by the service task itself); a retryable
  //! failure arms the next attempt.
  struct Relink {
    static constexpr CommandRules kRules{QueuedBy::Anyone, OnQueue::Rebinds, Freshness::QueuedGeneration};
    std::uint8_t attempt = 0;
  };
  //! Drop the account connection.
  struct Disconnect {
    static constexpr CommandRules kRules{QueuedBy::Anyone, OnQueue::Rebinds, Freshness::AnyGeneration};
  };

  std::variant<ApplyHosting, ApplyNetworkSettings, SetMachineName, RevokeDevice, Enroll, Link, Relink, Disconnect> v;

  //! The rules of the variant held.
  CommandRules rules() const {
    return std::visit([](const auto& command) { return std::decay_t<decltype(command)>::kRules; }, v);
  }
};

//! One lane message.
struct QueuedRemoteCommand {
  RemoteCommand command;
  //! The state's generation when queued, after the command's own bump.
  std::uint64_t generation = 0;
  //! The change counter when queued.
  std::uint64_t change_count = 0;
  //! Whom the queuing thread acted for.
  domain::Principal principal;
  //! Its place on the lane: one more than the command sent before it.
  std::uint64_t sequence = 0;
};

//! The latest state of the remote machine the viewer link received.
struct RemoteMachineState {
  std::uint64_t revision = 0;
  domain::AppState state;
};

//! The snapshot of the service that the owner and the account service read.
struct RemoteStatus {
  std::string machine_name = std::string(kDefaultHostName);
  TransportSettings network_settings;
  remote::DeviceMap devices;
  std::vector<remote::PendingInvitationSummary> invitations;
  std::vector<remote::SessionSummary> sessions;
  std::optional<std::string> linked_machine_name;
  std::optional<std::string> host_key;
  std::optional<std::string> viewer_key;
  //! Stays empty in this system (it has no window capture).
  std::optional<std::string> capture_notice;
  std::optional<std::string> last_error;
  std::shared_ptr<const RemoteMachineState> remote_state;
  std::uint64_t viewer_view = 0;
  bool hosting_enabled = false;
  bool allow_settings_view = false;
  bool host_starting = false;
  bool operation_pending = false;
  bool relay_connected = false;
  bool viewer_connected = false;
  bool viewer_connecting = false;
  bool account_linked = false;
  bool native_panes = false;
  bool compact_native_frames = false;
};

//! A running host binding: the session layer's shared state, the binding
//! number it was started under, the signal raised once it has wound down,
//! and the accept task's end, which the first shutdown takes.
struct RunningHost {
  std::shared_ptr<remote::RemoteHostState> host;
  std::uint64_t binding = 0;
  async::Signal stopped;
  std::mutex accept_mu;
  std::optional<async::Signal> accept_ended;  // guarded by accept_mu
};

//! Why the relays of a binding have not taken the host in: their last
//! errors, in order; `pending` when one of them only has not answered its
//! first session yet, which is still under way.
struct RelayFailure {
  std::string text;
  bool pending = false;
};

//! What the log has said of one relay: its last cause, and whether its loss
//! was logged (then nothing more until it takes the host in again).
struct RelayLogged {
  std::string cause;
  bool lost = false;
};

//! The relay watch of the running binding: raise `abort` to stop it;
//! `ended` rises when its task has ended.
struct RelayWatchHandle {
  async::Signal abort;
  async::Signal ended;
};

//! A non-owning reference to the host object.
struct HostHandle {
  std::weak_ptr<host::Host> host;
};

inline constexpr std::string_view kZintuClosing = "Zintu is closing";
inline constexpr std::string_view kServiceUnavailable = "Remote service is unavailable";
inline constexpr std::string_view kServiceBusy = "Remote service is unavailable or busy";
//! Logged once for a relay that answers no ping (of the version before the
//! keep-alive).
inline constexpr std::string_view kRelayPingless = "remote relay too old for the keep-alive";
inline constexpr std::string_view kRelayNotice =
    "Cannot reach the relay. Check its address and allowlist; Zintu will keep trying.";

//! The state shared by the host threads, the service thread and the host
//! handler. Each mutable member has its own mutex or is atomic.
class RemoteState {
 public:
  RemoteState(std::filesystem::path remote_dir, TransportSettings settings, remote::TransportOptions binding);
  RemoteState(const RemoteState&) = delete;
  RemoteState& operator=(const RemoteState&) = delete;

  //! The folder `remote` of the data directory.
  const std::filesystem::path remote_dir;
  //! The network settings loaded at open, and their binding choices.
  const TransportSettings network_settings;
  const remote::TransportOptions binding;

  //! Bumped when the current binding and the viewer's view are outdated.
  std::atomic<std::uint64_t> generation{0};
  //! Counted up with every visible change of the status.
  std::atomic<std::uint64_t> status_revision{0};
  std::atomic<bool> account_linked{false};
  //! Up by one whenever new network settings are queued.
  std::atomic<std::uint64_t> network_settings_generation{0};
  //! Set once by close; never cleared.
  std::atomic<bool> closed{false};
  //! The sequence number of the last command sent on the lane, and that of
  //! the last one the service task has finished with (run or passed over):
  //! a caller that waits for a command's effect waits for the second to
  //! reach the first as it was after its send.
  std::atomic<std::uint64_t> commands_sent{0};
  std::atomic<std::uint64_t> commands_done{0};
  //! Raised by close, after `closed` is set: the service's end waits on it.
  async::Signal closing;

  //! A watcher of the generation (seeing the value now as seen).
  async::WatchReceiver<std::uint64_t> watch_generation();
  void publish_generation(std::uint64_t generation);
  //! A watcher of the change counter.
  async::WatchReceiver<std::uint64_t> watch_changes();
  //! Increments the change counter and wakes its watchers.
  void notify_change();
  std::uint64_t change_count() const;
  //! A watcher of work for the service task's tick: something for one of
  //! its steps to watch appeared outside the task's own steps (a native
  //! session opened, hosting switched).
  async::WatchReceiver<std::uint64_t> watch_tick_work();
  void notify_tick_work();

  //! What the service task's main loop waits on between passes: waiting()
  //! while the loop has nothing left to do.
  const async::WakerRef service_waker = std::make_shared<async::Waker>();

  std::mutex host_mu;
  HostHandle host;  // guarded by host_mu
  std::mutex config_mu;
  RemoteConfig config;  // guarded by config_mu
  //! Set (under config_mu) once hosting was switched through the service:
  //! the service task's start-up reading of `config.json` then keeps the
  //! switch, which is newer than the file.
  std::atomic<bool> hosting_switched{false};
  std::mutex status_mu;
  RemoteStatus status;  // guarded by status_mu
  std::mutex bound_mu;
  std::shared_ptr<RunningHost> bound;  // guarded by bound_mu
  //! Up by one with every bind and every stop of the host.
  std::atomic<std::uint64_t> binding_number{0};
  std::mutex relay_watch_mu;
  std::optional<RelayWatchHandle> relay_watch;  // guarded by relay_watch_mu
  //! The clock a bound host times its waits on (set before binding, by
  //! tests); none: the steady clock of the service runtime.
  std::shared_ptr<async::Clock> host_timers;
  std::mutex notice_mu;
  std::optional<std::string> viewer_notice;  // guarded by notice_mu
  //! Why the last bind failed, until a bind succeeds.
  std::mutex bind_failure_mu;
  std::optional<std::string> bind_failure;  // guarded by bind_failure_mu
  //! Why the relays of the running binding (its number beside it) have not
  //! taken the host in, while none has; and what the log has said of each
  //! relay, by URL, kept across bindings so that each cause is logged once.
  std::mutex relay_failure_mu;
  std::optional<std::pair<std::uint64_t, std::string>> relay_failure;  // guarded by relay_failure_mu
  bool relay_failure_pending = false;                                  // guarded by relay_failure_mu
  std::map<std::string, RelayLogged> relay_logged;                     // guarded by relay_failure_mu
  //! A failure or loss was logged and the relay's return is not yet.
  bool relay_trouble_logged = false;  // guarded by relay_failure_mu
  //! Set once a relay has taken a binding of this host in: a relay that is
  //! only slow to answer a later binding is then waited for.
  std::atomic<bool> relay_reached{false};
  //! The binding a relay last took in: while it runs without one, its relay
  //! was lost (it stopped answering or closed the link), not still starting.
  std::atomic<std::uint64_t> relay_binding{0};
  //! The relays the log has named as answering no ping, by URL.
  std::set<std::string> relay_pingless_logged;  // guarded by relay_failure_mu
  //! The viewer side's members that tasks beside the service task read.
  ViewerShared viewer;
  //! The provider-account setups of paired devices (its own mutex).
  ProviderSetups provider_setups;
  //! The native pane registry: its tables have their own mutexes.
  const std::shared_ptr<native_panes::NativePanes> native_panes = std::make_shared<native_panes::NativePanes>();
  //! The components paired devices' requests reach beyond the host: the
  //! project folders and the provider identities (set by start-up before the
  //! service thread starts, never changed after; none in a service built
  //! alone).
  std::shared_ptr<host_projects::ProjectStore> projects;
  std::shared_ptr<identities::IdentityBroker> identities;

 private:
  // Each watch's sender and the receiver its watchers are copied from;
  // sends are made under the watch's mutex, so that values never go back.
  std::mutex generation_watch_mu_;
  std::pair<async::WatchSender<std::uint64_t>, async::WatchReceiver<std::uint64_t>> generation_watch_ =
      async::watch<std::uint64_t>(0);
  mutable std::mutex change_watch_mu_;
  std::pair<async::WatchSender<std::uint64_t>, async::WatchReceiver<std::uint64_t>> change_watch_ =
      async::watch<std::uint64_t>(0);
  std::mutex tick_work_mu_;
  std::pair<async::WatchSender<std::uint64_t>, async::WatchReceiver<std::uint64_t>> tick_work_ =
      async::watch<std::uint64_t>(0);
};

//! What the service task gets from the thread: the state, the receivers of
//! the command lane and of the three native I/O lanes and the stop signal (true, or its sender gone, means stop).
struct ServiceInputs {
  std::shared_ptr<RemoteState> state;
  async::QueueReceiver<QueuedRemoteCommand> commands;
  async::QueueReceiver<NativeIoJob> side_a;
  async::QueueReceiver<NativeIoJob> side_b;
  async::QueueReceiver<NativeIoJob> side_c;
  async::WatchReceiver<bool> stop;
};
using ServiceTask = std::function<boost::asio::awaitable<void>(ServiceInputs)>;

class RemoteService {
 public:
  explicit RemoteService(std::shared_ptr<RemoteState> state) : state(std::move(state)) {}
  RemoteService(const RemoteService&) = delete;
  RemoteService& operator=(const RemoteService&) = delete;

  const std::shared_ptr<RemoteState> state;

  // Held for the whole of a start and of a queuing.
  std::mutex commands_mu;
  std::optional<async::QueueSender<QueuedRemoteCommand>> commands;  // guarded by commands_mu
  std::mutex side_a_mu;
  std::optional<async::QueueSender<NativeIoJob>> side_a;  // capacity 4
  std::mutex side_b_mu;
  std::optional<async::QueueSender<NativeIoJob>> side_b;  // capacity 64
  std::mutex side_c_mu;
  std::optional<async::QueueSender<NativeIoJob>> side_c;  // capacity 2
  std::mutex stop_mu;
  std::optional<async::WatchSender<bool>> stop;  // guarded by stop_mu
  std::mutex thread_mu;
  //! The `zintu-remote` thread once started, until stop_remote_service
  //! joins it. It holds all it uses: it may outlive the service's wait.
  os::WorkerThread thread;  // guarded by thread_mu
};

inline constexpr std::size_t kCommandLane = 256;
inline constexpr std::chrono::milliseconds kServiceTick{250};
inline constexpr std::chrono::seconds kBindRetry{5};
inline constexpr std::chrono::milliseconds kStopLimit{2000};

//! The service of the data directory: loads and validates `transport.json`
//! (its error is returned unchanged); no thread runs yet.
[[nodiscard]] std::expected<std::shared_ptr<RemoteService>, AppError> open_remote_service(const std::filesystem::path& data_dir);
//! Starts the `zintu-remote` thread running `task` (the service's own is
//! remote_service_task/'s remote_service_task, which start-up hands in),
//! unless the service is already started or its state closed. The process
//! stops with "remote service thread" when the thread cannot be made.
void start_remote_service(RemoteService& service, const std::shared_ptr<host::Host>& host, ServiceTask task);
//! Queues `command` without waiting; true when queued. A closed state, a
//! caller without the Settings management the command's rules ask for, no
//! running service or a full lane give false (the last two also set the
//! last error).
bool send_remote_command(RemoteService& service, RemoteCommand command);
//! Sends `queued` on the lane, numbered after the last command sent; the
//! caller holds `commands_mu` and has seen the lane's sender there.
async::SendResult send_numbered(RemoteService& service, QueuedRemoteCommand queued);
//! Closes the state and raises the stop signal.
void request_service_stop(RemoteService& service);
//! Stops the service and joins its thread, waiting at most `limit` (one
//! still running then is logged and left to the process's keeper), and the
//! threads watching sign-ins within the same bound. Whether the service's
//! thread ended in time (true when none ran).
bool stop_remote_service(RemoteService& service, std::chrono::milliseconds limit = kStopLimit);

bool remote_available(const RemoteState& state);
//! Not closed, hosting switched on, and the host object still lives.
bool hosting_enabled(RemoteState& state);
//! The host object, or "Zintu is closing" once it is gone or the state closed.
[[nodiscard]] std::expected<std::shared_ptr<host::Host>, AppError> upgrade_host(RemoteState& state);
std::shared_ptr<RunningHost> bound_host(RemoteState& state);
//! Closes the state once: outdates the binding, closes the viewer link and
//! clears the connection flags. Idempotent.
void close_remote_state(RemoteState& state);
//! Writes the configuration in force to `config.json`.
[[nodiscard]] std::expected<void, AppError> save_remote_config(RemoteState& state);

// ----- settings and status -----

//! Whether the calling thread's principal may change remote Settings: the
//! local user (or none); never an agent; a device only with access to all
//! desktops, control and Settings access "manage", not revoked.
bool may_manage_settings(RemoteState& state);
//! The same rule for a device of `devices`.
bool device_may_manage_settings(std::span<const domain::Device> devices, const Uuid& device);

//! "Use a machine name of 1–128 bytes without control characters" unless
//! `name`, trimmed, is one.
std::optional<AppError> machine_name_fault(std::string_view name);
[[nodiscard]] std::expected<void, AppError> set_machine_name(RemoteService& service, std::string_view name);
//! Silently does nothing for a caller without Settings management.
void set_hosting_enabled(RemoteService& service, bool enabled);
[[nodiscard]] std::expected<void, AppError> set_network_settings(RemoteService& service, TransportSettings settings);
//! Exports the settings in force, every bind port 0, to the remote folder of
//! `target_data_dir`; "Network settings changed; retry the account
//! connection" when this host's `transport.json` no longer holds them.
[[nodiscard]] std::expected<TransportSettings, AppError> check_network_settings_current(RemoteState& state,
                                                                          const std::filesystem::path& target_data_dir);
//! A snapshot; a running binding's own lists replace its devices,
//! invitations and sessions.
RemoteStatus remote_status(RemoteService& service);
//! The enrolled host's public key as 64 lower-case hexadecimal digits.
std::optional<std::string> host_node_id(RemoteState& state);
//! For the local user only; whether the flag changed.
bool set_account_linked(RemoteState& state, bool linked);
//! The last error after the remote machine refused a request.
void record_remote_rejection(RemoteState& state, const wire::RemoteError& error);
void set_last_error(RemoteState& state, std::string text);
void set_last_error(RemoteState& state, const AppError& error);
//! The operating system's error `os_error`, by its display text.
void set_last_io_error(RemoteState& state, int os_error);
//! A relay report of the running binding started under `binding`.
void note_relay_reachability(RemoteState& state, const RunningHost& reporter, std::uint64_t binding, bool reachable);
void reset_viewer_view(RemoteState& state);
//! A bind that failed with `error`: logged (target zintu_remote::host) when
//! its text differs from the last failure's, and kept until a bind succeeds.
void note_bind_failure(RemoteState& state, const AppError& error);
void note_bind_success(RemoteState& state);
//! What the relays of the running binding started under `binding` said:
//! `failure` is why none has taken the host in, its text empty once one has
//! or before every relay's first attempt ended or went long unanswered. It
//! is kept for connection_blocker.
void note_relay_failure(RemoteState& state, const RunningHost& reporter, std::uint64_t binding, RelayFailure failure);
//! Logs (target zintu_remote::host) what the relays of that binding report,
//! each relay's cause once until it changes or the relay takes the host in:
//! a failure as "remote relay unreachable" (a warning, a note for the
//! placeholder relay), and a first attempt long unanswered, while no relay
//! holds the host, as the note "remote relay slow to answer". Nothing of a
//! relay whose loss was logged, until it takes the host in again.
void note_relay_entries(RemoteState& state, const RunningHost& reporter, std::uint64_t binding,
                        const p2p::RelayStatus& status);
//! The relay `relay` of that binding has let the host go after taking it
//! in: logged once with `cause`, and `failure` (as above) kept.
void note_relay_loss(RemoteState& state, const RunningHost& reporter, std::uint64_t binding, RelayFailure failure,
                     const std::string& relay, const std::string& cause);
//! Whether a relay failure or loss was logged since the last call: the
//! return of the relay is logged then.
bool take_relay_trouble(RemoteState& state);
//! Why an owner's invitation cannot come soon, when waiting would not help:
//! the host is not bound and its last bind failed, or its only relays are
//! the placeholder, or the relays of the running binding have all failed (or
//! one has gone unanswered while no relay has ever taken this host in) and
//! none has taken the host in yet. A text for the failure "Remote
//! connection is still starting", or none.
std::optional<std::string> connection_blocker(RemoteService& service);
//! Empties the native remote session slot and tells the connection watch.
void clear_native_session(RemoteState& state);
//! The viewer's event stream of `generation` ended.
void end_event_stream(RemoteState& state, std::uint64_t generation);

}  // namespace zintu::remote_service
