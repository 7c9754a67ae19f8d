#pragma once
// The records an agent reads of its team in control replies: the delegated
// work of its children, its child agents, and message lists with bodies cut
// to a bound. Each call works on the state it is given.
//
// Pure functions; any thread may call them.

#include <span>
#include <vector>

#include "zintu/domain/state.h"
#include "zintu/json/codec.h"
#include "zintu/json/value.h"

namespace zintu::control {

inline constexpr std::size_t kTeamTasks = 32;
inline constexpr std::size_t kMessageCopyBytes = 4096;

//! A record in its JSON form as a value; the records of the state are of
//! bounded depth, so this never fails.
template <class T>
json::Value json_form(const T& record) {
  auto value = json::to_value(record);
  return value ? std::move(*value) : json::Value();
}

//! delegated_work: at most 32 tasks, in state order, with work and assigned
//! to an existing child of `caller` in the caller's space; copied whole.
std::vector<domain::Task> team_tasks(const domain::AppState& state, const Uuid& caller);

//! child_agent_summaries: one object per child of `caller` in its space, in
//! state order: "id", "name", "status", "task" and "workflow".
json::Array child_agent_objects(const domain::AppState& state, const Uuid& caller);

//! Copies of `messages` with each body cut to 4096 bytes at a character boundary.
std::vector<domain::Message> message_copies(std::span<const domain::Message> messages);

}  // namespace zintu::control
