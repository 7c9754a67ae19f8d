#include "zintu/domain/state.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "zintu/domain/shared_list_json.h"
#include "zintu/json/codec.h"

namespace zintu::domain {

namespace {

template <class List>
auto* first_with_id(List& list, Uuid id) {
  using T = std::remove_reference_t<decltype(*list.begin())>;
  for (T& item : list) {
    if (item.id == id) return &item;
  }
  return static_cast<T*>(nullptr);
}

// The place of the first element with the identifier, for a shared list's
// edit(): looked up among the shared elements, so that a lookup that finds
// nothing leaves the list shared and one that finds copies that element only.
template <class T>
std::optional<std::size_t> place_of(const SharedList<T>& list, Uuid id) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == id) return i;
  }
  return std::nullopt;
}

}  // namespace

AppState::AppState() = default;
AppState::AppState(const AppState&) = default;
AppState::AppState(AppState&&) noexcept = default;
namespace {

// Copies `from` into `to`. When both hold the same keys in the same order, as
// the spare state a commit copies the kept one into holds them, entry by
// entry: each value's texts and lists then reuse the room they already have,
// where a map's own assignment would destroy and build every value again.
// In one walk over both: at the first key that differs the map is assigned
// whole, over what the walk assigned. A memory the same but for its
// observed revision, as most are between two commits' states, gets that
// revision alone, its excerpts left where they are.
template <class Map>
void assign_entries(Map& to, const Map& from) {
  if (to.size() == from.size()) {
    auto at = to.begin();
    for (auto entry = from.begin(); entry != from.end(); ++entry, ++at) {
      if (!(at->first == entry->first)) {
        to = from;
        return;
      }
      if constexpr (std::is_same_v<typename Map::mapped_type, AgentMemory>) {
        if (same_but_observed(at->second, entry->second)) {
          at->second.observed_revision = entry->second.observed_revision;
          continue;
        }
      }
      at->second = entry->second;
    }
    return;
  }
  to = from;
}

}  // namespace

// Member by member, as the default would, but for the agents' memories,
// copied entry by entry (every commit copies the state, and most memories
// hold the same texts as the last copy did). A member added to AppState must
// be copied here too: the build fails on the one platform whose size is known
// until the size below is updated.
#if defined(__x86_64__) && defined(__GLIBCXX__)
static_assert(sizeof(AppState) == 1960, "copy the new member of AppState in operator=, then update the size here");
#endif
AppState& AppState::operator=(const AppState& other) {
  if (this == &other) return *this;
  revision = other.revision;
  active_desktop = other.active_desktop;
  settings = other.settings;
  provider_updates = other.provider_updates;
  desktops = other.desktops;
  agents = other.agents;
  tasks = other.tasks;
  workflow_jobs = other.workflow_jobs;
  windows = other.windows;
  profiles = other.profiles;
  channels = other.channels;
  teams = other.teams;
  messages = other.messages;
  assign_entries(agent_memories, other.agent_memories);
  shared_memories = other.shared_memories;
  forms = other.forms;
  accounts = other.accounts;
  provider_accounts = other.provider_accounts;
  connectors = other.connectors;
  skills = other.skills;
  devices = other.devices;
  account_host = other.account_host;
  removed_device_ids = other.removed_device_ids;
  archived_agent_ids = other.archived_agent_ids;
  pending_agent_deletions = other.pending_agent_deletions;
  pending_desktop_deletions = other.pending_desktop_deletions;
  people = other.people;
  spaces = other.spaces;
  account_sharing = other.account_sharing;
  account_usage = other.account_usage;
  return *this;
}
AppState& AppState::operator=(AppState&&) noexcept = default;
AppState::~AppState() = default;
bool operator==(const AppState&, const AppState&) = default;

const Desktop* AppState::desktop(Uuid id) const { return first_with_id(desktops, id); }
Desktop* AppState::desktop(Uuid id) { return first_with_id(desktops, id); }
const Agent* AppState::agent(Uuid id) const { return first_with_id(agents, id); }
Agent* AppState::agent(Uuid id) {
  const auto at = place_of(agents, id);
  return at ? &agents.edit(*at) : nullptr;
}
const Task* AppState::task(Uuid id) const { return first_with_id(tasks, id); }
Task* AppState::task(Uuid id) {
  const auto at = place_of(tasks, id);
  return at ? &tasks.edit(*at) : nullptr;
}
const Space* AppState::space(Uuid id) const { return first_with_id(spaces, id); }
Space* AppState::space(Uuid id) { return first_with_id(spaces, id); }
const Person* AppState::person(Uuid id) const { return first_with_id(people, id); }
Person* AppState::person(Uuid id) { return first_with_id(people, id); }

const domain::AgentMemory* AppState::agent_memory(Uuid agent) const {
  auto it = agent_memories.find(agent);
  return it == agent_memories.end() ? nullptr : &it->second;
}

const Person* AppState::host_person() const {
  for (const Person& p : people) {
    if (p.host) return &p;
  }
  return nullptr;
}

const Person* AppState::person_with_device(Uuid device) const {
  for (const Person& p : people) {
    if (p.devices.contains(device)) return &p;
  }
  return nullptr;
}

const Person* AppState::principal_person(const Principal& principal) const {
  switch (principal.kind) {
    case Principal::Kind::User:
      return host_person();
    case Principal::Kind::Device:
      return person_with_device(principal.id);
    case Principal::Kind::Agent:
      return nullptr;
  }
  return nullptr;
}

