/*
 * Carries the viewer through enrolling, linking, watching and unlinking. enroll_viewer and
 * link_viewer both start from unlink_viewer, so each works from a torn-down link. link_viewer
 * connects, exchanges greetings, publishes the session, subscribes, stores a first snapshot and
 * then starts run_link_events, which refreshes that state until the link ends. The tasks share
 * RemoteState; as its generation can move on during an await, the link and its event task compare
 * it with their own before they change the status. Where two mutexes are needed together,
 * status_mu is taken first and the notice, surface or invitation mutex inside it.
 */
#include "remote_viewer/viewer.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <mutex>

#include "remote_viewer/native_io.h"
#include "remote_viewer/viewer_client.h"
#include "zintu/async/clock.h"
#include "zintu/async/race.h"
#include "zintu/async/task.h"
#include "zintu/client/client.h"
#include "zintu/identity/node_key.h"
#include "zintu/invitation/invitation.h"
#include "zintu/os/text.h"

namespace zintu::remote_viewer {

using remote_service::check_remote_machine_address;
using remote_service::clear_native_session;
using remote_service::close_remote_state;
using remote_service::DeviceIdentityChoice;
using remote_service::kSurfaceAccessPrefix;
using remote_service::PublishedSession;
using remote_service::read_surface_access_message;
using remote_service::remote_available;
using remote_service::RemoteCommand;
using remote_service::RemoteConfig;
using remote_service::RemoteMachineState;
using remote_service::RemoteState;
using remote_service::reset_viewer_view;
using remote_service::write_remote_config;

namespace asio = boost::asio;
using wire::RemoteError;

// The variant has two alternatives, so once the string is ruled out the RemoteError must be there
// and std::get finds it.
std::string ViewerError::text() const {
  if (const auto* message = std::get_if<std::string>(&v)) return *message;
  return std::get<RemoteError>(v).text();
}

namespace {

using ViewerResult = std::expected<void, ViewerError>;

std::unexpected<ViewerError> viewer_failure(std::string_view message) {
  return std::unexpected(ViewerError{std::string(message)});
}
std::unexpected<ViewerError> viewer_failure(RemoteError error) { return std::unexpected(ViewerError{std::move(error)}); }

// The slot a new enrollment writes: never the one in force.
DeviceIdentityChoice next_slot(DeviceIdentityChoice in_force) {
  // Legacy and Second both lead to First, and First leads to Second. With Second in force, for
  // example, the new key goes to device-1.key and device-2.key stays as it was.
  return in_force == DeviceIdentityChoice::First ? DeviceIdentityChoice::Second : DeviceIdentityChoice::First;
}

// A key handed in with the command is used as it is under the Device role; without one a new
// identity is generated for this enrollment.
identity::NodeIdentity device_identity_of(const std::optional<p2p::SecretKey>& given) {
  if (given) return identity::NodeIdentity{*given, identity::IdentityRole::Device};
  return identity::generate_identity();
}

// Called after the status block has been left, so that a reader who sees the new number finds the
// changed status behind it.
void bump_status(RemoteState& state) { ++state.status_revision; }

// Records the link's session where the service's other tasks find it, and
// tells the native side of the new connection.
void publish_session(RemoteState& state, std::uint64_t generation, const std::shared_ptr<remote::ViewerSession>& session,
                     const asio::any_io_executor& executor) {
  // fetch_add returns the value before the addition, so 1 is added again: a counter at 4 becomes 5
  // and this connection is number 5. The number tells apart two connections made under the same
  // generation.
  const std::uint64_t connection = state.viewer.connections.fetch_add(1) + 1;
  {
    std::lock_guard lock(state.viewer.session_mu);
    state.viewer.published = PublishedSession{generation, connection, session};
  }
  // The native side gets the same generation and connection pair that was just published, and the
  // watch is raised only after the session is in place, so that a task woken by it finds the new
  // session.
  auto native = viewer_native_state(state, executor);
  native->set_native_session(remote_service::NativeRemoteSession{session->connection, session->limits},
                             remote_service::NativeSessionKey{generation, connection});
  native->connection_watch.send(native->connection_watch.current() + 1);
}

// The phrase is passed as a view of its own bytes, without a terminating null; it has to stay
// alive for the call, which the wire constants used here do.
void close_protocol(p2p::Connection& connection, std::string_view phrase) {
  connection.close(wire::close_code(wire::CloseReason::Kind::Protocol),
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(phrase.data()), phrase.size()));
}

wire::Request hello_request() { return wire::Request{wire::Request::Hello{kHelloProtocol, std::string(kHelloClient)}}; }
wire::Request subscribe_request() { return wire::Request{wire::Request::Subscribe{}}; }
wire::Request capabilities_request() { return wire::Request{wire::Request::NativeCapabilities{}}; }

// The host's native version; none when it does not offer the request.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, RemoteError> native_version(
    std::expected<remote::client::Answer, RemoteError> answer) {
  // A host that rejects the request as invalid or unsupported is a working host without native
  // panes, so this becomes an empty version and the link goes on. Other errors, and an answer of
  // another type, fail the link.
  if (!answer) {
    const RemoteError& error = answer.error();
    if (error.kind == RemoteError::Kind::Rejected &&
        (error.code == wire::ErrorCode::InvalidRequest || error.code == wire::ErrorCode::Unsupported)) {
      return std::nullopt;
    }
    return std::unexpected(error);
  }
  if (const auto* caps = std::get_if<wire::Response::NativeCapabilities>(&answer->response.v)) return caps->version;
  return std::unexpected(remote::unexpected_response_error(answer->response));
}

