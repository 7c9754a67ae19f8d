/*
 * Runs a real host and its viewers over loopback for the session tests, and records what the host
 * logs and tells its handler. A Host opens its registry and endpoint when built, but accepts
 * nothing until start() spawns the accept task, which its destructor stops and waits for. Calls
 * that need the loop go through run(), which blocks the test's thread until the coroutine is done.
 * Handler calls are recorded under a mutex because the host makes them while a test may be reading
 * the lists.
 */
#include "session/harness.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

namespace zintu::remote::session_test {

// Takes a line apart again: `device enrolled key=ab name="My phone"` becomes the message "device
// enrolled" with key = ab and name = My phone. base_sink calls this with its mutex held, the same
// one records() takes, so records_ needs no lock here.
void KeptLog::sink_it_(const spdlog::details::log_msg& msg) {
  const std::string text(msg.payload.data(), msg.payload.size());
  LogRecord record{msg.level, {}, {}};
  // The message ends where the first " name=" begins.
  std::size_t at = 0;
  std::size_t message_end = text.size();
  // A space starts the fields if the next '=' comes before the next space. In "device enrolled
  // key=ab" the space at 6 is followed by another at 15 before the '=' at 19, so it belongs to the
  // message; the space at 15 ends it. A message must therefore not contain a word with '=' in it.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ' ') continue;
    const std::size_t eq = text.find('=', i + 1);
    const std::size_t space = text.find(' ', i + 1);
    if (eq != std::string::npos && (space == std::string::npos || eq < space)) {
      message_end = i;
      break;
    }
  }
  record.message = text.substr(0, message_end);
  at = message_end;
  // At the top of each round `at` is on the space before a field. A line without fields has
  // message_end at its length, so the loop does not run.
  while (at < text.size()) {
    ++at;  // the space
    const std::size_t eq = text.find('=', at);
    std::string name = text.substr(at, eq - at);
    at = eq + 1;
    std::string value;
    if (at < text.size() && text[at] == '"') {
      ++at;
      while (at < text.size() && text[at] != '"') {
        // The backslash is dropped and the character after it is taken literally, so an escaped
        // quote does not end the value.
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        value += text[at++];
      }
      ++at;
    } else {
      const std::size_t end = text.find(' ', at);
      value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? text.size() : end;
    }
    // If a name occurs twice, the later value wins.
    record.fields[name] = value;
  }
  records_.push_back(std::move(record));
}

// The level is trace so that records of every level reach the sink, whatever a test looks for.
LogCapture::LogCapture() : sink(std::make_shared<KeptLog>()) {
  auto log = std::make_shared<spdlog::logger>("zintu_remote::host", sink);
  log->set_level(spdlog::level::trace);
  set_host_log(std::move(log));
}

// Installs a silent logger and does not bring back the one that was there before. Captures
// therefore do not nest: when an inner one ends, the outer one receives nothing more.
LogCapture::~LogCapture() {
  auto log = std::make_shared<spdlog::logger>("zintu_remote::host", spdlog::sinks_init_list{});
  log->set_level(spdlog::level::off);
  set_host_log(std::move(log));
}

namespace {
// T appears only in the return type and cannot be deduced, so each caller names it.
template <class T>
HandlerResult<T> unsupported() {
  return std::unexpected(HostCallbackError::unsupported());
}
}  // namespace

