#include "zintu/providers/antigravity_adapter.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/launch/conversions.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"
#include "zintu/providers/antigravity.h"
#include "zintu/launch/home_files.h"
#include "zintu/launch/launcher.h"
#include "zintu/runtime_files/environment.h"
#include "zintu/terminal/error.h"

namespace zintu::providers {
namespace {

constexpr std::string_view kDirReplaced = "The private Antigravity directory was replaced";
constexpr std::string_view kFileReplaced = "The private Antigravity file was replaced";
constexpr auto kDefaultPrintTimeout = std::chrono::seconds(600);

LaunchError protocol(std::string_view text) { return LaunchError::protocol(std::string(text)); }

// The settings object as stored, or an empty one when there is none yet.
LaunchResult<json::Object> read_settings(const std::string& path) {
  using Status = CheckedRead::Status;
  CheckedRead read = read_checked_file(path, kMaxAntigravitySettings, true);
  switch (read.status) {
    case Status::Missing: return json::Object();
    case Status::OpenFailed:
    case Status::StatFailed:
    case Status::ReadFailed: return std::unexpected(LaunchError::io(read.error));
    case Status::Replaced:
      return std::unexpected(
          LaunchError::invalid_path("The private Antigravity settings file was replaced or exceeds its limit"));
    case Status::Grew: return std::unexpected(protocol("Antigravity settings exceed their limit"));
    case Status::Read: break;
  }
  auto value = json::parse_value(read.bytes);
  if (!value) return std::unexpected(protocol("Antigravity settings contain invalid JSON"));
  if (!value->is_object()) return std::unexpected(protocol("Antigravity settings must be an object"));
  return std::move(value->as_object());
}

// The bridge's rules replace the earlier ones of its name; every other entry
// stays where it is.
LaunchResult<void> update_allow_rules(json::Object& settings, const std::string& home,
                                      const std::optional<McpBridge>& bridge) {
  json::Value& permissions = settings.find("permissions") != nullptr
                                 ? *settings.find("permissions")
                                 : settings.push_back("permissions", json::Object());
  if (!permissions.is_object()) return std::unexpected(protocol("Antigravity permissions must be an object"));
  json::Object& p = permissions.as_object();
  json::Value& allow = p.find("allow") != nullptr ? *p.find("allow") : p.push_back("allow", json::Array());
  if (!allow.is_array()) return std::unexpected(protocol("Antigravity allow rules must be an array"));
  json::Array& rules = allow.as_array();
  remove_prefixed_strings(rules, fmt::format("mcp({}/", bridge ? bridge->name : "zintu"));
  if (!bridge) return {};
  for (std::string& rule : mcp_tool_labels(bridge->name, bridge->tools)) rules.emplace_back(std::move(rule));
  auto schema = os_str_to_utf8(os::join_path(os::join_path(home, ".gemini/antigravity-cli/mcp"), bridge->name));
  if (!schema) return std::unexpected(std::move(schema.error()));
  if (schema->find_first_of("()*") != std::string::npos) {
    return std::unexpected(
        LaunchError::invalid_path("Antigravity's private schema path cannot contain permission wildcards or parentheses"));
  }
  json::Value read_rule(fmt::format("read_file({})", *schema));
  if (std::ranges::find(rules, read_rule) == rules.end()) rules.push_back(std::move(read_rule));
  return {};
}

LaunchResult<std::string> mcp_config(const std::optional<McpBridge>& bridge) {
  json::Object servers;
  if (bridge) {
    LaunchResult<json::Object> server = bridge_server_entry(*bridge);
    if (!server) return std::unexpected(std::move(server.error()));
    server->push_back("disabled", false);
    servers.push_back(bridge->name, std::move(*server));
  }
  json::Object config;
  config.push_back("mcpServers", std::move(servers));
  return json::to_text(config);
}

}  // namespace

std::vector<std::string> antigravity_model_args(const std::optional<std::string>& model,
                                                std::optional<EffortLevel> effort) {
  std::vector<std::string> args;
  if (model) {
    const std::size_t dash = model->rfind('-');
    const std::optional<EffortLevel> suffix =
        dash == std::string::npos ? std::nullopt : parse_effort(std::string_view(*model).substr(dash + 1));
    if (suffix) {
      push_arg_pair(args, "--model", model->substr(0, dash));
      if (!effort) effort = suffix;
    } else {
      push_arg_pair(args, "--model", *model);
      if (!effort && (model->starts_with("gemini-") || model->starts_with("claude-"))) effort = EffortLevel::High;
    }
  }
  if (effort) push_arg_pair(args, "--effort", effort_name(*effort));
  return args;
}

std::vector<std::string> antigravity_mode_args(Permission permission, bool bash_allowed) {
  if (permission == Permission::ReadOnly) return {"--mode", "plan"};
  if (permission == Permission::Workspace && !bash_allowed) return {"--mode", "accept-edits"};
  return {"--dangerously-skip-permissions"};
}

LaunchResult<void> prepare_antigravity_home(const LaunchAccount& account, const std::optional<McpBridge>& bridge,
                                            const std::optional<std::string>& instructions) {
  std::string home;
  bool api_key = false;
  if (const auto* h = std::get_if<LaunchAccount::Home>(&account.v)) {
    home = h->home;
  } else if (const auto* k = std::get_if<LaunchAccount::ApiKey>(&account.v)) {
    home = k->home;
    api_key = true;
  } else {
    if (bridge || instructions) return std::unexpected(protocol("Antigravity tools require a private Zintu account home"));
    return {};
  }

  const std::string gemini = os::join_path(home, ".gemini");
  const std::string config = os::join_path(gemini, "config");
  const std::string cli = os::join_path(gemini, "antigravity-cli");
  for (const std::string& dir : {home, gemini, config, cli}) {
    if (auto r = ensure_private_dir(dir, kDirReplaced); !r) return std::unexpected(std::move(r.error()));
  }

  const std::string settings_path = os::join_path(cli, "settings.json");
  LaunchResult<json::Object> settings = read_settings(settings_path);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (api_key) {
    settings->insert_or_assign("modelProvider", "gemini");
  } else {
    remove_member_moving_last(*settings, "modelProvider");
  }
  if (auto r = update_allow_rules(*settings, home, bridge); !r) return std::unexpected(std::move(r.error()));
  if (auto w = write_checked_private_file(settings_path, json::to_text(*settings), kFileReplaced); !w) {
    return std::unexpected(std::move(w.error()));
  }

  auto servers = mcp_config(bridge);
  if (!servers) return std::unexpected(std::move(servers.error()));
  if (auto w = write_checked_private_file(os::join_path(config, "mcp_config.json"), *servers, kFileReplaced); !w) {
    return std::unexpected(std::move(w.error()));
  }
  return write_checked_private_file(os::join_path(gemini, "AGENTS.md"), instructions.value_or(""), kFileReplaced);
}

LaunchResult<LaunchPlan> antigravity_terminal_args(const TerminalLaunch& launch) {
  const TuiRequest& request = *launch.request;
  if (!request.account) return std::unexpected(LaunchError::account_required());
  if (auto r = prepare_antigravity_home(*request.account, request.mcp_bridge, request.instructions); !r) {
    return std::unexpected(std::move(r.error()));
  }
  LaunchPlan plan{{}, std::nullopt, std::nullopt, launch.env};
  if (request.resume_id) {
    push_arg_pair(plan.args, "--conversation", *request.resume_id);
  } else if (request.continue_latest) {
    plan.args.emplace_back("--continue");
  }
  append_args(plan.args, antigravity_mode_args(launch.permission, launch.bash_allowed));
  append_args(plan.args, antigravity_model_args(request.model, request.effort));
  if (request.initial_prompt && !os::trim_white_space(*request.initial_prompt).empty()) {
    push_arg_pair(plan.args, "--prompt-interactive", *request.initial_prompt);
  }
  return plan;
}

LaunchResult<LaunchPlan> antigravity_run_args(const ValidatedRun& run) {
  const RunRequest& request = *run.request;
  if (auto r = prepare_antigravity_home(*run.account, request.mcp_bridge, std::nullopt); !r) {
    return std::unexpected(std::move(r.error()));
  }
  std::int64_t seconds = kDefaultPrintTimeout.count();
  if (request.timeout) seconds = std::max<std::int64_t>(1, std::chrono::floor<std::chrono::seconds>(*request.timeout).count());
  LaunchPlan plan{{}, std::nullopt, std::nullopt, run.env};
  push_arg_pair(plan.args, "--print", request.prompt);
  push_arg_pair(plan.args, "--output-format", "stream-json");
  push_arg_pair(plan.args, "--print-timeout", fmt::format("{}s", seconds));
  append_args(plan.args, antigravity_mode_args(run.access, run.skip_approvals));
  append_args(plan.args, antigravity_model_args(request.model, request.effort));
  if (request.resume_id) push_arg_pair(plan.args, "--conversation", *request.resume_id);
  return plan;
}

LaunchResult<SignInPlan> antigravity_sign_in(const SignInLaunch& launch) {
  const std::string& home = launch.account_home;
  // The folders are made before the home's variables are checked: a relative
  // home would put them below the host's own working folder.
  if (!home.starts_with('/')) {
    return std::unexpected(LaunchError::invalid_path(
        fmt::format("account home must be absolute: {}", terminal::display_lossy(home))));
  }
  for (const char* dir : {"Library/Application Support", ".gemini"}) {
    std::error_code ec;
    std::filesystem::create_directories(os::join_path(home, dir), ec);
    if (ec) return std::unexpected(LaunchError::io(ec.value()));
  }
  const LaunchAccount account{LaunchAccount::Home{"Google sign-in", home}};
  if (auto r = prepare_antigravity_home(account, std::nullopt, std::nullopt); !r) {
    return std::unexpected(std::move(r.error()));
  }
  LaunchResult<Env> account_env = account_launch_env(Provider::Antigravity, account);
  if (!account_env) return std::unexpected(std::move(account_env.error()));
  SignInPlan plan{{}, {}, launch.env, true};
  for (auto& [name, value] : *account_env) plan.env[name] = std::move(value);
  plan.guidance =
      "Sign in with Google using the URL shown in the Antigravity terminal, paste the authorization code if requested, "
      "then exit the CLI. This account is saved separately inside Zintu.";
  return plan;
}

RunDriver antigravity_parser() {
  return RunDriver{RunDriver::Lines{std::nullopt, std::make_unique<AntigravityEventParser>()}};
}

}  // namespace zintu::providers
