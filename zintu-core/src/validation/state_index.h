#pragma once
// Finding the records a checked value refers to. A check of one value (the
// reducer checking an action's input) scans the state for the few records it
// names; the whole-state check, which follows every reference of every record
// on each commit, builds flat hash indexes once instead, so that its cost
// stays linear in the size of the state.
//
// Both answer as AppState's own lookups do: the first record with the
// identifier, or null. The state must outlive the lookup and stay unchanged
// while it is used.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::validation {

// Identifiers are uniformly random (version 4), so some of their bytes are
// already a good hash.
struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept {
    std::uint64_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return static_cast<std::size_t>(h ^ id.bytes[15]);
  }
};
// Node-based tables for the check's few small tallies.
template <typename T>
using IdMap = std::pmr::unordered_map<Uuid, T, UuidHash>;
using IdSet = std::pmr::unordered_set<Uuid, UuidHash>;

//! An open-addressing table of references to identifiers, eight bytes a
//! slot: 32 bits of the identifier's hash and the caller's reference (≥ 1; 0
//! marks an empty slot). The identifiers themselves stay where they are; a
//! slot whose hash bits match is confirmed through `id_of(reference)`, which
//! gives the identifier a stored reference stands for. Grows to keep at most
//! half of its slots in use. The nil identifier is the caller's to keep out.
class IdTable {
 public:
  //! A table that is `kept` takes its slots from the one kept before and,
  //! when it ends, keeps them for the next (one set for the whole program,
  //! at most kKeptBytes): for the table of a whole state, which under the
  //! host's allocator settings would be mapped afresh, and its pages faulted
  //! in, on every check.
  explicit IdTable(bool kept = false) : kept_(kept) {}
  ~IdTable();
  IdTable(const IdTable&) = delete;
  IdTable& operator=(const IdTable&) = delete;

  static constexpr std::size_t kKeptBytes = std::size_t{8} << 20;

  //! Room for `count` references without growing (on an empty table).
  void reserve(std::size_t count);
  std::size_t size() const { return size_; }

  //! The reference stored for `id`, or 0.
  template <typename IdOf>
  std::uint32_t find(const Uuid& id, const IdOf& id_of) const {
    if (slots_.empty()) return 0;
    const std::uint64_t h = mix(id);
    const auto tag = static_cast<std::uint32_t>(h);
    for (std::size_t i = home(h);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.ref == 0) return 0;
      if (slot.tag == tag && id_of(slot.ref) == id) return slot.ref;
    }
  }

  //! Stores `ref` for `id` unless a reference is stored for it already:
  //! returns 0 once stored, else the reference found.
  template <typename IdOf>
  std::uint32_t insert(const Uuid& id, std::uint32_t ref, const IdOf& id_of) {
    if ((size_ + 1) * 2 > slots_.size()) grow(id_of);
    const std::uint64_t h = mix(id);
    const auto tag = static_cast<std::uint32_t>(h);
    for (std::size_t i = home(h);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.ref == 0) {
        slot = {tag, ref};
        ++size_;
        return 0;
      }
      if (slot.tag == tag && id_of(slot.ref) == id) return slot.ref;
    }
  }

  //! Stores, one after the other as insert does, the references `first` + 1,
  //! `first` + 2, … for the identifiers `id_at(0)`, `id_at(1)`, … (`count` of
  //! them), and stops at the first identifier that is nil or has a reference
  //! stored already: the number stored before it. For the many identifiers of
  //! one collection: the table grows once beforehand, and the slot of an
  //! identifier a few places ahead is asked for while one is stored.
  template <typename IdAt, typename IdOf>
  std::size_t insert_each(std::size_t count, const IdAt& id_at, std::uint32_t first, const IdOf& id_of) {
    while ((size_ + count) * 2 > slots_.size()) grow(id_of);
    if (count == 0) return 0;
    Slot* const slots = slots_.data();
    const std::size_t mask = mask_;
    const unsigned shift = shift_;
    constexpr std::size_t kAhead = 16;
    std::uint64_t hashes[kAhead];  // of the identifiers k … k + kAhead - 1
    for (std::size_t k = 0; k < kAhead && k < count; ++k) hashes[k] = mix(id_at(k));
    std::size_t stored = 0;
    for (; stored < count; ++stored) {
      const std::uint64_t h = hashes[stored % kAhead];
      if (stored + kAhead < count) {
        const std::uint64_t ahead = mix(id_at(stored + kAhead));
        __builtin_prefetch(&slots[ahead >> shift]);
        hashes[stored % kAhead] = ahead;
      }
      const Uuid& id = id_at(stored);
      if (id.is_nil()) break;
      const auto tag = static_cast<std::uint32_t>(h);
      bool repeated = false;
      for (std::size_t i = static_cast<std::size_t>(h >> shift);; i = (i + 1) & mask) {
        Slot& slot = slots[i];
        if (slot.ref == 0) {
          slot = {tag, first + static_cast<std::uint32_t>(stored) + 1};
          break;
        }
        if (slot.tag == tag && id_of(slot.ref) == id) {
          repeated = true;
          break;
        }
      }
      if (repeated) break;
    }
    size_ += stored;
    return stored;
  }

  //! The table's hash of an identifier. Both halves of the identifier move
  //! it: test and hand-made identifiers differ in a few bytes only. A table
  //! takes its slot from the high bits and its tag from the low ones.
  static std::uint64_t mix(const Uuid& id) {
    std::uint64_t w[2];
    std::memcpy(w, id.bytes.data(), sizeof w);
    return (w[0] * 0x9E3779B97F4A7C15ull) ^ (w[1] * 0xC2B2AE3D27D4EB4Full);
  }

 private:
  struct Slot {
    std::uint32_t tag;
    std::uint32_t ref;
  };
  std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(h >> shift_); }

  template <typename IdOf>
  void grow(const IdOf& id_of) {
    std::vector<Slot> old = std::move(slots_);
    allocate(std::max<std::size_t>(16, old.size() * 2));
    for (const Slot& slot : old) {
      if (slot.ref == 0) continue;
      std::size_t i = home(mix(id_of(slot.ref)));
      while (slots_[i].ref != 0) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }
  void allocate(std::size_t capacity);
  static std::vector<Slot>& kept_slots();

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;  // 64 - log2(capacity)
  std::size_t size_ = 0;
  bool kept_;
};

