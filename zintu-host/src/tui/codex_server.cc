#include "tui/codex_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "zintu/json/uuid.h"
#include "zintu/launch/text.h"
#include "zintu/os/io.h"

namespace zintu::tui {

namespace {

constexpr std::string_view kCodexPrefix = "codex-cli ";
constexpr std::uint32_t kLeastMinor = 159;

AppError system_error(int err) { return AppError::from_failure(os_failure(err)); }

// Two fresh version 4 identifiers without their hyphens.
std::string fresh_token() {
  std::string token;
  for (int i = 0; i < 2; ++i) {
    for (const char c : new_id().to_string()) {
      if (c != '-') token.push_back(c);
    }
  }
  return token;
}

std::expected<void, AppError> write_new_private_file(const std::string& path, std::string_view content) {
  UniqueFd fd(os::retry_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
  if (!fd.valid()) return std::unexpected(system_error(errno));
  if (auto written = os::write_all(fd.get(), content); !written) return std::unexpected(system_error(written.error()));
  return {};
}

// Moves the overrides of the terminal's arguments to the app-server's and
// gives the arguments that stay with the terminal.
std::expected<std::vector<std::string>, AppError> move_overrides(const std::vector<std::string>& args,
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

std::expected<std::optional<CodexAppServer>, AppError> prepare_codex_app_server(terminal::CommandSpec& terminal,
                                                                                std::chrono::milliseconds probe_limit,
                                                                                std::string_view temp_root) {
  if (!probe_provider_version(terminal, codex_version_supported, probe_limit)) return std::nullopt;
  auto directory = PrivateTempDir::create("zintu-codex-", temp_root);
  if (!directory) return std::unexpected(std::move(directory.error()));
  CodexAppServer server;
  server.token = fresh_token();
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

}  // namespace zintu::tui
