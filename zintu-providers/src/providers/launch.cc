/*
 * Turns checked requests into supervised runs, terminal command specs and prepared sign-ins. In
 * each case the provider's adapter supplies arguments and environment, while the code here gathers
 * the directories the process has to read or write and merges them with the request's grant. A run
 * is also started here, once the caller's hook has turned its spec into a command; the other two
 * are handed back for the caller to start. The first failing step returns its error.
 */
#include "zintu/providers/launch.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <climits>
#include <cstdlib>

#include "zintu/os/paths.h"
#include "zintu/os/private_file.h"
#include "zintu/providers/adapters.h"
#include "zintu/provider_start/helper.h"
#include "zintu/runtime_files/environment.h"
#include "zintu/terminal/error.h"

namespace zintu::providers {

// Resolves links first, so the result is the directory of the real file: if /usr/local/bin/b links
// to /opt/b/bin/b, it is /opt/b/bin. A path that cannot be resolved is used as given, and one
// without a parent is returned itself.
std::string bridge_program_dir(const std::string& program) {
  const std::string resolved = os::canonical_path(program).value_or(program);
  return os::parent_path(resolved).value_or(resolved);
}

LaunchResult<SupervisedProcess> launch_supervised_run(const RunRequest& request, const PrepareHook& prepare) {
  LaunchResult<ValidatedRun> run = check_run_request(request);
  if (!run) return std::unexpected(std::move(run.error()));
  LaunchResult<LaunchPlan> plan = run_plan(request.provider, *run);
  if (!plan) return std::unexpected(std::move(plan.error()));
  LaunchResult<RootSets> roots = run_grant_roots(request);
  if (!roots) return std::unexpected(std::move(roots.error()));
  // Arguments and environment are copied, not moved, because run_parser and the final start still
  // read the plan.
  terminal::CommandSpec spec{run->executable, plan->args, request.cwd, merge_grant_roots(request.grant, *roots),
                             plan->env};
  LaunchResult<terminal::ProcessCommand> command = prepare(spec);
  if (!command) return std::unexpected(std::move(command.error()));
  RunDriver driver = run_parser(request.provider, *run, *plan);
  // A payload set by the parser wins; the plan's stdin text only fills the gap. Drivers of another
  // kind are left as they are.
  if (auto* lines = std::get_if<RunDriver::Lines>(&driver.v); lines != nullptr && !lines->stdin_payload) {
    lines->stdin_payload = plan->stdin_text;
  }
  // Stays empty when the request has no timeout, so no limit is passed on.
  std::optional<std::chrono::nanoseconds> limit;
  if (request.timeout) limit = *request.timeout;
  return start_supervised_process(*command, std::move(driver), plan->session_id, limit);
}

LaunchResult<terminal::CommandSpec> prepare_tui_launch(const TuiRequest& request) {
  LaunchResult<CheckedTui> checked = check_tui_request(request);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const bool skip = skips_approvals(request.provider, request.access, request.grant.has_value());
  LaunchResult<Env> env = run_launch_env(request.provider, *request.account, checked->state_dir);
  if (!env) return std::unexpected(std::move(env.error()));
  // The launch points to the request instead of copying it, so the request must outlive it. The
  // environment is moved in, and the adapter's plan carries the one to use from here on.
  TerminalLaunch launch{checked->state_dir, &request, checked->executable, std::move(*env),
                        skip, request.access != Permission::ReadOnly, request.access};
  LaunchResult<LaunchPlan> plan = terminal_plan(request.provider, launch);
  if (!plan) return std::unexpected(std::move(plan.error()));

  RootSets roots = account_grant_roots(request.provider, *request.account);
  // The state directory is writable even for ReadOnly, since it is where adapters place session
  // files such as Cursor's plugin or grok's home. The access level decides about the working
  // directory: ReadOnly puts it among the read roots, other levels among the write roots.
  roots.write_roots.push_back(checked->state_dir);
  (request.access != Permission::ReadOnly ? roots.write_roots : roots.read_roots).push_back(checked->cwd);
  for (const std::string& root : find_codex_native_binary(request.provider, checked->executable)) {
    roots.read_roots.push_back(root);
  }
  // The bridge's program lies outside the other roots in general, so its directory is added for
  // reading.
  if (request.mcp_bridge) roots.read_roots.push_back(bridge_program_dir(request.mcp_bridge->program));
  return terminal::CommandSpec{checked->executable, std::move(plan->args), checked->cwd,
                               merge_grant_roots(request.grant, roots), std::move(plan->env)};
}

// Works only for an account with its own home directory, because that is where the credentials go.
// The home must be absolute, and this is checked before anything is created on disk.
LaunchResult<PreparedSignIn> prepare_sign_in_launch(const SignInRequest& request) {
  const auto* home = std::get_if<LaunchAccount::Home>(&request.account.v);
  if (home == nullptr) return std::unexpected(LaunchError::login_requires_labeled_account());
  if (auto cwd = require_directory(request.cwd, "cwd"); !cwd) return std::unexpected(std::move(cwd.error()));
  if (!home->home.starts_with('/')) {
    return std::unexpected(LaunchError::invalid_path(
        fmt::format("account home must be absolute: {}", terminal::display_lossy(home->home))));
  }
  // Private from its creation; an existing one is made private below.
  if (auto made = os::make_private_directories(home->home); !made) {
    return std::unexpected(LaunchError::io(made.error()));
  }
  struct stat st {};
  // The second call is skipped if the first fails, so errno belongs to the call that failed.
  if (::stat(home->home.c_str(), &st) != 0 || ::chmod(home->home.c_str(), 0700) != 0) {
    return std::unexpected(LaunchError::io(errno));
  }
  LaunchResult<std::string> program = find_provider_executable(request.provider, request.executables);
  if (!program) return std::unexpected(std::move(program.error()));
  Env env = base_launch_env();
  LaunchResult<Env> account_env = account_launch_env(request.provider, request.account);
  if (!account_env) return std::unexpected(std::move(account_env.error()));
  // Account values overwrite base values of the same name. The updater setting follows the merge,
  // so an account value cannot undo it.
  for (auto& [name, value] : *account_env) env[name] = std::move(value);
  turn_off_own_updater(request.provider, env);

  // The program is copied because it is needed again for the read roots and the result.
  SignInLaunch launch{request.device_code ? LoginMethod::DeviceCode : LoginMethod::Browser, *program, home->home,
                      std::move(env)};
  LaunchResult<SignInPlan> plan = sign_in_plan(request.provider, launch);
  if (!plan) return std::unexpected(std::move(plan.error()));

  RootSets roots;
  roots.read_roots = find_codex_native_binary(request.provider, *program);
  // The home has to be writable for the login to save its credentials there.
  roots.write_roots = {home->home, request.cwd};
  // The program is moved out here, after its last use in the read roots above.
  return PreparedSignIn{std::move(*program), std::move(plan->args), request.cwd,
                        merge_grant_roots(request.grant, roots), std::move(plan->env), std::move(plan->guidance),
                        plan->in_tool};
}

}  // namespace zintu::providers
