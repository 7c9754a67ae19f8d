/*
 * Hands the OpenCode plug-in the loopback port and token it needs to reach the host, by writing
 * files into a private directory and pointing the launch environment at them. The address and
 * token are checked before anything touches the disk. Then one of two forms is chosen: when the
 * launch environment already carries an inline configuration, a small package is written and named
 * there; otherwise a single module and a configuration file are written. Either way the launch
 * environment changes last, so a failed call leaves it as it was, though files written earlier
 * stay.
 */
#include "provider_terminals/opencode_inbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "control/wire.h"
#include "provider_terminals/opencode_plugin_files.h"
#include "provider_terminals/session_process.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/utf8.h"

namespace zintu::provider_terminals {

namespace {

// Adds a "/" only when `dir` lacks one: "/a" and "/a/" both give "/a/name".
std::string inbox_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

// The value after `flag` in the tool's arguments.
std::optional<std::string> argument(const std::vector<std::string>& args, std::string_view flag) {
  // The first match counts, and a flag that stands last has no value. The next argument is taken
  // as it is, even if it looks like another flag.
  const auto found = std::ranges::find(args, flag);
  if (found == args.end() || found + 1 == args.end()) return std::nullopt;
  return *(found + 1);
}

// The agent, model and variant of a session opened for a note.
void add_start_screen_options(json::Object& options, const std::vector<std::string>& args) {
  const std::optional<std::string> agent = argument(args, "--agent");
  const std::optional<std::string> model = argument(args, "--model");
  // Agent and model go in together or not at all; leaving them out is no error, and the inbox is
  // still installed.
  if (!agent || !model || !os::is_valid_utf8(*agent) || !os::is_valid_utf8(*model)) return;
  const std::size_t slash = model->find('/');
  // Splits at the first slash, so "a/b/c" gives provider "a" and model "b/c"; "/b", "a/" and "a"
  // add nothing.
  if (slash == 0 || slash == std::string::npos || slash + 1 == model->size()) return;
  options.push_back("agent", *agent);
  json::Object chosen;
  chosen.push_back("providerID", model->substr(0, slash));
  chosen.push_back("modelID", model->substr(slash + 1));
  options.push_back("model", std::move(chosen));
  if (const std::optional<std::string> variant = argument(args, "--variant"); variant && os::is_valid_utf8(*variant)) {
    options.push_back("variant", *variant);
  }
}

}  // namespace

[[nodiscard]] std::expected<void, AppError> install_opencode_inbox(terminal::Env& launch_env, const std::string& private_dir,
                                                     const terminal::Env& control, const std::vector<std::string>& args) {
  // The endpoint the plug-in asks, and its token.
  const auto address_text = control.find("ZINTU_CONTROL_ADDR");
  if (address_text == control.end()) return fail("Missing terminal inbox address");
  auto address = os::SocketAddress::parse(address_text->second);
  if (!address) return std::unexpected(std::move(address.error()));
  const os::SocketAddress loopback = *os::SocketAddress::parse("127.0.0.1:0");
  if (address->v6 || address->ip != loopback.ip) return fail("Invalid terminal inbox address");
  const auto token = control.find("ZINTU_CONTROL_TOKEN");
  if (token == control.end()) return fail("Missing terminal inbox token");
  // The paths go into JSON text, which holds only UTF-8.
  if (!os::is_valid_utf8(private_dir)) return fail("Invalid terminal directory");
  json::Object options;
  options.push_back("port", static_cast<std::uint64_t>(address->port));
  options.push_back("token", token->second);
  add_start_screen_options(options, args);

  // Package form, named in the inline configuration.
  if (const auto inline_config = launch_env.find("OPENCODE_CLI_CONFIG_CONTENT"); inline_config != launch_env.end()) {
    auto config = json::parse_value(inline_config->second);
    if (!config) return std::unexpected(std::move(config.error()));
    // A JSON null counts as an empty configuration; arrays, strings and numbers are refused.
    if (config->is_null()) *config = json::Object();
    if (!config->is_object()) return fail("Invalid inline OpenCode configuration");
    const std::string package = inbox_path(private_dir, "zintu-inbox");
    // Fails when the directory exists, so this form can be installed once per `private_dir`.
    if (::mkdir(package.c_str(), 0700) != 0) return std::unexpected(AppError::from_failure(os_failure(errno)));
    json::Object exports;
    // The target must match the "tui.js" written below.
    exports.push_back("./tui", "./tui.js");
    json::Object description;
    description.push_back("name", "zintu-inbox");
    description.push_back("version", "0.0.0");
    description.push_back("type", "module");
    description.push_back("exports", std::move(exports));
    const std::pair<std::string_view, std::string> files[] = {
        {"opencode_inbox.mjs", std::string(kOpenCodeInboxModule)},
        {"tui.js", std::string(kOpenCodePackageEntry)},
        {"package.json", json::to_text(json::Value(std::move(description)))},
    };
    for (const auto& [name, content] : files) {
      if (auto written = write_new_private_file(inbox_path(package, name), content); !written) return written;
    }
    json::Object entry;
    entry.push_back("package", package);
    entry.push_back("options", std::move(options));
    json::Array plugins;
    plugins.push_back(std::move(entry));
    // Replaces an existing "plugins" member; the other members are kept.
    config->as_object().insert_or_assign("plugins", std::move(plugins));
    inline_config->second = json::to_text(*config);
    return {};
  }

  // Module form, named by the terminal-interface configuration.
  const std::string module = inbox_path(private_dir, "zintu-terminal-inbox.mjs");
  const std::string tui_config = inbox_path(private_dir, "zintu-tui.json");
  json::Array plugin;
  // Each plug-in is a pair of module path and options: {"plugin": [["<module>", {"port": ...}]]}.
  plugin.push_back(module);
  plugin.push_back(std::move(options));
  json::Array plugins;
  plugins.push_back(std::move(plugin));
  json::Object document;
  document.push_back("plugin", std::move(plugins));
  if (auto written = write_new_private_file(module, kOpenCodeInboxModule); !written) return written;
  if (auto written = write_new_private_file(tui_config, json::to_text(json::Value(std::move(document)))); !written) {
    return written;
  }
  // Set only once both files exist; an earlier value is overwritten.
  launch_env["OPENCODE_TUI_CONFIG"] = tui_config;
  return {};
}

}  // namespace zintu::provider_terminals
