#include "zintu/providers/claude_adapter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <utility>

#include "zintu/json/pretty.h"
#include "zintu/json/writer.h"
#include "zintu/os/io.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"
#include "zintu/providers/bounded_dir.h"
#include "zintu/providers/claude.h"
#include "zintu/launch/launcher.h"
#include "zintu/launch/shared_io.h"
#include "zintu/providers/workspace_trust.h"

namespace zintu::providers {
namespace {

// Claude Code's own API-key variable: the account keeps no hooks and, headless,
// no other settings of the user's.
bool uses_anthropic_key(const LaunchAccount* account) {
  if (account == nullptr) return false;
  const auto* key = std::get_if<LaunchAccount::ApiKey>(&account->v);
  return key != nullptr && key->variable == "ANTHROPIC_API_KEY";
}

LaunchResult<void> append_bridge(std::vector<std::string>& args, const std::optional<McpBridge>& bridge,
                                 std::string_view state_dir) {
  if (!bridge) return {};
  LaunchResult<std::vector<std::string>> more = write_claude_mcp_config(*bridge, state_dir);
  if (!more) return std::unexpected(std::move(more.error()));
  append_args(args, std::move(*more));
  return {};
}

// Claude Code fetches remote feature flags unless telemetry is off, and while
// they are on (or cannot be fetched, as in a confined run) it drops MCP tools
// whose input schema has a `oneOf` at its root instead of flattening them, so
// the model would not see all of the bridge's tools.
void add_offline_flags(Env& env) { env["DISABLE_TELEMETRY"] = "1"; }

}  // namespace

std::vector<std::string> claude_model_args(const std::optional<std::string>& model,
                                           std::optional<EffortLevel> effort) {
  std::vector<std::string> args;
  if (model) push_arg_pair(args, "--model", *model);
  if (effort) push_arg_pair(args, "--effort", effort_name(*effort));
  return args;
}

std::vector<std::string> claude_permission_args(bool bash_allowed, Permission permission, bool interactive) {
  switch (permission) {
    case Permission::ReadOnly:
      if (interactive) return {"--permission-mode", "plan"};
      return {"--permission-mode", "dontAsk", "--permission-prompts", "none", "--tools",
              "Read,Glob,Grep,WebFetch,WebSearch,TodoWrite"};
    case Permission::Workspace: {
      std::vector<std::string> args{"--permission-mode", "acceptEdits"};
      // Named, since the tool's default set lacks its own search tools:
      // reading, searching and editing in the working folder, and the shell
      // where it is allowed.
      if (!interactive) {
        append_args(args, {"--permission-prompts", "none", "--tools",
                           bash_allowed ? "Bash,Read,Glob,Grep,Edit,Write,NotebookEdit,WebFetch,WebSearch,TodoWrite"
                                        : "Read,Glob,Grep,Edit,Write,NotebookEdit,WebFetch,WebSearch,TodoWrite"});
      }
      if (bash_allowed) append_args(args, {"--allowedTools", "Bash"});
      return args;
    }
    case Permission::FullAccess: break;
  }
  return {"--permission-mode", "bypassPermissions", "--allow-dangerously-skip-permissions"};
}

LaunchResult<std::vector<std::string>> write_claude_mcp_config(const McpBridge& bridge, std::string_view state_dir) {
  json::Object head;
  head.push_back("type", "stdio");
  LaunchResult<json::Object> server = bridge_server_entry(bridge, std::move(head));
  if (!server) return std::unexpected(std::move(server.error()));
  json::Object servers;
  servers.push_back(bridge.name, std::move(*server));
  json::Object doc;
  doc.push_back("mcpServers", std::move(servers));

  const std::string path = os::join_path(state_dir, "claude-mcp.json");
  if (auto w = write_private_file(path, json::to_pretty_text(doc)); !w) return std::unexpected(std::move(w.error()));
  LaunchResult<std::string> path_text = os_str_to_utf8(path);
  if (!path_text) return std::unexpected(std::move(path_text.error()));
  std::vector<std::string> out{"--mcp-config", *path_text};
  for (const std::string& tool : bridge.tools) push_arg_pair(out, "--allowedTools", "mcp__" + bridge.name + "__" + tool);
  return out;
}

bool claude_may_continue(const Env& env) {
  const auto config = env.find("CLAUDE_CONFIG_DIR");
  if (config == env.end()) return true;
  std::optional<std::string> root = child_dir(config->second, "projects");
  if (!root) return true;
  std::vector<std::pair<std::string, int>> stack{{std::move(*root), 0}};
  std::size_t examined = 0;
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    std::optional<std::vector<std::string>> entries = list_dir_bounded(dir);
    if (!entries) return true;
    if (entries->empty()) continue;
    if (depth >= 2) return true;
    for (std::string& entry : *entries) {
      if (++examined > kMaxListedEntries) return true;
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
      stack.emplace_back(std::move(entry), depth + 1);
    }
  }
  return false;
}

