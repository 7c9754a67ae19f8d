/*
 * Builds what is needed to start Codex in its terminal, headless and sign-in modes: arguments,
 * environment and, for a headless run, the text for its stdin. Settings travel as "-c" overrides
 * in the argument list, so the helpers append to one vector, and the first helper that fails ends
 * the build with its error. The environment is copied into the plan before the endpoint step,
 * which takes it by reference, and the bridge's variables are merged in after that. codex_parser
 * belongs with a plan from codex_run_args: it takes that plan's stdin text and reads the lines
 * that "--json" asks for.
 */
#include "zintu/providers/codex_adapter.h"

#include <fmt/format.h>

#include "zintu/launch/text.h"
#include "zintu/os/text.h"
#include "zintu/providers/codex.h"
#include "zintu/launch/endpoint.h"
#include "zintu/launch/launcher.h"
#include "zintu/providers/workspace_trust.h"

namespace zintu::providers {
namespace {

// Supplies the values for the names that codex_bridge_overrides lists under env_vars. A name
// already in `env` is overwritten.
void add_bridge_env(const std::optional<McpBridge>& bridge, Env& env) {
  if (!bridge) return;
  for (const auto& [name, value] : bridge->env) env[name] = value;
}

// `confined` outranks the permission: ReadOnly with `confined` true still gives
// "danger-full-access". Unconfined, Workspace gives "workspace-write" and ReadOnly gives
// "read-only".
std::string_view sandbox_mode(Permission permission, bool confined) {
  if (confined || permission == Permission::FullAccess) return "danger-full-access";
  return permission == Permission::Workspace ? "workspace-write" : "read-only";
}

// `env` must be the plan's own map, already filled from the launch: assigning the launch
// environment afterwards would discard whatever this step put there.
LaunchResult<void> append_endpoint(std::vector<std::string>& args, const LaunchAccount& account, Env& env) {
  LaunchResult<std::vector<std::string>> overrides = codex_endpoint_overrides(account, env);
  if (!overrides) return std::unexpected(std::move(overrides.error()));
  append_args(args, std::move(*overrides));
  return {};
}

LaunchResult<void> append_bridge(std::vector<std::string>& args, const std::optional<McpBridge>& bridge) {
  if (!bridge) return {};
  LaunchResult<std::vector<std::string>> overrides = codex_bridge_overrides(*bridge);
  if (!overrides) return std::unexpected(std::move(overrides.error()));
  append_args(args, std::move(*overrides));
  return {};
}

// The tool keeps to its work: no sync of plugin catalogues from the
// code-hosting site or the vendor, no analytics, and no metrics sent to the
// vendor's experiment server (its default metrics exporter). The host
// projects the skills an agent has and updates the tool itself.
constexpr std::string_view kQuietOverrides[] = {"features.plugins=false", "features.remote_plugin=false",
                                                "analytics.enabled=false", "otel.metrics_exporter=none"};

void append_quiet_overrides(std::vector<std::string>& args) {
  for (std::string_view o : kQuietOverrides) push_arg_pair(args, "-c", std::string(o));
}

}  // namespace

// An absent model or effort adds no argument, which leaves the choice to Codex. The effort is
// quoted because Codex reads the value of "-c" as TOML.
std::vector<std::string> codex_model_args(const std::optional<std::string>& model, std::optional<EffortLevel> effort) {
  std::vector<std::string> args;
  if (model) push_arg_pair(args, "-m", *model);
  if (effort) push_arg_pair(args, "-c", "model_reasoning_effort=" + toml_quote_string(effort_name(*effort)));
  return args;
}

// Picks the sandbox and the approval policy separately. For example, Workspace, not interactive
// and not confined, gives -s workspace-write -c approval_policy="never"; a headless run has nobody
// to answer an approval prompt.
std::vector<std::string> codex_permission_args(Permission permission, bool interactive, bool confined) {
  std::vector<std::string> args;
  if (permission == Permission::FullAccess) {
    args.emplace_back("--dangerously-bypass-approvals-and-sandbox");
  } else {
    push_arg_pair(args, "-s", sandbox_mode(permission, confined));
  }
  if (interactive) {
    push_arg_pair(args, "-a", "on-request");
  } else {
    push_arg_pair(args, "-c", "approval_policy=\"never\"");
  }
  return args;
}

// Describes the bridge as one MCP server under mcp_servers, without touching a configuration file.
// Names go through toml_key because a dot in a bare TOML key would split it into two path steps.
LaunchResult<std::vector<std::string>> codex_bridge_overrides(const McpBridge& bridge) {
  std::vector<std::string> args;
  const std::string server = "mcp_servers." + toml_key(bridge.name);
  // Each listed tool gets its own approval entry; a tool absent from the list gets none here.
  for (const std::string& tool : bridge.tools) {
    push_arg_pair(args, "-c", fmt::format("{}.tools.{}.approval_mode=\"approve\"", server, toml_key(tool)));
  }
  push_arg_pair(args, "-c", server + ".required=true");
  LaunchResult<std::string> program = os_str_to_utf8(bridge.program);
  if (!program) return std::unexpected(std::move(program.error()));
  push_arg_pair(args, "-c", server + ".command=" + toml_quote_string(*program));
  push_arg_pair(args, "-c", server + ".args=" + toml_string_array(bridge.args));
  // Only the names are written here, which keeps the values off the command line; add_bridge_env
  // puts the values in the environment.
  if (!bridge.env.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, value] : bridge.env) names.push_back(name);
    push_arg_pair(args, "-c", server + ".env_vars=" + toml_string_array(names));
  }
  return args;
}

