#include "validation/state_index.h"

#include <algorithm>

namespace zintu::validation {

namespace {

// Identifier to the first record that has it, as a scan would find it.
template <typename T>
IdMap<const T*> index_by_id(const std::vector<T>& records, std::pmr::memory_resource* arena) {
  IdMap<const T*> index(arena);
  index.reserve(records.size());
  for (const T& record : records) index.emplace(record.id, &record);
  return index;
}

}  // namespace

const domain::Account* StateScan::account(const Uuid& id) const {
  auto it = std::ranges::find(state_.accounts, id, &domain::Account::id);
  return it == state_.accounts.end() ? nullptr : &*it;
}

StateIndex::StateIndex(const domain::AppState& state, std::pmr::memory_resource* arena)
    : desktops_(index_by_id(state.desktops, arena)),
      agents_(index_by_id(state.agents, arena)),
      tasks_(index_by_id(state.tasks, arena)),
      accounts_(index_by_id(state.accounts, arena)),
      profiles_(index_by_id(state.profiles, arena)),
      channels_(index_by_id(state.channels, arena)),
      messages_(index_by_id(state.messages, arena)),
      devices_(index_by_id(state.devices, arena)),
      spaces_(index_by_id(state.spaces, arena)),
      people_(index_by_id(state.people, arena)),
      default_spaces_(arena),
      account_users_(arena) {
  for (const domain::Space& space : state.spaces) {
    if (space.default_) default_spaces_.emplace(space.desktop, &space);
  }
  for (const domain::Person& person : state.people) {
    if (person.account_user) account_users_.emplace(*person.account_user, &person);
  }
}

std::optional<Uuid> StateIndex::agent_space_id(const Uuid& id) const {
  const domain::Agent* a = agent(id);
  if (a == nullptr) return std::nullopt;
  const domain::Space* s = a->space ? space(*a->space) : default_space(a->desktop);
  if (s == nullptr) return std::nullopt;
  return s->id;
}

const domain::Person* StateIndex::person_of_account_user(std::string_view user) const {
  auto it = account_users_.find(user);
  return it == account_users_.end() ? nullptr : it->second;
}

}  // namespace zintu::validation
