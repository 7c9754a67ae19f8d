#pragma once
// The Claude Code adapter's output parser: the stream-json lines of a headless
// run (system, assistant, user, result and partial stream events) become run
// events. Text streamed as deltas is not pushed again when the whole message
// arrives; the texts of different messages are separated by a blank line in
// the reply; each tool call is started and finished once; lines of a
// sub-agent (a non-null parent_tool_use_id) are left out.
//
// A parser serves one run; one thread at a time.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/json/value.h"
#include "zintu/supervisor/pipes.h"

namespace zintu::providers {

class ClaudeStreamParser : public RunEventParser {
 public:
  void parse_line(std::string_view line, std::vector<RunEvent>& events) override;
  //! FinalText with the gathered reply, unless one was sent or it is empty.
  void finish(std::vector<RunEvent>& events) override;
  std::optional<std::string> session_id() const override { return session_id_; }

 private:
  void note_session(const json::Value& line, std::vector<RunEvent>& events);
  void text_piece(std::string_view piece, std::vector<RunEvent>& events);
  void message_start(std::optional<std::string_view> id);
  void assistant_message(const json::Value& message, std::vector<RunEvent>& events);
  void tool_results(const json::Value& message, std::vector<RunEvent>& events);
  void result(const json::Value& line, std::vector<RunEvent>& events);

  std::string reply_text_;
  std::optional<std::string> session_id_;
  std::optional<std::string> current_message_id_;
  //! Bytes of each message's text already pushed, by message id.
  std::map<std::string, std::uint64_t, std::less<>> streamed_bytes_;
  std::map<std::string, std::string, std::less<>> tool_names_;
  std::set<std::string, std::less<>> finished_tools_;
  bool final_sent_ = false;
};

//! "claude result error ({subtype})", "unknown" without one.
std::string claude_result_error_text(std::optional<std::string_view> subtype);

//! How Claude Code's refusal to skip its permission prompts as root begins.
inline constexpr std::string_view kClaudeRootRefusal =
    "--dangerously-skip-permissions cannot be used with root/sudo privileges";

//! What Claude Code's refusal to skip its permission prompts as root is
//! followed by in a run's error output: the way out.
inline constexpr std::string_view kClaudeRootRemedy =
    "Claude Code refuses Full Access to root: run Zintu as an ordinary user, or give this agent Workspace "
    "permission.";

//! A reader of a Claude Code run's error output: its refusal to run as root
//! (a line that holds kClaudeRootRefusal) is followed by
//! kClaudeRootRemedy; every line is kept.
StderrLineReader claude_stderr_lines();

}  // namespace zintu::providers
