#include "zintu/update/update.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "zintu/launch/output.h"
#include "zintu/launch/provider_facts.h"
#include "zintu/launch/text.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"
#include "zintu/terminal/error.h"

namespace zintu::providers {
namespace {

constexpr auto kVersionCheckLimit = std::chrono::seconds(10);
constexpr std::size_t kVersionOutputCap = 1024;
constexpr std::size_t kVersionChars = 160;
constexpr std::size_t kMaxReleaseVersion = 96;

// The code of an exit, or "signal".
std::string exit_text(int status) {
  return WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : std::string("signal");
}

// The time left before the deadline, rounded up to whole milliseconds; zero
// once it has passed.
std::chrono::milliseconds time_left(UpdateDeadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::chrono::milliseconds::zero();
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

// The lines of a text, each without its line feed and one carriage return
// before it.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

UpdateOutcome update_outcome(Provider provider, std::string_view version, std::string message) {
  UpdateOutcome outcome{std::nullopt, std::move(message)};
  if (provider_facts(provider).major_migration) outcome.installed_major = major_version(version);
  return outcome;
}

UpdateEnvironment update_environment(const Env& host) {
  UpdateEnvironment out{base_launch_env(host), "/"};
  out.env.erase("SSH_AUTH_SOCK");
  out.env["CI"] = "1";
  out.env["NO_COLOR"] = "1";
  out.env["TERM"] = "dumb";
  if (const auto home = out.env.find("HOME"); home != out.env.end() && home->second.starts_with('/')) {
    out.cwd = home->second;
  }
  return out;
}

LaunchResult<void> prepend_update_path(Env& env, const std::vector<std::string>& dirs) {
  std::vector<std::string> kept;
  const auto keep = [&](std::string_view entry) {
    if (entry.starts_with('/')) kept.emplace_back(entry);
  };
  for (const std::string& dir : dirs) keep(dir);
  if (const auto path = env.find("PATH"); path != env.end()) {
    std::string_view rest = path->second;
    for (;;) {
      const std::size_t colon = rest.find(':');
      keep(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (std::ranges::any_of(kept, [](const std::string& e) { return e.find(':') != std::string::npos; })) {
    return std::unexpected(LaunchError::invalid_path("The updater search path is invalid."));
  }
  std::string joined;
  for (const std::string& entry : kept) {
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  env["PATH"] = terminal::display_lossy(joined);
  return {};
}

terminal::ProcessCommand update_command(std::string_view program, const Env& env, std::string_view cwd) {
  Env child = env;
  child["PWD"] = std::string(cwd);
  terminal::ProcessCommand command;
  command.program = std::string(program);
  command.argv = {command.program};
  for (const auto& [name, value] : child) command.envp.push_back(name + "=" + value);
  command.cwd = std::string(cwd);
  return command;
}

LaunchResult<CapturedOutput> run_update_command(const terminal::ProcessCommand& command, Provider provider,
                                                UpdateDeadline deadline, std::size_t cap) {
  const std::chrono::milliseconds left = time_left(deadline);
  if (left == std::chrono::milliseconds::zero()) return std::unexpected(LaunchError::timeout());
  LaunchResult<CapturedOutput> output = run_captured_process(command, "", left, cap);
  if (!output) return std::unexpected(std::move(output.error()));
  if (output->status != 0) {
    return std::unexpected(LaunchError::invalid_path(
        fmt::format("The {} updater failed (exit {}). Check the installation's permissions or update it with its "
                    "package manager, then retry.",
                    provider_id(provider), exit_text(output->status))));
  }
  return output;
}

LaunchResult<std::string> make_update_dir() {
  const char* tmp = ::getenv("TMPDIR");
  const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string dir = os::join_path(base, "zintu-provider-update-" + new_uuid_text());
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(LaunchError::io(errno));
  return dir;
}

LaunchResult<std::string> check_installed_version(std::string_view program, const Env& env, std::string_view cwd,
                                                  UpdateDeadline deadline) {
  const std::chrono::milliseconds limit = std::min<std::chrono::milliseconds>(time_left(deadline), kVersionCheckLimit);
  if (limit == std::chrono::milliseconds::zero()) return std::unexpected(LaunchError::timeout());
  terminal::ProcessCommand command = update_command(program, env, cwd);
  command.argv.emplace_back("--version");
  LaunchResult<CapturedOutput> output = run_captured_process(command, "", limit, kVersionOutputCap);
  if (!output) return std::unexpected(std::move(output.error()));
  if (output->status != 0) {
    return std::unexpected(LaunchError::invalid_path(fmt::format(
        "The installed provider did not pass its version check (exit {}). Check the installation before starting work.",
        exit_text(output->status))));
  }
  const std::string text = terminal::display_lossy(output->stdout_bytes);
  for (std::string_view line : text_lines(text)) {
    if (os::trim_white_space(line).empty()) continue;
    std::string version = os::printable_prefix(line, kVersionChars);
    if (!version.empty()) return version;
    break;
  }
  return std::unexpected(LaunchError::invalid_path(
      "The installed provider did not report a readable version. Check the installation before starting work."));
}

LaunchError update_refusal(Provider provider, std::string_view method) {
  return LaunchError::invalid_path(fmt::format(
      "Update this {} installation with {}, then retry. Zintu did not run a native updater or change the installation "
      "method.",
      provider_id(provider), method));
}

bool lists_update_command(std::string_view help) {
  return std::ranges::any_of(text_lines(help), [](std::string_view line) {
    const std::vector<std::string_view> words = split_white_space(line);
    return !words.empty() && words.front() == "update";
  });
}

std::optional<std::string> valid_release_version(std::optional<std::string> text) {
  if (!text || text->empty() || text->size() > kMaxReleaseVersion) return std::nullopt;
  if ((*text)[0] < '0' || (*text)[0] > '9') return std::nullopt;
  for (const char c : *text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  return text;
}

bool regular_file_or_missing(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

ScratchDirGuard::~ScratchDirGuard() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zintu::providers