const Space* AppState::default_space(Uuid desktop) const {
  for (const Space& s : spaces) {
    if (s.desktop == desktop && s.default_) return &s;
  }
  return nullptr;
}

const Space* AppState::agent_space(Uuid agent) const {
  const Agent* a = this->agent(agent);
  if (!a) return nullptr;
  if (a->space) return space(*a->space);
  return default_space(a->desktop);
}

std::optional<Uuid> AppState::agent_space_id(Uuid agent) const {
  const Space* s = agent_space(agent);
  if (!s) return std::nullopt;
  return s->id;
}

bool AppState::agent_in_space(Uuid agent, Uuid space) const { return agent_space_id(agent) == space; }

const Space* AppState::window_space(Uuid window) const {
  const Window* w = first_with_id(windows, window);
  if (!w) return nullptr;
  return agent_space(w->owner);
}

std::optional<Uuid> AppState::account_owner(Uuid account) const {
  auto it = account_sharing.find(account);
  if (it != account_sharing.end()) return it->second.owner;
  if (const Person* host = host_person()) return host->id;
  return std::nullopt;
}

std::optional<Uuid> AppState::job_outcome_marker(const WorkflowJob& job) const {
  const Task* t = task(job.task);
  if (!t || !t->work) return std::nullopt;
  const auto& phase = t->work->phase.v;
  if (const auto* delivered = std::get_if<WorkPhase::Delivered>(&phase)) return delivered->work.run;
  if (const auto* blocked = std::get_if<WorkPhase::Blocked>(&phase)) return blocked->request.run;
  if (std::holds_alternative<WorkPhase::Cancelled>(phase)) return job.command;
  return std::nullopt;
}

const Task* agent_managed_task(const AppState& state, Uuid agent) {
  const Agent* a = state.agent(agent);
  if (!a || !a->task) return nullptr;
  const Task* t = state.task(*a->task);
  return t && t->work ? t : nullptr;
}

const Window* find_document_window(const SharedList<Window>& windows, Uuid desktop, const DocumentReference& document) {
  for (const Window& w : windows) {
    if (w.desktop == desktop && w.document && w.document->binding == document.binding &&
        w.document->path == document.path) {
      return &w;
    }
  }
  return nullptr;
}

// ----- JSON descriptions -----

namespace {

bool omit_empty_provider_accounts(const void* member) {
  return static_cast<const ProviderAccountState*>(member)->empty();
}

}  // namespace

const json::Record& json_description(json::Tag<AgentDeletion>) {
  static constexpr json::Field kFields[] = {
      json::field<&AgentDeletion::desktop>("desktop"),
      json::field<&AgentDeletion::name>("name"),
      json::field<&AgentDeletion::agents>("agents"),
  };
  // Both deletion records skip keys outside their list.
  static constexpr json::Record kRecord = json::record("AgentDeletion", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<DesktopDeletion>) {
  static constexpr json::Field kFields[] = {
      json::field<&DesktopDeletion::name>("name"),
      json::field<&DesktopDeletion::agents>("agents"),
      json::field<&DesktopDeletion::connectors>("connectors"),
  };
  static constexpr json::Record kRecord = json::record("DesktopDeletion", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<AppState>) {
  using S = AppState;
  constexpr auto kSkippable = json::kDefault | json::kOmitEmpty;
  static constexpr json::Field kFields[] = {
      json::field<&S::revision>("revision"),
      json::field<&S::active_desktop>("active_desktop"),
      json::field<&S::settings>("settings"),
      json::field<&S::provider_updates>("provider_updates", kSkippable),
      json::field<&S::desktops>("desktops"),
      json::field<&S::agents>("agents"),
      json::field<&S::tasks>("tasks"),
      json::field<&S::workflow_jobs>("workflow_jobs", kSkippable),
      json::field<&S::windows>("windows"),
      json::field<&S::profiles>("profiles"),
      json::field<&S::channels>("channels"),
      json::field<&S::teams>("teams"),
      json::field<&S::messages>("messages"),
      json::field<&S::agent_memories>("agent_memories", json::kDefault),
      json::field<&S::shared_memories>("shared_memories", kSkippable),
      json::field<&S::forms>("forms"),
      json::field<&S::accounts>("accounts"),
      json::field<&S::provider_accounts>("provider_accounts", json::kDefault).omit_if(&omit_empty_provider_accounts),
      json::field<&S::connectors>("connectors"),
      json::field<&S::skills>("skills"),
      json::field<&S::devices>("devices"),
      json::field<&S::account_host>("account_host", kSkippable),
      json::field<&S::removed_device_ids>("removed_device_ids", kSkippable),
      json::field<&S::archived_agent_ids>("archived_agent_ids", kSkippable),
      json::field<&S::pending_agent_deletions>("pending_agent_deletions", kSkippable),
      json::field<&S::pending_desktop_deletions>("pending_desktop_deletions", kSkippable),
      json::field<&S::people>("people", kSkippable),
      json::field<&S::spaces>("spaces", kSkippable),
      json::field<&S::account_sharing>("account_sharing", kSkippable),
      json::field<&S::account_usage>("account_usage", kSkippable),
  };
  static constexpr json::Record kRecord = json::record("AppState", kFields);
  return kRecord;
}

}  // namespace zintu::domain
