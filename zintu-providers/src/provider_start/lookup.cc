#include "zintu/provider_start/lookup.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "zintu/launch/provider_facts.h"
#include "zintu/os/paths.h"
#include "zintu/provider_start/helper.h"
#include "zintu/runtime_files/environment.h"

namespace zintu::providers {
namespace {

constexpr auto kAgentProbeLimit = std::chrono::seconds(10);

// Another program may be called `agent`: the candidate counts as Cursor's only
// when its help says so.
bool is_cursor_agent(const std::string& candidate, const Env& base) {
  const char* tmp = ::getenv("TMPDIR");
  terminal::CommandSpec spec;
  spec.program = candidate;
  spec.args = {"--help"};
  spec.cwd = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  spec.env = base;
  auto help = run_helper_command(spec, "", kAgentProbeLimit);
  return help && help->find("Cursor") != std::string::npos;
}

}  // namespace

std::string_view executable_override_variable(Provider provider) { return provider_facts(provider).override_variable; }

std::string_view install_script_url(Provider provider) { return provider_facts(provider).install_url; }

std::string install_hint(Provider provider) {
  const ProviderFacts& facts = provider_facts(provider);
  return fmt::format(fmt::runtime(facts.install_hint), facts.install_url);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

LaunchResult<std::string> find_provider_executable(Provider provider, const ExecutableOverrides& overrides) {
  if (const std::optional<std::string>& path = overrides.of(provider)) {
    if (is_executable_file(*path)) return *path;
    return std::unexpected(
        LaunchError::not_installed(provider, fmt::format("override {} is not an executable file", *path)));
  }
  const std::string_view variable = executable_override_variable(provider);
  if (const char* value = ::getenv(std::string(variable).c_str())) {
    if (is_executable_file(value)) return std::string(value);
    return std::unexpected(
        LaunchError::not_installed(provider, fmt::format("{} points to {}, which is not executable", variable, value)));
  }

  const Env base = base_launch_env();
  std::vector<std::string> folders;
  // Only absolute entries: command preparation resolves a relative one
  // differently, so the file found would not be the file that runs.
  const std::string& path = base.at("PATH");
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    const std::string entry = path.substr(i, j - i);
    if (entry.starts_with('/')) folders.push_back(entry);
    i = j + 1;
  }
  if (const auto home = base.find("HOME"); home != base.end()) {
    for (std::string_view sub : {".local/bin", ".opencode/bin", ".grok/bin", ".codex/bin"}) {
      folders.push_back(os::join_path(home->second, sub));
    }
  }
  folders.emplace_back("/opt/homebrew/bin");
  folders.emplace_back("/usr/local/bin");

  std::vector<std::string_view> names = {provider_command_name(provider)};
  if (provider == Provider::Cursor) names.emplace_back("agent");
  for (std::string_view name : names) {
    for (const std::string& folder : folders) {
      const std::string candidate = os::join_path(folder, name);
      if (!is_executable_file(candidate)) continue;
      if (name == "agent" && !is_cursor_agent(candidate, base)) continue;
      return candidate;
    }
  }
  return std::unexpected(LaunchError::not_installed(provider, install_hint(provider)));
}

}  // namespace zintu::providers