// The host's welcome is not known yet when the session is made; link_viewer fills it in once the
// greeting has been checked.
std::shared_ptr<remote::ViewerSession> new_session(p2p::Connection connection, const remote::HostLimits& limits) {
  return std::make_shared<remote::ViewerSession>(remote::ViewerSession{std::move(connection), limits, {}});
}

// Each snapshot becomes a new object behind a pointer to const. Whoever still holds the previous
// state keeps reading it unchanged while the status moves on to the new one.
std::shared_ptr<const RemoteMachineState> machine_state(wire::Snapshot snapshot) {
  auto out = std::make_shared<RemoteMachineState>();
  out->revision = snapshot.revision;
  out->state = std::move(snapshot.state);
  return out;
}

// The client is taken by value, so the coroutine owns it until the close is finished, even after
// unlink_viewer has stopped waiting.
asio::awaitable<bool> close_client(remote::RemoteClient client) {
  co_await remote::client::close(client);
  co_return true;
}

}  // namespace

std::filesystem::path viewer_key_path(const std::filesystem::path& remote_dir, DeviceIdentityChoice choice) {
  switch (choice) {
    case DeviceIdentityChoice::Legacy:
      return remote_dir / "device.key";
    case DeviceIdentityChoice::First:
      return remote_dir / "device-1.key";
    case DeviceIdentityChoice::Second:
      return remote_dir / "device-2.key";
  }
  // Reached only by a value outside the three enumerators; it then names the same file as Legacy.
  return remote_dir / "device.key";
}

// The mutex is held across the file access, so the slot and the enrollment looked at belong to the
// same configuration. Once an enrollment exists a missing file is an error: a freshly made key
// would not be the one the host accepted.
[[nodiscard]] std::expected<identity::NodeIdentity, RemoteError> load_viewer_device_key(RemoteState& state) {
  std::lock_guard lock(state.config_mu);
  const std::filesystem::path path = viewer_key_path(state.remote_dir, state.config.device_identity);
  if (state.config.device_identity == DeviceIdentityChoice::Legacy && !state.config.enrollment) {
    return identity::load_or_create_identity(path, identity::IdentityRole::Device);
  }
  return identity::read_identity_file(path, identity::IdentityRole::Device);
}

// A failure held as plain text, such as kLinkFirst or kConnectionCanceled, is never retried; only
// errors of the remote library can qualify.
bool relink_retryable(const ViewerError& error) {
  const auto* remote = std::get_if<RemoteError>(&error.v);
  if (!remote) return false;
  using Kind = RemoteError::Kind;
  switch (remote->kind) {
    case Kind::Connect:
    case Kind::Transport:
    case Kind::Timeout:
      return true;
    case Kind::Rejected:
      return remote->code == wire::ErrorCode::Busy || remote->code == wire::ErrorCode::Timeout ||
             remote->code == wire::ErrorCode::Failed;
    case Kind::Closed: {
      using Reason = wire::CloseReason::Kind;
      const Reason reason = remote->reason.kind;
      return reason == Reason::Normal || reason == Reason::Limit || reason == Reason::Timeout;
    }
    default:
      return false;
  }
}

