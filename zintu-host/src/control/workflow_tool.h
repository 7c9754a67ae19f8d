#pragma once
// The workflow tool behind the control operation `Workflow`: an agent lists
// the enabled workflows, starts jobs of them as ordinary commands with itself
// as principal, follows their status, acknowledges, archives or cancels them,
// and reviews a delivered result, applies it to its source folder or saves it
// as a branch.
//
// Every request re-checks the caller (token, grant, agent, not archived)
// before it runs, the grant again before each commit, and once more before
// the answer leaves: a command committed before a failing last check stays
// committed, and a retry with the same id gets its stored receipt.
//
// Keeps no state; runs on the control connection's thread, several at once.
// Each state load, commit and project-store call takes its own lock briefly.

#include <expected>
#include <string_view>

#include "control/operation.h"
#include "host/control_host.h"
#include "zintu/domain/principal.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
}

namespace zintu::control {

inline constexpr std::string_view kWorkflowNeedsAgent = "Workflow tools require an authenticated agent";
inline constexpr std::string_view kRestoreBeforeWorkflows = "Restore this agent before starting workflows";
inline constexpr std::string_view kJobOfAnotherAgent = "Workflow job belongs to another agent";
inline constexpr std::string_view kWorkflowUnavailable = "Workflow is unavailable or disabled";
inline constexpr std::string_view kSelectionRequired = "This workflow requires a role/member selection";
inline constexpr std::string_view kRoleNotInWorkflow = "Role does not belong to this workflow; use Discover";
inline constexpr std::string_view kFolderNotAuthorized = "Folder is not authorized for this agent";
//! What `start_recommended` answers while this host cannot route workers.
inline constexpr std::string_view kRoutingUnavailable =
    "Automatic worker routing cannot start jobs on this Zintu host yet; use Discover and start with a selection";

//! Runs one workflow request of `principal`, who presented `token` to
//! `control`; `terminal` is true on a provider-terminal grant. The answer's
//! keys keep the order agents read them in; failures are single texts that
//! go to the agent unchanged.
std::expected<json::Value, AppError> handle_workflow_request(host::Host& host, ControlHost& control,
                                                             const domain::Principal& principal, bool terminal,
                                                             const WorkflowRequest& request, std::string_view token);

}  // namespace zintu::control
