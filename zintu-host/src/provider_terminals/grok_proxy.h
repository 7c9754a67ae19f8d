#pragma once
// The Grok terminal's session server. A Grok provider terminal talks to a
// separately started Grok leader process (the session server) through a relay
// of the host: the terminal's Grok tool connects to "leader.sock", the relay
// passes its traffic on to the leader's "backend.sock", both in one private
// folder, and the tool bridge inside the terminal joins "leader.sock" as one
// more client to put notes into the running session.
//
// The launch prepares the arrangement (`prepare_grok_leader_proxy`); the
// terminal's monitor starts the leader and the relay before the terminal
// (`start_grok_session_server`) and drops the server when the terminal ends.
// The relay runs on its own thread, "zintu-grok-inbx", with a single-thread
// runtime; every other function runs on its caller's thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "provider_terminals/session_process.h"
#include "zintu/error/app_error.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/worker_thread.h"
#include "zintu/terminal/command.h"

namespace zintu::provider_terminals {

//! The relay passes backend frames up to this size and looks into bodies up
//! to the smaller one for the backend's shutdown messages.
inline constexpr std::size_t kMostRelayedFrame = 67108864;
inline constexpr std::size_t kMostExaminedBody = 1024;
//! Connections relayed at once; more clients wait in the listen queue.
inline constexpr std::size_t kMostRelayedConnections = 32;

//! Whether `version` (the trimmed output of `grok --version`) is a Grok tool
//! with the leader socket: "grok " and a three-part version of 1.0.44 or later.
bool grok_supports_leader_socket(std::string_view version);

//! The prepared leader arrangement: the leader's command and the private
//! socket folder, removed with its content when dropped.
struct GrokLeaderLaunch {
  terminal::CommandSpec command;
  PrivateTempDir directory;
};

//! Prepares the Grok terminal `terminal`: a private socket folder, the
//! terminal's GROK_LEADER_SOCKET on "leader.sock" (and the folder among its
//! write roots when it is confined), and the leader's command, the same but
//! for its four arguments and "backend.sock". Nothing when the installed
//! Grok does not support the leader socket; the system's error when the
//! folder cannot be made.
[[nodiscard]] std::expected<std::optional<GrokLeaderLaunch>, AppError> prepare_grok_leader_proxy(
    terminal::CommandSpec& terminal, std::chrono::milliseconds probe_limit = kVersionProbeLimit,
    std::string_view temp_root = kPrivateTempRoot);

//! The running relay. Stopping it, or dropping the handle, ends the thread:
//! every relayed connection is closed. The socket file is left in place.
class GrokProxy {
 public:
  GrokProxy() = default;
  GrokProxy(GrokProxy&&) noexcept = default;
  GrokProxy& operator=(GrokProxy&& other) noexcept;
  GrokProxy(const GrokProxy&) = delete;
  GrokProxy& operator=(const GrokProxy&) = delete;
  //! Stops the relay and waits for its thread.
  ~GrokProxy();

  //! Sends the stop signal; the thread ends soon after.
  void stop() { stop_.reset(); }
  //! Whether the relay thread has ended.
  bool finished() const { return thread_.finished(); }

 private:
  friend std::expected<GrokProxy, AppError> start_grok_proxy(const std::string&, const std::string&);

  UniqueFd stop_;  // the write end of the stop pipe: closing it is the signal
  os::WorkerThread thread_;
};

//! Listens on `client_path` and starts the relay thread, which passes each
//! accepted client on to `backend_path`. The system's error when the socket
//! cannot be bound or the thread cannot be started.
[[nodiscard]] std::expected<GrokProxy, AppError> start_grok_proxy(const std::string& client_path, const std::string& backend_path);

//! How long the leader may take to accept on "backend.sock".
inline constexpr std::chrono::seconds kGrokReadinessLimit{15};

//! A running Grok session server: the leader process, the relay and the
//! private folder. Dropping it stops the relay, kills the leader's process
//! group and removes the folder.
struct GrokSessionServer {
  // Declared in the reverse order of their ending: the relay stops first.
  PrivateTempDir directory;
  GroupChild leader;
  GrokProxy proxy;

  //! Whether the leader process has exited (true when the poll fails).
  bool child_has_exited() const { return leader.has_exited(); }
};

//! Starts the leader of `launch`, waits until its "backend.sock" accepts a
//! connection (fewer than `limit` seconds), starts the relay on "leader.sock"
//! and puts "--leader" in front of the terminal's arguments. Fails with the
//! preparation error, "Could not start the Grok session server", "The Grok
//! session server did not become ready", "The Grok session server stopped
//! during startup" or the relay's error; the leader is killed and the folder
//! removed then.
[[nodiscard]] std::expected<GrokSessionServer, AppError> start_grok_session_server(
    GrokLeaderLaunch launch, terminal::CommandSpec& terminal,
    std::chrono::milliseconds limit = kGrokReadinessLimit);

}  // namespace zintu::provider_terminals
