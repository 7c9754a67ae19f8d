#include "provider_terminals/codex_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "provider_terminals/os_error.h"
#include "zintu/json/uuid.h"
#include "zintu/launch/text.h"
#include "zintu/os/io.h"
#include "zintu/os/text.h"
#include "zintu/os/threads.h"
#include "zintu/os/utf8.h"

namespace zintu::provider_terminals {

namespace {

constexpr std::string_view kCodexPrefix = "codex-cli ";
constexpr std::string_view kAnnouncement = "listening on: ws://";
constexpr std::size_t kListenerChunk = 2048;
constexpr std::size_t kMostListenerLine = 4096;
constexpr std::chrono::milliseconds kListenerPause{20};
constexpr std::chrono::milliseconds kAddressWait{25};
constexpr std::uint32_t kLeastMinor = 159;

// Moves the overrides of the terminal's arguments to the app-server's and
// gives the arguments that stay with the terminal.
[[nodiscard]] std::expected<std::vector<std::string>, AppError> move_overrides(const std::vector<std::string>& args,
                                                                 std::vector<std::string>& server_args) {
  std::vector<std::string> remaining;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool config = arg == "-c" || arg == "--config";
    const bool sandbox = arg == "-s" || arg == "--sandbox";
    const bool approval = arg == "-a" || arg == "--ask-for-approval";
    if (arg == "--dangerously-bypass-approvals-and-sandbox") {
      server_args.insert(server_args.end(), {"-c", R"(sandbox_mode="danger-full-access")", "-c", R"(approval_policy="never")"});
      continue;
    }
    if (!config && !sandbox && !approval) {
      remaining.push_back(arg);
      continue;
    }
    if (i + 1 == args.size()) {
      return fail(config ? "Codex configuration override is incomplete" : "Codex permission override is incomplete");
    }
    const std::string& value = args[++i];
    if (config) {
      server_args.insert(server_args.end(), {arg, value});
    } else {
      server_args.push_back("-c");
      server_args.push_back((sandbox ? "sandbox_mode=" : "approval_policy=") + providers::toml_quote_string(value));
    }
  }
  return remaining;
}

}  // namespace

bool codex_version_supported(std::string_view version) {
  if (!version.starts_with(kCodexPrefix)) return false;
  version.remove_prefix(kCodexPrefix.size());
  const std::size_t dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view rest = version.substr(dot + 1);
  const auto major = version_number(version.substr(0, dot), true);
  const auto minor = version_number(rest.substr(0, rest.find('.')), true);
  if (!major || !minor) return false;
  return *major >= 1 || *minor >= kLeastMinor;
}

[[nodiscard]] std::expected<std::optional<CodexAppServer>, AppError> prepare_codex_app_server(terminal::CommandSpec& terminal,
                                                                                std::chrono::milliseconds probe_limit,
                                                                                std::string_view temp_root) {
  if (!probe_provider_version(terminal, codex_version_supported, probe_limit)) return std::nullopt;
  auto directory = PrivateTempDir::create("zintu-codex-", temp_root);
  if (!directory) return std::unexpected(std::move(directory.error()));
  CodexAppServer server;
  server.token = fresh_hex_token();
  const std::string capability = directory->join("capability");
  if (auto written = write_new_private_file(capability, server.token); !written) {
    return std::unexpected(std::move(written.error()));
  }
  server.connection = directory->join("connection.json");

  server.command = terminal;
  server.command.args = {"app-server", "--listen", "ws://127.0.0.1:0", "--ws-auth", "capability-token",
                         "--ws-token-file", capability};
  auto remaining = move_overrides(terminal.args, server.command.args);
  if (!remaining) return std::unexpected(std::move(remaining.error()));
  server.command.env["ZINTU_CODEX_INBOX"] = server.connection;
  server.command.args.push_back("-c");
  server.command.args.emplace_back(kCodexBridgeVariables);
  if (server.command.grant) server.command.grant->write_roots.push_back(directory->path());
  if (terminal.grant) terminal.grant->write_roots.push_back(directory->path());
  terminal.args = std::move(*remaining);
  server.directory = std::move(*directory);
  return server;
}

// ----- the running server -----

