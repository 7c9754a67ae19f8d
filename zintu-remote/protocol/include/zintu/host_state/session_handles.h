#pragma once
// Copies of the live sessions' handles, taken so that the sessions can be
// closed or signalled without holding the table's lock: each copy shares
// the session's connection and signal with the entry it was copied from.
// Call with the table locked (lock_host_sessions); any thread.

#include <span>
#include <vector>

#include "zintu/host_state/host_state.h"
#include "zintu/json/uuid.h"

namespace zintu::remote {

//! A copy of every session, in table order.
std::vector<HostSession> copy_session_handles(const SessionTable& sessions);

//! For each device of `devices` in order, copies of its sessions (in table
//! order); a device without one gives none.
std::vector<HostSession> copy_session_handles_of(const SessionTable& sessions, std::span<const Uuid> devices);

}  // namespace zintu::remote
