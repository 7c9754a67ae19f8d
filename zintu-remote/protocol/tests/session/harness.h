#pragma once
// What the session layer's tests share: a log sink that keeps the records of
// target "zintu_remote::host", a scripted HostHandler, a host on a loopback
// endpoint with a real device registry, and viewers dialling it.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/loop.h"
#include "zintu/session/connection.h"
#include "zintu/test_support/eventually.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::remote::session_test {

using namespace std::chrono_literals;
using p2p::test::Loop;
using test_support::eventually;

struct LogRecord {
  spdlog::level::level_enum level;
  std::string message;
  std::map<std::string, std::string> fields;
};

// Keeps every record; parses "message name=value …" back into its parts.
class KeptLog final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    std::lock_guard lock(this->mutex_);
    return records_;
  }
  std::vector<LogRecord> named(const std::string& message) {
    std::vector<LogRecord> out;
    for (auto& r : records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

// Installs a KeptLog as the session layer's log for one test.
struct LogCapture {
  LogCapture();
  ~LogCapture();
  std::shared_ptr<KeptLog> sink;
};

// A host handler whose session notifications are recorded and may block.
class ScriptedHandler : public HostHandler {
 public:
  struct Closed {
    SessionCaller caller;
    wire::CloseReason reason;
  };
  std::vector<SessionCaller> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<Closed> closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::vector<RegisteredDevice> enrolled() {
    std::lock_guard lock(mu_);
    return enrolled_;
  }
  //! Runs inside open_native_panes, before it returns.
  std::function<void()> on_open;

  HandlerResult<wire::ProviderAccountResponse> provider_accounts(const SessionCaller&,
                                                                 wire::ProviderAccountRequest) override;
  HandlerResult<void> native_attachment_target(const SessionCaller&, wire::NativeUploadRequest) override;
  HandlerResult<std::string> deliver_attachments(const SessionCaller&, wire::NativeUploadRequest,
                                                 std::vector<wire::UploadPiece>) override;
  std::optional<std::uint32_t> hosting_enabled() override { return std::nullopt; }
  HandlerResult<wire::LauncherOptions> launcher_options(const SessionCaller&, wire::LauncherRequest) override;
  HandlerResult<wire::LauncherOptions> space_launcher_options(const SessionCaller&, wire::LauncherRequest,
                                                              Uuid) override;
  HandlerResult<wire::DesktopLauncherOptions> desktop_launcher_options(const SessionCaller&,
                                                                       wire::LauncherRequest) override;
  HandlerResult<wire::DesktopLauncherOptions> space_desktop_launcher_options(const SessionCaller&,
                                                                             wire::LauncherRequest, Uuid) override;
  HandlerResult<wire::CloudWorkspaceResponse> cloud_workspace(const SessionCaller&,
                                                              wire::CloudWorkspaceRequest) override;
  HandlerResult<wire::AgentAccountOptions> agent_account_options(const SessionCaller&,
                                                                 wire::AgentAccountRequest) override;
  HandlerResult<wire::NativeDesktopFrame> native_desktop(const SessionCaller&, wire::NativeDesktopRequest) override;
  HandlerResult<wire::NativeDesktopFrame> native_desktop_compact(const SessionCaller&,
                                                                 wire::NativeDesktopRequest) override;
  HandlerResult<void> native_input(const SessionCaller&, wire::NativeInputRequest) override;
  HandlerResult<TerminalWatch> watch_native_terminal(const SessionCaller&, wire::NativeTerminalRequest) override;
  HandlerResult<wire::Snapshot> device_state_view(const SessionCaller&) override;
  HandlerResult<wire::CommandOutcome> command(const SessionCaller&, commands::CommandEnvelope) override;
  HandlerResult<OpenedSurface> open_surface(const SessionCaller&, wire::SurfaceRequest) override;
  HandlerResult<void> surface_input(const SessionCaller&, Uuid, wire::SurfaceInput) override;
  HandlerResult<wire::HostFileListing> list_host_files(const SessionCaller&, wire::HostFilesRequest) override;
  HandlerResult<void> attach_host_files(const SessionCaller&, wire::HostAttachmentRequest) override;
  HandlerResult<void> begin_upload(const SessionCaller&, wire::UploadRequest) override;
  HandlerResult<void> receive_upload(const SessionCaller&, wire::UploadRequest,
                                     std::vector<wire::UploadPiece>) override;
  HandlerResult<void> close_surface(const SessionCaller&, Uuid) override;
  HandlerResult<CapturedFrame> filter_surface_frame(const SessionCaller&, Uuid, CapturedFrame) override;
  void bump_generation(const RegisteredDevice& device) override;
  HandlerResult<void> open_native_panes(const SessionCaller& caller) override;
  HandlerResult<void> end_native_session(const SessionCaller& caller, wire::CloseReason reason) override;

 private:
  std::mutex mu_;
  std::vector<SessionCaller> opened_;
  std::vector<Closed> closed_;
  std::vector<RegisteredDevice> enrolled_;
};

//! A device identity of the tests: `n` in its last byte.
Uuid id(int n);

// A host on 127.0.0.1 whose endpoint also accepts `extra_alpns` (so that
// names the host does not serve can reach the connection task), with its
// registry in a temporary folder, the steady clock, and a wall clock the
// test may fix; `options` may give the endpoint relays to be reached at.
struct Host {
  explicit Host(HostLimits limits = {}, std::vector<std::string> extra_alpns = {},
                std::shared_ptr<ScriptedHandler> scripted = nullptr, std::shared_ptr<async::Clock> timers = nullptr,
                p2p::EndpointOptions options = {.key = p2p::SecretKey::generate()});
  ~Host();

  //! Starts the accept task; each request stream is served by `serve`
  //! (by default: held open until the session ends).
  void start(RequestStreamTask serve = {});
  //! Enrolls `key` for `device` directly in the registry.
  void enroll(const p2p::SecretKey& key, const Uuid& device, const std::string& name = "Phone");
  std::size_t sessions();

  test_support::TempDir dir;
  Loop loop;
  std::shared_ptr<ScriptedHandler> handler;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::optional<EpochTime> fixed_now;
  std::shared_ptr<RemoteHostState> state;
  std::future<void> accepting;
};

// A viewer endpoint with its own key.
struct Viewer {
  Viewer(Loop& loop, p2p::SecretKey secret = p2p::SecretKey::generate());
  //! Dials the host with `alpn`; the connection once the handshake is done.
  [[nodiscard]] std::expected<p2p::Connection, AppError> dial(Host& host, std::string alpn,
                                                std::chrono::milliseconds limit = 10s);

  Loop& loop;
  p2p::SecretKey key;
  p2p::Endpoint endpoint;
};

//! How the host ended `connection`: waits for the end.
p2p::ConnectionEnd end_of(Loop& loop, p2p::Connection& connection);

//! Dials and expects the host to close with `code` and `reason`. A close
//! that overtakes the dialler's handshake fails the dial itself; its text
//! then names the code (the reason is not kept).
void expect_refused(Viewer& viewer, Host& host, const std::string& alpn, std::uint64_t code,
                    const std::string& reason);

}  // namespace zintu::remote::session_test