namespace {

// The tool creates a session's transcript before the conversation starts, with
// bookkeeping lines only; it reopens the session once a user turn is in it.
// A transcript too large to read whole within the bound is given the benefit
// of the doubt.
bool transcript_may_hold_conversation(const std::string& path) {
  constexpr std::size_t kTranscriptReadLimit = 1 << 20;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return true;
  std::expected<std::string, int> text = os::read_bounded(fd.get(), kTranscriptReadLimit);
  if (!text || text->size() > kTranscriptReadLimit) return true;
  return text->find("\"type\":\"user\"") != std::string::npos;
}

}  // namespace

bool claude_session_may_exist(const Env& env, std::string_view session_id) {
  const auto config = env.find("CLAUDE_CONFIG_DIR");
  if (config == env.end()) return true;
  // Only a plain file name can be looked for; anything else is the tool's to judge.
  if (session_id.empty() || session_id.find('/') != std::string_view::npos || session_id == "." ||
      session_id == "..") {
    return true;
  }
  std::optional<std::string> root = child_dir(config->second, "projects");
  if (!root) return true;
  std::optional<std::vector<std::string>> projects = list_dir_bounded(*root);
  if (!projects) return true;
  const std::string transcript = std::string(session_id) + ".jsonl";
  for (const std::string& project : *projects) {
    struct stat st {};
    if (::lstat(project.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    const std::string path = os::join_path(project, transcript);
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return true;
    }
    if (transcript_may_hold_conversation(path)) return true;
  }
  return false;
}

std::string budget_text(double usd) {
  // The fixed form without a precision is the shortest that reads back; the
  // smallest subnormal needs about 330 characters.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, usd, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

LaunchResult<LaunchPlan> claude_terminal_args(const TerminalLaunch& launch) {
  const TuiRequest& request = *launch.request;
  // Left unanswered, its warning about Full Access (Bypass Permissions
  // mode) opens every terminal on "No, exit": the agent's choice is the
  // answer, recorded in the home as the tool records it, beside the trust,
  // and handed to the launch, which reads no user settings.
  const bool full_access = launch.permission == Permission::FullAccess;
  if (request.trust_cwd) {
    if (auto trusted = claude_trust_workspace(launch.env, request.cwd); !trusted) {
      return std::unexpected(std::move(trusted.error()));
    }
    if (full_access) {
      if (auto accepted = claude_accept_full_access(launch.env); !accepted) {
        return std::unexpected(std::move(accepted.error()));
      }
    }
  }
  // Left unanswered, the tool's question about a key in its environment
  // defaults to "No", after which every prompt answers "Not logged in".
  const bool anthropic_key = uses_anthropic_key(request.account ? &*request.account : nullptr);
  if (anthropic_key) {
    if (auto approved = claude_approve_api_key(launch.env); !approved) {
      return std::unexpected(std::move(approved.error()));
    }
  }
  LaunchPlan plan;
  plan.args = {"--setting-sources", "project", "--strict-mcp-config"};
  json::Object settings;
  if (anthropic_key) settings.push_back("disableAllHooks", true);
  if (full_access) settings.push_back(kClaudeFullAccessAccepted, true);
  if (!settings.empty()) push_arg_pair(plan.args, "--settings", json::to_text(json::Value(std::move(settings))));
  append_args(plan.args, claude_permission_args(launch.bash_allowed, launch.permission, true));
  append_args(plan.args, claude_model_args(request.model, request.effort));
  if (request.resume_id) {
    push_arg_pair(plan.args, "--resume", *request.resume_id);
  } else if (request.continue_latest && claude_may_continue(launch.env)) {
    plan.args.emplace_back("--continue");
  }
  if (auto r = append_bridge(plan.args, request.mcp_bridge, launch.state_dir); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (request.instructions) {
    append_args(plan.args, {"--append-system-prompt", *request.instructions, "--system-prompt-snapshot", "off"});
  }
  if (request.initial_prompt && !os::trim_white_space(*request.initial_prompt).empty()) {
    append_args(plan.args, {"--", *request.initial_prompt});
  }
  plan.env = launch.env;
  add_offline_flags(plan.env);
  return plan;
}

LaunchResult<LaunchPlan> claude_run_args(const ValidatedRun& run) {
  const RunRequest& request = *run.request;
  LaunchPlan plan;
  plan.args = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--setting-sources",
               "project", "--strict-mcp-config"};
  // The tool's minimal mode would keep its hooks away from a run on a key,
  // but it also offers only its shell, Read and Edit, whatever the
  // permission names: the hooks are turned off on their own, as in a
  // terminal.
  if (uses_anthropic_key(run.account)) push_arg_pair(plan.args, "--settings", R"({"disableAllHooks":true})");
  append_args(plan.args, claude_permission_args(run.skip_approvals, run.access, false));
  append_args(plan.args, claude_model_args(request.model, request.effort));
  // A run cancelled or killed before the tool saved its conversation leaves
  // the agent a session id the tool cannot reopen ("No conversation found"),
  // which would fail every later message; such a run starts a new session.
  if (request.resume_id && claude_session_may_exist(run.env, *request.resume_id)) {
    push_arg_pair(plan.args, "--resume", *request.resume_id);
  }
  if (auto r = append_bridge(plan.args, request.mcp_bridge, run.state_dir); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (request.max_budget_usd) {
    const double usd = *request.max_budget_usd;
    if (!std::isfinite(usd) || !(usd > 0)) {
      return std::unexpected(LaunchError::protocol("max_budget_usd must be a positive finite number"));
    }
    push_arg_pair(plan.args, "--max-budget-usd", budget_text(usd));
  }
  plan.stdin_text = request.prompt;
  if (!plan.stdin_text->ends_with('\n')) *plan.stdin_text += '\n';
  plan.env = run.env;
  // In print mode Claude Code connects MCP servers in the background unless
  // told otherwise, so a first turn could reach the model without the
  // bridge's tools; make it wait for the bridge before the turn starts.
  if (request.mcp_bridge) plan.env["MCP_CONNECTION_NONBLOCKING"] = "0";
  add_offline_flags(plan.env);
  // Left to its defaults, Claude Code tries a failing request eleven times
  // over some three minutes (a refused key too) and waits ten minutes for an
  // answer; nobody watches a run: two retries, and 15 s for the answer to start.
  plan.env["CLAUDE_CODE_MAX_RETRIES"] = "2";
  plan.env["API_TIMEOUT_MS"] = "15000";
  return plan;
}

LaunchResult<SignInPlan> claude_sign_in(const SignInLaunch& launch) {
  if (launch.method == LoginMethod::DeviceCode) {
    return std::unexpected(LaunchError::unsupported(Provider::Claude, "device-code login"));
  }
  SignInPlan plan;
  plan.env = launch.env;
  LaunchResult<std::string> home = os_str_to_utf8(launch.account_home);
  if (!home) return std::unexpected(std::move(home.error()));
  plan.env["CLAUDE_CONFIG_DIR"] = *home;
  plan.args = {"auth", "login"};
  plan.guidance =
      "Claude Code opens a browser sign-in for this labeled account. On macOS the resulting token is stored in the "
      "login Keychain under this account's config directory.";
  return plan;
}

RunDriver claude_parser(const LaunchPlan& plan) {
  return RunDriver{RunDriver::Lines{plan.stdin_text, std::make_unique<ClaudeStreamParser>()}, claude_stderr_lines()};
}

}  // namespace zintu::providers
