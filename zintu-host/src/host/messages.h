#pragma once
// The fixed sentences of the host's shared services. Each one names the
// service whose guard could not be taken (a lock left failed by a holder that
// ended abnormally, or a bound that is full) and travels unchanged to the
// client that caused the operation.

#include <string_view>

namespace zintu::host {

//! The store lock failed: commands, runtime events, state loads, account guards.
inline constexpr std::string_view kStoreUnavailable = "Zintu store is unavailable";
//! The pending-effect queue's lock failed.
inline constexpr std::string_view kDispatchUnavailable = "Zintu dispatch is unavailable";
//! The operation-result table's lock failed.
inline constexpr std::string_view kObservationsUnavailable = "Zintu observations are unavailable";
//! The ring of finished runs failed.
inline constexpr std::string_view kCompletionQueueUnavailable = "Completion queue is unavailable";
//! The table of agents being launched failed.
inline constexpr std::string_view kLaunchOwnershipUnavailable = "Agent launch ownership unavailable";
//! The pending-effect queue holds its bound of effects.
inline constexpr std::string_view kBusy = "Zintu is busy; retry after pending actions finish";

}  // namespace zintu::host
