#pragma once
// The connector call worker: each `CallConnector` effect runs on a thread of
// its own (unnamed, detached), so that a tool call of up to 9 seconds never
// holds up the host loop. The worker checks the call against a fresh state
// (the calling agent still there; a device still allowed to control and to
// approve on the agent's desktop), makes the call through the host's
// connectors and finishes the command's operation result itself. The worker
// shares the host and the connectors for its whole run.

#include <chrono>
#include <memory>

#include "host/effect_queue.h"
#include "connectors/connectors.h"
#include "host/handle.h"

namespace zintu::host {

inline constexpr std::chrono::seconds kConnectorCallLimit{9};
inline constexpr std::string_view kAgentClosed = "Agent closed";

//! The worker's body, on the caller's thread: the outcome goes to the
//! command's operation result; a failure to finish it is dropped.
void connector_call_worker(PendingEffect pending, const std::shared_ptr<Host>& host,
                           const std::shared_ptr<connectors::Connectors>& manager);

//! Starts the worker's thread for a `CallConnector` effect.
void start_connector_call(PendingEffect pending, std::shared_ptr<Host> host,
                          std::shared_ptr<connectors::Connectors> manager);

}  // namespace zintu::host
