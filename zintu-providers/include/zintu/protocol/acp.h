#pragma once
// The Agent Client Protocol as the host reads it: session updates turned into
// RunEvent records (answer chunks, tool calls, usage and context window) with
// the little state that needs, and the fixed policy that answers a provider's
// permission requests without asking anyone.
//
// The state belongs to the one thread that reads the provider's output; the
// functions need no lock.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/domain/config.h"
#include "zintu/json/value.h"
#include "zintu/supervisor/run_event.h"

namespace zintu::providers {

struct ToolEntry {
  std::string title;
  bool finished = false;
};

//! The state of one ACP conversation (or one Grok line parser). Created empty,
//! never reset.
struct AcpTurnState {
  //! Every non-empty answer chunk, in arrival order.
  std::string answer_text;
  std::optional<std::string> session_id;
  //! Tool calls seen so far, by id.
  std::map<std::string, ToolEntry> tools;
  bool final_sent = false;
};

//! Stores the id and appends RunEvent::SessionId when it is new or different.
void note_session_id(AcpTurnState& state, std::string_view id, std::vector<RunEvent>& events);
//! Translates one update object by its "sessionUpdate" kind; unknown kinds
//! yield nothing. Never fails.
void apply_session_update(AcpTurnState& state, const json::Value& update, std::vector<RunEvent>& events);
//! Appends RunEvent::FinalText with the answer so far, once.
void emit_final_text(AcpTurnState& state, std::vector<RunEvent>& events);

//! "title", "name" or "kind", else "tool".
std::string tool_title(const json::Value& update);
//! {"title","kind","locations"}, each only when the update has it.
json::Value tool_input_fallback(const json::Value& update);
//! The text of one item of a tool call's "content": "diff {path}", the text of
//! a "content" item, or none.
std::optional<std::string> tool_content_text(const json::Value& item);
//! Ends an open call on a terminal status word, with its output.
void close_tool_call(AcpTurnState& state, const json::Value& update, std::string_view status,
                     std::vector<RunEvent>& events);

//! Whether the policy allows a tool call: reading kinds always; under
//! Workspace also writes inside `workspace_root` and, with `allow_execute`,
//! "execute"; everything under FullAccess.
bool permission_allowed(bool allow_execute, domain::Permission permission, std::string_view workspace_root,
                        const json::Value& tool_call);
//! The "path" strings of the tool call's "locations".
std::vector<std::string> location_paths(const json::Value& tool_call);
//! A one-time answer of the right kind before a standing one; none when the
//! provider offers no fitting option.
std::optional<std::string> choose_permission_option(const json::Value& options, bool allowed);
//! {"outcome":{"outcome":"selected","optionId":…}} or {"outcome":{"outcome":"cancelled"}}.
json::Value permission_response(const std::optional<std::string>& option_id);

}  // namespace zintu::providers
