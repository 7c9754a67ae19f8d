#include "validation/state_index.h"

#include <algorithm>

namespace zintu::validation {

namespace {

// Identifier to the first record that has it, as a scan would find it.
template <typename T>
IdMap<const T*> index_by_id(const std::vector<T>& records) {
  IdMap<const T*> index;
  index.reserve(records.size());
  for (const T& record : records) index.emplace(record.id, &record);
  return index;
}

}  // namespace

const domain::Account* StateScan::account(const Uuid& id) const {
  auto it = std::ranges::find(state_.accounts, id, &domain::Account::id);
  return it == state_.accounts.end() ? nullptr : &*it;
}

StateIndex::StateIndex(const domain::AppState& state)
    : desktops_(index_by_id(state.desktops)),
      agents_(index_by_id(state.agents)),
      tasks_(index_by_id(state.tasks)),
      accounts_(index_by_id(state.accounts)),
      profiles_(index_by_id(state.profiles)),
      channels_(index_by_id(state.channels)),
      messages_(index_by_id(state.messages)),
      devices_(index_by_id(state.devices)),
      spaces_(index_by_id(state.spaces)),
      people_(index_by_id(state.people)) {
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
