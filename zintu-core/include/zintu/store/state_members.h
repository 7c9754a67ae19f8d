#pragma once
// A set of the state's members, for a change that knows which of them it
// can have touched.

#include <cstddef>
#include <vector>

#include "zintu/domain/state.h"

namespace zintu::store {

//! Some members of the state, named by pointers to them.
class StateMembers {
 public:
  template <class M>
  StateMembers& add(M domain::AppState::*member) {
    offsets_.push_back(offset_of(member));
    return *this;
  }
  StateMembers& add(const StateMembers& other) {
    offsets_.insert(offsets_.end(), other.offsets_.begin(), other.offsets_.end());
    return *this;
  }
  template <class M>
  bool holds(M domain::AppState::*member) const {
    return holds_offset(offset_of(member));
  }
  //! Whether the member that lies `offset` bytes into a state is one of these.
  bool holds_offset(std::size_t offset) const {
    for (std::size_t o : offsets_) {
      if (o == offset) return true;
    }
    return false;
  }
  //! Where `member` lies in a state.
  template <class M>
  static std::size_t offset_of(M domain::AppState::*member) {
    const domain::AppState& probe = state_probe();
    return static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                                    reinterpret_cast<const char*>(&probe));
  }

 private:
  static const domain::AppState& state_probe() {
    static const domain::AppState probe;
    return probe;
  }
  std::vector<std::size_t> offsets_;
};

}  // namespace zintu::store
