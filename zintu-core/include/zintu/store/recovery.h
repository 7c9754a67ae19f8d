#pragma once
// The journal bodies that the opening of the store writes when it brings an
// old state into the current model or settles what a restart cut short.
//
// Plain values; may be used on any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"

namespace zintu::store {

//! The body of the "spaces-migration" row.
inline constexpr std::string_view kSpacesMigrationBody = R"({"spaces":1})";

//! The body of a "recovery" row: what one restart interrupted, each list in
//! the order of the state's agents or tasks.
struct RecoveryEvent {
  std::vector<Uuid> agents;         //! agents marked interrupted
  std::vector<Uuid> tasks;          //! tasks marked interrupted
  std::uint64_t effect_count = 0;   //! effect outcomes changed from Pending
  std::vector<Uuid> reopened_work;  //! tasks whose returning work was reopened
};

const json::Record& json_description(json::Tag<RecoveryEvent>);

}  // namespace zintu::store
