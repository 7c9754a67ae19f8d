/*
 * Describes the remembered excerpts, an agent's own memory and the shared notes to the JSON codec.
 * The overloads are independent constant tables selected by Tag, and the codec reaches the members
 * through the member pointers stored in them.
 */
#include "zintu/domain/memory.h"

#include "zintu/json/codec.h"

namespace zintu::domain {

const json::Record& json_description(json::Tag<MemoryExcerpt>) {
  // The key is a separate string beside the member pointer, so renaming a member in C++ leaves the
  // stored key as it was, while editing the string changes the JSON format.
  static constexpr json::Field kFields[] = {
      json::field<&MemoryExcerpt::message>("message"),
      json::field<&MemoryExcerpt::author>("author"),
      json::field<&MemoryExcerpt::revision>("revision"),
      json::field<&MemoryExcerpt::text>("text"),
      json::field<&MemoryExcerpt::truncated>("truncated"),
  };
  static constexpr json::Record kRecord = json::record("MemoryExcerpt", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<AgentMemory>) {
  // No field here carries a default or omission flag, unlike some fields of the form and people
  // records; a new field needs a decision on how JSON written without it is to be read.
  static constexpr json::Field kFields[] = {
      json::field<&AgentMemory::observed_revision>("observed_revision"),
      json::field<&AgentMemory::latest_request>("latest_request"),
      json::field<&AgentMemory::previous_requests>("previous_requests"),
      json::field<&AgentMemory::recent>("recent"),
      json::field<&AgentMemory::notes>("notes"),
      json::field<&AgentMemory::notes_revision>("notes_revision"),
      json::field<&AgentMemory::last_prepared_run>("last_prepared_run"),
      json::field<&AgentMemory::session_turns>("session_turns"),
      json::field<&AgentMemory::session_prompt_bytes>("session_prompt_bytes"),
  };
  static constexpr json::Record kRecord = json::record("AgentMemory", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<SharedMemory>) {
  static constexpr json::Field kFields[] = {
      json::field<&SharedMemory::agent>("agent"),
      json::field<&SharedMemory::desktop>("desktop"),
      json::field<&SharedMemory::author>("author"),
      json::field<&SharedMemory::revision>("revision"),
      json::field<&SharedMemory::notes>("notes"),
  };
  static constexpr json::Record kRecord = json::record("SharedMemory", kFields);
  return kRecord;
}

}  // namespace zintu::domain
