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
// Keeps no state; runs on the control connection's thread, several at once,
// except an apply or a review handed to the caller's long runs, each of
// which runs on a thread of its own. Each state load, commit and project-store call takes its own
// lock briefly.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "control/operation.h"
#include "control/control_host.h"
#include "intelligence/handlers.h"
#include "workflows/routing_inputs.h"
#include "zintu/domain/principal.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_projects {
class ProjectStore;
class LongApplies;
class LongReviews;
}

namespace zintu::control {

inline constexpr std::string_view kWorkflowNeedsAgent = "Workflow tools require an authenticated agent";
inline constexpr std::string_view kRestoreBeforeWorkflows = "Restore this agent before starting workflows";
inline constexpr std::string_view kJobOfAnotherAgent = "Workflow job belongs to another agent";
inline constexpr std::string_view kNoSuchJob = "There is no workflow job with this task; use status to list your jobs";
inline constexpr std::string_view kWorkflowUnavailable = "Workflow is unavailable or disabled";
inline constexpr std::string_view kSelectionRequired = "This workflow requires a role/member selection";
inline constexpr std::string_view kRoleNotInWorkflow = "Role does not belong to this workflow; use Discover";
inline constexpr std::string_view kFolderNotAuthorized = "Folder is not authorized for this agent";
inline constexpr std::string_view kNameTooLong = "Keep the worker name within 256 UTF-8 bytes";
inline constexpr std::string_view kRoutingGoalBounds = "Automatic routing requires a goal of at most 4096 UTF-8 bytes";
inline constexpr std::string_view kCommandOfAnotherAgent = "Workflow command belongs to another agent";
inline constexpr std::string_view kExplicitlyRoutedCommand = "Command ID belongs to an explicitly routed job";
inline constexpr std::string_view kOtherRoutingRequest = "Command ID reused with a different automatic routing request";
inline constexpr std::string_view kCurrentCopyMoved = "Current copy changed while choosing a worker; try again";
//! What `start_recommended` answers where no routing model can be asked.
inline constexpr std::string_view kRoutingUnavailable =
    "Automatic worker routing cannot start jobs on this Zintu host yet; use Discover and start with a selection";

//! The routing model's answer for one goal: the recommendation object and,
//! with a suggestion, the scope of inputs it was made from.
using RouteRecommendation = intelligence::RouteRecommendation;
//! Asks the routing model for one enabled workflow and one approved worker
//! for the agent's goal; may take long, and is called holding no lock.
using RouteRecommender =
    std::function<std::expected<RouteRecommendation, AppError>(const Uuid& agent, std::string_view goal)>;

//! The fingerprint of a `start_recommended` request: the SHA-256, as 64
//! lower-case hexadecimal digits, of the compact JSON of "operation",
//! "parent", "terminal", "name", "goal" and "source", in this order.
std::string routing_request_fingerprint(const Uuid& parent, bool terminal, std::string_view name,
                                        std::string_view goal, const WorkflowSource& source);

//! Runs one workflow request of `principal`, who presented `token` to
//! `control`; `terminal` is true on a provider-terminal grant. The answer's
//! keys keep the order agents read them in; failures are single texts that
//! go to the agent unchanged. `recommend` routes `start_recommended`; without
//! one only a retry of a routed start is served. The requests reach the
//! project folders through `projects` ("Folder service is unavailable"
//! without them), the enabled workflows and the intelligence credential
//! through `intelligence`. With `applies`, an apply that takes longer than
//! its answer wait goes on there, and the answer says how far it came; with
//! `reviews`, a review the same way.
[[nodiscard]] std::expected<json::Value, AppError> handle_workflow_request(host::Host& host, host_projects::ProjectStore* projects,
                                                             const intelligence::Components& intelligence,
                                                             ControlHost& control, const domain::Principal& principal,
                                                             bool terminal, const WorkflowRequest& request,
                                                             std::string_view token,
                                                             const RouteRecommender& recommend = {},
                                                             host_projects::LongApplies* applies = nullptr,
                                                             host_projects::LongReviews* reviews = nullptr);

}  // namespace zintu::control
