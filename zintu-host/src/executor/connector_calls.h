#pragma once
// The connector call worker: each `CallConnector` effect runs on a thread of
// its own ("zintu-conn-call", held by the host loop's effect workers), so
// that a tool call of up to 9 seconds never holds up the host loop. The worker checks the call against a fresh state
// (the calling agent still there; a device still allowed to control and to
// approve on the agent's desktop), makes the call through the host's
// connectors and finishes the command's operation result itself. The worker
// shares the host and the connectors for its whole run.

#include <chrono>
#include <memory>
#include <string_view>

#include "host/effect_queue.h"
#include "connectors/connectors.h"
#include "host/handle.h"
#include "zintu/os/worker_thread.h"

namespace zintu::executor {

inline constexpr std::chrono::seconds kConnectorCallLimit{9};
inline constexpr std::string_view kAgentClosed = "Agent closed";
//! A result the call's reply could not carry: its structured content's
//! depth, then the deepest a result may hold.
inline constexpr std::string_view kToolResultTooDeep =
    "The tool ran, but its result cannot be passed on: its structured content nests {} levels, more than the {} a "
    "result may hold";
//! An answer the host could not read, with why (as "nested deeper than 127
//! levels").
inline constexpr std::string_view kToolAnswerUnreadable = "The tool ran, but its result could not be read: {}";

//! The worker's body, on the caller's thread: the outcome goes to the
//! command's operation result; a failure to finish it is dropped.
void connector_call_worker(host::PendingEffect pending, const std::shared_ptr<host::Host>& host,
                           const std::shared_ptr<connectors::Connectors>& manager);

//! Starts the worker's thread for a `CallConnector` effect in `workers`; a
//! thread that cannot start finishes the operation result with its failure.
void start_connector_call(host::PendingEffect pending, std::shared_ptr<host::Host> host,
                          std::shared_ptr<connectors::Connectors> manager, os::WorkerGroup& workers);

}  // namespace zintu::executor
