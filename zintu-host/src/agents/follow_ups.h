#pragma once
// Automatic follow-ups: the notices that committed commands and host events
// leave for idle agents (peer messages, channel posts, work cancellations,
// connector decisions, form answers, permission decisions), the rule of which
// agents a pass may serve, and the worker that runs one pass at a time.
//
// Thread contract: any thread may call these. Each takes the follow-up lock
// for its whole duration and, where it needs them, the run table's or the
// live status table's lock inside it, never the reverse. The producers load
// the application state before they take the follow-up lock. None of them
// may be called with the store lock held.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/agent_runtime.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::host_projects {
class ProjectStore;
}

namespace zintu::agents {

inline constexpr std::string_view kPeerRecipientUnavailable = "Peer message recipient is unavailable";
inline constexpr std::string_view kPeerReceiptMismatch = "Peer message receipt does not match its author and recipient";
inline constexpr std::string_view kChannelGone = "Channel no longer exists";

//! The host notice of the user's decision on a connector call the connector
//! runtime held back; `decision` is "AllowOnce", "AllowSession" or "Deny".
std::string connector_decision_notice(std::string_view decision, const Uuid& connector, std::string_view tool,
                                      std::string_view consent);

//! After an agent's MessageAgent committed: queues the recipient's peer notice.
[[nodiscard]] std::expected<void, AppError> deliver_peer_message(host::AgentRuntime& runtime, host::Host& host, const Uuid& sender,
                                                   const Uuid& recipient, const Uuid& message, const Uuid& key);

//! After the user's or a device's PostChannel committed: wakes every member
//! but those with a provider terminal.
[[nodiscard]] std::expected<void, AppError> wake_channel_members(host::AgentRuntime& runtime, host::Host& host, const Uuid& channel);

//! After a CancelWork committed: tells the child's parent its work was
//! cancelled, unless the parent cancelled it itself.
[[nodiscard]] std::expected<void, AppError> wake_work_parent(host::AgentRuntime& runtime, host::Host& host, const Uuid& task,
                                               const domain::Principal& principal, const Uuid& command);

//! The pass could not turn the notice `key` into a follow-up: it stays as a
//! text notice carrying `text`; an agent whose only notice it is is blocked.
void fail_notice(host::AgentRuntime& runtime, const Uuid& agent, const Uuid& key, std::string_view text);

//! A provider terminal's run slot; the terminal's native inbox takes over
//! the agent's peer messages.
[[nodiscard]] std::expected<host::RunGuard, AppError> claim_provider_tui(host::AgentRuntime& runtime, const Uuid& agent);

//! Whether the agent's task is the task of a workflow job whose `terminal`
//! flag is set: its parent is not told about its runs or work.
bool task_job_is_terminal(const domain::AppState& state, const Uuid& agent);

//! Whether a pass may serve `agent` (follow-up lock held).
bool is_follow_up_eligible(const host::FollowUpState& follow_ups, const domain::AppState& state, const Uuid& agent);

using PendingEntry = std::pair<Uuid, std::vector<host::FollowUpNotice>>;

//! Every eligible agent with a copy of its notices; the queue is unchanged.
std::vector<PendingEntry> collect_pending(const host::FollowUpState& follow_ups, const domain::AppState& state);

//! The first agent of the map, in its order, that `accept` approves, with a
//! copy of its list; none when no key is approved.
std::optional<PendingEntry> next_pending_entry(const std::map<Uuid, std::vector<host::FollowUpNotice>>& pending,
                                               const std::function<bool(const Uuid&)>& accept);

//! The runtime's test for next_pending_entry: eligibility on `state`.
std::function<bool(const Uuid&)> pending_entry_accept(const host::FollowUpState& follow_ups,
                                                      const domain::AppState& state);

// Status notes of a follow-up pass and of run completion: each replaces the
// agent's live `notice`.
void note_handoff_unrecorded(host::AgentRuntime& runtime, const Uuid& agent, const AppError& error);
void note_handoff_stopped(host::AgentRuntime& runtime, const Uuid& agent, std::string_view detail);
void note_handoff_changed(host::AgentRuntime& runtime, const Uuid& agent, const AppError& error);
void note_follow_up_not_queued(host::AgentRuntime& runtime, const Uuid& agent, const AppError& error);
void note_work_open(host::AgentRuntime& runtime, const Uuid& agent, const AppError& error);
void clear_status_note(host::AgentRuntime& runtime, const Uuid& agent);

//! The four values as they stand now, the project folders having changed
//! `project_changes` times.
host::FollowUpValues current_follow_up_values(host::AgentRuntime& runtime, host::Host& host,
                                              std::uint64_t project_changes);

//! Once per host loop pass: starts the worker when one of the four values
//! moved since the last pass began (the project folders' changes counted in
//! `projects`, when the host has them), the runtime is not closing, it has a
//! pass to run and no worker runs.
void start_follow_up_worker(const std::shared_ptr<host::AgentRuntime>& runtime, const std::shared_ptr<host::Host>& host,
                            const host_projects::ProjectStore* projects);

//! The worker's body: one pass when the host still exists, then it clears
//! `worker_running` and advances `generation`.
void follow_up_worker(const std::shared_ptr<host::AgentRuntime>& runtime, const std::weak_ptr<host::Host>& host);

}  // namespace zintu::agents
