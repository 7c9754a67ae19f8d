/*
 * Checks the order of an event stream and folds events into a list of messages. StreamVerifier
 * keeps the state of the run and the IDs of open messages and tool calls; MessageList keeps the
 * conversation itself. The two share no state, and neither calls the other, so apply does not
 * depend on verify having accepted an event. In both, a refused event leaves the state as it was,
 * and both word their refusals through one helper.
 */
#include "agui/protocol.h"

#include <fmt/format.h>

namespace zintu::agui {
namespace {

using E = Event;

// Gives texts such as "Cannot send event type 'RUN_FINISHED': A text message is still open."
std::unexpected<AppError> refuse(const Event& event, std::string_view why) {
  return std::unexpected(AppError::from_text(fmt::format("Cannot send event type '{}': {}", event_type(event), why)));
}

}  // namespace

// The checks before the visit concern the run as a whole; those inside concern the single event
// type. RUN_STARTED passes the first group in every state, because it may open a new run after an
// ended one.
std::expected<void, AppError> StreamVerifier::verify(const Event& event) {
  const bool starts = std::holds_alternative<E::RunStarted>(event.v);
  if (run_errored_ && !starts) return refuse(event, "The run has already errored with 'RUN_ERROR'.");
  if (run_finished_ && !starts) return refuse(event, "The run has already finished with 'RUN_FINISHED'.");
  // RUN_ERROR may come first, for a failure before the run began. It sets run_errored_, so only
  // RUN_STARTED is accepted after it.
  if (!run_started_ && !starts && !std::holds_alternative<E::RunError>(event.v)) {
    return refuse(event, "First event must be 'RUN_STARTED'.");
  }
  return std::visit(
      [&](const auto& e) -> std::expected<void, AppError> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::RunStarted>) {
          if (run_started_ && !run_finished_ && !run_errored_) return refuse(event, "The run has already started.");
          run_started_ = true;
          run_finished_ = false;
          run_errored_ = false;
          // A run that ended in an error can leave messages and calls open; clearing them lets the
          // next run use the same IDs again.
          open_messages_.clear();
          open_tool_calls_.clear();
        } else if constexpr (std::is_same_v<T, E::RunFinished>) {
          if (!open_messages_.empty()) return refuse(event, "A text message is still open.");
          if (!open_tool_calls_.empty()) return refuse(event, "A tool call is still open.");
          run_finished_ = true;
        } else if constexpr (std::is_same_v<T, E::RunError>) {
          // Open messages and tool calls do not hinder an error, unlike a regular finish.
          run_errored_ = true;
        } else if constexpr (std::is_same_v<T, E::TextMessageStart>) {
          // The insert both tests and opens the ID. An ID that has been ended may be started
          // again.
          if (!open_messages_.insert(e.message_id).second) {
            return refuse(event, fmt::format("A text message with ID '{}' is already in progress.", e.message_id));
          }
        } else if constexpr (std::is_same_v<T, E::TextMessageContent>) {
          if (!open_messages_.contains(e.message_id)) {
            return refuse(event, fmt::format("No active text message found with ID '{}'.", e.message_id));
          }
        } else if constexpr (std::is_same_v<T, E::TextMessageEnd>) {
          if (open_messages_.erase(e.message_id) == 0) {
            return refuse(event, fmt::format("No active text message found with ID '{}'.", e.message_id));
          }
        } else if constexpr (std::is_same_v<T, E::ToolCallStart>) {
          if (!open_tool_calls_.insert(e.tool_call_id).second) {
            return refuse(event, fmt::format("A tool call with ID '{}' is already in progress.", e.tool_call_id));
          }
        } else if constexpr (std::is_same_v<T, E::ToolCallArgs>) {
          if (!open_tool_calls_.contains(e.tool_call_id)) {
            return refuse(event, fmt::format("No active tool call found with ID '{}'.", e.tool_call_id));
          }
        } else if constexpr (std::is_same_v<T, E::ToolCallEnd>) {
          if (open_tool_calls_.erase(e.tool_call_id) == 0) {
            return refuse(event, fmt::format("No active tool call found with ID '{}'.", e.tool_call_id));
          }
        }
        // Types without a branch, such as snapshots, tool results and custom events, only need a
        // run in progress.
        return {};
      },
      event.v);
}

