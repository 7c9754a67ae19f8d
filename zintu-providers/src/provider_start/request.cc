#include "zintu/provider_start/request.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "zintu/launch/text.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"
#include "zintu/runtime_files/environment.h"
#include "zintu/terminal/error.h"

namespace zintu::providers {
namespace {

constexpr std::size_t kMaxIdBytes = 256;
constexpr std::size_t kMaxToolName = 128;

template <class T>
std::unexpected<LaunchError> fail(LaunchResult<T>&& r) {
  return std::unexpected(std::move(r.error()));
}

// White space, a control character or a quote anywhere in the id.
bool has_refused_character(std::string_view id) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(id.data());
  const auto n = static_cast<std::int32_t>(id.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0) continue;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '\'' || is_white_space(static_cast<char32_t>(c))) {
      return true;
    }
  }
  return false;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The model, resume id, effort and bridge checks both kinds of request share.
template <class Request>
LaunchResult<void> check_common(const Request& request) {
  if (request.model) {
    if (auto r = check_model_id(*request.model); !r) return r;
  }
  if (request.resume_id) {
    if (auto r = check_session_id(*request.resume_id); !r) return r;
  }
  if (request.effort && !provider_profile(request.provider).accepts_effort(*request.effort)) {
    return std::unexpected(LaunchError::unsupported_effort(request.provider, *request.effort));
  }
  return check_mcp_bridge(request.provider, request.mcp_bridge);
}

}  // namespace

LaunchResult<void> check_model_id(std::string_view model) {
  if (model.empty() || model.size() > kMaxIdBytes) {
    return std::unexpected(LaunchError::invalid_model("model id must be 1..=256 bytes"));
  }
  if (model.front() == '-') return std::unexpected(LaunchError::invalid_model("model id cannot start with `-`"));
  if (has_refused_character(model)) {
    return std::unexpected(LaunchError::invalid_model("model id contains whitespace, quotes, or control characters"));
  }
  return {};
}

LaunchResult<void> check_session_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) {
    return std::unexpected(LaunchError::protocol("resume id must be 1..=256 bytes"));
  }
  if (id.front() == '-' || has_refused_character(id)) {
    return std::unexpected(LaunchError::protocol("resume id contains invalid characters"));
  }
  return {};
}

bool is_bad_bridge_tool_name(std::string_view name) {
  return name.empty() || name.size() > kMaxToolName || !std::ranges::all_of(name, is_name_char);
}

LaunchResult<void> check_mcp_bridge(Provider provider, const std::optional<McpBridge>& bridge) {
  if (!bridge) return {};
  if (!provider_profile(provider).supports_mcp_bridge) {
    return std::unexpected(LaunchError::unsupported(provider, "a per-run MCP bridge"));
  }
  if (bridge->name.empty() || !std::ranges::all_of(bridge->name, is_name_char)) {
    return std::unexpected(LaunchError::protocol("MCP bridge name must be alphanumeric with `-` or `_`"));
  }
  if (!bridge->program.starts_with('/')) {
    return std::unexpected(LaunchError::invalid_path(
        fmt::format("MCP bridge program must be absolute: {}", terminal::display_lossy(bridge->program))));
  }
  for (const auto& [key, value] : bridge->env) {
    if (key.empty() || key.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
      return std::unexpected(LaunchError::invalid_env_var(fmt::format("MCP bridge env key `{}` is invalid", key)));
    }
  }
  if (std::ranges::any_of(bridge->tools, is_bad_bridge_tool_name)) {
    return std::unexpected(LaunchError::protocol("Invalid approved bridge tool name"));
  }
  return {};
}

bool skips_approvals(Provider provider, Permission access, bool confined) {
  switch (access) {
    case Permission::ReadOnly: return false;
    case Permission::Workspace: return confined || !provider_profile(provider).needs_host_confinement;
    case Permission::FullAccess: return true;
  }
  return false;
}

LaunchResult<ValidatedRun> check_run_request(const RunRequest& request) {
  const Provider provider = request.provider;
  if (!request.account) return std::unexpected(LaunchError::account_required());
  if (os::trim_white_space(request.prompt).empty()) return std::unexpected(LaunchError::protocol("prompt is empty"));
  if (request.prompt.size() > kMaxPromptBytes) {
    return std::unexpected(LaunchError::protocol(fmt::format("prompt exceeds {} bytes", kMaxPromptBytes)));
  }
  if (request.prompt.find('\0') != std::string::npos) {
    return std::unexpected(LaunchError::protocol("prompt contains NUL"));
  }
  if (auto r = check_common(request); !r) return fail(std::move(r));
  if (request.grant && !request.grant->allow_network) {
    return std::unexpected(LaunchError::unsupported(
        provider, "a confined run without network access (the provider cannot reach its model API)"));
  }
  if (auto r = require_directory(request.cwd, "cwd"); !r) return fail(std::move(r));
  LaunchResult<std::string> state_dir = ensure_state_dir(request.state_dir, "state_dir");
  if (!state_dir) return fail(std::move(state_dir));
  if (os::path_within(request.state_dir, request.cwd)) {
    return std::unexpected(LaunchError::invalid_path("state_dir must not be inside cwd"));
  }
  LaunchResult<std::string> executable = find_provider_executable(provider, request.executables);
  if (!executable) return fail(std::move(executable));
  const bool writable = request.access != Permission::ReadOnly;
  const bool skip = skips_approvals(provider, request.access, request.grant.has_value());
  LaunchResult<Env> env = run_launch_env(provider, *request.account, *state_dir);
  if (!env) return fail(std::move(env));
  return ValidatedRun{std::move(*executable), std::move(*state_dir), &request, &*request.account, std::move(*env),
                      skip, writable, request.access};
}

LaunchResult<CheckedTui> check_tui_request(const TuiRequest& request) {
  const Provider provider = request.provider;
  if (!request.account) return std::unexpected(LaunchError::account_required());
  if (request.instructions) {
    const std::string& text = *request.instructions;
    if (os::trim_white_space(text).empty() || text.size() > kMaxInstructionBytes || text.find('\0') != std::string::npos) {
      return std::unexpected(LaunchError::protocol("TUI instructions must contain 1..=32768 bytes without NUL"));
    }
  }
  if (request.resume_id && request.continue_latest) {
    return std::unexpected(
        LaunchError::protocol("an exact resume id and latest-session continuation are mutually exclusive"));
  }
  if (auto r = check_common(request); !r) return fail(std::move(r));
  LaunchResult<std::string> cwd = require_directory(request.cwd, "cwd");
  if (!cwd) return fail(std::move(cwd));
  LaunchResult<std::string> state_dir = ensure_state_dir(request.state_dir, "state_dir");
  if (!state_dir) return fail(std::move(state_dir));
  LaunchResult<std::string> executable = find_provider_executable(provider, request.executables);
  if (!executable) return fail(std::move(executable));
  return CheckedTui{std::move(*cwd), std::move(*state_dir), std::move(*executable)};
}

LaunchResult<json::Object> bridge_server_entry(const McpBridge& bridge, json::Object head) {
  LaunchResult<std::string> program = os_str_to_utf8(bridge.program);
  if (!program) return std::unexpected(std::move(program.error()));
  json::Object env;
  for (const auto& [name, value] : bridge.env) env.push_back(name, value);
  head.push_back("command", std::move(*program));
  head.push_back("args", json::Array(bridge.args.begin(), bridge.args.end()));
  head.push_back("env", std::move(env));
  return head;
}

}  // namespace zintu::providers
