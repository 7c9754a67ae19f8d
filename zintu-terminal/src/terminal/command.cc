/*
 * Turns a command request into the program, arguments, environment and working folder that a
 * process launch takes. prepare_command builds the environment first, because a bare program name
 * is searched in the PATH that results, and then fixes the working folder, against which relative
 * program paths resolve. Without a grant the found program runs directly; with one, bubblewrap
 * becomes the program and the requested one moves into its arguments. build_process_command then
 * flattens the result into argv and envp.
 */
#include "zintu/terminal/command.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "zintu/error/app_error.h"
#include "zintu/os/paths.h"
#include "zintu/os/utf8.h"

namespace zintu::terminal {
namespace {

constexpr const char* kDefaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// Follows links and accepts a regular file with any one of the three execute bits, so true does
// not prove that the current user may run it.
bool is_executable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// An empty or non-UTF-8 value counts as unset, which lets the caller's default take its place.
std::optional<std::string> host_variable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  std::string s(v);
  if (!os::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

[[nodiscard]] std::expected<Env, TerminalError> build_child_environment(const Env& requested) {
  Env env;
  if (auto p = host_variable("PATH")) env["PATH"] = *p;
  if (auto l = host_variable("LANG")) env["LANG"] = *l;
  env.try_emplace("PATH", kDefaultPath);
  env.try_emplace("LANG", "en_US.UTF-8");
  env["TERM"] = "xterm-256color";
  env["SHELL"] = "/bin/sh";
  // Runs last, so a request may override every value set above, TERM and SHELL included.
  for (const auto& [name, value] : requested) {  // ascending byte order
    if (name.empty()) return std::unexpected(TerminalError::invalid_env(name, "name is empty"));
    // Entries are later joined as name=value: name "A=B" with value "c" would read back as A set
    // to "B=c", and a NUL would end the entry early.
    if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
      return std::unexpected(TerminalError::invalid_env(name, "name contains `=` or NUL"));
    }
    if (value.find('\0') != std::string::npos) {
      return std::unexpected(TerminalError::invalid_env(name, "value contains NUL"));
    }
    env[name] = value;
  }
  return env;
}

[[nodiscard]] std::expected<std::string, TerminalError> resolve_program(const std::string& program, const std::string& cwd,
                                                          std::string_view search_path) {
  auto not_found = [&] { return std::unexpected(TerminalError::program_not_found(program)); };
  if (program.empty()) return not_found();
  if (program[0] == '/') {
    if (is_executable(program)) return program;
    return not_found();
  }
  // A relative path with a slash skips the search path: "tools/run" in "/work" is tried only as
  // "/work/tools/run".
  if (program.find('/') != std::string::npos) {
    std::string joined = os::join_path(cwd, program);
    if (is_executable(joined)) return joined;
    return not_found();
  }
  std::size_t start = 0;
  // For "/usr/bin:/bin" (13 characters) the start goes 0, 9, 14 and the loop ends. Empty and
  // relative entries are skipped, so they never make the working folder searched.
  while (start <= search_path.size()) {
    std::size_t colon = search_path.find(':', start);
    if (colon == std::string_view::npos) colon = search_path.size();
    const std::string_view entry = search_path.substr(start, colon - start);
    if (!entry.empty() && entry[0] == '/') {
      std::string candidate = os::join_path(entry, program);
      if (is_executable(candidate)) return candidate;
    }
    start = colon + 1;
  }
  return not_found();
}

[[nodiscard]] std::expected<PreparedCommand, TerminalError> prepare_command(const CommandSpec& spec) {
  auto env = build_child_environment(spec.env);
  if (!env) return std::unexpected(env.error());
  auto cwd = canonical_directory(spec.cwd, "cwd");
  if (!cwd) return std::unexpected(cwd.error());

  PreparedCommand out;
  out.cwd = *cwd;
  if (!spec.grant) {
    auto found = resolve_program(spec.program, *cwd, (*env)["PATH"]);
    if (!found) return std::unexpected(found.error());
    out.program = *found;
    out.resolved_program = std::move(*found);
    out.args = spec.args;
    out.env = std::move(*env);
    return out;
  }

  // The grant is checked with PATH as it stands before path_with_developer_tools; the program
  // search below uses the result of that call.
  auto confinement = check_linux_grant(*spec.grant, *cwd, *env);
  if (!confinement) return std::unexpected(confinement.error());
  (*env)["PATH"] = path_with_developer_tools((*env)["PATH"]);
  auto found = resolve_program(spec.program, *cwd, (*env)["PATH"]);
  if (!found) return std::unexpected(found.error());
  // Links are resolved before the readability check, so a link is judged by the file it leads to.
  std::expected<std::string, int> canon = os::canonical_path(*found);
  if (!canon) {
    return std::unexpected(
        TerminalError::invalid_path("program", *found, "cannot canonicalize: " + os_failure(canon.error()).text));
  }
  std::string program = std::move(*canon);
  const ConfinementPlan visible{confinement->read_roots, confinement->write_roots, confinement->denied_paths};
  if (auto ok = ensure_program_readable(visible, program); !ok) return std::unexpected(ok.error());

  // Must precede the moves below, which empty the program and confinement it reads.
  BwrapCommand wrapped = wrap_in_bwrap(*confinement, program, spec.args);
  out.program = std::move(wrapped.program);
  out.args = std::move(wrapped.args);
  out.resolved_program = std::move(program);
  out.confinement = std::move(*confinement);
  out.env = std::move(*env);
  return out;
}

ProcessCommand build_process_command(const PreparedCommand& prepared) {
  ProcessCommand cmd;
  cmd.program = prepared.program;
  cmd.argv.reserve(prepared.args.size() + 1);
  // By convention argv[0] is the program itself, hence the one extra slot reserved.
  cmd.argv.push_back(prepared.program);
  cmd.argv.insert(cmd.argv.end(), prepared.args.begin(), prepared.args.end());
  for (const auto& [name, value] : prepared.env) cmd.envp.push_back(name + "=" + value);
  cmd.cwd = prepared.cwd;
  return cmd;
}

}  // namespace zintu::terminal