// ----- enrollment -----

asio::awaitable<ViewerResult> enroll_viewer(RemoteCommand::Enroll command, ViewerState& viewer,
                                            std::shared_ptr<RemoteState> shared) {
  RemoteState& state = *shared;
  // Ends the old link and its event task first, so that nothing of it writes to the status while
  // the enrollment runs.
  co_await unlink_viewer(viewer, state);
  {
    std::lock_guard lock(state.status_mu);
    state.status.viewer_connecting = true;
  }
  bump_status(state);
  if (!remote_available(state)) co_return viewer_failure(kViewerLoginChanged);

  // Both the invitation and its addresses are checked before a key is written, so a bad invitation
  // leaves the key files alone.
  auto invitation = remote::parse_invitation(os::trim_white_space(command.invitation));
  if (!invitation) co_return viewer_failure(std::move(invitation.error()));
  if (auto address = check_remote_machine_address(invitation->host.addrs); !address) {
    co_return viewer_failure(address.error().text());
  }
  DeviceIdentityChoice slot = DeviceIdentityChoice::First;
  {
    std::lock_guard lock(state.config_mu);
    slot = next_slot(state.config.device_identity);
  }
  const identity::NodeIdentity identity = device_identity_of(command.device_key);
  // The key is on disk before the host is asked to accept it. If a later step fails, the
  // configuration still names the old slot, whose file was not touched; the file written here is
  // replaced by the next attempt.
  if (auto written = identity::write_identity_file(viewer_key_path(state.remote_dir, slot), identity); !written) {
    co_return viewer_failure(std::move(written.error()));
  }
  auto executor = co_await asio::this_coro::executor;
  auto client = build_remote_client(state, executor, identity.secret);
  if (!client) co_return viewer_failure(std::move(client.error()));
  // The previous client goes without a graceful close: nothing runs on it.
  viewer.client = std::move(*client);

  const std::string device_name(os::trim_white_space(command.device_name));
  auto enrolled = co_await remote::client::enroll(*viewer.client, *invitation, device_name);
  if (!enrolled) co_return viewer_failure(std::move(enrolled.error()));
  // Enrolling waits on the network, so the login is checked again before the enrollment is saved.
  if (!remote_available(state)) co_return viewer_failure(kViewerLoginChanged);

  RemoteConfig next;
  {
    std::lock_guard lock(state.config_mu);
    next = state.config;
  }
  // The enrollment and its slot change together, because the host knows this viewer by the key in
  // that slot; saving one without the other would pair the enrollment with the wrong key.
  next.enrollment = *enrolled;
  next.device_identity = slot;
  // The file is written first and the configuration in memory replaced only on success, so a
  // failed write leaves the running service on its old enrollment.
  if (auto saved = write_remote_config(state.remote_dir / "config.json", next); !saved) {
    co_return viewer_failure(saved.error().text());
  }
  {
    std::lock_guard lock(state.config_mu);
    state.config = next;
  }
  {
    std::lock_guard lock(state.status_mu);
    state.status.linked_machine_name = enrolled->host_name;
    state.status.viewer_key = identity::fmt_public_key(viewer.client->key);
  }
  bump_status(state);
  co_return ViewerResult{};
}

// ----- the link -----