// Gives the first match, or null. The pointer goes into the vector, so a later change to the list
// can invalidate it.
const Message* MessageList::find(std::string_view id) const {
  for (const Message& m : messages_) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

Message* MessageList::find_mutable(std::string_view id) {
  for (Message& m : messages_) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Searches from the newest message back, so if a call ID occurs in several messages, the latest
// one receives the arguments.
ToolCall* MessageList::find_tool_call(std::string_view id) {
  for (auto m = messages_.rbegin(); m != messages_.rend(); ++m) {
    for (ToolCall& call : m->tool_calls) {
      if (call.id == id) return &call;
    }
  }
  return nullptr;
}

// Events that do not alter the conversation, such as the end of a message or of a call, are
// accepted and ignored.
std::expected<void, AppError> MessageList::apply(const Event& event) {
  return std::visit(
      [&](const auto& e) -> std::expected<void, AppError> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::TextMessageStart>) {
          messages_.push_back(Message{.id = e.message_id, .role = e.role, .content = std::string()});
        } else if constexpr (std::is_same_v<T, E::TextMessageContent>) {
          Message* message = find_mutable(e.message_id);
          if (message == nullptr) return refuse(event, fmt::format("No message with ID '{}'.", e.message_id));
          // Messages made by a tool call start have no content yet; the first delta creates it.
          if (!message->content) message->content.emplace();
          message->content->append(e.delta);
        } else if constexpr (std::is_same_v<T, E::MessagesSnapshot>) {
          // Messages the list holds keep their places with the snapshot's
          // content; those the snapshot leaves out go, and new ones follow in
          // the snapshot's order.
          std::vector<Message> next;
          next.reserve(e.messages.size());
          const auto in_snapshot = [&](std::string_view id) -> const Message* {
            for (const Message& m : e.messages) {
              if (m.id == id) return &m;
            }
            return nullptr;
          };
          // With a, b, c in the list and c, d, a in the snapshot, this loop gives a, c and the
          // next one adds d.
          for (const Message& old : messages_) {
            if (const Message* kept = in_snapshot(old.id)) next.push_back(*kept);
          }
          for (const Message& m : e.messages) {
            // find still searches the old list, so messages_ must not be replaced before this loop
            // has ended.
            if (find(m.id) == nullptr) next.push_back(m);
          }
          messages_ = std::move(next);
        } else if constexpr (std::is_same_v<T, E::ToolCallStart>) {
          ToolCall call{.id = e.tool_call_id, .function = {.name = e.tool_call_name, .arguments = {}}};
          // Only the last message is considered as the parent. Otherwise a new assistant message
          // takes the parent's ID, or the call's ID when no parent is named.
          if (e.parent_message_id && !messages_.empty() && messages_.back().id == *e.parent_message_id) {
            messages_.back().tool_calls.push_back(std::move(call));
          } else {
            messages_.push_back(Message{.id = e.parent_message_id.value_or(e.tool_call_id),
                                        .role = Role::Assistant,
                                        .tool_calls = {std::move(call)}});
          }
        } else if constexpr (std::is_same_v<T, E::ToolCallArgs>) {
          ToolCall* call = find_tool_call(e.tool_call_id);
          if (call == nullptr) return refuse(event, fmt::format("No tool call with ID '{}'.", e.tool_call_id));
          call->function.arguments.append(e.delta);
        } else if constexpr (std::is_same_v<T, E::ToolCallResult>) {
          // The result becomes a message of its own, tied to its call by ID alone; the call is not
          // looked up.
          messages_.push_back(Message{.id = e.message_id,
                                      .role = Role::Tool,
                                      .content = e.content,
                                      .tool_call_id = e.tool_call_id});
        }
        return {};
      },
      event.v);
}

}  // namespace zintu::agui
