#include "terminal_inbox/antigravity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "provider_terminals/session_process.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/os/io.h"
#include "zintu/os/spawn.h"
#include "zintu/os/unique_fd.h"

namespace zintu::terminal_inbox {

namespace {

constexpr std::string_view kConversationChanged = "Native conversation changed during delivery";
constexpr std::string_view kPortAnnouncement = "Language server listening on random port at ";
constexpr std::string_view kPortSuffix = " for HTTP";
constexpr std::chrono::milliseconds kSendPoll{20};

AppError antigravity_route_error(int err) { return AppError::from_failure(os_failure(err)); }

const json::Value* status_member(const json::Value& settings, std::string_view key) {
  const json::Object* object = settings.if_object();
  const json::Value* status_line = object ? object->find("statusLine") : nullptr;
  const json::Object* status = status_line ? status_line->if_object() : nullptr;
  return status ? status->find(key) : nullptr;
}

std::optional<std::uint16_t> port_of_line(std::string_view line) {
  const std::size_t at = line.find(kPortAnnouncement);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kPortAnnouncement.size());
  if (!rest.ends_with(kPortSuffix)) return std::nullopt;
  rest.remove_suffix(kPortSuffix.size());
  const auto number = provider_terminals::version_number(rest, true);
  if (!number || *number == 0 || *number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

bool ready_in(const provider_terminals::VisibleState& state, const provider_terminals::AntigravityInboxConfig& config) {
  return provider_terminals::native_state_accepts_delivery(state, config.cwd);
}

}  // namespace

[[nodiscard]] std::expected<std::optional<provider_terminals::VisibleState>, AppError> read_antigravity_state(
    const provider_terminals::AntigravityInboxConfig& config) {
  auto settings_bytes =
      provider_terminals::read_private_terminal_state(config.settings, provider_terminals::kMostNativeLogBytes);
  if (!settings_bytes) return std::unexpected(std::move(settings_bytes.error()));
  auto settings = json::parse_value(*settings_bytes);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (const json::Value* enabled = status_member(*settings, "enabled"); enabled && enabled->is_bool() &&
                                                                         !enabled->as_bool()) {
    return std::nullopt;
  }
  const json::Value* command = status_member(*settings, "command");
  if (!command || !command->if_string() || *command->if_string() != config.status_wrapper) return std::nullopt;

  struct stat st {};
  if (::lstat(config.visible.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto visible_bytes =
      provider_terminals::read_private_terminal_state(config.visible, provider_terminals::kMostVisibleStateBytes);
  if (!visible_bytes) return std::unexpected(std::move(visible_bytes.error()));
  // The hook records null for a status it could not read: nothing to go on.
  auto visible = json::parse_value(*visible_bytes);
  if (!visible) return std::unexpected(std::move(visible.error()));
  if (visible->is_null()) return std::nullopt;
  auto state = json::from_value<provider_terminals::VisibleState>(std::move(*visible));
  if (!state) return std::unexpected(std::move(state.error()));
  return std::move(*state);
}

std::optional<std::uint16_t> language_server_port(std::string_view log) {
  log = log.substr(0, kMostNativeLogScan);
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto port = port_of_line(line)) return port;
  }
  return std::nullopt;
}

[[nodiscard]] std::expected<std::optional<AntigravityRoute>, AppError> prepare_antigravity_inbox(
    const provider_terminals::AntigravityInboxConfig& config) {
  auto state = read_antigravity_state(config);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state || !ready_in(**state, config)) return std::nullopt;

  UniqueFd log(os::retry_eintr([&] { return ::open(config.log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!log.valid()) return std::unexpected(antigravity_route_error(errno));
  struct stat st {};
  if (::fstat(log.get(), &st) != 0) return std::unexpected(antigravity_route_error(errno));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return fail("Invalid native listener log");
  }
  auto head = os::read_bounded(log.get(), kMostNativeLogScan);
  if (!head) return std::unexpected(antigravity_route_error(head.error()));
  const auto port = language_server_port(*head);
  if (!port) return std::nullopt;
  return AntigravityRoute{std::move(**state), config, *port};
}

[[nodiscard]] std::expected<void, AppError> send_antigravity_message(const AntigravityRoute& route, const InboxDelivery& item,
                                                       std::chrono::milliseconds limit) {
  auto state = read_antigravity_state(route.config);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state || !ready_in(**state, route.config) || (*state)->conversation != route.state.conversation) {
    return fail(kConversationChanged);
  }

  std::vector<std::string> env = provider_terminals::process_environment();
  std::erase_if(env, [](const std::string& entry) {
    return entry.starts_with("ANTIGRAVITY_LS_ADDRESS=") || entry.starts_with("ANTIGRAVITY_CSRF_TOKEN=");
  });
  env.push_back("ANTIGRAVITY_LS_ADDRESS=127.0.0.1:" + std::to_string(route.port));
  env.push_back("ANTIGRAVITY_CSRF_TOKEN=" + route.config.token);
  os::SpawnRequest request{
      .program = route.config.program,
      .argv = {route.config.program, "agentapi", "send-message", route.state.conversation, item.text},
      .envp = std::move(env),
      .cwd = route.config.cwd,
      .new_process_group = true,
  };
  auto started = os::spawn(request);
  if (!started) return std::unexpected(antigravity_route_error(started.error().code));
  const pid_t pid = *started;

  std::expected<void, AppError> outcome = fail("Antigravity inbox acceptance is uncertain");
  bool reaped = false;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int status = 0;
    const pid_t done = os::retry_eintr([&] { return ::waitpid(pid, &status, WNOHANG); });
    if (done < 0) {
      outcome = std::unexpected(antigravity_route_error(errno));
      reaped = true;
      break;
    }
    if (done == pid) {
      reaped = true;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        outcome = {};
      } else {
        outcome = fail("Antigravity did not accept the peer notice");
      }
      break;
    }
    if (std::chrono::steady_clock::now() - start > limit) break;
    std::this_thread::sleep_for(kSendPoll);
  }
  // A run still going is killed with its group (its id is still held, since
  // the run is not reaped yet).
  if (!reaped) (void)os::kill_group_and_reap(pid);
  return outcome;
}

}  // namespace zintu::terminal_inbox
