#pragma once
// The AG-UI stream rules and the message list that events build.
//
// StreamVerifier refuses an event that breaks the protocol's ordering: a
// stream opens with RUN_STARTED (or fails at once with RUN_ERROR); a run is
// not started twice; a text message or tool call is started once and takes
// content, arguments and its end only while open; a run finishes only with
// every message and call closed; after RUN_FINISHED or RUN_ERROR only a new
// RUN_STARTED follows.
//
// MessageList applies events to messages: TEXT_MESSAGE_START opens a message,
// TEXT_MESSAGE_CONTENT appends to it, MESSAGES_SNAPSHOT replaces the list
// (messages already held keep their places, new ones follow),
// TOOL_CALL_START adds a call (to the parent message when it is the last one,
// else to a new assistant message), TOOL_CALL_ARGS appends to its arguments
// and TOOL_CALL_RESULT adds a tool message. Other events leave the list as it
// is.
//
// Both are plain values used by one thread.

#include <expected>
#include <set>
#include <string>
#include <vector>

#include "agui/events.h"
#include "zintu/error/app_error.h"

namespace zintu::agui {

class StreamVerifier {
 public:
  //! Takes the event into the state, or refuses it and keeps the state.
  [[nodiscard]] std::expected<void, AppError> verify(const Event& event);

 private:
  bool run_started_ = false;
  bool run_finished_ = false;
  bool run_errored_ = false;
  std::set<std::string> open_messages_;
  std::set<std::string> open_tool_calls_;
};

class MessageList {
 public:
  //! Applies the event, or refuses one that names a message or call the
  //! list does not hold and keeps the list.
  [[nodiscard]] std::expected<void, AppError> apply(const Event& event);

  const std::vector<Message>& messages() const { return messages_; }
  //! The message with this identifier, or nullptr.
  const Message* find(std::string_view id) const;

 private:
  Message* find_mutable(std::string_view id);
  ToolCall* find_tool_call(std::string_view id);

  std::vector<Message> messages_;
};

}  // namespace zintu::agui