asio::awaitable<ViewerResult> link_viewer(std::uint64_t generation, ViewerState& viewer,
                                          std::shared_ptr<RemoteState> shared) {
  RemoteState& state = *shared;
  co_await unlink_viewer(viewer, state);
  if (!remote_available(state)) co_return viewer_failure(kViewerLoginChanged);
  std::optional<remote::Enrollment> enrollment;
  {
    std::lock_guard lock(state.config_mu);
    enrollment = state.config.enrollment;
  }
  if (!enrollment) co_return viewer_failure(kLinkFirst);
  // The saved addresses are checked again on each link, not only when the invitation was taken.
  if (auto address = check_remote_machine_address(enrollment->host.addrs); !address) {
    co_return viewer_failure(address.error().text());
  }
  {
    std::lock_guard lock(state.status_mu);
    state.status.viewer_connecting = true;
  }
  bump_status(state);

  auto executor = co_await asio::this_coro::executor;
  if (!viewer.client) {
    // The key is read from the slot that the configuration names, which is the one saved along
    // with the enrollment.
    auto key = load_viewer_device_key(state);
    if (!key) co_return viewer_failure(std::move(key.error()));
    auto client = build_remote_client(state, executor, key->secret);
    if (!client) co_return viewer_failure(std::move(client.error()));
    viewer.client = std::move(*client);
  }

  auto connection = co_await remote::client::connect(*viewer.client, enrollment->host, std::string(remote::kRemoteAlpn));
  if (!connection) co_return viewer_failure(std::move(connection.error()));
  std::shared_ptr<remote::ViewerSession> session = new_session(std::move(*connection), viewer.client->limits);

  // The greeting comes before any other request. Until it has been checked the session is known to
  // this coroutine alone, so each failure up to the publishing closes the connection itself.
  auto hello = co_await remote::client::request(*session, hello_request());
  if (!hello) {
    remote::close_connection(session->connection);
    co_return viewer_failure(std::move(hello.error()));
  }
  const auto* welcome = std::get_if<wire::Response::Welcome>(&hello->response.v);
  if (!welcome) {
    close_protocol(session->connection, wire::kPhraseUnexpectedResponse);
    co_return viewer_failure(remote::unexpected_response_error(hello->response));
  }
  // The version must match exactly; there is no fallback to another one. The host is given the
  // phrase as the close reason, and the local error carries the number the host answered with.
  if (welcome->protocol != wire::kRemoteProtocol) {
    close_protocol(session->connection, wire::kPhraseProtocolMismatch);
    co_return viewer_failure(
        RemoteError::of(RemoteError::Kind::Protocol, fmt::format("host speaks protocol {}", welcome->protocol)));
  }
  session->welcome = *welcome;

  // Connecting and greeting both wait, and meanwhile the login may have changed or a newer
  // generation begun. This is the last check before other tasks can see the session.
  if (!remote_available(state) || state.generation.load() != generation) {
    remote::close_connection(session->connection);
    co_return viewer_failure(kConnectionCanceled);
  }
  // From here the session belongs to the viewer state. The failures below return without closing
  // the connection; unlink_viewer closes it through this pointer.
  viewer.session = session;
  viewer.session_generation = generation;
  publish_session(state, generation, session, executor);

  // Subscribing comes before the snapshot: a change made between the two arrives as an event and
  // leads to a refresh. In the other order such a change could go unnoticed until the next one.
  auto subscribed = co_await remote::client::exchange(*session, subscribe_request(), false);
  if (!subscribed) co_return viewer_failure(std::move(subscribed.error()));
  if (!std::holds_alternative<wire::Response::Subscribed>(subscribed->response.v)) {
    co_return viewer_failure(remote::unexpected_response_error(subscribed->response));
  }
  auto events = std::make_shared<remote::EventStream>(std::move(subscribed->stream), session->limits);

  auto snapshot = co_await remote::client::snapshot(*session);
  if (!snapshot) co_return viewer_failure(std::move(snapshot.error()));
  auto capabilities = co_await remote::client::request(*session, capabilities_request());
  auto version = native_version(std::move(capabilities));
  if (!version) co_return viewer_failure(std::move(version.error()));

  if (!remote_available(state)) co_return viewer_failure(kViewerLoginChanged);
  {
    std::lock_guard lock(state.status_mu);
    // Checked again with status_mu held, just before the write, so that a link overtaken during
    // the requests does not put its snapshot into the status.
    if (state.generation.load() != generation) co_return viewer_failure(kConnectionCanceled);
    state.status.remote_state = machine_state(std::move(*snapshot));
    // An empty version compares unequal to both numbers. Version 1 gives native panes without
    // compact frames, version 2 gives both, and none or 3 gives neither.
    state.status.native_panes = *version == 1u || *version == 2u;
    state.status.compact_native_frames = *version == 2u;
    state.status.viewer_connected = true;
  }
  bump_status(state);

  async::Signal abort;
  // Started last, when the snapshot is stored and viewer_connected is set: keep_invitation drops
  // invitations while that flag is down. The task holds shared pointers to what it uses, and the
  // host key comes from the connection itself.
  auto done = async::start_task(executor, run_link_events(events, session, shared, generation,
                                                          session->connection.peer_key(), abort));
  viewer.events.emplace(LinkEvents{abort, std::move(done)});
  co_return ViewerResult{};
}

