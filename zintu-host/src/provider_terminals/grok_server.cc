// The Grok leader arrangement and the start of its session server; the relay
// itself is in grok_proxy.cc.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>

#include "provider_terminals/grok_proxy.h"
#include "zintu/os/io.h"
#include "zintu/os/utf8.h"

namespace zintu::provider_terminals {

namespace {

constexpr std::string_view kGrokPrefix = "grok ";
constexpr std::chrono::milliseconds kReadinessPoll{25};

// Whether a Unix stream socket at `path` accepts a connection now.
bool socket_accepts(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  return os::retry_eintr([&] {
           return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
         }) == 0;
}

}  // namespace

bool grok_supports_leader_socket(std::string_view version) {
  if (!version.starts_with(kGrokPrefix)) return false;
  version.remove_prefix(kGrokPrefix.size());
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t start = version.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return false;
  version.remove_prefix(start);
  const std::string_view word = version.substr(0, version.find_first_of(kSpace));
  std::optional<std::uint32_t> parts[3];
  std::size_t count = 0;
  for (std::size_t pos = 0;; ++count) {
    const std::size_t dot = word.find('.', pos);
    if (count < 3) parts[count] = version_number(word.substr(pos, dot - pos), false);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (count != 2 || !parts[0] || !parts[1] || !parts[2]) return false;
  if (*parts[0] != 1) return *parts[0] >= 2;
  return *parts[1] >= 1 || *parts[2] >= 44;
}

[[nodiscard]] std::expected<std::optional<GrokLeaderLaunch>, AppError> prepare_grok_leader_proxy(
    terminal::CommandSpec& terminal, std::chrono::milliseconds probe_limit, std::string_view temp_root) {
  if (!probe_provider_version(terminal, grok_supports_leader_socket, probe_limit)) return std::nullopt;
  auto directory = PrivateTempDir::create("zintu-grok-", temp_root);
  if (!directory) return std::unexpected(std::move(directory.error()));
  terminal.env["GROK_LEADER_SOCKET"] = os::utf8_lossy(directory->join("leader.sock"));
  if (terminal.grant) terminal.grant->write_roots.push_back(directory->path());
  GrokLeaderLaunch launch{terminal, std::move(*directory)};
  launch.command.env["GROK_LEADER_SOCKET"] = os::utf8_lossy(launch.directory.join("backend.sock"));
  launch.command.args = {"agent", "leader", "--relay-on-demand", "--no-exit-on-disconnect"};
  return launch;
}

[[nodiscard]] std::expected<GrokSessionServer, AppError> start_grok_session_server(GrokLeaderLaunch launch,
                                                                     terminal::CommandSpec& terminal,
                                                                     std::chrono::milliseconds limit) {
  GrokSessionServer server;
  server.directory = std::move(launch.directory);
  auto leader = start_group_child(launch.command, discarded_streams(), "Could not start the Grok session server");
  if (!leader) return std::unexpected(std::move(leader.error()));
  server.leader = std::move(*leader);

  const std::string backend = server.directory.join("backend.sock");
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= limit) return fail("The Grok session server did not become ready");
    if (server.child_has_exited()) return fail("The Grok session server stopped during startup");
    if (socket_accepts(backend)) break;
    std::this_thread::sleep_for(kReadinessPoll);
  }
  auto proxy = start_grok_proxy(server.directory.join("leader.sock"), backend);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  server.proxy = std::move(*proxy);
  terminal.args.insert(terminal.args.begin(), "--leader");
  return server;
}

}  // namespace zintu::provider_terminals
