#pragma once
// The kernel's one shared object: the store lock, the queues, the runs and
// the results every feature works through. It knows no feature: start-up
// (open_host, executor/startup.h) builds the features beside it on the main
// thread and installs in it only the hooks command execution calls; `serve`
// then shares it by reference with every thread that needs it. Its members
// are reached only through their own lock or atomic operation. While a Host
// exists, its process holds the exclusive lock on the data directory's
// `instance.lock`.
//
// Only the kernel and start-up include this header; a feature holds the Host
// as the opaque handle of host/handle.h and calls the kernel through the
// narrow headers (state.h, execute.h, reports.h, effect_checks.h).
//
// Lock order: the store lock first, then the pending-effect queue's lock or
// the operation-result table's lock, never those two together. A follow-up
// pass commits while it holds the agent runtime's follow-up and run table
// locks: those come before the store lock, so nothing may wait for them while
// it holds the store (the control endpoint only tries the run table there).
// Work given to the store lock's run() runs on the store's own thread while
// its caller waits, perhaps holding locks of its own that come before the
// store lock: the same order keeps that work from waiting for them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "host/agent_runtime.h"
#include "host/control_authority.h"
#include "host/agent_runs.h"
#include "host/completion_ring.h"
#include "host/command_hooks.h"
#include "host/effect_queue.h"
#include "host/evaluation_rates.h"
#include "host/live_event_log.h"
#include "host/operation_results.h"
#include "host/store_lock.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/worker_thread.h"
#include "zintu/store/store.h"

namespace zintu::host {

class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(std::filesystem::path data_dir, UniqueFd instance_lock, store::Store store, RuntimeHooks hooks = {})
      : instance_lock_(std::move(instance_lock)),
        data_dir(std::move(data_dir)),
        agents(AgentRuntime::create(runs, std::move(hooks))),
        store(std::move(store)) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

 private:
  // Declared first so that it is closed last: the lock is released only after
  // everything else of the host is gone.
  UniqueFd instance_lock_;

 public:
  //! The data directory: absolute, canonical, mode 0700. Every file the host
  //! owns lives below it.
  const std::filesystem::path data_dir;
  //! The agents that are starting or running.
  const std::shared_ptr<AgentRunTable> runs = std::make_shared<AgentRunTable>();
  //! The agent runtime over `runs`, with the run body and follow-up pass
  //! given to open_host.
  const std::shared_ptr<AgentRuntime> agents;
  //! The event store, behind the store lock.
  StoreLock store;
  //! The state the store last committed, for readers that need not wait for
  //! the store lock (set by open_host; none reads through the lock).
  std::shared_ptr<const store::PublishedState> published_state;
  //! Effects of committed commands, waiting for the host loop.
  PendingEffects pending_effects;
  //! The AG-UI events of the agents' current runs.
  LiveEventLogs live_event_logs;
  //! The last 128 finished runs.
  CompletionRing recent_runtime_events;
  //! The ends of runs the store could not take when they ended.
  UnstoredRunEnds unstored_run_ends;
  //! The live results of committed commands that yield effects.
  OperationResults operation_results;
  //! The control endpoint's grants and address.
  ControlAuthority authority;
  //! The admission of intelligence evaluations, per desktop.
  EvaluationRateTable evaluation_rates;
  //! What command execution calls of the features (set by open_host).
  CommandHooks command_hooks;
  //! The account device rules (set by open_host).
  AccountGuards account_guards;
  //! Incremented whenever the stored state changes; the host loop compares it
  //! with the value it last saw.
  std::atomic<std::uint64_t> change_counter{0};
};

}  // namespace zintu::host
