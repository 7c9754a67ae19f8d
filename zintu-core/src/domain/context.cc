// Read-only views of the state: an agent's context, and the folder a task's
// files come from.

#include <algorithm>

#include "zintu/domain/state.h"
#include "zintu/json/codec.h"

namespace zintu::domain {

namespace {

// Links followed from the starting task before the lookup gives up.
constexpr int kFolderPasses = 9;

}  // namespace

// Gathers copies of what concerns one agent, or returns nullopt if the agent is unknown. The
// channel pass must come first, because the channel messages are chosen by the IDs it collects.
// Messages are selected by target and not by author, so the agent's own posts in its channels are
// included, but direct messages it sent to others are not. A task ID that matches no task leaves
// context.task unset.
std::optional<AgentContext> AppState::agent_context(Uuid agent_id) const {
  const Agent* found = agent(agent_id);
  if (found == nullptr) return std::nullopt;
  AgentContext context;
  context.agent = *found;
  std::set<Uuid> channel_ids;
  for (const Channel& channel : channels) {
    if (std::ranges::find(channel.members, agent_id) != channel.members.end()) {
      context.channels.push_back(channel);
      channel_ids.insert(channel.id);
    }
  }
  for (const Message& message : messages) {
    if (const auto* to_channel = std::get_if<MessageTarget::Channel>(&message.target.v)) {
      if (channel_ids.contains(to_channel->id)) context.channel_messages.push_back(message);
    }
  }
  for (const Message& message : messages) {
    if (const auto* to_agent = std::get_if<MessageTarget::Agent>(&message.target.v)) {
      if (to_agent->id == agent_id) context.messages.push_back(message);
    }
  }
  if (found->task) {
    if (const Task* named = task(*found->task)) context.task = *named;
  }
  return context;
}

std::optional<Uuid> AppState::task_source_folder(Uuid task_id) const {
  const Task* current = task(task_id);
  if (current == nullptr) return std::nullopt;
  // Each pass examines one task, the starting one included. With nine passes a folder eight links
  // away is still found, and one nine links away gives nullopt. The bound also ends a loop such as
  // two tasks forked from each other.
  for (int pass = 1; pass <= kFolderPasses; ++pass) {
    if (!current->work) return std::nullopt;
    const auto& source = current->work->source.v;
    if (const auto* folder = std::get_if<WorkSource::Folder>(&source)) return folder->id;
    if (std::holds_alternative<WorkSource::Fresh>(source)) return std::nullopt;
    const Task* next = nullptr;
    if (const auto* fork = std::get_if<WorkSource::Fork>(&source)) {
      next = task(fork->id);
    } else {
      // Folder, Fresh and Fork are ruled out by now, so std::get finds a Snapshot. A further
      // alternative in WorkSource would need its own branch, or std::get would throw. The lookup
      // continues from the task the agent has now.
      const Agent* snapshot_of = agent(std::get<WorkSource::Snapshot>(source).id);
      if (snapshot_of != nullptr && snapshot_of->task) next = task(*snapshot_of->task);
    }
    if (next == nullptr) return std::nullopt;
    current = next;
  }
  return std::nullopt;
}

const json::Record& json_description(json::Tag<AgentContext>) {
  static constexpr json::Field kFields[] = {
      json::field<&AgentContext::agent>("agent"),
      json::field<&AgentContext::messages>("messages"),
      json::field<&AgentContext::task>("task"),
      json::field<&AgentContext::channels>("channels"),
      json::field<&AgentContext::channel_messages>("channel_messages"),
  };
  static constexpr json::Record kRecord = json::record("AgentContext", kFields);
  return kRecord;
}

}  // namespace zintu::domain
