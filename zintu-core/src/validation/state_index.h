#pragma once
// Finding the records a checked value refers to. A check of one value (the
// reducer checking an action's input) scans the state for the few records it
// names; the whole-state check, which follows every reference of every record
// on each commit, builds hash indexes once instead, so that its cost stays
// linear in the size of the state.
//
// Both answer as AppState's own lookups do: the first record with the
// identifier, or null. The state must outlive the lookup and stay unchanged
// while it is used.

#include <cstdint>
#include <cstring>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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
// Two word compares instead of a call to memcmp.
struct UuidEqual {
  bool operator()(const Uuid& a, const Uuid& b) const noexcept {
    std::uint64_t x[2], y[2];
    std::memcpy(x, a.bytes.data(), sizeof x);
    std::memcpy(y, b.bytes.data(), sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
};
// The whole-state check builds its tables once and drops them together, so
// their nodes come from one arena (std::pmr::monotonic_buffer_resource)
// rather than one allocation each.
template <typename T>
using IdMap = std::pmr::unordered_map<Uuid, T, UuidHash, UuidEqual>;
using IdSet = std::pmr::unordered_set<Uuid, UuidHash, UuidEqual>;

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

//! Hash indexes over one state, built once per whole-state check; their
//! nodes live in `arena`, which must outlive the index.
class StateIndex final : public Lookup {
 public:
  explicit StateIndex(const domain::AppState& state,
                      std::pmr::memory_resource* arena = std::pmr::get_default_resource());

  const domain::Desktop* desktop(const Uuid& id) const override { return find(desktops_, id); }
  const domain::Agent* agent(const Uuid& id) const override { return find(agents_, id); }
  const domain::Task* task(const Uuid& id) const override { return find(tasks_, id); }
  const domain::Account* account(const Uuid& id) const override { return find(accounts_, id); }
  const domain::Profile* profile(const Uuid& id) const { return find(profiles_, id); }
  const domain::Channel* channel(const Uuid& id) const { return find(channels_, id); }
  const domain::Message* message(const Uuid& id) const { return find(messages_, id); }
  const domain::Device* device(const Uuid& id) const { return find(devices_, id); }
  const domain::Space* space(const Uuid& id) const { return find(spaces_, id); }
  const domain::Person* person(const Uuid& id) const { return find(people_, id); }

  //! As AppState::default_space: the first default space of the desktop.
  const domain::Space* default_space(const Uuid& desktop) const { return find(default_spaces_, desktop); }
  //! As AppState::agent_space_id: the agent's own space, else its desktop's default.
  std::optional<Uuid> agent_space_id(const Uuid& agent) const;
  //! The first person linked to the account service user `user`.
  const domain::Person* person_of_account_user(std::string_view user) const;

 private:
  template <typename T>
  static const T* find(const IdMap<const T*>& index, const Uuid& id) {
    auto it = index.find(id);
    return it == index.end() ? nullptr : it->second;
  }

  IdMap<const domain::Desktop*> desktops_;
  IdMap<const domain::Agent*> agents_;
  IdMap<const domain::Task*> tasks_;
  IdMap<const domain::Account*> accounts_;
  IdMap<const domain::Profile*> profiles_;
  IdMap<const domain::Channel*> channels_;
  IdMap<const domain::Message*> messages_;
  IdMap<const domain::Device*> devices_;
  IdMap<const domain::Space*> spaces_;
  IdMap<const domain::Person*> people_;
  IdMap<const domain::Space*> default_spaces_;  // by desktop
  std::pmr::unordered_map<std::string_view, const domain::Person*> account_users_;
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
