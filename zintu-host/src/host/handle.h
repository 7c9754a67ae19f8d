#pragma once
// The Host as a feature holds it: an opaque handle. Every call into the
// kernel takes it (state reads in state.h, command execution in execute.h,
// reports in reports.h, effect checks in effect_checks.h), and the kernel's
// own pieces are reached through it here. A feature includes this header and
// the narrow header of each piece it uses, never host.h: only the kernel and
// start-up see the Host's definition.
//
// Each piece lives as long as its Host and guards itself (its own lock or
// atomic operation, as its header says), so any thread may call these.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "zintu/json/uuid.h"

namespace zintu::host {

class Host;
class AgentRunTable;
class AgentRuntime;
class ControlAuthority;
class LiveEventLogs;
class EvaluationRateTable;
struct AccountGuards;

//! The data directory: absolute, canonical, mode 0700. Every file the host
//! owns lives below it.
const std::filesystem::path& data_dir_of(const Host& host);

//! The agents that are starting or running.
AgentRunTable& run_table_of(Host& host);

//! The agent runtime over the run table.
const std::shared_ptr<AgentRuntime>& agent_runtime_of(Host& host);

//! The control endpoint's grants and address.
ControlAuthority& authority_of(Host& host);

//! The AG-UI events of the agents' current runs.
LiveEventLogs& live_event_logs_of(Host& host);

//! The admission of intelligence evaluations, per desktop.
EvaluationRateTable& evaluation_rates_of(Host& host);

//! The account device rules start-up installed (both unset without them).
const AccountGuards& account_guards_of(const Host& host);

//! The change counter: it moves whenever the stored state changes.
std::uint64_t change_count(const Host& host);

//! Drops what the host keeps in memory of a deleted agent's runs: its live
//! event log, its recent completions (their results), its live run status
//! and its follow-up state. The agent then reads as one that never ran.
void forget_deleted_agent(Host& host, const Uuid& agent);

//! The owning reference of a Host that a shared pointer owns (every Host
//! start-up builds); none for one that no shared pointer owns.
std::shared_ptr<Host> shared_host(Host& host);
std::weak_ptr<Host> weak_host(Host& host);

}  // namespace zintu::host
