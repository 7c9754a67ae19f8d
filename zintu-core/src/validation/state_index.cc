/*
 * Builds and queries the hash tables that resolve identifiers during a whole-state check. A table
 * stores 1-based references instead of identifiers, and its owner turns a reference back into an
 * identifier through a callback, so the records must stay in place while the table is used.
 * StateIndex adds a sorted list for people by account user, and IdClaims maps one run of
 * references onto several separate collections. Tables marked as kept hand their slot memory on to
 * later ones through a single mutex-guarded vector.
 */
#include "validation/state_index.h"

#include <algorithm>
#include <bit>
#include <mutex>

namespace zintu::validation {

namespace {

std::mutex kept_slots_mutex;

}  // namespace

std::vector<IdTable::Slot>& IdTable::kept_slots() {
  static std::vector<Slot> slots;
  return slots;
}

IdTable::~IdTable() {
  // With eight bytes a slot, the limit lets through tables of up to 1,048,576 slots. Only a larger
  // set replaces the one already held; otherwise the slots are freed as usual.
  if (!kept_ || slots_.capacity() * sizeof(Slot) > kKeptBytes) return;
  std::lock_guard lock(kept_slots_mutex);
  if (slots_.capacity() > kept_slots().capacity()) kept_slots() = std::move(slots_);
}

void IdTable::allocate(std::size_t capacity) {
  if (kept_ && slots_.capacity() < capacity) {
    std::lock_guard lock(kept_slots_mutex);
    // Moving the slots out under the lock makes this table their only owner, so two live tables
    // never share them.
    if (kept_slots().capacity() >= capacity) slots_ = std::move(kept_slots());
  }
  // Reused slots still hold entries of an earlier table, so every one is reset to reference 0,
  // meaning empty. The capacity must be a power of two: 16 gives mask 15 and shift 60, leaving the
  // hash's top four bits as the slot number.
  slots_.assign(capacity, Slot{0, 0});
  mask_ = capacity - 1;
  shift_ = static_cast<unsigned>(64 - std::countr_zero(capacity));
}

void IdTable::reserve(std::size_t count) {
  // Doubling until at most half the slots would be used: a count of 8 stays at 16, and 100 goes to
  // 256 because 128 is below 200.
  std::size_t capacity = 16;
  while (capacity < count * 2) capacity *= 2;
  // A table in use grows as it fills: moving its slots needs the
  // identifiers, which only the caller's inserts can give.
  if (size_ == 0 && capacity > slots_.size()) allocate(capacity);
}

const domain::Account* StateScan::account(const Uuid& id) const {
  auto it = std::ranges::find(state_.accounts, id, &domain::Account::id);
  return it == state_.accounts.end() ? nullptr : &*it;
}

StateIndex::StateIndex(const domain::AppState& state)
    : desktops_(state.desktops),
      agents_(state.agents),
      tasks_(state.tasks),
      accounts_(state.accounts),
      profiles_(state.profiles),
      channels_(state.channels),
      devices_(state.devices),
      spaces_(state.spaces),
      people_(state.people),
      default_spaces_(state.spaces, &domain::Space::desktop, [](const domain::Space& s) { return s.default_; }) {
  for (const domain::Person& person : state.people) {
    if (person.account_user) account_users_.emplace_back(*person.account_user, &person);
  }
  // The sort is stable so that people sharing a user keep their state order, and the lower bound
  // search then lands on the first of them. The keys are views into the people's own strings.
  std::ranges::stable_sort(account_users_, {}, &std::pair<std::string_view, const domain::Person*>::first);
}

std::optional<Uuid> StateIndex::agent_space_id(const Uuid& id) const {
  const domain::Agent* a = agent(id);
  if (a == nullptr) return std::nullopt;
  // An agent that names a space which is not found yields nothing; it does not fall back to the
  // desktop's default.
  const domain::Space* s = a->space ? space(*a->space) : default_space(a->desktop);
  if (s == nullptr) return std::nullopt;
  return s->id;
}

const domain::Person* StateIndex::person_of_account_user(std::string_view user) const {
  auto it = std::ranges::lower_bound(account_users_, user, {},
                                     &std::pair<std::string_view, const domain::Person*>::first);
  return it == account_users_.end() || it->first != user ? nullptr : it->second;
}

void IdClaims::add_range(const void* records, std::size_t count,
                         const Uuid& (*id_at)(const void*, std::size_t)) {
  ranges_.push_back({refs_, static_cast<std::uint32_t>(refs_ + count), records, id_at, 0});
}

bool IdClaims::claim(const Uuid& id) {
  if (id.is_nil() || messages_.find(id) != nullptr) return false;
  const auto id_of = [this](std::uint32_t ref) -> const Uuid& { return id_of_ref(ref); };
  // Looking before storing means a refused identifier leaves no trace in extra_ or the ranges.
  if (table_.find(id, id_of) != 0) return false;
  extra_.push_back(id);
  // Successive single claims extend one range. With refs_ at 5, a new range starts as 5 to 5,
  // grows to end 6, and the identifier gets reference 6.
  if (ranges_.empty() || ranges_.back().id_at != &extra_id || ranges_.back().end != refs_) {
    ranges_.push_back({refs_, refs_, this, &extra_id, extra_.size() - 1});
  }
  ++ranges_.back().end;
  table_.insert(id, ++refs_, id_of);
  return true;
}

const Uuid& IdClaims::id_of_ref(std::uint32_t ref) const {
  for (const Range& range : ranges_) {
    // Ranges exclude begin and include end: for 10 to 13, reference 12 is the second identifier,
    // at offset + 1. An empty range matches nothing.
    if (ref > range.begin && ref <= range.end) return range.id_at(range.records, range.offset + (ref - 1 - range.begin));
  }
  static const Uuid kNone;
  return kNone;
}

bool MessageIds::index(const domain::SharedList<domain::Message>& messages) {
  // The list is stored first because both callbacks below read from messages_.
  messages_ = messages;
  table_.reserve(messages.size());
  const auto id_of = [this](std::uint32_t ref) -> const Uuid& { return messages_[ref - 1].id; };
  const auto id_at = [this](std::size_t i) -> const Uuid& { return messages_[i].id; };
  return table_.insert_each(messages.size(), id_at, 0, id_of) == messages.size();
}

}  // namespace zintu::validation