namespace {

// The address a complete line announces, when it is the loopback listener.
std::optional<os::SocketAddress> announced_address(std::string_view line) {
  if (!os::is_valid_utf8(line)) return std::nullopt;
  line = os::trim_ascii_space(line);
  if (!line.starts_with(kAnnouncement)) return std::nullopt;
  auto address = os::SocketAddress::parse(line.substr(kAnnouncement.size()));
  const std::array<std::uint8_t, 4> loopback = {127, 0, 0, 1};
  if (!address || address->v6 || !std::equal(loopback.begin(), loopback.end(), address->ip.begin()) ||
      address->port == 0) {
    return std::nullopt;
  }
  return *address;
}

}  // namespace

void read_codex_listener_output(UniqueFd output, std::shared_ptr<std::atomic<bool>> stop,
                                std::shared_ptr<AddressSlot> slot) {
  std::string line;
  bool sent = false;
  char buf[kListenerChunk];
  while (!stop->load()) {
    const ssize_t n = ::read(output.get(), buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (errno != EINTR) std::this_thread::sleep_for(kListenerPause);
      continue;
    }
    if (n <= 0) break;
    // Once the address is known the output is only drained, so the server
    // never blocks on a full pipe.
    for (ssize_t i = 0; i < n && !sent; ++i) {
      if (buf[i] != '\n') {
        if (line.size() < kMostListenerLine) line.push_back(buf[i]);
        continue;
      }
      if (auto address = announced_address(line)) {
        slot->put(*address);
        sent = true;
      }
      line.clear();
    }
  }
}

CodexSessionServer::CodexSessionServer(PrivateTempDir directory, GroupChild server, os::WorkerThread listener,
                                       std::shared_ptr<std::atomic<bool>> stop)
    : directory_(std::move(directory)), server_(std::move(server)), listener_(std::move(listener)),
      stop_(std::move(stop)) {}

CodexSessionServer::~CodexSessionServer() {
  stop_->store(true);
  {
    std::lock_guard lock(mu_);
    server_.kill_and_wait();
  }
  (void)listener_.join(os::kDropWait, "draining the Codex app-server's output");
}

bool CodexSessionServer::app_server_has_exited() {
  std::lock_guard lock(mu_);
  return server_.has_exited();
}

pid_t CodexSessionServer::server_pid() {
  std::lock_guard lock(mu_);
  return server_.pid();
}

[[nodiscard]] std::expected<std::unique_ptr<CodexSessionServer>, AppError> start_codex_session_server(
    CodexAppServer prepared, terminal::CommandSpec& terminal, std::chrono::milliseconds limit) {
  auto output = os::make_pipe();
  if (!output) return std::unexpected(system_error(output.error()));
  auto child = start_group_child(prepared.command,
                                 {os::OpenPath{"/dev/null", O_RDONLY}, os::OpenPath{"/dev/null", O_WRONLY},
                                  os::Descriptor{output->write.get()}},
                                 "Could not start the Codex session server");
  output->write.reset();
  if (!child) return std::unexpected(std::move(child.error()));
  if (::fcntl(output->read.get(), F_SETFL, O_NONBLOCK) != 0) {
    return std::unexpected(AppError::wrap(os_failure(errno), "Could not prepare the native listener"));
  }

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<AddressSlot>();
  // The listener holds what it uses: it may outlive the server's wait.
  auto listener = os::WorkerThread::start("zintu-codex-lsn", os::Overdue::Reap,
                                          [output = std::move(output->read), stop, slot]() mutable {
                                            read_codex_listener_output(std::move(output), std::move(stop),
                                                                       std::move(slot));
                                          });
  if (!listener) return std::unexpected(std::move(listener.error()));
  // From here on, dropping the server undoes the start.
  auto server = std::make_unique<CodexSessionServer>(std::move(prepared.directory), std::move(*child),
                                                     std::move(*listener), stop);

  const auto start = std::chrono::steady_clock::now();
  std::optional<os::SocketAddress> address;
  while (!address) {
    if (std::chrono::steady_clock::now() - start >= limit) return fail("The Codex session server did not become ready");
    if (server->app_server_has_exited()) return fail("The Codex session server stopped during startup");
    address = slot->wait(kAddressWait);
  }
  const std::string connection = control::connection_info_to_json({*address, prepared.token});
  if (auto written = write_new_private_file(prepared.connection, connection); !written) {
    return std::unexpected(std::move(written.error()));
  }
  terminal.args.insert(terminal.args.begin(),
                       {"--remote", "ws://" + address->to_string(), "--remote-auth-token-env", "ZINTU_CODEX_TOKEN"});
  terminal.env["ZINTU_CODEX_TOKEN"] = prepared.token;
  return server;
}

}  // namespace zintu::provider_terminals
