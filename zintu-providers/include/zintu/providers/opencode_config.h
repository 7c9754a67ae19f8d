#pragma once
// OpenCode's configuration for one launch: the generated document (permissions,
// the MCP bridge, terminal instructions; for OpenCode 2 also the default agent,
// the model and no updates) written into the launch's state folder and named
// in the launch environment, and the parts of the account's own configuration
// (JSON or JSONC) that OpenCode 2 keeps: its providers and default model.
//
// Stateless; runs on the thread that prepares the launch. A failure may leave
// files written and variables set by the steps before it.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "zintu/json/value.h"
#include "zintu/launch/effort.h"
#include "zintu/launch/error.h"
#include "zintu/launch/profile.h"
#include "zintu/provider_start/request.h"

namespace zintu::providers {

//! The address of OpenCode's published configuration schema.
inline constexpr std::string_view kOpenCodeSchema = "https://opencode.ai/config.json";

inline constexpr std::string_view kOpenCodeAccountConfigBound =
    "OpenCode account configuration must be bounded JSON or JSONC.";

//! A model id must read provider/model before any "#": InvalidModel otherwise.
LaunchResult<void> check_opencode_model_id(const std::optional<std::string>& model);

//! The protocol 1 document as opencode.json (with zintu-instructions.md for
//! instructions) in the state folder; sets OPENCODE_CONFIG.
LaunchResult<void> write_opencode_config(bool bash_allowed, bool edit_allowed, const std::optional<McpBridge>& bridge,
                                         std::string_view state_dir, Env& env,
                                         const std::optional<std::string>& instructions);

//! The OpenCode 2 document: the account's kept members merged with the
//! protocol 1 document, the schema, no updates, the build agent and the model
//! (with its effort); also OPENCODE_CONFIG_DIR, the project and Claude Code
//! switches, XDG_STATE_HOME and OPENCODE_CONFIG_CONTENT.
LaunchResult<void> write_opencode_config_v2(const std::optional<std::string>& model, std::optional<EffortLevel> effort,
                                            bool bash_allowed, bool edit_allowed,
                                            const std::optional<McpBridge>& bridge, std::string_view state_dir,
                                            Env& env, const std::optional<std::string>& instructions);

//! The account's "provider", "providers" and "model" members from
//! opencode/opencode.json then opencode/opencode.jsonc of its configuration
//! home; creates opencode-config in the state folder and sets
//! OPENCODE_CONFIG_DIR to it.
LaunchResult<json::Value> read_opencode_account_config(Env& env, std::string_view state_dir);

//! OpenCode's configuration home: XDG_CONFIG_HOME of the launch, else
//! HOME/.config; none without either.
std::optional<std::string> opencode_config_home(const Env& env);

//! OpenCode installs its plug-in kit (@opencode-ai/plugin, tens of MB from
//! the npm registry) into each configuration folder whose package lock does
//! not name it: its own home's opencode folder and OPENCODE_CONFIG_DIR. The
//! kit serves plug-ins kept in such a folder, and a launch's folders hold
//! none (the host's own plug-in needs no kit), so for each folder without a
//! lock this records the kit in one: OpenCode then fetches nothing, and no
//! run that ends early leaves half a copy behind. Io on failure.
LaunchResult<void> record_opencode_plugin_kit(const Env& env);

//! Objects merged member by member; anything else replaces the target.
void merge_json_into(json::Value& target, const json::Value& source);

//! The JSONC text as JSON: comments and trailing commas turned into spaces;
//! none for an unterminated block comment.
std::optional<std::string> strip_jsonc(std::string_view text);

//! Creates the folder and its missing parents with `mode` (before the umask);
//! an existing folder is accepted. Io on failure.
LaunchResult<void> make_directories(const std::string& path, mode_t mode);

}  // namespace zintu::providers