LaunchResult<LaunchPlan> codex_terminal_args(const TerminalLaunch& launch) {
  const TuiRequest& request = *launch.request;
  const bool confined = request.grant.has_value();
  LaunchPlan plan;
  // A given id wins over continue_latest; with neither, no subcommand is added and a new session
  // starts. "resume" has to come first, since the options that follow are appended after it.
  if (request.resume_id) {
    plan.args = {"resume", *request.resume_id};
  } else if (request.continue_latest) {
    plan.args = {"resume", "--last"};
  }
  append_args(plan.args, codex_permission_args(launch.permission, true, confined));
  append_args(plan.args, codex_model_args(request.model, request.effort));
  if (request.trust_cwd) {
    // The approval handed to the trust step follows the permission, so full access is recorded
    // with "never" and the other permissions with "on-request".
    const std::string_view approval = launch.permission == Permission::FullAccess ? "never" : "on-request";
    if (auto trusted = codex_trust_workspace(launch.env, request.cwd, sandbox_mode(launch.permission, confined),
                                             approval);
        !trusted) {
      return std::unexpected(std::move(trusted.error()));
    }
  }
  plan.env = launch.env;
  if (!request.account) return std::unexpected(LaunchError::account_required());
  if (auto r = append_endpoint(plan.args, *request.account, plan.env); !r) return std::unexpected(std::move(r.error()));
  if (request.instructions) {
    push_arg_pair(plan.args, "-c", "developer_instructions=" + toml_quote_string(*request.instructions));
  }
  if (auto r = append_bridge(plan.args, request.mcp_bridge); !r) return std::unexpected(std::move(r.error()));
  append_quiet_overrides(plan.args);
  // The prompt is positional and goes last, after the options. One made only of white space is
  // left out, while any other is passed untrimmed.
  if (request.initial_prompt && !os::trim_white_space(*request.initial_prompt).empty()) {
    plan.args.push_back(*request.initial_prompt);
  }
  add_bridge_env(request.mcp_bridge, plan.env);
  return plan;
}

// Builds a headless "exec" run. The prompt goes through stdin, not the arguments, so the list ends
// in "-", or in "resume", the id and "-" when a session is continued.
LaunchResult<LaunchPlan> codex_run_args(const ValidatedRun& run) {
  const RunRequest& request = *run.request;
  LaunchPlan plan;
  plan.args = {"exec", "--json", "--color", "never", "--skip-git-repo-check", "--ignore-user-config"};
  append_args(plan.args, codex_permission_args(run.access, false, request.grant.has_value()));
  append_args(plan.args, codex_model_args(request.model, request.effort));
  plan.env = run.env;
  if (auto r = append_endpoint(plan.args, *run.account, plan.env); !r) return std::unexpected(std::move(r.error()));
  if (auto r = append_bridge(plan.args, request.mcp_bridge); !r) return std::unexpected(std::move(r.error()));
  append_quiet_overrides(plan.args);
  if (request.resume_id) push_arg_pair(plan.args, "resume", *request.resume_id);
  plan.args.emplace_back("-");
  plan.stdin_text = request.prompt;
  // Adds a newline only when the prompt lacks one, so an empty prompt becomes a single newline.
  if (!plan.stdin_text->ends_with('\n')) *plan.stdin_text += '\n';
  // Merged before RUST_LOG is set, so a bridge variable of that name cannot replace the log
  // setting that codex_stderr_lines depends on.
  add_bridge_env(request.mcp_bridge, plan.env);
  // Only its log tells the HTTP status of a failed model request.
  plan.env["RUST_LOG"] = kCodexRunLog;
  return plan;
}

LaunchResult<SignInPlan> codex_sign_in(const SignInLaunch& launch) {
  const bool device = launch.method == LoginMethod::DeviceCode;
  SignInPlan plan;
  plan.args = {"login"};
  if (device) plan.args.emplace_back("--device-auth");
  plan.guidance = device ? "Codex prints a device code; enter it at the URL shown. Credentials are written only to "
                           "the labeled account home."
                         : "Codex opens a browser sign-in. Complete it; credentials are written only to the labeled "
                           "account home.";
  plan.env = launch.env;
  LaunchResult<std::string> home = os_str_to_utf8(launch.account_home);
  if (!home) return std::unexpected(std::move(home.error()));
  // Set after the launch environment is copied, so it replaces an inherited CODEX_HOME and the
  // sign-in uses the labeled account's home.
  plan.env["CODEX_HOME"] = *home;
  return plan;
}

// Both readers are made anew for each call because they carry state from line to line: the parser
// its reply text and open tool calls, the stderr reader the last status it noted.
RunDriver codex_parser(const LaunchPlan& plan) {
  return RunDriver{RunDriver::Lines{plan.stdin_text, std::make_unique<CodexJsonParser>()}, codex_stderr_lines()};
}

}  // namespace zintu::providers
