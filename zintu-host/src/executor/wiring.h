#pragma once
// What start-up hands each feature and each thread that serves one: the
// pieces of the Service that the feature reaches beyond the kernel, each
// shared, so that it lives as long as the feature holds it. `serve` wires
// the running host with these; the executor's own workers and the tests
// that build a feature the way the host does use them too.
//
// Pure: each only copies references out of the Service; any thread.

#include "agents/launch_services.h"
#include "control/host_binding.h"
#include "executor/startup.h"
#include "owner/router.h"
#include "provider_terminals/terminal_preparation.h"

namespace zintu::executor {

//! What the owner socket's requests act on.
owner::Components owner_components(const Service& service);

//! What the control endpoint's binding (and a provider terminal's) reaches.
control::HostControl::Components control_components(const Service& service);

//! What a supervised run and a follow-up pass reach (the Service's `host`
//! not needed: the agent runtime's hooks are made before it).
agents::RunComponents run_components(const Service& service);

//! What a provider terminal's launch and monitor reach.
provider_terminals::TerminalComponents terminal_components(const Service& service);

}  // namespace zintu::executor
