/*
 * Prepares grok for a terminal session, a run and a sign-in. Both launch kinds first set up a home
 * directory holding config.toml, which carries the endpoint settings and the MCP bridge, and make
 * sure GROK_HOME names it in the plan's environment. A run passes its prompt through a file and
 * asks for streaming JSON, which GrokEventParser reads, while a terminal session takes the prompt
 * as its last argument. The session id made for a new run is shared by the command line, the plan
 * and the parser.
 */
#include "zintu/providers/grok_adapter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "zintu/launch/output.h"
#include "zintu/launch/text.h"
#include "zintu/launch/endpoint.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"
#include "zintu/providers/grok.h"
#include "zintu/launch/launcher.h"
#include "zintu/launch/shared_io.h"
#include "zintu/terminal/error.h"

namespace zintu::providers {
namespace {

// The prompt file is an ordinary file of the launch: the process's default
// permissions.
LaunchResult<void> write_prompt_file(const std::string& path, std::string_view prompt) {
  // O_TRUNC keeps the tail of a longer earlier prompt from surviving, and O_CLOEXEC keeps the
  // descriptor out of executed child programs. The umask narrows 0666.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(LaunchError::io(errno));
  return write_pipe_all(fd.get(), prompt);
}

}  // namespace

// The effort has its own flag here, so it is valid without a model, unlike in cursor_model_value.
std::vector<std::string> grok_model_args(const std::optional<std::string>& model,
                                         std::optional<EffortLevel> effort) {
  std::vector<std::string> args;
  if (model) push_arg_pair(args, "--model", *model);
  if (effort) push_arg_pair(args, "--reasoning-effort", effort_name(*effort));
  return args;
}

// ReadOnly is tested first, so bash_allowed cannot widen it. Workspace gives acceptEdits without
// bash_allowed; with it, Workspace falls through to bypassPermissions like the remaining levels.
std::vector<std::string> grok_permission_args(bool bash_allowed, Permission permission) {
  if (permission == Permission::ReadOnly) return {"--permission-mode", "plan"};
  if (permission == Permission::Workspace && !bash_allowed) return {"--permission-mode", "acceptEdits"};
  return {"--permission-mode", "bypassPermissions", "--always-approve"};
}

// Returns the home directory and works on env in place: a GROK_HOME already there is kept as the
// account's home, otherwise state_dir/grok-home is used and stored in env. Callers pass the
// environment of their plan, so the child sees the same home that was prepared here.
LaunchResult<std::string> prepare_grok_home(std::string_view state_dir, const std::optional<McpBridge>& bridge,
                                            const LaunchAccount& account, const std::optional<std::string>& model,
                                            Env& env) {
  std::optional<std::string_view> model_id;
  if (model) model_id = *model;
  LaunchResult<std::string> section = grok_endpoint_section(account, model_id, env);
  if (!section) return std::unexpected(std::move(section.error()));

  const auto account_home = env.find("GROK_HOME");
  // Settled before env changes, since the insertion below would make the account case and the
  // own-home case look alike.
  const bool own_home = account_home == env.end();
  const std::string home = own_home ? os::join_path(state_dir, "grok-home") : account_home->second;
  const std::string_view label = own_home ? "grok home" : "grok account home";
  // A relative home would be resolved against this process's directory when created, but against
  // the child's working directory when used.
  if (!home.starts_with('/')) {
    return std::unexpected(
        LaunchError::invalid_path(fmt::format("{} must be absolute: {}", label, terminal::display_lossy(home))));
  }
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) return std::unexpected(LaunchError::io(ec.value()));
  if (own_home) {
    auto text = os_str_to_utf8(home);
    if (!text) return std::unexpected(std::move(text.error()));
    env["GROK_HOME"] = *text;
  }

  std::string config = *section;
  // The endpoint section comes first because in TOML the keys after a table header belong to that
  // table. The added newline keeps the bridge's header off the section's last line.
  if (!config.empty()) config += '\n';
  if (bridge) {
    auto program = os_str_to_utf8(bridge->program);
    if (!program) return std::unexpected(std::move(program.error()));
    // For a bridge with the plain name "tools" the header is [mcp_servers.tools], and the keys
    // below it describe how to start that server.
    config += fmt::format("[mcp_servers.{}]\n", toml_key(bridge->name));
    config += fmt::format("command = {}\n", toml_quote_string(*program));
    config += fmt::format("args = {}\n", toml_string_array(bridge->args));
    if (!bridge->env.empty()) config += fmt::format("env = {}\n", toml_inline_table(bridge->env));
  }
  // The write also happens when config is empty, with neither an endpoint section nor a bridge.
  if (auto w = write_private_file(os::join_path(home, "config.toml"), config); !w) {
    return std::unexpected(std::move(w.error()));
  }
  return home;
}

