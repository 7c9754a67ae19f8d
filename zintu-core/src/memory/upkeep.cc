#include "zintu/memory/upkeep.h"

#include <algorithm>
#include <vector>
#include <variant>

#include "zintu/domain/state.h"

namespace zintu::memory {

using domain::AgentMemory;
using domain::MemoryExcerpt;

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// An excerpt of a message body under `budget`, marked as truncated when cut.
MemoryExcerpt excerpt_of(const domain::Message& message, std::size_t budget) {
  return MemoryExcerpt{
      .message = message.id,
      .author = message.author,
      .revision = message.revision,
      .text = memory_excerpt(message.body, budget),
      .truncated = message.body.size() > budget,
  };
}

bool addressed_to(const domain::Message& message, const Uuid& agent) {
  const auto* target = std::get_if<domain::MessageTarget::Agent>(&message.target.v);
  return target != nullptr && target->id == agent;
}

void take_in(AgentMemory& memory, const domain::Message& message) {
  if (std::holds_alternative<domain::MessageAuthor::Agent>(message.author.v)) {
    if (memory.recent.size() >= kRecentMessagesKept) memory.recent.erase(memory.recent.begin());
    memory.recent.push_back(excerpt_of(message, kRecentMessageBudget));
    return;
  }
  // From a person: the request so far moves down to the previous ones, cut to
  // their smaller budget; a request already cut stays marked as cut.
  if (memory.latest_request) {
    MemoryExcerpt previous = std::move(*memory.latest_request);
    previous.truncated = previous.truncated || previous.text.size() > kPreviousRequestBudget;
    previous.text = memory_excerpt(previous.text, kPreviousRequestBudget);
    if (memory.previous_requests.size() >= kPreviousRequestsKept) {
      memory.previous_requests.erase(memory.previous_requests.begin());
    }
    memory.previous_requests.push_back(std::move(previous));
  }
  memory.latest_request = excerpt_of(message, kLatestRequestBudget);
}

}  // namespace

std::string memory_excerpt(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return std::string(text);
  if (budget < kExcerptMarker.size()) {
    std::size_t end = budget;
    while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
    return std::string(text.substr(0, end));
  }
  const std::size_t room = budget - kExcerptMarker.size();
  std::size_t head = 2 * room / 3;
  while (head > 0 && is_continuation(static_cast<unsigned char>(text[head]))) --head;
  std::size_t tail_start = text.size() - (room - head);
  while (tail_start < text.size() && is_continuation(static_cast<unsigned char>(text[tail_start]))) ++tail_start;
  std::string out;
  out.reserve(budget);
  out.append(text.substr(0, head));
  out.append(kExcerptMarker);
  out.append(text.substr(tail_start));
  return out;
}

std::size_t sync_agent_memories(domain::AppState& state) {
  const auto& messages = state.messages;
  std::size_t first_taken = messages.size();
  // The agents in the order of their identifiers, so that their memories
  // are met in one walk over the map rather than each looked up in it.
  std::vector<Uuid> agents;
  agents.reserve(state.agents.size());
  for (const domain::Agent& agent : state.agents) agents.push_back(agent.id);
  std::sort(agents.begin(), agents.end());
  auto& memories = state.agent_memories;
  auto at = memories.begin();
  for (const Uuid& id : agents) {
    while (at != memories.end() && at->first < id) ++at;
    if (at == memories.end() || id < at->first) at = memories.emplace_hint(at, id, AgentMemory{});
    AgentMemory& memory = at->second;
    // Messages are in revision order: the new ones follow the last one this
    // memory has observed, so the scan stops there.
    std::size_t first_new = messages.size();
    while (first_new > 0 && messages[first_new - 1].revision > memory.observed_revision) --first_new;
    for (std::size_t i = first_new; i < messages.size(); ++i) {
      const domain::Message& message = messages[i];
      if (message.purpose == domain::MessagePurpose::Instruction || !addressed_to(message, id)) continue;
      take_in(memory, message);
      first_taken = std::min(first_taken, i);
    }
    memory.observed_revision = state.revision;
  }
  return first_taken;
}

}  // namespace zintu::memory
