/*
 * Turns an agent's session updates into RunEvents and decides how to answer its permission
 * requests. apply_session_update picks a branch by the update's sessionUpdate word and appends to
 * the caller's event list, while AcpTurnState carries what must last between updates: the session
 * id, the answer text so far and the tool calls seen. The permission half keeps no state:
 * permission_allowed gives a yes or no, choose_permission_option turns that into one of the
 * agent's own option ids, and permission_response wraps the id as the reply.
 */
#include "zintu/protocol/acp.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "zintu/json/writer.h"
#include "zintu/launch/output.h"
#include "zintu/os/paths.h"

namespace zintu::providers {
namespace {

// Updates with none of these keys share the id "unknown", and so share one entry in the tool map.
std::string tool_call_id(const json::Value& update) {
  return std::string(first_string_field(update, {"toolCallId", "tool_call_id", "id"}).value_or("unknown"));
}

// Any other word, such as "pending" or an empty status, gives nullopt, which close_tool_call takes
// to mean the call is still running.
std::optional<RunOutcome> terminal_status(std::string_view word) {
  if (word == "completed" || word == "success" || word == "succeeded") return RunOutcome::Completed;
  if (word == "failed" || word == "failure" || word == "error") return RunOutcome::Failed;
  if (word == "cancelled" || word == "canceled") return RunOutcome::Cancelled;
  return std::nullopt;
}

void open_tool_call(AcpTurnState& state, const json::Value& update, std::vector<RunEvent>& events) {
  std::string id = tool_call_id(update);
  std::string title = tool_title(update);
  const json::Value* raw = json_member(update, "rawInput");
  json::Value input = raw != nullptr ? *raw : tool_input_fallback(update);
  // Stored before the event below moves id and title away. close_tool_call reads the title from
  // this entry, so the closing update need not repeat it.
  state.tools[id] = ToolEntry{title, false};
  events.push_back(RunEvent{RunEvent::ToolCall{std::move(id), std::move(title), std::move(input)}});
}

// Usage counts, each from the first key of its list that holds an unsigned integer.
struct UsageKeys {
  Keys input, cached, creation, output;
};

std::optional<RunEvent> usage_event(const json::Value& source, const UsageKeys& keys) {
  RunEvent::Usage usage{first_u64_field(source, keys.input), first_u64_field(source, keys.cached),
                        first_u64_field(source, keys.creation), first_u64_field(source, keys.output),
                        std::nullopt};
  // This tests whether the counts are present, not their size: a reported 0 still makes an event,
  // and only four missing counts make none.
  if (!usage.input_tokens && !usage.cached_input_tokens && !usage.cache_creation_input_tokens &&
      !usage.output_tokens) {
    return std::nullopt;
  }
  return RunEvent{usage};
}

// The absolute path with the symbolic links of its existing leading part
// resolved; the part that does not exist yet is kept as written. None when a
// link on the way cannot be resolved (a write through it could land anywhere).
std::optional<std::string> resolve_links(std::string_view path) {
  // Grows one component at a time. If /w is a plain directory and /w/a links to /data, then /w/a/x
  // passes through /w and /data and ends as /data/x.
  std::string resolved;
  const auto parts = os::path_components(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string next = resolved + "/" + std::string(parts[i]);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // A missing component or a non-directory parent means nothing further down can exist, so the
      // rest holds no links to resolve. Other errors, such as EACCES, leave the real location
      // unknown.
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      for (std::size_t j = i; j < parts.size(); ++j) resolved += "/" + std::string(parts[j]);
      return resolved;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      // realpath follows a whole chain of links at once and fails on a dangling one, so a link to
      // a missing target gives nullopt and is not kept as written.
      if (::realpath(next.c_str(), target) == nullptr) return std::nullopt;
      // A link to the root becomes an empty string because the next round adds its own slash;
      // keeping "/" would give "//x".
      next = std::strcmp(target, "/") == 0 ? std::string() : std::string(target);
    }
    resolved = std::move(next);
  }
  return resolved.empty() ? std::string("/") : resolved;
}

bool inside_workspace(std::string_view path, std::string_view root) {
  if (!path.starts_with('/')) return false;
  for (std::string_view c : os::path_components(path)) {
    // Refused before any resolving, because resolve_links keeps a tail that does not exist as
    // written: in /w/new/../../etc the dots would stay in the path that is compared.
    if (c == "..") return false;
  }
  const std::optional<std::string> real_path = resolve_links(path);
  // The root is resolved too, so that a workspace reached through a link is compared in the same
  // terms as the path.
  const std::optional<std::string> real_root = resolve_links(root);
  if (!real_path || !real_root) return false;
  return os::path_within(*real_path, *real_root);
}

std::optional<std::string> first_option(const json::Array& options, std::string_view kind) {
  for (const json::Value& option : options) {
    if (first_string_field(option, {"kind"}) != kind) continue;
    if (std::optional<std::string_view> id = first_string_field(option, {"optionId"})) return std::string(*id);
    // The first option of the wanted kind decides; without an optionId the search ends here, and a
    // later option of that kind is not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void note_session_id(AcpTurnState& state, std::string_view id, std::vector<RunEvent>& events) {
  // Agents may name the session with each update, so an event goes out only when the id is new or
  // has changed.
  if (state.session_id == id) return;
  state.session_id = std::string(id);
  events.push_back(RunEvent{RunEvent::SessionId{std::string(id)}});
}

void apply_session_update(AcpTurnState& state, const json::Value& update, std::vector<RunEvent>& events) {
  const std::optional<std::string_view> kind = first_string_field(update, {"sessionUpdate"});
  if (!kind) return;
  if (*kind == "agent_message_chunk") {
    const json::Value* content = json_member(update, "content");
    if (content == nullptr) return;
    std::string text = content_to_text(*content);
    if (text.empty()) return;
    // Appended before the move below empties text. The chunks gathered here become the FinalText
    // event.
    state.answer_text += text;
    events.push_back(RunEvent{RunEvent::Text{std::move(text)}});
  } else if (*kind == "tool_call") {
    open_tool_call(state, update, events);
    // A call can arrive already ended; then this one update yields both ToolCall and ToolFinished.
    if (std::optional<std::string_view> status = first_string_field(update, {"status"})) {
      close_tool_call(state, update, *status, events);
    }
  } else if (*kind == "tool_call_update") {
    const std::string status(first_string_field(update, {"status"}).value_or(""));
    // An update for an id not seen before opens the call first, so its ToolCall event comes ahead
    // of any ToolFinished.
    if (!state.tools.contains(tool_call_id(update))) open_tool_call(state, update, events);
    close_tool_call(state, update, status, events);
  } else if (*kind == "usage_update") {
    const std::optional<std::uint64_t> used = first_u64_field(update, {"used"});
    const std::optional<std::uint64_t> size = first_u64_field(update, {"size"});
    // One usage_update can yield two events, as the context window and the token counts are looked
    // up independently.
    if (used || size) events.push_back(RunEvent{RunEvent::ContextWindow{used, size}});
    if (auto usage = usage_event(update, {{"inputTokens", "input_tokens"},
                                          {"cachedInputTokens", "cached_input_tokens"},
                                          {"cacheCreationInputTokens", "cache_creation_input_tokens"},
                                          {"outputTokens", "output_tokens"}})) {
      events.push_back(std::move(*usage));
    }
  } else if (*kind == "turn_completed" || *kind == "response_completed") {
    // Here the counts sit in a nested usage object, not in the update itself as for usage_update.
    const json::Value* usage = json_member(update, "usage");
    if (usage == nullptr) return;
    if (auto event = usage_event(*usage, {{"input_tokens", "inputTokens"},
                                          {"cached_input_tokens", "cache_read_input_tokens", "cachedInputTokens"},
                                          {"cache_creation_input_tokens", "cacheCreationInputTokens"},
                                          {"output_tokens", "outputTokens"}})) {
      events.push_back(std::move(*event));
    }
  }
}

void emit_final_text(AcpTurnState& state, std::vector<RunEvent>& events) {
  // The flag makes repeated calls harmless. The event is sent even when no text was gathered.
  if (state.final_sent) return;
  state.final_sent = true;
  events.push_back(RunEvent{RunEvent::FinalText{state.answer_text}});
}

std::string tool_title(const json::Value& update) {
  return std::string(first_string_field(update, {"title", "name", "kind"}).value_or("tool"));
}

// Stands in for a missing rawInput. Keys the update lacks are left out, so the result may be an
// empty object.
json::Value tool_input_fallback(const json::Value& update) {
  json::Object input;
  for (std::string_view key : {"title", "kind", "locations"}) {
    if (const json::Value* v = json_member(update, key)) input.push_back(std::string(key), *v);
  }
  return input;
}

std::optional<std::string> tool_content_text(const json::Value& item) {
  const std::optional<std::string_view> type = first_string_field(item, {"type"});
  // A diff is reduced to its path; the changed text is not shown.
  if (type == "diff") return fmt::format("diff {}", first_string_field(item, {"path"}).value_or(""));
  if (type == "content") {
    if (const json::Value* content = json_member(item, "content")) return content_to_text(*content);
  }
  return std::nullopt;
}

void close_tool_call(AcpTurnState& state, const json::Value& update, std::string_view status,
                     std::vector<RunEvent>& events) {
  const std::optional<RunOutcome> outcome = terminal_status(status);
  if (!outcome) return;
  const std::string id = tool_call_id(update);
  const auto entry = state.tools.find(id);
  // Finished entries stay in the map, so a repeated "completed" neither reports the call twice nor
  // makes the caller open it again.
  if (entry == state.tools.end() || entry->second.finished) return;
  entry->second.finished = true;

  std::string text;
  const json::Value* raw = json_member(update, "rawOutput");
  // A string is taken as it is, without JSON quotes, and any other non-null value is serialised.
  // Only a missing or null rawOutput falls through to the content items.
  if (raw != nullptr && raw->is_string()) {
    text = raw->as_string();
  } else if (raw != nullptr && !raw->is_null()) {
    text = json::to_text(*raw);
  } else if (const json::Value* content = json_member(update, "content"); content != nullptr && content->is_array()) {
    for (const json::Value& item : content->as_array()) {
      std::optional<std::string> piece = tool_content_text(item);
      if (!piece) continue;
      if (!text.empty()) text += '\n';
      text += *piece;
    }
  }
  std::optional<std::string> output;
  // With no text the event carries no output at all, not an empty string.
  if (!text.empty()) output = truncate_for_display(text, kToolOutputLimit);
  events.push_back(RunEvent{RunEvent::ToolFinished{id, entry->second.title, std::move(output), *outcome}});
}

std::vector<std::string> location_paths(const json::Value& tool_call) {
  std::vector<std::string> paths;
  const json::Value* locations = json_member(tool_call, "locations");
  if (locations == nullptr || !locations->is_array()) return paths;
  for (const json::Value& location : locations->as_array()) {
    if (std::optional<std::string_view> path = first_string_field(location, {"path"})) paths.emplace_back(*path);
  }
  return paths;
}

// The order of the checks is the policy: FullAccess passes everything, the reading kinds pass at
// every level, and ReadOnly then refuses the rest. Only what remains depends on allow_execute or
// on the paths.
bool permission_allowed(bool allow_execute, domain::Permission permission, std::string_view workspace_root,
                        const json::Value& tool_call) {
  if (permission == domain::Permission::FullAccess) return true;
  // A call without a kind counts as "other", which matches no case below and is refused unless the
  // permission is FullAccess.
  const std::string_view kind = first_string_field(tool_call, {"kind"}).value_or("other");
  if (kind == "read" || kind == "search" || kind == "think" || kind == "fetch") return true;
  if (permission == domain::Permission::ReadOnly) return false;
  if (kind == "execute") return allow_execute;
  if (kind == "edit" || kind == "move" || kind == "delete") {
    const std::vector<std::string> paths = location_paths(tool_call);
    // all_of is true for an empty list, so a call that names no paths must be refused separately.
    // One path outside is enough to refuse: a move from /w/a to /tmp/a fails when the workspace is
    // /w.
    return !paths.empty() && std::ranges::all_of(paths, [&](const std::string& p) {
      return inside_workspace(p, workspace_root);
    });
  }
  return false;
}

std::optional<std::string> choose_permission_option(const json::Value& options, bool allowed) {
  const json::Array* list = options.if_array();
  if (list == nullptr || list->empty()) return std::nullopt;
  // The one-time option is preferred, so a single decision becomes a lasting one only when the
  // agent offers nothing narrower. If neither kind is offered the result is nullopt, which
  // permission_response reports as cancelled, even for an allowed call.
  if (auto once = first_option(*list, allowed ? "allow_once" : "reject_once")) return once;
  return first_option(*list, allowed ? "allow_always" : "reject_always");
}

// The two levels both use the key "outcome": for the id "a1" the reply is
// {"outcome":{"outcome":"selected","optionId":"a1"}}.
json::Value permission_response(const std::optional<std::string>& option_id) {
  json::Object inner;
  if (option_id) {
    inner.push_back("outcome", "selected");
    inner.push_back("optionId", *option_id);
  } else {
    inner.push_back("outcome", "cancelled");
  }
  json::Object outer;
  outer.push_back("outcome", std::move(inner));
  return outer;
}

}  // namespace zintu::providers
