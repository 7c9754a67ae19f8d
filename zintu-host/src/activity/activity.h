#pragma once
// Short plain-English phrases for what a running agent is doing: one tool
// call becomes "Reading a file", "Running Cargo tests" or "Creating an
// agent" instead of a raw tool name and its arguments; a shell command is
// named by its program and subcommand. Also the status label a viewer shows
// for an agent, and the removal of a desktop's saved secret values from texts
// before anyone sees them.
//
// Pure functions of their arguments: no state, no lock, any thread.

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/json/value.h"

namespace zintu::host {
struct ToolActivity;
}

namespace zintu::activity {

inline constexpr std::size_t kPhraseBytes = 96;
inline constexpr std::string_view kRedacted = "[redacted]";
//! Saved values shorter than this are too common to hide.
inline constexpr std::size_t kRedactMinBytes = 8;

//! The phrase of one tool call, at most 96 bytes.
std::string activity_phrase(std::string_view tool, const json::Value& arguments,
                            const std::optional<std::string>& working_folder);
//! "{verb} {shown path}", or "{verb} a file" when the arguments name no
//! usable path inside the working folder.
std::string file_phrase(std::string_view verb, const json::Value& arguments,
                        const std::optional<std::string>& working_folder);
//! The phrase of a shell command given as words; `nested` for the command of
//! a shell's -c, which is never descended into again.
std::string command_phrase(const std::vector<std::string_view>& words, bool nested);
bool is_test_runner(std::string_view word);
//! "Working · {phrase}" with the newest running activity when the label is
//! "Working", else the label cut to 256 bytes.
std::string agent_status_label(std::string_view label, const std::deque<host::ToolActivity>* activities);
//! Every occurrence of each value of at least 8 bytes replaced by
//! "[redacted]", value by value in list order.
std::string redact_saved_values(std::string_view text, const std::vector<std::string>& values);
//! The longest prefix of at most `limit` bytes ending on a character boundary.
std::string truncate_text(std::string_view text, std::size_t limit);

}  // namespace zintu::activity