LaunchResult<LaunchPlan> grok_terminal_args(const TerminalLaunch& launch) {
  const TuiRequest& request = *launch.request;
  LaunchPlan plan{{}, std::nullopt, std::nullopt, launch.env};
  // Has to precede the call below, which dereferences the account.
  if (!request.account) return std::unexpected(LaunchError::account_required());
  // Passes plan.env rather than launch.env, so that a GROK_HOME set there reaches the child.
  if (auto home = prepare_grok_home(launch.state_dir, request.mcp_bridge, *request.account, request.model, plan.env);
      !home) {
    return std::unexpected(std::move(home.error()));
  }
  if (request.trust_cwd) plan.args.emplace_back("--trust");
  // A given id wins over continue_latest, so the two flags are not combined.
  if (request.resume_id) {
    push_arg_pair(plan.args, "--resume", *request.resume_id);
  } else if (request.continue_latest) {
    plan.args.emplace_back("--continue");
  }
  for (std::string& a : grok_permission_args(launch.bash_allowed, launch.permission)) plan.args.push_back(std::move(a));
  for (std::string& a : grok_model_args(request.model, request.effort)) plan.args.push_back(std::move(a));
  if (request.instructions) push_arg_pair(plan.args, "--rules", *request.instructions);
  // White space alone counts as no prompt; otherwise the text goes in untrimmed as the final
  // positional argument.
  if (request.initial_prompt && !os::trim_white_space(*request.initial_prompt).empty()) {
    plan.args.push_back(*request.initial_prompt);
  }
  return plan;
}

LaunchResult<LaunchPlan> grok_run_args(const ValidatedRun& run) {
  const RunRequest& request = *run.request;
  LaunchPlan plan{{}, std::nullopt, std::nullopt, run.env};
  if (auto home = prepare_grok_home(run.state_dir, request.mcp_bridge, *run.account, request.model, plan.env); !home) {
    return std::unexpected(std::move(home.error()));
  }
  const std::string prompt_file = os::join_path(run.state_dir, "prompt.txt");
  // Through a file, the prompt's length is not bound by the system's limit on argument size.
  if (auto w = write_prompt_file(prompt_file, request.prompt); !w) return std::unexpected(std::move(w.error()));
  auto prompt_text = os_str_to_utf8(prompt_file);
  if (!prompt_text) return std::unexpected(std::move(prompt_text.error()));

  // This assignment replaces the whole list, so it must come before the other arguments are added.
  // skip_approvals takes the bash_allowed role: a Workspace run without it gets acceptEdits.
  plan.args = grok_permission_args(run.skip_approvals, run.access);
  push_arg_pair(plan.args, "--output-format", "streaming-json");
  push_arg_pair(plan.args, "--prompt-file", *prompt_text);
  for (std::string& a : grok_model_args(request.model, request.effort)) plan.args.push_back(std::move(a));
  if (request.max_turns) push_arg_pair(plan.args, "--max-turns", std::to_string(*request.max_turns));
  // A resumed run leaves plan.session_id empty, and the parser then learns the id from the output.
  // For a new run the id is chosen here, so it is known before grok prints anything.
  if (request.resume_id) {
    push_arg_pair(plan.args, "--resume", *request.resume_id);
  } else {
    plan.session_id = new_uuid_text();
    push_arg_pair(plan.args, "--session-id", *plan.session_id);
  }
  return plan;
}

LaunchResult<SignInPlan> grok_sign_in(const SignInLaunch& launch) {
  const bool device = launch.method == LoginMethod::DeviceCode;
  SignInPlan plan{{"login", device ? "--device-auth" : "--oauth"}, {}, launch.env, false};
  // An inherited GROK_AUTH_PATH would otherwise reach the login command alongside the GROK_HOME
  // set below.
  plan.env.erase("GROK_AUTH_PATH");
  auto home = os_str_to_utf8(launch.account_home);
  if (!home) return std::unexpected(std::move(home.error()));
  plan.env["GROK_HOME"] = *home;
  plan.guidance = device ? "Grok prints a device code; enter it at the URL shown. The auth file is written only to the "
                           "labeled account home."
                         : "Grok opens a browser sign-in. The auth file is written only to the labeled account home.";
  return plan;
}

// Seeds the parser with the plan's id, which is empty for a resumed run.
RunDriver grok_parser(const LaunchPlan& plan) {
  return RunDriver{RunDriver::Lines{std::nullopt, std::make_unique<GrokEventParser>(plan.session_id)}};
}

}  // namespace zintu::providers
