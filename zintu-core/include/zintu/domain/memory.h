#pragma once
// Agent memory: each agent's durable memory (the `agent_memories` member of the
// application state) and the notes agents publish to their desktop
// (`shared_memories`). Each type has one JSON description (json_description)
// that drives reading and writing.
//
// Plain values; any thread may use them on its own copies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zintu/domain/config.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {

//! An excerpt of a message an agent received.
struct MemoryExcerpt {
  //! The message it was taken from.
  Uuid message;
  domain::MessageAuthor author;
  //! The message's revision.
  std::uint64_t revision = 0;
  std::string text;
  //! The excerpt is shorter than the message.
  bool truncated = false;

  friend bool operator==(const MemoryExcerpt&, const MemoryExcerpt&) = default;
};

//! One agent's durable memory. A new memory is all zero and empty.
struct AgentMemory {
  //! The revision up to which messages have been taken in.
  std::uint64_t observed_revision = 0;
  //! The newest request from a person.
  std::optional<MemoryExcerpt> latest_request;
  //! The requests before it, oldest first.
  std::vector<MemoryExcerpt> previous_requests;
  //! The newest messages from agents, oldest first.
  std::vector<MemoryExcerpt> recent;
  //! The agent's own notes.
  std::string notes;
  std::uint64_t notes_revision = 0;
  //! The run whose context was last prepared.
  std::optional<Uuid> last_prepared_run;
  //! Turns sent in the current provider session.
  std::uint16_t session_turns = 0;
  std::uint64_t session_prompt_bytes = 0;

  friend bool operator==(const AgentMemory&, const AgentMemory&) = default;
};

//! Whether two memories are equal but for their observed revision, which
//! every commit moves. (A member added above is compared here too.)
inline bool same_but_observed(const AgentMemory& a, const AgentMemory& b) {
  return a.latest_request == b.latest_request && a.previous_requests == b.previous_requests && a.recent == b.recent &&
         a.notes == b.notes && a.notes_revision == b.notes_revision && a.last_prepared_run == b.last_prepared_run &&
         a.session_turns == b.session_turns && a.session_prompt_bytes == b.session_prompt_bytes;
}

//! Notes an agent publishes to its desktop. `revision` is the revision of the
//! publication and serves as its optimistic-concurrency token.
struct SharedMemory {
  Uuid agent;
  Uuid desktop;
  domain::MessageAuthor author;
  std::uint64_t revision = 0;
  std::string notes;

  friend bool operator==(const SharedMemory&, const SharedMemory&) = default;
};

const json::Record& json_description(json::Tag<MemoryExcerpt>);
const json::Record& json_description(json::Tag<AgentMemory>);
const json::Record& json_description(json::Tag<SharedMemory>);

}  // namespace zintu::domain
