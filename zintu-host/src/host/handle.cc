/*
 * Hands out references to a Host's members, so that callers need only the opaque type. They stay
 * valid only as long as the Host does.
 */
#include "host/handle.h"

#include "host/host.h"

namespace zintu::host {

const std::filesystem::path& data_dir_of(const Host& host) { return host.data_dir; }

AgentRunTable& run_table_of(Host& host) { return *host.runs; }

const std::shared_ptr<AgentRuntime>& agent_runtime_of(Host& host) { return host.agents; }

ControlAuthority& authority_of(Host& host) { return host.authority; }

LiveEventLogs& live_event_logs_of(Host& host) { return host.live_event_logs; }

EvaluationRateTable& evaluation_rates_of(Host& host) { return host.evaluation_rates; }

const AccountGuards& account_guards_of(const Host& host) { return host.account_guards; }

std::uint64_t change_count(const Host& host) { return host.change_counter.load(); }

// Three separate calls, not one atomic step: another thread may meanwhile see the agent partly
// forgotten.
void forget_deleted_agent(Host& host, const Uuid& agent) {
  host.live_event_logs.forget(agent);
  host.recent_runtime_events.forget_agent(agent);
  host.agents->forget_agent(agent);
}

// Null, not an exception, when no shared pointer owns the Host.
std::shared_ptr<Host> shared_host(Host& host) { return host.weak_from_this().lock(); }

std::weak_ptr<Host> weak_host(Host& host) { return host.weak_from_this(); }

}  // namespace zintu::host