// This and most of the handler calls below refuse as unsupported. The methods are virtual, so a
// test that needs a real answer derives from this class and overrides the one it uses.
HandlerResult<wire::ProviderAccountResponse> ScriptedHandler::provider_accounts(const SessionCaller&,
                                                                               wire::ProviderAccountRequest) {
  return unsupported<wire::ProviderAccountResponse>();
}
HandlerResult<void> ScriptedHandler::native_attachment_target(const SessionCaller&, wire::NativeUploadRequest) {
  return unsupported<void>();
}
HandlerResult<std::string> ScriptedHandler::deliver_attachments(const SessionCaller&, wire::NativeUploadRequest,
                                                               std::vector<wire::UploadPiece>) {
  return unsupported<std::string>();
}
HandlerResult<wire::LauncherOptions> ScriptedHandler::launcher_options(const SessionCaller&, wire::LauncherRequest) {
  return unsupported<wire::LauncherOptions>();
}
HandlerResult<wire::LauncherOptions> ScriptedHandler::space_launcher_options(const SessionCaller&,
                                                                            wire::LauncherRequest, Uuid) {
  return unsupported<wire::LauncherOptions>();
}
HandlerResult<wire::DesktopLauncherOptions> ScriptedHandler::desktop_launcher_options(const SessionCaller&,
                                                                                     wire::LauncherRequest) {
  return unsupported<wire::DesktopLauncherOptions>();
}
HandlerResult<wire::DesktopLauncherOptions> ScriptedHandler::space_desktop_launcher_options(const SessionCaller&,
                                                                                           wire::LauncherRequest,
                                                                                           Uuid) {
  return unsupported<wire::DesktopLauncherOptions>();
}
HandlerResult<wire::CloudWorkspaceResponse> ScriptedHandler::cloud_workspace(const SessionCaller&,
                                                                            wire::CloudWorkspaceRequest) {
  return unsupported<wire::CloudWorkspaceResponse>();
}
HandlerResult<wire::AgentAccountOptions> ScriptedHandler::agent_account_options(const SessionCaller&,
                                                                               wire::AgentAccountRequest) {
  return unsupported<wire::AgentAccountOptions>();
}
HandlerResult<wire::NativeDesktopFrame> ScriptedHandler::native_desktop(const SessionCaller&,
                                                                       wire::NativeDesktopRequest) {
  return unsupported<wire::NativeDesktopFrame>();
}
HandlerResult<wire::NativeDesktopFrame> ScriptedHandler::native_desktop_compact(const SessionCaller&,
                                                                               wire::NativeDesktopRequest) {
  return unsupported<wire::NativeDesktopFrame>();
}
HandlerResult<void> ScriptedHandler::native_input(const SessionCaller&, wire::NativeInputRequest) {
  return unsupported<void>();
}
HandlerResult<TerminalWatch> ScriptedHandler::watch_native_terminal(const SessionCaller&,
                                                                   wire::NativeTerminalRequest) {
  return unsupported<TerminalWatch>();
}
HandlerResult<wire::Snapshot> ScriptedHandler::device_state_view(const SessionCaller&) {
  return unsupported<wire::Snapshot>();
}
HandlerResult<wire::CommandOutcome> ScriptedHandler::command(const SessionCaller&, commands::CommandEnvelope) {
  return unsupported<wire::CommandOutcome>();
}
HandlerResult<OpenedSurface> ScriptedHandler::open_surface(const SessionCaller&, wire::SurfaceRequest) {
  return unsupported<OpenedSurface>();
}
HandlerResult<void> ScriptedHandler::surface_input(const SessionCaller&, Uuid, wire::SurfaceInput) {
  return unsupported<void>();
}
HandlerResult<wire::HostFileListing> ScriptedHandler::list_host_files(const SessionCaller&, wire::HostFilesRequest) {
  return unsupported<wire::HostFileListing>();
}
HandlerResult<void> ScriptedHandler::attach_host_files(const SessionCaller&, wire::HostAttachmentRequest) {
  return unsupported<void>();
}
HandlerResult<void> ScriptedHandler::begin_upload(const SessionCaller&, wire::UploadRequest) {
  return unsupported<void>();
}
HandlerResult<void> ScriptedHandler::receive_upload(const SessionCaller&, wire::UploadRequest,
                                                   std::vector<wire::UploadPiece>) {
  return unsupported<void>();
}
// Succeeds although open_surface is refused, so closing a surface adds no error of its own.
HandlerResult<void> ScriptedHandler::close_surface(const SessionCaller&, Uuid) { return {}; }
// Answers denied instead of unsupported, so a test that captures frames has to override this to
// let any through.
HandlerResult<CapturedFrame> ScriptedHandler::filter_surface_frame(const SessionCaller&, Uuid, CapturedFrame) {
  return std::unexpected(HostCallbackError::denied("Surface no longer available"));
}
void ScriptedHandler::bump_generation(const RegisteredDevice& device) {
  std::lock_guard lock(mu_);
  enrolled_.push_back(device);
}
// The call is recorded before on_open runs, so a test can see it in opened() while the hook still
// blocks. The lock is released first: a hook that called opened() with mu_ held would deadlock,
// and a blocking one would stall all other readers.
HandlerResult<void> ScriptedHandler::open_native_panes(const SessionCaller& caller) {
  {
    std::lock_guard lock(mu_);
    opened_.push_back(caller);
  }
  if (on_open) on_open();
  return {};
}
HandlerResult<void> ScriptedHandler::end_native_session(const SessionCaller& caller, wire::CloseReason reason) {
  std::lock_guard lock(mu_);
  closed_.push_back({caller, std::move(reason)});
  return {};
}

