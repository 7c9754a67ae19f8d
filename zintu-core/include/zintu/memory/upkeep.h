#pragma once
// Keeping agent memory in step with the messages of the application state.
//
// After every committed command or runtime event, `sync_agent_memories` takes
// into each agent's memory the messages it has not yet seen: the latest
// request a person sent it (with the two before that) and the last six
// messages other agents sent it, each as a bounded excerpt. `memory_excerpt`
// is the excerpt rule, shared with every other text the host bounds the same
// way.
//
// Pure functions over values the caller owns; any thread may call them.

#include <cstddef>
#include <string>
#include <string_view>

namespace zintu::domain {
struct AppState;
}

namespace zintu::memory {

//! The marker between the head and the tail of a cut text (58 bytes).
inline constexpr std::string_view kExcerptMarker = "\n[\u2026 excerpt; recall the source message for details \u2026]\n";

//! Byte budgets of the excerpts kept in an agent's memory.
inline constexpr std::size_t kLatestRequestBudget = 6144;
inline constexpr std::size_t kPreviousRequestBudget = 2048;
inline constexpr std::size_t kRecentMessageBudget = 1024;
//! How many earlier requests and agent messages a memory keeps.
inline constexpr std::size_t kPreviousRequestsKept = 2;
inline constexpr std::size_t kRecentMessagesKept = 6;

//! At most `budget` bytes of `text`: the whole text when it fits; otherwise
//! about two thirds of the room after the marker for the start of the text,
//! the marker, and the rest for its end. Below 58 bytes of budget, the longest
//! prefix that fits. Never splits a UTF-8 character, so the result may be a
//! little shorter than the budget.
std::string memory_excerpt(std::string_view text, std::size_t budget);

//! Gives every agent a memory (new ones empty) and takes in the messages that
//! arrived since its `observed_revision`, oldest first: requests from people
//! and messages from agents addressed to the agent, instructions excepted.
//! Then every memory has observed the state's revision. Changes only
//! `agent_memories`; cannot fail. Returns the position in `messages` of the
//! first message any memory took in (the number of messages when none did):
//! the messages before it changed no memory.
std::size_t sync_agent_memories(domain::AppState& state);

}  // namespace zintu::memory
