#pragma once
// The agent's context object, the reply of the control operation `Context`:
// its own conversation and channels within its space cut to budgets, its
// team, memory, folders, intelligence and computer status, workflow roles,
// the work of its children, and the windows, profiles, forms and connectors
// it may use. A context that would pass the reply's bound leaves out the
// largest connector tool lists, and those holding a tool nested too deep for
// it, and says how to read them one by one.
//
// Each call works on the state it is given (and, through the host, on the
// agent's folders and statuses) and builds its reply afresh; any thread may
// call them.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_host.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::control {

inline constexpr std::size_t kContextMessageBytes = 8192;
inline constexpr std::size_t kContextChannelBytes = 4096;
inline constexpr std::size_t kContextTaskTextBytes = 4096;
inline constexpr std::size_t kContextBlockReasonBytes = 2048;
inline constexpr std::size_t kContextFolders = 64;

//! What a connector's page says in place of a tool that cannot travel in a
//! reply (the tool's depth, then the deepest a page carries).
inline constexpr std::string_view kToolTooLarge = "This tool alone is larger than a reply may be";
inline constexpr std::string_view kToolTooDeep = "This tool nests {} levels deep, more than the {} a reply may carry";

//! Keeps the newest messages (at most 8) whose bodies, each excerpted to at
//! most 2048 bytes, fit `budget` bytes together; oldest first. True when a
//! message was dropped or a body changed.
bool bound_history(std::vector<domain::Message>& messages, std::size_t budget);

//! The 22 workflow roles in declaration order: "role", "label", "base_role",
//! "kind", "workflows" (the built-in workflows using it) and "members" (its
//! preset members resolved for `config`). A failing preset fails the whole.
[[nodiscard]] std::expected<json::Array, AppError> workflow_role_catalog(const domain::AppState& state,
                                                           const domain::AgentConfig& config);

//! The first 64 folders as {"id", "name"}, with "path" when `include_paths`.
json::Array available_folder_entries(std::span<const AgentFolder> folders, bool include_paths);

//! The task with its goal and result cut to 4096 bytes, the summaries of its
//! work to 4096 bytes and a block's reason to 2048 bytes.
void cut_task_texts(domain::Task& task);

//! The `Context` reply for `agent`, written as compact JSON; `terminal`
//! tells a provider terminal's grant from a supervised run's. The connectors'
//! tool lists are the host's shared texts, each written into the reply once:
//! a context costs about its own size.
[[nodiscard]] std::expected<std::string, AppError> agent_context_reply(ControlHost& host, const domain::AppState& state,
                                                                       const Uuid& agent, bool terminal);

//! The `ConnectorTools` reply, written as compact JSON: one enabled
//! connector of the agent's desktop with its tools from index `from`, as many
//! as one reply holds as written; when more remain, "tools_cut" says how many
//! were shown and how to read on. A tool that no reply could carry (too large,
//! or nested too deep) is named in its place with why.
[[nodiscard]] std::expected<std::string, AppError> connector_tools_reply(ControlHost& host,
                                                                         const domain::AppState& state,
                                                                         const Uuid& agent, const Uuid& connector,
                                                                         std::uint64_t from);

}  // namespace zintu::control