//! The records of one list (a vector or a domain::SharedList) by an
//! identifier of theirs (their own by default): the first record with each
//! identifier, nil included. Refers to the records, which must stay where
//! they are, unchanged, while it is used.
template <typename T>
class RecordIndex {
 public:
  RecordIndex() = default;
  //! Indexes the records that `keep` accepts by their member `key`.
  template <typename List, typename Keep>
  RecordIndex(const List& records, Uuid T::*key, Keep keep) : key_(key) {
    if constexpr (std::is_same_v<List, std::vector<T>>) {
      records_ = records.data();
      at_ = [](const void* r, std::size_t i) -> const T& { return static_cast<const T*>(r)[i]; };
    } else {
      records_ = &records;
      at_ = [](const void* r, std::size_t i) -> const T& { return (*static_cast<const List*>(r))[i]; };
    }
    table_.reserve(records.size());
    const auto id_of = [this](std::uint32_t ref) -> const Uuid& { return at_(records_, ref - 1).*key_; };
    for (std::size_t i = 0; i < records.size(); ++i) {
      const T& record = records[i];
      if (!keep(record)) continue;
      const Uuid& id = record.*key_;
      if (id.is_nil()) {
        if (nil_ == nullptr) nil_ = &record;
        continue;
      }
      table_.insert(id, static_cast<std::uint32_t>(i + 1), id_of);
    }
  }
  template <typename List>
  explicit RecordIndex(const List& records) : RecordIndex(records, &T::id, [](const T&) { return true; }) {}

  const T* find(const Uuid& id) const {
    if (id.is_nil()) return nil_;
    const std::uint32_t ref = table_.find(id, [this](std::uint32_t r) -> const Uuid& { return at_(records_, r - 1).*key_; });
    return ref == 0 ? nullptr : &at_(records_, ref - 1);
  }

  //! The position in its vector of a record this index returned (an index
  //! of a vector only: a shared list's records lie apart).
  std::size_t position(const T* record) const {
    return static_cast<std::size_t>(record - static_cast<const T*>(records_));
  }