// Works from any stage, including no link at all, as each part is released only if present. The
// order matters: the session is withdrawn first so that other tasks stop picking it up, then the
// event task is ended, and only then are the connection and the status cleared.
asio::awaitable<void> unlink_viewer(ViewerState& viewer, RemoteState& state) {
  {
    std::lock_guard lock(state.viewer.session_mu);
    state.viewer.published.reset();
  }
  clear_native_session(state);
  reset_viewer_view(state);
  if (viewer.events) {
    // Raising the signal only asks the task to end; waiting for its result makes sure it has.
    // Otherwise it could still write a snapshot or a notice after the resets below.
    viewer.events->abort.raise();
    (void)co_await viewer.events->done.receive();
    viewer.events.reset();
  }
  if (auto session = std::move(viewer.session)) remote::close_connection(session->connection);
  viewer.session.reset();
  {
    std::lock_guard lock(state.status_mu);
    state.status.viewer_connected = false;
    state.status.viewer_connecting = false;
    state.status.remote_state.reset();
  }
  {
    std::lock_guard lock(state.notice_mu);
    // This also removes the text that end_link left, so the notice lasts until the next enroll,
    // link or unlink.
    state.viewer_notice.reset();
  }
  bump_status(state);
  if (!viewer.client) co_return;
  // The client is moved out and the slot emptied before the wait below, so the viewer state holds
  // no client that is being closed.
  remote::RemoteClient client = std::move(*viewer.client);
  viewer.client.reset();
  // The endpoint drains for at most a second; past that its close goes on
  // alone and its result is dropped.
  auto executor = co_await asio::this_coro::executor;
  // The close runs as a task that owns the client. When the sleep wins the race, only the waiting
  // ends here.
  auto closing = async::start_task(executor, close_client(std::move(client)));
  async::SteadyClock clock(executor);
  (void)co_await async::race(async::RaceOrder::Fixed, closing.value(),
                             async::sleep_for(clock, std::chrono::seconds(1)));
}

// ----- the link's event task -----

namespace {

using NextEvent = std::optional<wire::RemoteEvent>;
using SnapshotResult = std::expected<wire::Snapshot, RemoteError>;

// The stream is passed as a shared pointer by value, so a read left behind after an abort still
// has a live stream; fetch_link_snapshot holds its session in the same way.
asio::awaitable<NextEvent> next_link_event(std::shared_ptr<remote::EventStream> events) {
  co_return co_await events->next_event();
}

asio::awaitable<SnapshotResult> fetch_link_snapshot(std::shared_ptr<remote::ViewerSession> session) {
  co_return co_await remote::client::snapshot(*session);
}

// `work` run as a task of its own so that `abort` can end the wait; none
// when it was raised first (the task then ends on its own, on its copies).
template <class T>
asio::awaitable<std::optional<T>> unless_aborted(asio::awaitable<T> work, const async::Signal& abort) {
  auto executor = co_await asio::this_coro::executor;
  auto task = async::start_task(executor, std::move(work));
  // The signal is listed first, so index 0 means it was raised and index 1 carries the result of
  // the work.
  auto first = co_await async::race(async::RaceOrder::Fixed, abort.on_raise(), task.value());
  if (first.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(first));
}

// Errors of a snapshot refresh after which the link counts as gone.
bool link_gone(const RemoteError& error) {
  using Kind = RemoteError::Kind;
  // Decides about a link that is still running, so its list of close reasons differs from
  // relink_retryable: Transport counts here and Limit does not. An error not listed leaves the
  // link up and costs only the cached state.
  switch (error.kind) {
    case Kind::Connect:
    case Kind::Transport:
    case Kind::Timeout:
      return true;
    case Kind::Rejected:
      return error.code == wire::ErrorCode::Busy || error.code == wire::ErrorCode::Timeout ||
             error.code == wire::ErrorCode::Failed;
    case Kind::Closed: {
      using Reason = wire::CloseReason::Kind;
      return error.reason.kind == Reason::Normal || error.reason.kind == Reason::Timeout ||
             error.reason.kind == Reason::Transport;
    }
    default:
      return false;
  }
}

// Takes its own copy of the connection handle, since the wait may outlast the caller once the
// signal or the sleep has won the race.
asio::awaitable<p2p::ConnectionEnd> connection_end(p2p::Connection connection) {
  co_return co_await connection.closed();
}

// A host that shuts down or revokes ends the subscription just before it
// closes the connection with its reason: that close is given a moment to
// arrive, so that the reason, not the stream's end, decides.
asio::awaitable<void> await_close_reason(const p2p::Connection& connection, const async::Signal& abort) {
  // With a reason already there the wait is skipped. Otherwise it ends at the close, the abort or
  // one second, whichever is first; which of them it was is not returned, so the caller checks the
  // signal and reads the reason itself.
  if (connection.close_reason()) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto ended = async::start_task(executor, connection_end(connection));
  async::SteadyClock clock(executor);
  (void)co_await async::race(async::RaceOrder::Fixed, abort.on_raise(), ended.value(),
                             async::sleep_for(clock, std::chrono::seconds(1)));
}

// A connection without any close reason counts as interrupted. A Limit close does not, so it ends
// the link with its own text and a false result.
bool ends_interrupted(const std::optional<wire::CloseReason>& reason) {
  using Reason = wire::CloseReason::Kind;
  return !reason || reason->kind == Reason::Normal || reason->kind == Reason::Timeout ||
         reason->kind == Reason::Transport;
}

// The differences of all bytes are gathered before the verdict, so the time taken does not depend
// on where the keys differ. Bytes 0x0F and 0x0E, for example, leave 1 in diff, and no later byte
// can clear it. Both keys must have the same length.
bool same_key(const p2p::PublicKey& a, const identity::NodeKey& b) {
  const auto& bytes = a.bytes();
  unsigned char diff = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) diff |= static_cast<unsigned char>(bytes[i] ^ b.bytes[i]);
  return diff == 0;
}