// Only the low byte of `n` is kept: id(101) ends in 0x65, and id(257) equals id(1). The 0x40 sets
// the version digit of the UUID to 4.
Uuid id(int n) {
  Uuid u;
  u.bytes[6] = 0x40;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

namespace {

// Serves nothing: holds the stream until the session's connection ends.
boost::asio::awaitable<void> hold_stream(p2p::BiStream stream, std::shared_ptr<RemoteHostState>,
                                         std::shared_ptr<RemoteSession>) {
  co_await stream.receive.read_some(1024);
}

// Takes both arguments by value, so the coroutine's own frame keeps the state and the serving
// function alive while it runs.
boost::asio::awaitable<void> accept_all(std::shared_ptr<RemoteHostState> state, RequestStreamTask serve) {
  co_await accept_connections(std::move(state), std::move(serve));
}

}  // namespace

// The registry and the endpoint come first because the state is built from both. A failure throws,
// so a test never goes on with half a host.
Host::Host(HostLimits limits, std::vector<std::string> extra_alpns, std::shared_ptr<ScriptedHandler> scripted,
           std::shared_ptr<async::Clock> timers, p2p::EndpointOptions options)
    : handler(scripted ? std::move(scripted) : std::make_shared<ScriptedHandler>()) {
  auto opened = open_registry(dir.path() / "remote" / "devices.json");
  if (!opened) throw std::runtime_error(opened.error().text());
  registry = *opened;
  std::vector<std::string> alpns = p2p::test::kHostNames;
  alpns.insert(alpns.end(), extra_alpns.begin(), extra_alpns.end());
  endpoint = std::make_shared<p2p::Endpoint>(loop.endpoint(alpns, std::move(options)));
  // The default timers run on this host's loop, whereas timers passed in let a test control the
  // waiting itself.
  if (!timers) timers = std::make_shared<async::SteadyClock>(loop.executor());
  // The clock looks at fixed_now on each call, so a test may set or move the time after
  // construction. It captures `this`, so a Host must stay where it was built.
  state = std::make_shared<RemoteHostState>("Desk", limits, endpoint, registry, handler, std::move(timers),
                                            [this] { return fixed_now ? *fixed_now : EpochTime::now(); });
}

// Shutdown is raised first, since the wait for the accept task relies on it to end. The endpoint
// is closed only after that task has finished with it. `accepting` is not valid if start() was
// never called.
Host::~Host() {
  if (state) state->shutdown.raise();
  if (accepting.valid()) accepting.wait();
  loop.run([this] { return endpoint->close(); });
}

// Call it once per host: a second call would overwrite the future that the destructor waits on.
void Host::start(RequestStreamTask serve) {
  if (!serve) serve = &hold_stream;
  accepting = loop.spawn([this, serve] { return accept_all(state, serve); });
}

void Host::enroll(const p2p::SecretKey& key, const Uuid& device, const std::string& name) {
  auto entry = registry->enroll_device(identity::NodeKey::of(key.public_key()), device, name);
  if (!entry) throw std::runtime_error("enroll failed");
}

// The count is taken under the sessions' lock, but it may have changed by the time the caller
// reads it.
std::size_t Host::sessions() { return lock_host_sessions(*state)->size(); }

// The same secret goes into `key` and into the endpoint, so tests can derive the identity the host
// sees from viewer.key.
Viewer::Viewer(Loop& l, p2p::SecretKey secret)
    : loop(l), key(secret), endpoint(l.endpoint({}, p2p::EndpointOptions{.key = secret})) {}

// Connects by the host's public key and local addresses, and blocks until the handshake is done or
// has failed.
std::expected<p2p::Connection, AppError> Viewer::dial(Host& host, std::string alpn, std::chrono::milliseconds limit) {
  return loop.run([&] { return endpoint.connect(host.endpoint->key(), host.endpoint->local_addresses(), alpn, limit); });
}

p2p::ConnectionEnd end_of(Loop& loop, p2p::Connection& connection) {
  return loop.run([&] { return connection.closed(); });
}

// Which branch runs depends on timing, so both count as a refusal: the close may arrive during the
// handshake or after it.
void expect_refused(Viewer& viewer, Host& host, const std::string& alpn, std::uint64_t code,
                    const std::string& reason) {
  auto connection = viewer.dial(host, alpn);
  if (!connection) {
    EXPECT_NE(connection.error().text().find(fmt::format("closed by the peer with code {}", code)), std::string::npos)
        << alpn << ": " << connection.error().text();
    return;
  }
  // The end is awaited on the host's loop, so build the viewer on that same loop.
  const p2p::ConnectionEnd end = end_of(host.loop, *connection);
  EXPECT_EQ(end.kind, p2p::ConnectionEnd::Kind::PeerClose) << alpn;
  EXPECT_EQ(end.code, code) << alpn;
  EXPECT_EQ(end.reason, reason) << alpn;
}

}  // namespace zintu::remote::session_test