 private:
  const void* records_ = nullptr;
  const T& (*at_)(const void*, std::size_t) = nullptr;
  Uuid T::*key_ = &T::id;
  const T* nil_ = nullptr;
  IdTable table_;
};

//! The records the field checks look up.
class Lookup {
 public:
  virtual const domain::Desktop* desktop(const Uuid& id) const = 0;
  virtual const domain::Agent* agent(const Uuid& id) const = 0;
  virtual const domain::Task* task(const Uuid& id) const = 0;
  virtual const domain::Account* account(const Uuid& id) const = 0;

 protected:
  ~Lookup() = default;
};

//! Scans the state on every call: for checks of one value.
class StateScan final : public Lookup {
 public:
  explicit StateScan(const domain::AppState& state) : state_(state) {}

  const domain::Desktop* desktop(const Uuid& id) const override { return state_.desktop(id); }
  const domain::Agent* agent(const Uuid& id) const override { return state_.agent(id); }
  const domain::Task* task(const Uuid& id) const override { return state_.task(id); }
  const domain::Account* account(const Uuid& id) const override;

 private:
  const domain::AppState& state_;
};

//! Flat indexes over one state, built once per whole-state check. (Messages
//! are found through the check's identifier claims, which hold them all.)
class StateIndex final : public Lookup {
 public:
  explicit StateIndex(const domain::AppState& state);

  const domain::Desktop* desktop(const Uuid& id) const override { return desktops_.find(id); }
  const domain::Agent* agent(const Uuid& id) const override { return agents_.find(id); }
  const domain::Task* task(const Uuid& id) const override { return tasks_.find(id); }
  const domain::Account* account(const Uuid& id) const override { return accounts_.find(id); }
  const domain::Profile* profile(const Uuid& id) const { return profiles_.find(id); }
  const domain::Channel* channel(const Uuid& id) const { return channels_.find(id); }
  const domain::Device* device(const Uuid& id) const { return devices_.find(id); }
  const domain::Space* space(const Uuid& id) const { return spaces_.find(id); }
  const domain::Person* person(const Uuid& id) const { return people_.find(id); }

  //! The position in state.agents of an agent agent() returned.
  std::size_t agent_position(const domain::Agent* agent) const { return agents_.position(agent); }
  //! The position in state.desktops of a desktop desktop() returned.
  std::size_t desktop_position(const domain::Desktop* desktop) const { return desktops_.position(desktop); }

  //! As AppState::default_space: the first default space of the desktop.
  const domain::Space* default_space(const Uuid& desktop) const { return default_spaces_.find(desktop); }
  //! As AppState::agent_space_id: the agent's own space, else its desktop's default.
  std::optional<Uuid> agent_space_id(const Uuid& agent) const;
  //! The first person linked to the account service user `user`.
  const domain::Person* person_of_account_user(std::string_view user) const;

 private:
  RecordIndex<domain::Desktop> desktops_;
  RecordIndex<domain::Agent> agents_;
  RecordIndex<domain::Task> tasks_;
  RecordIndex<domain::Account> accounts_;
  RecordIndex<domain::Profile> profiles_;
  RecordIndex<domain::Channel> channels_;
  RecordIndex<domain::Device> devices_;
  RecordIndex<domain::Space> spaces_;
  RecordIndex<domain::Person> people_;
  RecordIndex<domain::Space> default_spaces_;  // by desktop
  // Sorted by user; the first person of each user, in state order.
  std::vector<std::pair<std::string_view, const domain::Person*>> account_users_;
};

//! The identifiers of one list of messages, each the first message with it.
//! The whole-state check claims them apart from every other record's, and a
//! check of a later state that still shares the very same list (a
//! domain::SharedList both states share) takes them as claimed. It shares
//! the messages it indexes, which no one changes while they are shared.
class MessageIds {
 public:
  //! `kept` as for IdTable: for an index made and dropped within one check.
  explicit MessageIds(bool kept = false) : table_(kept) {}