// Messages that are too short or do not parse are ignored, as ordinary notices arrive by the same
// event. One that names another surface than the current one is dropped too, so a late answer
// cannot set the access of the surface now in view.
void record_surface_access(RemoteState& state, std::uint64_t generation, std::string_view message) {
  if (message.size() < kSurfaceAccessPrefix.size()) return;
  auto notice = read_surface_access_message(message);
  if (!notice) return;
  std::lock_guard lock(state.status_mu);
  if (state.generation.load() != generation) return;
  std::lock_guard surface(state.viewer.surface_mu);
  if (state.viewer.current_surface != notice->surface) return;
  state.viewer.surface_access = notice->access;
}

// An invitation is kept only if it parses, has not expired, names the very host this connection
// leads to and has acceptable addresses. Anything else is dropped without a message, and the one
// kept before stays.
void keep_invitation(RemoteState& state, std::uint64_t generation, const p2p::PublicKey& host_key,
                     const std::string& text) {
  auto invitation = remote::parse_invitation(text);
  if (!invitation || remote::invitation_expired(*invitation)) return;
  if (!same_key(host_key, invitation->host.key)) return;
  if (!check_remote_machine_address(invitation->host.addrs)) return;
  std::lock_guard lock(state.status_mu);
  if (state.generation.load() != generation || !state.status.viewer_connected) return;
  {
    std::lock_guard saved(state.viewer.invitation_mu);
    state.viewer.invitation = text;
  }
  // Raised after the text is stored, so that whoever sees the flag finds the new invitation.
  state.viewer.invitation_updated = true;
}

// A refreshed snapshot: false when the link was superseded meanwhile.
bool keep_snapshot(RemoteState& state, std::uint64_t generation, wire::Snapshot snapshot) {
  {
    std::lock_guard lock(state.status_mu);
    if (state.generation.load() != generation) return false;
    const auto& cached = state.status.remote_state;
    // An older snapshot never replaces a newer one: with revision 7 cached, a snapshot of revision
    // 5 is discarded, while another 7 or an 8 is taken. The link counts as current either way, so
    // the result is still true.
    if (!cached || cached->revision <= snapshot.revision) state.status.remote_state = machine_state(std::move(snapshot));
  }
  bump_status(state);
  return true;
}

// For a refresh that failed without the link being gone: the state shown can no longer be relied
// on, so it is cleared while the connection stays up. With nothing cached, the next snapshot is
// taken whatever its revision.
bool drop_snapshot(RemoteState& state, std::uint64_t generation) {
  {
    std::lock_guard lock(state.status_mu);
    if (state.generation.load() != generation) return false;
    state.status.remote_state.reset();
  }
  reset_viewer_view(state);
  return true;
}

