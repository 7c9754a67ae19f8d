/*
 * Builds team views from a state handed in by the caller, keeping nothing between calls. Tasks and
 * child agents pass through one shared child test, fed with the caller's space; without a space
 * both lists come back empty. Message copies stand apart from this and need no state.
 */
#include "control/team_records.h"

#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/os/utf8.h"

namespace zintu::control {
namespace {

// Whether `agent` is a child of `caller` in the caller's space.
bool is_team_child(const domain::AppState& state, const domain::Agent& agent, const Uuid& caller,
                   const std::optional<Uuid>& space) {
  // The space is tested before it is dereferenced, so this order must stay.
  return agent.parent == caller && space && state.agent_in_space(agent.id, *space);
}

}  // namespace

std::vector<domain::Task> team_tasks(const domain::AppState& state, const Uuid& caller) {
  std::vector<domain::Task> tasks;
  const std::optional<Uuid> space = state.agent_space_id(caller);
  if (!space) return tasks;
  for (const domain::Task& task : state.tasks) {
    // Guards the dereference of the assigned agent below.
    if (!task.work || !task.assigned_agent) continue;
    const domain::Agent* agent = state.agent(*task.assigned_agent);
    if (agent == nullptr || !is_team_child(state, *agent, caller, space)) continue;
    tasks.push_back(task);
    // Tested after the push, so the 32nd task is still taken.
    if (tasks.size() == kTeamTasks) break;
  }
  return tasks;
}

json::Array child_agent_objects(const domain::AppState& state, const Uuid& caller) {
  json::Array children;
  const std::optional<Uuid> space = state.agent_space_id(caller);
  if (!space) return children;
  for (const domain::Agent& agent : state.agents) {
    if (!is_team_child(state, agent, caller, space)) continue;
    json::Object child;
    child.push_back("id", agent.id.to_string());
    child.push_back("name", agent.name);
    child.push_back("status", json_form(agent.status));
    // An idle child keeps the key, with null.
    child.push_back("task", agent.task ? json::Value(agent.task->to_string()) : json::Value());
    child.push_back("workflow", agent.workflow ? json_form(*agent.workflow) : json::Value());
    children.push_back(json::Value(std::move(child)));
  }
  return children;
}

std::vector<domain::Message> message_copies(std::span<const domain::Message> messages) {
  std::vector<domain::Message> copies(messages.begin(), messages.end());
  // A two-byte character at offsets 4095 and 4096 would be split, so that body ends at 4095 bytes.
  for (domain::Message& message : copies) message.body.resize(os::utf8_floor(message.body, kMessageCopyBytes));
  return copies;
}

}  // namespace zintu::control
