#pragma once
// A supervised provider run: one prompt of an agent, carried out by its
// provider tool as a supervised child. The run thread builds the launch
// context, starts the provider under the provider runtime, follows its events
// into the agent's live status, keeps the provider credential fresh while the
// run lasts, and records how the run ended and which parent must hear of it.
// A completion for a run that is no longer the agent's current one is
// refused.
//
// Every text that leaves a run (live status, results, exit reports, failure
// texts) has the launch context's secret values redacted first.
//
// Runs on the run thread "zintu-agent-…" of its agent, which holds the agent's
// run slot; it holds the host only weakly while the provider runs, and the
// components start-up handed the run body (RunComponents) for the whole run.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/launch_services.h"
#include "host/agent_runtime.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/identities/broker.h"
#include "zintu/identities/error.h"
#include "zintu/supervisor/run_event.h"

namespace zintu::agents {

inline constexpr std::string_view kEventStreamClosed = "The provider event stream closed before the run finished";
inline constexpr std::string_view kOlderCompletion = "This completion belongs to an older run";
inline constexpr std::string_view kInterruptedRun = "This run was interrupted when Zintu restarted";
inline constexpr std::string_view kCouldNotFinish = "Could not finish this request. {}";
//! The result of a failed run that produced no text: the last message or
//! "The provider exited before returning a response" with its exit code or
//! signal, then the error text or the invitation to try again; at most 4096
//! bytes, secrets redacted. `answered`: the reason beside the part of an
//! answer the run produced ("… before finishing its response").
std::string exit_report_text(const providers::RunEvent::Exit& exit, const std::optional<std::string>& last_message,
                             const std::vector<std::string>& secret_values, bool answered = false);

//! The renewal check of a run on a private identity home: the running home
//! re-checked (require_running_identity), then the time until the next check
//! (identity_renewal_status), which is never asked when the first fails. The
//! tokens of a renewed login join `secret_values`, so that no later text of
//! the run shows them. A host that is gone fails it. The home is the
//! provider identities' `broker`'s.
identities::IdentityResult<std::chrono::nanoseconds> check_run_identity_renewal(
    identities::IdentityBroker& broker, const identities::IdentityRequest& request,
    const std::weak_ptr<host::Host>& host, std::vector<std::string>& secret_values);

//! Whether the provider's runs go without the host's control grant and agent
//! tools; every provider's runs have them, so this is false for each.
bool provider_lacks_app_control(domain::Provider provider);

//! Records the end of `run`: refused for a run that is no longer the agent's
//! current one; closes the live run log, reports AgentFinished and tells the
//! parent when it must hear of it. With the run's armed `slot`, the report is
//! committed under the run table's lock and the slot released with it, so
//! that no one sees the run ended while the agent still holds its slot.
[[nodiscard]] std::expected<void, AppError> complete_agent_run(host::AgentRuntime& runtime, const std::weak_ptr<host::Host>& host,
                                                 const Uuid& agent, const Uuid& run, commands::RunOutcome outcome,
                                                 std::optional<std::string> result, host::RunGuard* slot = nullptr);

//! A run that ended with its turn while its tool still runs: the tool, given
//! a short grace to exit by itself before it and everything it started are
//! ended (end_after_turn), and what is left of its events.
struct RunTail {
  providers::RunEventReceiver events;
  std::shared_ptr<providers::ProcessControl> control;
};

//! How a run ended: what its completion reports.
struct RunEnd {
  commands::RunOutcome outcome = commands::RunOutcome::Failed;
  std::optional<std::string> result;
  std::optional<RunTail> tail;
};

//! How long a tool whose turn has ended may go on before it is ended, from
//! the end of the turn.
inline constexpr std::chrono::seconds kTurnEndGrace{3};
//! How long the run waits, at the end of its turn, for its tool to exit by
//! itself (as it mostly does at once) before it ends without it.
inline constexpr std::chrono::seconds kTurnExitWait{1};

//! Gives the tool of `tail` the grace to exit by itself (none once the
//! runtime is closing), then ends it and everything it started, and returns
//! once its end has come (its exit record, or the channel closed), or
//! `bound` after it was ended.
void end_after_turn(RunTail& tail, const host::AgentRuntime& runtime, std::chrono::milliseconds grace,
                    std::chrono::milliseconds bound);

//! Runs the provider for one prompt until it ends, and says how; the caller
//! completes the run. `secret_values` is filled once the launch context
//! exists, so a failure text can be redacted.
[[nodiscard]] std::expected<RunEnd, AppError> run_supervised_provider(const std::shared_ptr<host::AgentRuntime>& runtime,
                                                        const std::weak_ptr<host::Host>& host,
                                                        const RunComponents& components, const Uuid& agent,
                                                        const std::shared_ptr<host::LiveProcess>& process,
                                                        const std::string& prompt,
                                                        std::vector<std::string>& secret_values);

//! The run thread's body: the run; its control grants revoked, its folder
//! removed and its live process dropped; then the run completed (as failed
//! with its failure recorded when it failed) and its slot released with that
//! report; `generation` advanced.
void supervised_run_thread(host::AgentRun run, const RunComponents& components);

//! The hooks with the supervised run body over `components` and the
//! completion (no follow-up pass).
host::RuntimeHooks supervised_run_hooks(RunComponents components);

//! Removes the run folders (`agents/{agent}/runs/{run}` below `data_dir`)
//! that belong to no live run: each run removes its own when it ends, but a
//! host killed meanwhile leaves them, with their runs' control tokens inside.
//! For the start-up of a host, before it can start a run; a folder of the run
//! that `state` names as its agent's current one stays. Only directories named
//! by a canonical identifier, reached without following a link, are removed,
//! with everything below them and no link followed. Gives the failures, each
//! naming its folder; the other folders are removed all the same.
std::vector<AppError> remove_stale_run_directories(const std::filesystem::path& data_dir,
                                                   const domain::AppState& state);

}  // namespace zintu::agents
