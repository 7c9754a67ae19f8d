/*
 * Builds what Cursor needs for a terminal session, a run in its acp mode and a browser sign-in.
 * For a terminal launch, instructions and the MCP bridge become files in a plugin directory under
 * the state directory, and the argument list then points at that directory. Continuing a chat
 * depends on a look at Cursor's own chat folder, which is named after a hash of the working
 * directory. The first step that fails ends the launch and its error goes back to the caller.
 */
#include "zintu/providers/cursor_adapter.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "zintu/json/pretty.h"
#include "zintu/json/reader.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"
#include "zintu/providers/bounded_dir.h"
#include "zintu/launch/home_files.h"
#include "zintu/launch/launcher.h"

namespace zintu::providers {
namespace {

constexpr std::string_view kPluginDirReplaced = "The private Cursor plugin directory was replaced";
constexpr std::string_view kPluginFileReplaced = "The private Cursor plugin file was replaced";

// The instructions land after the closing dashes of the front matter, so they are plain body text
// and need no YAML escaping.
std::string rule_file(std::string_view instructions) {
  return fmt::format("---\ndescription: Zintu desktop context\nalwaysApply: true\n---\n\n{}\n", instructions);
}

// Nests the entry as {"mcpServers": {name: entry}}, with the bridge's name as the inner key.
LaunchResult<std::string> mcp_config(const McpBridge& bridge) {
  LaunchResult<json::Object> server = bridge_server_entry(bridge);
  if (!server) return std::unexpected(std::move(server.error()));
  json::Object servers;
  servers.push_back(bridge.name, std::move(*server));
  json::Object config;
  config.push_back("mcpServers", std::move(servers));
  return json::to_pretty_text(config);
}

// One chat entry of the workspace's chat folder: whether it settles the answer
// (true), or is skipped.
bool chat_counts(const std::string& entry) {
  struct stat st {};
  // lstat does not follow links, so a symlink to a directory is not taken for a directory.
  // Anything unexpected here, even a stray plain file, counts as a chat, because a doubtful entry
  // must not lead to the answer "no chat".
  if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  const std::string store = os::join_path(entry, "store.db");
  // A directory without store.db is skipped. Another failure, such as EACCES, leaves the question
  // open and therefore counts.
  if (::lstat(store.c_str(), &st) != 0) return errno != ENOENT;
  if (!S_ISREG(st.st_mode)) return true;
  const CheckedRead meta = read_checked_file(os::join_path(entry, "meta.json"), kMaxCursorChatMeta, false);
  if (meta.status != CheckedRead::Status::Read) return true;
  auto value = json::parse_value(meta.bytes);
  if (!value) return true;
  // The number itself is not used; a missing or non-numeric createdAtMs means the metadata has an
  // unknown shape, which counts as a chat. Past this check the value is known to be an object, so
  // as_object below is valid.
  const json::Value* created = value->if_object() ? value->as_object().find("createdAtMs") : nullptr;
  if (created == nullptr || !created->is_number()) return true;
  const json::Value* has = value->as_object().find("hasConversation");
  if (has == nullptr || !has->is_bool()) return true;
  if (!has->as_bool()) return false;
  const json::Value* subagent = value->as_object().find("isSubagent");
  // An explicit true is needed to skip the entry. With createdAtMs 1 and hasConversation true,
  // isSubagent true gives false, while a missing or non-boolean isSubagent gives true.
  return !(subagent != nullptr && subagent->is_bool() && subagent->as_bool());
}

}  // namespace

// Cursor gets the effort inside the model id: model "m" and an effort named "high" give
// "m[effort=high]". An empty optional in a successful result means that no model argument is
// wanted, so callers must check both layers.
LaunchResult<std::optional<std::string>> cursor_model_value(const std::optional<std::string>& model,
                                                            std::optional<EffortLevel> effort) {
  if (!model && !effort) return std::nullopt;
  if (!model) {
    return std::unexpected(LaunchError::unsupported(Provider::Cursor, "an effort without an explicit model id"));
  }
  if (!effort) return *model;
  // This check is reached only with an effort set. An id such as "m[effort=low]" on its own has
  // already been returned unchanged, while adding a second bracket group to it is refused.
  if (model->find('[') != std::string::npos) {
    return std::unexpected(
        LaunchError::invalid_model("model id already carries bracket parameters; drop the effort or the parameters"));
  }
  return fmt::format("{}[effort={}]", *model, effort_name(*effort));
}

// Returns the plugin root. The manifest is built up along the way and gains a key only after the
// matching file was written, so it does not name a file whose write failed.
LaunchResult<std::string> write_cursor_plugin_dir(std::string_view state_dir,
                                                  const std::optional<std::string>& instructions,
                                                  const std::optional<McpBridge>& bridge) {
  const std::string root = os::join_path(state_dir, "zintu-plugin");
  if (auto r = ensure_private_dir(root, kPluginDirReplaced); !r) return std::unexpected(std::move(r.error()));
  if (auto r = ensure_private_dir(os::join_path(root, ".cursor-plugin"), kPluginDirReplaced); !r) {
    return std::unexpected(std::move(r.error()));
  }
  json::Object manifest;
  manifest.push_back("name", "zintu-session");
  manifest.push_back("version", "1.0.0");
  manifest.push_back("description", "Zintu desktop context");
  if (instructions) {
    const std::string rules = os::join_path(root, "rules");
    if (auto r = ensure_private_dir(rules, kPluginDirReplaced); !r) return std::unexpected(std::move(r.error()));
    if (auto w = write_checked_private_file(os::join_path(rules, "zintu.mdc"), rule_file(*instructions),
                                            kPluginFileReplaced);
        !w) {
      return std::unexpected(std::move(w.error()));
    }
    // Manifest paths are relative to the plugin root, unlike the joined paths used for writing.
    manifest.push_back("rules", json::Array{json::Value("rules/zintu.mdc")});
  }
  if (bridge) {
    auto config = mcp_config(*bridge);
    if (!config) return std::unexpected(std::move(config.error()));
    if (auto w = write_checked_private_file(os::join_path(root, ".mcp.json"), *config, kPluginFileReplaced); !w) {
      return std::unexpected(std::move(w.error()));
    }
    manifest.push_back("mcpServers", ".mcp.json");
  }
  // Written last: an earlier failure returns before plugin.json is touched.
  if (auto w = write_checked_private_file(os::join_path(root, ".cursor-plugin/plugin.json"),
                                          json::to_pretty_text(manifest), kPluginFileReplaced);
      !w) {
    return std::unexpected(std::move(w.error()));
  }
  return root;
}

LaunchResult<LaunchPlan> cursor_terminal_args(const TerminalLaunch& launch) {
  const TuiRequest& request = *launch.request;
  LaunchPlan plan{{}, std::nullopt, std::nullopt, launch.env};
  if (request.instructions || request.mcp_bridge) {
    auto root = write_cursor_plugin_dir(launch.state_dir, request.instructions, request.mcp_bridge);
    if (!root) return std::unexpected(std::move(root.error()));
    // Arguments are kept as UTF-8 text, so a state directory whose path is not valid UTF-8 fails
    // here.
    auto text = os_str_to_utf8(*root);
    if (!text) return std::unexpected(std::move(text.error()));
    push_arg_pair(plan.args, "--plugin-dir", *text);
  }
  // An explicit id wins over continue_latest, and the chat folder is then not examined at all.
  if (request.resume_id) {
    push_arg_pair(plan.args, "--resume", *request.resume_id);
  } else if (request.continue_latest && cursor_chat_may_exist(launch.env, request.cwd)) {
    plan.args.emplace_back("--continue");
  }
  auto model = cursor_model_value(request.model, request.effort);
  if (!model) return std::unexpected(std::move(model.error()));
  // The outer result was checked above; this tests the inner optional, which is empty when neither
  // model nor effort was given.
  if (*model) push_arg_pair(plan.args, "--model", **model);
  // ReadOnly and FullAccess each add their own flag; any other level adds none and leaves Cursor's
  // default mode in force.
  if (launch.permission == Permission::ReadOnly) push_arg_pair(plan.args, "--mode", "ask");
  if (launch.permission == Permission::FullAccess) plan.args.emplace_back("--force");
  if (request.trust_cwd) plan.args.emplace_back("--trust");
  // A prompt of nothing but white space is dropped, but a kept prompt is passed untrimmed. The
  // "--" ends option parsing, so a prompt starting with a dash is not read as a flag. This has to
  // stay the last addition, since later flags would be taken as positional text.
  if (request.initial_prompt && !os::trim_white_space(*request.initial_prompt).empty()) {
    push_arg_pair(plan.args, "--", *request.initial_prompt);
  }
  return plan;
}

LaunchResult<LaunchPlan> cursor_run_args(const ValidatedRun& run) {
  // Called for its error alone: an unsupported pair of model and effort is refused before a
  // process starts. The value is dropped, and the argument list is just "acp".
  if (auto model = cursor_model_value(run.request->model, run.request->effort); !model) {
    return std::unexpected(std::move(model.error()));
  }
  return LaunchPlan{{"acp"}, std::nullopt, std::nullopt, run.env};
}

LaunchResult<SignInPlan> cursor_sign_in(const SignInLaunch& launch) {
  if (launch.method == LoginMethod::DeviceCode) {
    return std::unexpected(LaunchError::unsupported(Provider::Cursor, "device-code login"));
  }
  std::error_code ec;
  // An existing directory is not an error for create_directories, so signing in again to the same
  // account works.
  std::filesystem::create_directories(os::join_path(launch.account_home, ".cursor"), ec);
  if (ec) return std::unexpected(LaunchError::io(ec.value()));
  auto home = os_str_to_utf8(launch.account_home);
  if (!home) return std::unexpected(std::move(home.error()));
  SignInPlan plan{{"login"}, {}, launch.env, false};
  // Replaces HOME in the plan's copy of the environment, so the login command resolves its
  // home-relative files inside the account's home.
  plan.env["HOME"] = *home;
  plan.guidance =
      "Cursor opens browser sign-in and saves credentials using its file store inside this account's private home. "
      "macOS Keychain access is not required.";
  return plan;
}

// Gives the MD5 digest as 32 lowercase hex digits. The input must already be canonical: a trailing
// slash or a symlinked spelling of the same directory gives a different key.
std::string cursor_workspace_key(std::string_view canonical_cwd) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(canonical_cwd.data(), canonical_cwd.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  // Two digits per byte keep leading zeros: byte 10 becomes "0a", not "a".
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Leans towards true: false needs a successful listing in which chat_counts skipped every entry,
// and an empty listing qualifies. The lookup uses the environment meant for the child, not that of
// this process.
bool cursor_chat_may_exist(const Env& env, std::string_view cwd) {
  std::optional<std::string> config;
  // XDG_CONFIG_HOME takes precedence and uses "cursor" without the dot. If it is set but child_dir
  // yields nothing, the answer is true and HOME is not tried.
  if (const auto xdg = env.find("XDG_CONFIG_HOME"); xdg != env.end()) {
    config = child_dir(xdg->second, "cursor");
  } else if (const auto home = env.find("HOME"); home != env.end()) {
    config = child_dir(home->second, ".cursor");
  } else {
    return true;
  }
  if (!config) return true;
  const std::optional<std::string> chats = child_dir(*config, "chats");
  if (!chats) return true;
  // The key is a hash of the path's bytes, so the path is resolved first; if that fails, no folder
  // can be named and the answer stays true.
  const std::expected<std::string, int> canonical = os::canonical_path(std::string(cwd));
  if (!canonical || !os_str_to_utf8(*canonical)) return true;
  const std::optional<std::string> folder = child_dir(*chats, cursor_workspace_key(*canonical));
  if (!folder) return true;
  const std::optional<std::vector<std::string>> entries = list_dir_bounded(*folder);
  if (!entries) return true;
  for (const std::string& entry : *entries) {
    if (chat_counts(entry)) return true;
  }
  return false;
}

}  // namespace zintu::providers