  //! Indexes `messages`; false at the first nil or repeated identifier (the
  //! index is not to be used then).
  bool index(const domain::SharedList<domain::Message>& messages);
  //! Whether this indexes exactly these elements (not merely equal ones).
  bool indexes(const domain::SharedList<domain::Message>& messages) const { return messages.shares(messages_); }
  //! The message with the identifier, or null.
  const domain::Message* find(const Uuid& id) const {
    if (messages_.empty() || id.is_nil()) return nullptr;
    const std::uint32_t ref = table_.find(id, [this](std::uint32_t r) -> const Uuid& { return messages_[r - 1].id; });
    return ref == 0 ? nullptr : &messages_[ref - 1];
  }

 private:
  // Shared with the state indexed: its elements stay while this does.
  domain::SharedList<domain::Message> messages_;
  IdTable table_;
};

//! The identifiers the whole-state check has claimed: every record's own, in
//! the check's order, then the identifiers that must be distinct from all of
//! them (removed devices, what pending deletions keep). The messages' come
//! indexed apart (MessageIds), claimed before any other. Claiming fails on
//! the nil identifier and on one claimed before.
class IdClaims {
 public:
  //! `messages` (already claimed) must outlive the claims.
  explicit IdClaims(const MessageIds& messages) : messages_(messages), table_(true) {}

  //! Room for `count` claims without growing.
  void reserve(std::size_t count) { table_.reserve(count); }

  //! Claims the identifiers of all records of `records`, in order; false at
  //! the first that cannot be claimed. `known`, when given, holds records
  //! whose identifiers were claimed against the same messages before: when
  //! they are these identifiers in this order, they are not looked for among
  //! the messages again.
  template <typename List>
  bool claim_records(const List& records, const List* known = nullptr) {
    const std::uint32_t first = refs_;
    add_range(&records, records.size(), &record_id<List>);
    refs_ += static_cast<std::uint32_t>(records.size());
    const auto id_of = [this](std::uint32_t ref) -> const Uuid& { return id_of_ref(ref); };
    const auto id_at = [&records](std::size_t i) -> const Uuid& { return records[i].id; };
    if (table_.insert_each(records.size(), id_at, first, id_of) != records.size()) return false;
    using T = typename List::value_type;
    if (known != nullptr && std::equal(records.begin(), records.end(), known->begin(), known->end(),
                                       [](const T& a, const T& b) { return a.id == b.id; })) {
      return true;
    }
    return std::none_of(records.begin(), records.end(),
                        [this](const T& record) { return messages_.find(record.id) != nullptr; });
  }
  //! Claims one identifier kept outside the records.
  bool claim(const Uuid& id);

  //! The message with the identifier.
  const domain::Message* message(const Uuid& id) const { return messages_.find(id); }

 private:
  // The identifiers of references begin + 1 … end.
  struct Range {
    std::uint32_t begin, end;
    const void* records;
    const Uuid& (*id_at)(const void* records, std::size_t i);
    std::size_t offset;  // of the range's first identifier in `records`
  };
  template <typename List>
  static const Uuid& record_id(const void* records, std::size_t i) {
    return (*static_cast<const List*>(records))[i].id;
  }
  static const Uuid& extra_id(const void* claims, std::size_t i) {
    return static_cast<const IdClaims*>(claims)->extra_[i];
  }
  void add_range(const void* records, std::size_t count, const Uuid& (*id_at)(const void*, std::size_t));
  const Uuid& id_of_ref(std::uint32_t ref) const;

  const MessageIds& messages_;
  IdTable table_;
  std::vector<Range> ranges_;
  std::vector<Uuid> extra_;  // claimed one by one
  std::uint32_t refs_ = 0;   // references handed out
};

// The field checks of validation.h that follow references, on a lookup (the
// same result type as there; validation.cc, which builds them, includes this
// header rather than the other way round).
using Check = std::expected<void, AppError>;

[[nodiscard]] Check validate_agent_config(const Lookup& lookup, const domain::AgentConfig& config);
[[nodiscard]] Check validate_members(const Lookup& lookup, const Uuid& desktop, std::span<const Uuid> members);
[[nodiscard]] Check validate_task_work(const Lookup& lookup, const Uuid& task, const domain::Agent& lead,
                                       const domain::TaskWork& work);
[[nodiscard]] Check validate_preset_configs(const Lookup& lookup, domain::WorkflowRole role,
                                            const domain::WorkflowPreset& preset);
[[nodiscard]] Check validate_settings(const Lookup& lookup, const domain::Settings& settings);

}  // namespace zintu::validation
