#pragma once
// The automatic follow-up pass: delegated work moves on while nobody runs it.
// One pass activates the workflow jobs that wait for a snapshot of their
// parent's copy, hands returned managed work back to its lead, collects a
// finished child's files into its parent's copy, and turns each eligible
// agent's pending notices into one SendMessage that the agent issues to
// itself, with its run slot reserved for exactly the run that command starts.
//
// The pass never edits the application state itself: it commits commands and
// records runtime events through the host, moves files only through the
// project folder services, and keeps its bookkeeping in the agent runtime.
//
// Thread contract: process_follow_ups runs on the follow-up worker thread,
// one pass at a time. It commits a continuation while holding the follow-up
// lock and the run table's lock, so command execution must take neither for
// SendMessage or ActivateWorkflowJob.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/agent_runtime.h"
#include "host_projects/handback.h"
#include "zintu/error/app_error.h"

namespace zintu::agents {

inline constexpr std::size_t kContinuationPromptBytes = 48000;
inline constexpr std::string_view kShortenedFollowUp =
    "\n[Follow-up details were shortened to fit one run. Read the original form answers, permission decisions and "
    "work results in zintu_context and folder history.";
inline constexpr std::string_view kSnapshotWorkspaceUnavailable = "Snapshot workspace is unavailable";
inline constexpr std::string_view kFollowUpPaused =
    "Automatic follow-up paused because this work is closed or handing back its result.";

//! The project folder services a pass relies on. The host's own
//! (host_follow_up_projects) works on the host's project store; tests give
//! each outcome with a fake. Called on the worker thread only, with no lock
//! of the agent runtime held.
class FollowUpProjects {
 public:
  virtual ~FollowUpProjects() = default;
  //! How many times the project folders changed: a pass records it, and the
  //! worker starts again once it moved.
  virtual std::uint64_t change_counter() = 0;
  //! Whether the agent's workspace files may be changed now.
  virtual bool workspace_change_allowed(host::Host& host, const Uuid& agent) = 0;
  //! The path of the agent's prepared private copy, none, or an error.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, AppError> private_copy_path(host::Host& host,
                                                                                const Uuid& agent) = 0;
  //! Collects the returning work of `task`, returned by `run`, into its lead's folder.
  [[nodiscard]] virtual std::expected<host_projects::HandBackOutcome, AppError> hand_back_work(host::Host& host, const Uuid& task,
                                                                                 const Uuid& run) = 0;
  //! Collects the child's files into its parent's private folder.
  [[nodiscard]] virtual std::expected<host_projects::HandBackOutcome, AppError> collect_child_work(host::Host& host,
                                                                                     const Uuid& child) = 0;
};

//! The services over the host's project store `projects` ("Folder service is
//! unavailable" from each when the host has none).
std::unique_ptr<FollowUpProjects> host_follow_up_projects(std::shared_ptr<host_projects::ProjectStore> projects);

//! The continuation prompt of a batch of at least one notice: every text with
//! a line feed when that fits 48,000 bytes; else each text cut to an equal
//! share on a character boundary, followed by the shortening marker (the
//! marker alone when there are more notices than bytes of room).
std::string compose_continuation_prompt(const std::vector<host::FollowUpNotice>& batch);

//! process_follow_ups: one pass. Errors: a failed state load, a failed launch
//! claim, an unusable follow-up lock ("Continuation queue is unavailable") or
//! run table lock ("Agent launch ownership unavailable"); everything else is
//! reported on the agents' live status and retried by a later pass.
[[nodiscard]] std::expected<void, AppError> process_follow_ups(const std::shared_ptr<host::AgentRuntime>& runtime, host::Host& host,
                                                 FollowUpProjects& projects);

//! The runtime hook that runs process_follow_ups over the host's project
//! store `projects`.
std::function<std::expected<void, AppError>(const std::shared_ptr<host::AgentRuntime>&, host::Host&)>
host_follow_up_pass(std::shared_ptr<host_projects::ProjectStore> projects);

}  // namespace zintu::agents