// Leaves the status text of the link's end; the text stays for the user
// (the view is reset and the change told, as at any end of the stream).
void end_link(RemoteState& state, std::uint64_t generation, bool revoked, bool interrupted,
              const std::optional<wire::CloseReason>& reason) {
  {
    std::lock_guard lock(state.status_mu);
    // A superseded link leaves everything as it is, since the status and the notice then belong to
    // its successor.
    if (state.generation.load() != generation) return;
    state.status.viewer_connected = false;
    state.status.remote_state.reset();
    // Taken inside status_mu, so the disconnected status and its explanation change as one step
    // for the holders of that mutex.
    std::lock_guard notice(state.notice_mu);
    // Revocation is asked first because the closing reason may look harmless: a Revoked event
    // followed by a Normal close must still show the revocation text.
    if (revoked) {
      state.viewer_notice = std::string(kAccessRevoked);
    } else if (interrupted) {
      state.viewer_notice = std::string(kConnectionInterrupted);
    } else {
      // This branch is reached with a reason present, because the caller counts a missing one as
      // interrupted.
      state.viewer_notice = fmt::format("Remote connection ended: {}", reason ? reason->text() : std::string());
    }
  }
  reset_viewer_view(state);
  state.notify_change();
}

}  // namespace

asio::awaitable<bool> run_link_events(std::shared_ptr<remote::EventStream> events,
                                      std::shared_ptr<remote::ViewerSession> session,
                                      std::shared_ptr<RemoteState> shared, std::uint64_t generation,
                                      p2p::PublicKey host_key, async::Signal abort) {
  // The ends by abort, login change or newer generation return false without end_link, so they
  // leave no notice. The ends of the link itself leave the loop by break and are judged below it.
  RemoteState& state = *shared;
  bool revoked = false;
  for (;;) {
    auto next = co_await unless_aborted(next_link_event(events), abort);
    // There are two layers of optional: the outer one is empty when the abort came first, the
    // inner one when the event stream has ended.
    if (!next) co_return false;
    if (!*next) {
      co_await await_close_reason(session->connection, abort);
      if (abort.raised()) co_return false;
      break;
    }
    // Checked for each event, before it is acted on, so that an event arriving after the login is
    // gone closes the remote state and changes nothing else.
    if (!remote_available(state)) {
      close_remote_state(state);
      co_return false;
    }
    if (state.generation.load() != generation) co_return false;
    wire::RemoteEvent event = std::move(**next);
    bool gone = false;
    // A snapshot holds the whole state, so events missed through lagging need not be made up for;
    // one refresh serves both cases.
    if (std::holds_alternative<wire::RemoteEvent::StateChanged>(event.v) ||
        std::holds_alternative<wire::RemoteEvent::Lagged>(event.v)) {
      auto refreshed = co_await unless_aborted(fetch_link_snapshot(session), abort);
      if (!refreshed) co_return false;
      if (*refreshed) {
        if (!keep_snapshot(state, generation, std::move(**refreshed))) co_return false;
      } else if (link_gone(refreshed->error())) {
        gone = true;
      } else if (!drop_snapshot(state, generation)) {
        co_return false;
      }
    } else if (const auto* notice = std::get_if<wire::RemoteEvent::Notice>(&event.v)) {
      record_surface_access(state, generation, notice->message);
    } else if (const auto* ready = std::get_if<wire::RemoteEvent::InvitationReady>(&event.v)) {
      keep_invitation(state, generation, host_key, ready->invitation);
    } else if (std::holds_alternative<wire::RemoteEvent::Revoked>(event.v)) {
      // Remembered apart from the close reason, which may not have arrived yet when the loop is
      // left.
      revoked = true;
      gone = true;
    }
    if (gone) break;
    // Counts the events that were handled with the link still up; the one that ends it is not
    // counted. This is the counter in the shared state, not the LinkEvents of ViewerState.
    ++state.viewer.events;
  }
  const std::optional<wire::CloseReason> reason = remote::connection_close_reason(session->connection);
  // When a refresh failed as Busy and the connection has no close reason, this is true and the
  // link may be made again. After a revocation it is false whatever the reason says, so the
  // service task does not relink.
  const bool interrupted = !revoked && ends_interrupted(reason);
  end_link(state, generation, revoked, interrupted, reason);
  co_return interrupted;
}

}  // namespace zintu::remote_viewer
