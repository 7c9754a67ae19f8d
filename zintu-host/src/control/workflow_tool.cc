/*
 * Answers one workflow request of one agent. The entry function at the end checks the token and
 * its grant, loads a state, lets a call object dispatch the request to one method, and checks the
 * grant again before a successful answer leaves. Starting a job or acting on one ends in a command
 * executed with the agent as principal, after a further grant check. Review, apply and branch
 * saving go through the project store instead, and the first two may go on beside the call, which
 * then answers with how to follow them.
 */
#include "control/workflow_tool.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "control/prechecks.h"
#include "host/control_authority.h"
#include "host/execute.h"
#include "host/handle.h"
#include "host/state.h"
#include "host_projects/handback.h"
#include "host_projects/launch.h"
#include "host_projects/long_applies.h"
#include "host_projects/lookups.h"
#include "host_projects/requests.h"
#include "host_projects/store.h"
#include "intelligence/status.h"
#include "text/cuts.h"
#include "workflows/answer_records.h"
#include "workflows/enabled.h"
#include "workflows/job_status.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/workflow.h"
#include "zintu/json/codec.h"
#include "zintu/json/writer.h"
#include "zintu/os/digest.h"
#include "zintu/os/text.h"

namespace zintu::control {
namespace {

using commands::Action;
using Answer = std::expected<json::Value, AppError>;

// The goal bound in this text is written out by hand; it has to change together with
// kMostGoalBytes, which start_recommended enforces.
constexpr std::string_view kRoutingInstructions =
    "When enabled, start_recommended accepts id, name, goal (at most 4096 UTF-8 bytes), and source. Kiv selects one "
    "current saved role/member for one independent job. Uncertain, unavailable or stale choices launch no job; use "
    "Discover for an explicit route. Existing agents keep their configuration. Reuse the same id only for an "
    "identical retry.";
constexpr std::string_view kCurrentCopyHandoff =
    "CurrentCopy queues a snapshot of the current private copy. It starts after this agent and all its terminals "
    "stop. Reopening its terminal delays result collection. Original-source application remains a local review "
    "action.";
constexpr std::string_view kDiscoverInstructions =
    "Start one independent job with an approved role/member; selection:null selects a listed shared Worker. "
    "Workflows with neither roles nor shared roles run in the current agent. Provider slash commands are separate. "
    "Results and files remain in the owning desktop; use Files & history for review. After reading and "
    "acknowledging a delivered result, archive that job with its task and result token to hide its lead from Team. "
    "Archiving preserves files and history; the user can restore it in Work > Archived.";
constexpr std::string_view kSnapshotHandoff =
    "Queued until the parent agent and all its terminals stop. The snapshot includes current private-copy edits at "
    "that handoff; collection waits again if the parent reopens.";
constexpr std::string_view kReviewNext =
    "Apply with this review id, or save it as a branch to merge with git. Original folders change only through "
    "these actions.";
constexpr std::string_view kConflictNext =
    "Nothing was written. Save this review as a branch and merge it with git in the folder, then resolve conflicts "
    "there.";
// Chosen when a report holds both applied files and conflicts; kConflictNext above is for
// conflicts with nothing applied, since it says that nothing was written.
constexpr std::string_view kConflictAfterApplyNext =
    "The files listed as applied are in the folder; those in conflict were not written. Save this review as a branch "
    "and merge it with git in the folder, then resolve conflicts there.";
// Stands in the "outcome" member where a finished apply has the name of its report's outcome, so a
// caller can tell from that member alone that the apply goes on.
constexpr std::string_view kApplyingOutcome = "Applying";
// Filled in at run time by applying_answer with the applied count, then the selected count: 3 and
// 10 read as "3 of the 10 files". The compiler does not check this text against its arguments, so
// a changed placeholder has to be matched there by hand.
constexpr std::string_view kApplyingNext =
    "The apply goes on in Zintu: {} of the {} files it brings are in the folder so far. Call apply again with this "
    "task and review to follow it: the answer comes when it ends (the whole report), or again with the count so "
    "far. Leave the folder's files alone meanwhile.";
// Used while the selected count is still 0, when a sentence with counts would read "0 of the 0
// files".
constexpr std::string_view kApplyingStartNext =
    "The apply goes on in Zintu, which is still reading the review and what earlier applies left. Call apply again "
    "with this task and review to follow it: the answer comes when it ends (the whole report), or with the count "
    "so far. Leave the folder's files alone meanwhile.";
constexpr std::string_view kReviewingNext =
    "The review goes on in Zintu, which is still freezing the job's files. Call review again with this task to "
    "follow it: the answer is the whole review once it is made, or this answer again while it goes on.";
// Used when the listed files are fewer than the review's changes. It has to say that an apply
// without paths covers the unlisted files too, since the agent cannot see them in this answer.
constexpr std::string_view kReviewCutNext =
    "Apply with this review id, or save it as a branch to merge with git. Original folders change only through "
    "these actions. Only the first files are listed; apply without paths applies every file of the review, and the "
    "user sees them all in Files & history.";

// What one answer lists, so that it fits a model's turn whatever the size of
// the review: the paths of an apply's lists together, and the file entries
// of a review besides their diffs' own budget.
constexpr std::size_t kApplyListBytes = 65536;
constexpr std::size_t kReviewEntryBytes = 131072;
// Bounds the error text of an apply report by itself; it does not draw on the room of the path
// lists.
constexpr std::size_t kApplyErrorBytes = 4096;

// Both limits count UTF-8 bytes, not characters, and are inclusive: a name of 256 bytes is
// accepted, one of 257 refused.
constexpr std::size_t kMostNameBytes = 256;
constexpr std::size_t kMostGoalBytes = 4096;
constexpr std::string_view kNotStartedInstructions =
    "No worker was started. Continue in this agent or use Discover to choose an explicit approved route.";
// These four are failures for an answer that does suggest a route but lacks something the start
// has to record or check. An answer that suggests no route is not a failure and gets the
// "not_started" reply.
constexpr std::string_view kRoutingWorkflowMissing = "Routing workflow is missing";
constexpr std::string_view kRoutingConfidenceMissing = "Routing confidence is missing";
constexpr std::string_view kRoutingSelectionConfidenceMissing = "Routing selection confidence is missing";
constexpr std::string_view kRoutingScopeMissing = "Routing scope is missing";

// A member of a recommendation answer; a missing one reads as null.
json::Value member_of(const json::Value& answer, std::string_view key) {
  // An answer that is not an object reads as null too, so callers can test members without
  // checking the answer's shape first. The result is a copy and does not point into the answer.
  const json::Object* object = answer.if_object();
  const json::Value* found = object ? object->find(key) : nullptr;
  return found ? *found : json::Value();
}

// A JSON number may be held as a floating, unsigned or signed value, so a confidence written as 1
// has to be accepted like 0.97. Anything else, a number in quotes included, is absent rather than
// 0.
std::optional<double> number_of(const json::Value& v) {
  if (const double* d = v.if_f64()) return *d;
  if (const std::uint64_t* u = v.if_u64()) return static_cast<double>(*u);
  if (const std::int64_t* i = v.if_i64()) return static_cast<double>(*i);
  return std::nullopt;
}

json::Value strings_value(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(json::Value(t));
  return json::Value(std::move(out));
}

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// One request of one agent: who asks, with which token, on which grant kind.
class WorkflowCall {
 public:
  // Takes references and a token view without copying what they refer to, so the object must not
  // outlive the arguments of the call that made it. The last two pointers and the project store
  // may be null.
  WorkflowCall(host::Host& host, host_projects::ProjectStore* projects, const intelligence::Components& intelligence,
               ControlHost& control, const Uuid& agent, bool terminal, std::string_view token,
               const RouteRecommender& recommend, host_projects::LongApplies* applies,
               host_projects::LongReviews* reviews)
      : host_(host),
        projects_(projects),
        intelligence_(intelligence),
        control_(control),
        agent_(agent),
        terminal_(terminal),
        token_(token),
        recommend_(recommend),
        applies_(applies),
        reviews_(reviews) {}

  // The token must still authenticate and its grant still hold against a
  // state loaded just now.
  std::expected<void, AppError> recheck() {
    auto state = control_.load_state();
    if (!state) return std::unexpected(std::move(state.error()));
    return recheck_on(**state);
  }
  // Lets a caller that has just loaded a state check the grant against that very state, as
  // start_recommended does before it looks for a retry in it. The token is authenticated anew on
  // each call, so no earlier grant is reused.
  std::expected<void, AppError> recheck_on(const domain::AppState& state) {
    auto grant = control_.authority().authenticate(token_);
    if (!grant) return std::unexpected(std::move(grant.error()));
    return host::validate_control_grant(control_, state, *grant, false);
  }

  Answer run(const domain::AppState& state, const WorkflowRequest& request) {
    using R = WorkflowRequest;
    // The last branch takes whatever alternative the others do not name, which is the branch
    // saving. A new operation needs its own branch before it, or it would be handed to
    // save_branch.
    return std::visit(
        [&](const auto& op) -> Answer {
          using O = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<O, R::Discover>) {
            return discover(state);
          } else if constexpr (std::is_same_v<O, R::Start>) {
            return start(state, op);
          } else if constexpr (std::is_same_v<O, R::StartRecommended>) {
            // Gets no state because it loads one itself and checks the grant on it.
            return start_recommended(op);
          } else if constexpr (std::is_same_v<O, R::Status>) {
            return status(state, op.task);
          } else if constexpr (std::is_same_v<O, R::Acknowledge>) {
            // The parent is the agent that asks, not something read from the request; the result
            // token is passed on so that the command names the result the agent has read.
            return act_on_job(state, op.id, op.task,
                              Action{Action::AcknowledgeWorkflowJob{.parent = agent_, .task = op.task, .result = op.result}});
          } else if constexpr (std::is_same_v<O, R::Archive>) {
            return act_on_job(state, op.id, op.task,
                              Action{Action::ArchiveWorkflowJob{.parent = agent_, .task = op.task, .result = op.result}});
          } else if constexpr (std::is_same_v<O, R::Cancel>) {
            // This action carries no parent, unlike the two above. The ownership check in
            // act_on_job ties the task to the agent before the command is executed.
            return act_on_job(state, op.id, op.task, Action{Action::CancelWork{.task = op.task}});
          } else if constexpr (std::is_same_v<O, R::Review>) {
            return review(state, op.task);
          } else if constexpr (std::is_same_v<O, R::Apply>) {
            return apply(state, op);
          } else {
            return save_branch(state, op);
          }
        },
        request.v);
  }

 private:
  // Follows the same flag that is stored with a started job, so the delivery an agent is told and
  // the kind of job it started cannot differ.
  std::string_view delivery() const { return terminal_ ? "poll_workflow_status" : "chat_continuation"; }

  // Turns an absent store into a failure for the operations that cannot go on without one. The
  // status operation does not come through here: it passes the pointer on as it is, null included.
  std::expected<host_projects::ProjectStore*, AppError> projects() {
    if (projects_ == nullptr) return fail(host_projects::kFolderServiceUnavailable);
    return projects_;
  }

  // Judges by the state it is given. With jobs t1 of agent A and t2 of agent B, A passes for t1,
  // gets kJobOfAnotherAgent for t2 and kNoSuchJob for an id that neither job has.
  std::expected<void, AppError> owns_job(const domain::AppState& state, const Uuid& task) const {
    const bool owned = std::ranges::any_of(
        state.workflow_jobs, [&](const domain::WorkflowJob& j) { return j.parent == agent_ && j.task == task; });
    if (owned) return {};
    // A task no job has is told apart from another agent's job: the caller
    // mistyped or mixed up the id, and asking again will not help.
    const bool exists =
        std::ranges::any_of(state.workflow_jobs, [&](const domain::WorkflowJob& j) { return j.task == task; });
    if (!exists) return fail(kNoSuchJob);
    return fail(kJobOfAnotherAgent);
  }

  // Re-checks the grant, then commits with the agent as principal.
  std::expected<json::Value, AppError> commit(const Uuid& id, Action action) {
    // The caller's state may have been loaded a while ago, so the grant is checked here on a fresh
    // one, right before the command is executed.
    if (auto ok = recheck(); !ok) return std::unexpected(std::move(ok.error()));
    auto receipt = host::execute_command(host_, domain::Principal::agent(agent_),
                                         commands::CommandEnvelope{.id = id, .action = std::move(action)});
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    // The command has been executed by this point; a failure from here concerns only the JSON form
    // of its receipt.
    return commands::receipt_to_value(*receipt);
  }

  // Gathers what an agent needs to choose a start. A failure to read the workflows, the folders or
  // the intelligence status ends the whole answer, while a missing routing flag or current copy is
  // only shown as such.
  Answer discover(const domain::AppState& state) {
    // Not null here: handle_workflow_request has already refused an agent that this same state
    // does not hold.
    const domain::Agent& agent = *state.agent(agent_);
    auto workflows = workflows::enabled_workflows(intelligence_.skills, host_);
    if (!workflows) return std::unexpected(std::move(workflows.error()));
    auto entries = workflows::workflow_discovery_entries(*workflows, state, agent.config);
    if (!entries) return std::unexpected(std::move(entries.error()));
    auto store = projects();
    if (!store) return std::unexpected(std::move(store.error()));
    auto binding = host_projects::agent_project_binding(**store, host_, agent_);
    if (!binding) return std::unexpected(std::move(binding.error()));
    auto intelligence = intelligence::intelligence_status(host_, intelligence_.account, agent_);
    if (!intelligence) return std::unexpected(std::move(intelligence.error()));

    // Stays null unless the status has an object "available" with the flag in it, so an unknown
    // setting is told apart from one that is off.
    json::Value routing;
    if (const json::Object* status = intelligence->if_object()) {
      const json::Value* available = status->find("available");
      const json::Object* features = available ? available->if_object() : nullptr;
      if (const json::Value* flag = features ? features->find("automatic_worker_routing") : nullptr) routing = *flag;
    }
    std::vector<workflows::FolderChoice> folders;
    folders.reserve(binding->folders.size());
    // The names are moved out of the binding, so its folder list must not be read for names after
    // this loop.
    for (host_projects::AvailableFolder& f : binding->folders) folders.push_back({f.id, std::move(f.name)});
    // Only whether a snapshot can be had matters here. Its failure becomes false instead of
    // failing the discovery, and the snapshot itself is dropped, as start takes its own.
    const bool copy_available = host_projects::current_copy_snapshot(**store, host_, agent_).has_value();

    json::Object out;
    out.push_back("workflows", json::Value(std::move(*entries)));
    out.push_back("sources", json::Value(json::Array{json::Value("Fresh"), json::Value("Folder"), json::Value("CurrentCopy")}));
    out.push_back("automatic_worker_routing", std::move(routing));
    out.push_back("automatic_routing_instructions", json::Value(kRoutingInstructions));
    out.push_back("current_copy_available", json::Value(copy_available));
    out.push_back("current_copy_handoff", json::Value(kCurrentCopyHandoff));
    out.push_back("folders", json::Value(workflows::folder_objects(folders, workflows::kDiscoveryFolders)));
    out.push_back("delivery", json::Value(delivery()));
    out.push_back("instructions", json::Value(kDiscoverInstructions));
    return json::Value(std::move(out));
  }

  // Checks what only a first start needs: the workflow by its exact name,
  // the selection against its roles and the agent's saved presets, and a
  // folder source against the agent's folders.
  std::expected<void, AppError> check_new_start(const domain::AppState& state, const WorkflowRequest::Start& start) {
    auto workflows = workflows::enabled_workflows(intelligence_.skills, host_);
    if (!workflows) return std::unexpected(std::move(workflows.error()));
    auto found = std::ranges::find_if(*workflows, [&](const workflows::EnabledWorkflow& w) { return w.name == start.workflow; });
    if (found == workflows->end()) return fail(kWorkflowUnavailable);
    // Refers to what an entry of the local workflow list points to, so that list has to stay alive
    // and unchanged for the rest of the checks.
    const domain::CompiledWorkflow& mapping = *found->mapping;
    if (!start.selection) {
      const auto shared = domain::unselected_lead_roles(mapping);
      // Without a selection the job needs a shared Worker. Other shared roles alone do not do: a
      // workflow that shares none, or shares them without Worker, asks for an explicit selection.
      if (std::ranges::find(shared, domain::AgentRole::Worker) == shared.end()) {
        return fail(kSelectionRequired);
      }
    } else {
      // The role is checked against the workflow first; only then is the member looked up with the
      // agent's own configuration.
      if (std::ranges::find(mapping.roles, start.selection->role) == mapping.roles.end()) return fail(kRoleNotInWorkflow);
      // Resolved only to see that it can be. The member found is not kept, since the command
      // carries the selection as the agent gave it.
      auto member = domain::resolve_workflow_selection(state, *start.selection, state.agent(agent_)->config);
      if (!member) return std::unexpected(std::move(member.error()));
    }
    return check_folder_source(start.source);
  }

  // A folder source must be one of the agent's folders.
  std::expected<void, AppError> check_folder_source(const WorkflowSource& source) {
    // The other sources pass before the store is asked for, so a fresh job can be started even
    // where the folder service is absent.
    const auto* folder = std::get_if<WorkflowSource::Folder>(&source.v);
    if (folder == nullptr) return {};
    auto store = projects();
    if (!store) return std::unexpected(std::move(store.error()));
    auto binding = host_projects::agent_project_binding(**store, host_, agent_);
    if (!binding) return std::unexpected(std::move(binding.error()));
    // The id comes from the request, so it has to be found among the folders bound to this agent;
    // a folder that merely exists is not enough.
    if (!std::ranges::any_of(binding->folders, [&](const auto& f) { return f.id == folder->id; })) {
      return fail(kFolderNotAuthorized);
    }
    return {};
  }

  // Gives the text that identifies the agent's private copy as it is at this moment. Two calls can
  // differ when the copy was changed between them, which start_recommended uses to notice such a
  // change.
  std::expected<std::string, AppError> current_copy() {
    auto store = projects();
    if (!store) return std::unexpected(std::move(store.error()));
    return host_projects::current_copy_snapshot(**store, host_, agent_);
  }

  // The job's source: a current copy is the agent's own snapshot.
  domain::WorkSource work_source(const WorkflowSource& source) const {
    domain::WorkSource out;
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, WorkflowSource::Fresh>) {
            out.v = domain::WorkSource::Fresh{};
          } else if constexpr (std::is_same_v<S, WorkflowSource::Folder>) {
            out.v = domain::WorkSource::Folder{s.id};
          } else {
            // Names only whose copy is meant. Which state of that copy was seen travels apart from
            // the source, as the command's snapshot binding.
            out.v = domain::WorkSource::Snapshot{agent_};
          }
        },
        source.v);
    return out;
  }

  // Null for a fresh or folder source, as such a job has no handoff to explain; the member itself
  // is present in the answers of both starts.
  json::Value snapshot_handoff(const WorkflowSource& source) const {
    return std::holds_alternative<WorkflowSource::CurrentCopy>(source.v) ? json::Value(kSnapshotHandoff)
                                                                           : json::Value();
  }

  // Starts a job on the route the agent chose. Both a first request and a retry end in the same
  // commit; the lookup by command id decides only which snapshot is sent and whether the checks
  // run.
  Answer start(const domain::AppState& state, const WorkflowRequest::Start& start) {
    // A job this command already started makes the request a retry: it
    // carries the job's own snapshot and skips the checks, so the store can
    // tell an identical repeat from a reuse of the id.
    auto retried = std::ranges::find_if(state.workflow_jobs,
                                        [&](const domain::WorkflowJob& j) { return j.command == start.id; });
    // Stays absent for a fresh or folder source, on a first start.
    std::optional<std::string> snapshot;
    if (retried != state.workflow_jobs.end()) {
      // The copy may have been edited since the first request. A snapshot taken now could differ
      // from the stored one, and an identical repeat would then look like another request under
      // the same id.
      snapshot = retried->snapshot_binding;
    } else {
      if (std::holds_alternative<WorkflowSource::CurrentCopy>(start.source.v)) {
        auto binding = current_copy();
        if (!binding) return std::unexpected(std::move(binding.error()));
        snapshot = std::move(*binding);
      }
      if (auto ok = check_new_start(state, start); !ok) return std::unexpected(std::move(ok.error()));
    }
    // Name and goal are passed on without a length check here; the bounds at the top of this file
    // belong to start_recommended.
    auto receipt = commit(start.id, Action{Action::StartWorkflowJob{.parent = agent_,
                                                                    .workflow = start.workflow,
                                                                    .selection = start.selection,
                                                                    .name = start.name,
                                                                    .goal = start.goal,
                                                                    .source = work_source(start.source),
                                                                    .terminal = terminal_,
                                                                    .snapshot_binding = std::move(snapshot)}});
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    json::Object out;
    out.push_back("receipt", std::move(*receipt));
    out.push_back("delivery", json::Value(delivery()));
    out.push_back("snapshot_handoff", snapshot_handoff(start.source));
    return json::Value(std::move(out));
  }

  // Starts a job on a route chosen by the recommender. A known command id takes workflow, snapshot
  // and routing from its job, a new one asks for them; both ways then meet in one checked commit.
  // The bounds come first, so a request outside them loads no state and asks no model.
  Answer start_recommended(const WorkflowRequest::StartRecommended& request) {
    if (request.name.size() > kMostNameBytes) return fail(kNameTooLong);
    // The goal is measured as it was sent and trimmed only to see whether anything is left. A goal
    // of 4090 letters and 10 trailing spaces has 4100 bytes and is refused.
    if (request.goal.size() > kMostGoalBytes || os::trim_white_space(request.goal).empty()) {
      return fail(kRoutingGoalBounds);
    }
    // Made before the lookup because both ways need it: a retry compares it with its job's, a
    // first start stores it for later retries.
    const std::string fingerprint =
        routing_request_fingerprint(agent_, terminal_, request.name, request.goal, request.source);
    auto loaded = control_.load_state();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (auto ok = recheck_on(**loaded); !ok) return std::unexpected(std::move(ok.error()));
    // Refers into what `loaded` holds, as does the job found below, so `loaded` has to stay
    // untouched to the end of the method.
    const domain::AppState& state = **loaded;

    std::string workflow;
    std::optional<std::string> snapshot;
    domain::WorkflowRouting routing;
    // Stays absent on a retry, which has asked for no recommendation, and is handed to the
    // commit's check in that form.
    std::optional<workflows::RoutingScope> scope;
    auto retried = std::ranges::find_if(state.workflow_jobs,
                                        [&](const domain::WorkflowJob& j) { return j.command == request.id; });
    if (retried != state.workflow_jobs.end()) {
      // The same request again is answered from its job; the routing model
      // is not asked twice.
      if (retried->parent != agent_) return fail(kCommandOfAnotherAgent);
      // A job begun by an explicit start has no routing, so its id cannot be taken over for a
      // recommended start.
      if (!retried->routing) return fail(kExplicitlyRoutedCommand);
      // The same id with another goal, name, source or terminal flag has another fingerprint and
      // is refused here, instead of being answered with a job it did not ask for.
      if (retried->routing->request_fingerprint != fingerprint) return fail(kOtherRoutingRequest);
      workflow = retried->workflow;
      snapshot = retried->snapshot_binding;
      routing = *retried->routing;
    } else {
      // A folder the agent may not use is refused before the recommender is asked, so such a
      // request costs no model call.
      if (auto ok = check_folder_source(request.source); !ok) return std::unexpected(std::move(ok.error()));
      const bool from_copy = std::holds_alternative<WorkflowSource::CurrentCopy>(request.source.v);
      // Taken before the recommendation, to be compared with a second one after it.
      if (from_copy) {
        auto binding = current_copy();
        if (!binding) return std::unexpected(std::move(binding.error()));
        snapshot = std::move(*binding);
      }
      // Tested only on this way: a retry needs no recommender and goes on without one.
      if (!recommend_) return fail(kRoutingUnavailable);
      // The choice rests on the agent and the goal; the job's name and source are not passed and
      // cannot sway it.
      auto recommended = recommend_(agent_, request.goal);
      if (!recommended) return std::unexpected(std::move(recommended.error()));
      const json::Value& answer = recommended->answer;
      const json::Value status = member_of(answer, "status");
      const bool suggested = status == json::Value("suggested");
      // The workflow and the member are suggested separately, and a start needs both, with a
      // selection that is not null.
      if (!suggested || member_of(answer, "selection_status") != json::Value("suggested") ||
          member_of(answer, "selection").is_null()) {
        // When the workflow was suggested, what is missing is the member, so the reason is fixed.
        // Otherwise the answer's own reason is used, and where it has none, its status:
        // {"status":"unavailable"} gives the reason "unavailable".
        json::Value reason = suggested ? json::Value("no_approved_route") : member_of(answer, "reason");
        if (reason.is_null()) reason = status;
        json::Object out;
        // This is an answer, not a failure, and it comes before the commit: no job is made and the
        // command id is not used up. The whole routing answer goes along so that the agent can see
        // why.
        out.push_back("status", json::Value("not_started"));
        out.push_back("started", json::Value(false));
        out.push_back("reason", std::move(reason));
        out.push_back("routing", answer);
        out.push_back("instructions", json::Value(kNotStartedInstructions));
        return json::Value(std::move(out));
      }
      const json::Value named = member_of(answer, "workflow");
      if (!named.is_string()) return fail(kRoutingWorkflowMissing);
      workflow = named.as_string();
      // Stored with the job; a later request with the same id is compared with it in the branch
      // above.
      routing.request_fingerprint = fingerprint;
      routing.model = std::string(intelligence::kEvaluationModel);
      const std::optional<double> confidence = number_of(member_of(answer, "confidence"));
      // A missing or non-numeric confidence ends the start instead of being recorded as 0, which
      // would read as a real value.
      if (!confidence) return fail(kRoutingConfidenceMissing);
      routing.workflow_confidence = *confidence;
      const std::optional<double> selection_confidence = number_of(member_of(answer, "selection_confidence"));
      if (!selection_confidence) return fail(kRoutingSelectionConfidenceMissing);
      routing.selection_confidence = *selection_confidence;
      // Known not to be null from the test above, but its shape is checked only here.
      auto selection = json::from_value<domain::WorkflowSelection>(member_of(answer, "selection"));
      if (!selection) return std::unexpected(std::move(selection.error()));
      routing.selection = std::move(*selection);
      if (from_copy) {
        // The agent's copy may change while the recommender works. If the binding was X before and
        // is Y now, the start is refused, so the job is not tied to a state of the copy that is
        // gone.
        auto again = current_copy();
        if (!again) return std::unexpected(std::move(again.error()));
        if (*again != *snapshot) return fail(kCurrentCopyMoved);
      }
      // Needed by the check inside the commit, which runs after the recommendation itself has been
      // used up; a suggestion without it cannot be verified there and is refused.
      if (!recommended->scope) return fail(kRoutingScopeMissing);
      scope = std::move(recommended->scope);
    }

    // The recommendation may have taken a while, and the grant checked at the start of the method
    // may have ended since.
    if (auto ok = recheck(); !ok) return std::unexpected(std::move(ok.error()));
    // Has to be made before the envelope, which moves the routing away. If the conversion fails,
    // the answer shows null for the routing and the start still goes on.
    json::Value routing_value = json::to_value(routing).value_or(json::Value());
    // The members are initialised in the order written: the selection is copied out of the routing
    // first, and the last line then moves the routing whole. The selection therefore stands in the
    // command twice, once by itself and once within the routing.
    commands::CommandEnvelope envelope{.id = request.id,
                                       .action = Action{Action::StartWorkflowJob{.parent = agent_,
                                                                                 .workflow = std::move(workflow),
                                                                                 .selection = routing.selection,
                                                                                 .name = request.name,
                                                                                 .goal = request.goal,
                                                                                 .source = work_source(request.source),
                                                                                 .terminal = terminal_,
                                                                                 .snapshot_binding = std::move(snapshot),
                                                                                 .routing = std::move(routing)}}};
    // The account lock taken inside the commit is let go only once the
    // commit has returned, whichever way it went.
    IntelligenceAccessSlot slot;
    // The scope and the slot are captured by reference; both are locals declared before this call
    // and outlive it.
    auto receipt = host::execute_command_with_check(
        host_, domain::Principal::agent(agent_), std::move(envelope),
        [&](const domain::AppState& current, const commands::CommandEnvelope&) {
          // Judges the state the commit passes in, not the one loaded at the top, which may be out
          // of date after the recommendation.
          return check_routed_start_preconditions(control_, token_, scope, intelligence_.account, slot, current);
        });
    slot.reset();
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    // Converted only after the lock slot is emptied. The job may already exist by now, so a
    // failure here does not mean that nothing was started.
    auto receipt_value = commands::receipt_to_value(*receipt);
    if (!receipt_value) return std::unexpected(std::move(receipt_value.error()));
    json::Object out;
    // A retry that the commit accepts gives the same answer as the first request, with the routing
    // read back from its job.
    out.push_back("status", json::Value("started"));
    out.push_back("started", json::Value(true));
    out.push_back("receipt", std::move(*receipt_value));
    out.push_back("routing", std::move(routing_value));
    out.push_back("delivery", json::Value(delivery()));
    out.push_back("snapshot_handoff", snapshot_handoff(request.source));
    return json::Value(std::move(out));
  }

  // Without a task it covers the jobs of this agent; with one, the ownership check first turns a
  // foreign or unknown id into a failure instead of an empty list.
  Answer status(const domain::AppState& state, const std::optional<Uuid>& task) {
    if (task) {
      if (auto ok = owns_job(state, *task); !ok) return std::unexpected(std::move(ok.error()));
    }
    const std::vector<const domain::WorkflowJob*> jobs = workflows::jobs_of_parent(state.workflow_jobs, agent_, task);
    // The store may be null here, so statuses can be asked for where review and apply are refused.
    auto records = workflows::workflow_job_statuses(host_, projects_, state, agent_, jobs, workflows::kStatusRecords);
    if (!records) return std::unexpected(std::move(records.error()));
    json::Object out;
    out.push_back("jobs", json::Value(std::move(*records)));
    // Counts the jobs selected before the bound on records. With exactly kStatusRecords jobs
    // "truncated" is false; with one more it is true, and the total tells how many there are.
    out.push_back("total", json::Value(jobs.size()));
    out.push_back("truncated", json::Value(jobs.size() > workflows::kStatusRecords));
    return json::Value(std::move(out));
  }

  // Shared by acknowledge, archive and cancel. The id names the command and the task names the
  // job; ownership is judged by the task, on the state the request was dispatched with.
  Answer act_on_job(const domain::AppState& state, const Uuid& id, const Uuid& task, Action action) {
    if (auto ok = owns_job(state, task); !ok) return std::unexpected(std::move(ok.error()));
    auto receipt = commit(id, std::move(action));
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    json::Object out;
    out.push_back("receipt", std::move(*receipt));
    return json::Value(std::move(out));
  }

  Answer review(const domain::AppState& state, const Uuid& task) {
    if (auto ok = owns_job(state, task); !ok) return std::unexpected(std::move(ok.error()));
    auto store = projects();
    if (!store) return std::unexpected(std::move(store.error()));
    std::optional<host_projects::LongReviews::Result> frozen;
    // Without a table of long reviews the review is made within the call, which then returns only
    // when it is done and has no in-between answer.
    if (reviews_ == nullptr) {
      frozen = host_projects::review_job_result(**store, host_, agent_, task);
    } else {
      // The review is made beside the call, which answers it when it ends
      // within the answer wait, else that it goes on; a later call follows it.
      host_projects::ProjectStore* folders = *store;
      // The work may still run after this call has answered and its object is gone. It therefore
      // captures plain pointers and copied ids, not `this`; the host and the store have to outlive
      // the work.
      host::Host* host = &host_;
      const Uuid agent = agent_;
      host_projects::LongReviews::Work work = [folders, host, agent, task](std::stop_token,
                                                                            host_projects::LongReviews::Report tell) {
        // Reports an empty progress, as a review has no counts to show. The reference to `tell`
        // holds because the review runs inside the work's own call.
        return host_projects::review_job_result(*folders, *host, agent, task, [&tell] { tell({}); });
      };
      // The key joins agent and task, so a later call for the same job finds the running review,
      // while another job has its own.
      auto outcome = reviews_->run_or_follow(agent_.to_string() + "/" + task.to_string(), std::move(work));
      if (!outcome.ended) return reviewing_answer();
      frozen = std::move(*outcome.ended);
    }
    // The optional is filled on both ways by now; the result within it can still be a failure.
    if (!*frozen) return std::unexpected(std::move(frozen->error()));
    // Refers into `frozen`, which is kept to the end of the method. The second half of the pair is
    // the optional folder text used below.
    const projects::Review& review = (*frozen)->first;
    std::size_t budget = workflows::kReviewDiffBudget;
    // The entries from the first, as many as their room beside the diffs takes.
    std::size_t room = workflows::kReviewDiffBudget + kReviewEntryBytes;
    json::Array files;
    for (json::Value& entry : workflows::review_change_entries(review.changes, budget)) {
      // The entry's compact text plus one byte for the comma after it. With a room of 100, entries
      // of 60 and 30 bytes take 61 and 31 and leave 8, so a third of 20 bytes is not listed.
      const std::size_t bytes = json::to_text(entry).size() + 1;
      // Stops at the first entry that does not fit, even if a later one would. The list is thus
      // the beginning of the review, as the text of kReviewCutNext says.
      if (bytes > room) break;
      room -= bytes;
      files.push_back(std::move(entry));
    }
    // Must be worked out before the list is moved into the answer below.
    const bool cut = files.size() < review.changes.size();
    json::Object out;
    out.push_back("review", json::Value(review.id));
    out.push_back("files", json::Value(std::move(files)));
    // The count of the whole review, so that a cut list can be recognised from the numbers too.
    out.push_back("total_files", json::Value(review.changes.size()));
    out.push_back("notices", strings_value(review.notices));
    out.push_back("folder", text_or_null((*frozen)->second));
    out.push_back("next", json::Value(cut ? kReviewCutNext : kReviewNext));
    return json::Value(std::move(out));
  }

  // The answer of a review that goes on: no review yet, and how to follow it.
  static json::Value reviewing_answer() {
    // Has the same members as a finished review, so the reader needs no second shape. The total is
    // null and not 0, as 0 would say that the job changed nothing.
    json::Object out;
    out.push_back("review", json::Value());
    out.push_back("files", json::Value(json::Array{}));
    out.push_back("total_files", json::Value());
    out.push_back("notices", json::Value(json::Array{}));
    out.push_back("folder", json::Value());
    out.push_back("next", json::Value(kReviewingNext));
    return json::Value(std::move(out));
  }

  // Brings a reviewed result into the folder, with the same two ways as a review: within the call,
  // or as work that later calls follow. Either way a finished report goes through apply_answer.
  Answer apply(const domain::AppState& state, const WorkflowRequest::Apply& apply) {
    if (auto ok = owns_job(state, apply.task); !ok) return std::unexpected(std::move(ok.error()));
    auto store = projects();
    if (!store) return std::unexpected(std::move(store.error()));
    std::optional<host_projects::LongApplies::Result> report;
    // Without a table of long applies the whole apply runs here, with no progress and no stop.
    if (applies_ == nullptr) {
      report = host_projects::apply_work_to_folder(**store, host_, agent_, apply.task, apply.review, apply.paths);
    } else {
      // The apply runs beside the call, which answers when it ends or, past
      // the answer wait, how far it came; a later call follows it.
      host_projects::ProjectStore* folders = *store;
      host::Host* host = &host_;
      const Uuid agent = agent_;
      // The request is captured by copy, since its task, review and paths are read after the
      // caller may have let go of it. As with a review, `this` is not captured.
      host_projects::LongApplies::Work work = [folders, host, agent, apply](std::stop_token stop,
                                                                             host_projects::LongApplies::Report tell) {
        // The stop token is handed on so that a stop asked of the work reaches the apply itself;
        // progress is passed to the table, from which a waiting or later call reads it.
        const host_projects::ApplyPages pages{
            .stop = std::move(stop),
            .progress = [&tell](std::size_t applied, std::size_t selected, std::size_t reviewed) {
              // The three counts are given by position, and applying_answer reads them by name, so
              // their order must match the members of Progress.
              tell({applied, selected, reviewed});
            },
            .shown = host_projects::read_shown_apply};
        return host_projects::apply_work_to_folder(*folders, *host, agent, apply.task, apply.review, apply.paths,
                                                   pages);
      };
      // Agent and task make the key; the review id and the paths are not part of it and travel in
      // the work only.
      auto outcome = applies_->run_or_follow(agent_.to_string() + "/" + apply.task.to_string(), std::move(work));
      if (!outcome.ended) return applying_answer(outcome.progress);
      report = std::move(*outcome.ended);
    }
    if (!*report) return std::unexpected(std::move(report->error()));
    return apply_answer(**report);
  }

  // The answer of an apply that goes on: its counts so far and how to follow it.
  static json::Value applying_answer(const host_projects::LongApplies::Progress& p) {
    json::Object totals;
    totals.push_back("applied", json::Value(static_cast<std::uint64_t>(p.applied)));
    // Progress carries no conflicts, so this stays 0 while the apply goes on; the final report
    // brings the real count.
    totals.push_back("conflicts", json::Value(std::uint64_t{0}));
    // The counts are unsigned, and the minimum keeps the difference from wrapping below 0. Of 12
    // reviewed files with 10 selected, 2 are skipped; with 10 selected and nothing reviewed yet
    // the result is 0.
    totals.push_back("skipped", json::Value(static_cast<std::uint64_t>(p.reviewed - std::min(p.reviewed, p.selected))));
    // Guarded in the same way: 10 selected and 3 applied leave 7.
    totals.push_back("remaining", json::Value(static_cast<std::uint64_t>(p.selected - std::min(p.selected, p.applied))));
    json::Object out;
    out.push_back("outcome", json::Value(kApplyingOutcome));
    // The lists stay empty even when the totals are not: the paths come only with the finished
    // report.
    out.push_back("applied", json::Value(json::Array{}));
    out.push_back("conflicts", json::Value(json::Array{}));
    out.push_back("skipped", json::Value(json::Array{}));
    out.push_back("remaining", json::Value(json::Array{}));
    out.push_back("uncertain", json::Value());
    out.push_back("error", json::Value());
    out.push_back("totals", json::Value(std::move(totals)));
    // No selected files means that the count is not known yet, so the text without numbers is
    // used.
    out.push_back("next", json::Value(p.selected == 0 ? std::string(kApplyingStartNext)
                                                      : fmt::format(fmt::runtime(kApplyingNext), p.applied, p.selected)));
    return json::Value(std::move(out));
  }

  static Answer apply_answer(const projects::ApplyReport& report) {
    // The lists from their start, what asks something of the agent first,
    // and the length of each whole.
    std::size_t room = kApplyListBytes;
    host_projects::CutApplyLists lists = host_projects::cut_apply_lists(report, room);
    json::Value next;
    // Judged on the whole report and not on the cut lists. No conflict leaves null; one conflict
    // and nothing applied gives kConflictNext; one conflict after three applied files gives
    // kConflictAfterApplyNext.
    if (!report.conflicts.empty()) next = json::Value(report.applied.empty() ? kConflictNext : kConflictAfterApplyNext);
    json::Object out;
    out.push_back("outcome", json::Value(projects::apply_outcome_name(report.outcome)));
    out.push_back("applied", std::move(lists.applied));
    out.push_back("conflicts", std::move(lists.conflicts));
    out.push_back("skipped", std::move(lists.skipped));
    out.push_back("remaining", std::move(lists.remaining));
    out.push_back("uncertain", text_or_null(report.uncertain));
    // The error can be long whatever the lists hold, so it is cut by itself; without an error the
    // member is null.
    out.push_back("error", report.error ? json::Value(text::cut_with_more_marker(*report.error, kApplyErrorBytes))
                                        : json::Value());
    out.push_back("totals", std::move(lists.totals));
    out.push_back("next", std::move(next));
    return json::Value(std::move(out));
  }

  // Runs to its end within the call, so unlike review and apply it has no answer for work that
  // goes on. The review id says which frozen result becomes the branch.
  Answer save_branch(const domain::AppState& state, const WorkflowRequest::SaveBranch& save) {
    if (auto ok = owns_job(state, save.task); !ok) return std::unexpected(std::move(ok.error()));
    auto store = projects();
    if (!store) return std::unexpected(std::move(store.error()));
    auto saved = host_projects::save_job_branch(**store, host_, agent_, save.task, save.review);
    if (!saved) return std::unexpected(std::move(saved.error()));
    json::Object out;
    out.push_back("branch", json::Value(saved->first.branch));
    out.push_back("folder", json::Value(saved->second));
    out.push_back("summary", json::Value(saved->first.summary));
    return json::Value(std::move(out));
  }

  // These members are borrowed, apart from the agent's id and the terminal flag, which are copies.
  // Work that may outlast the call has to take what it needs out of them first.
  host::Host& host_;
  host_projects::ProjectStore* const projects_;
  const intelligence::Components& intelligence_;
  ControlHost& control_;
  const Uuid agent_;
  const bool terminal_;
  const std::string_view token_;
  const RouteRecommender& recommend_;
  host_projects::LongApplies* const applies_;
  host_projects::LongReviews* const reviews_;
};

}  // namespace

// Hashes the request's JSON text, so the member names, their order and the form of the values are
// all part of the result. Jobs store it: after a change here, a retry of a job started before
// would no longer match and would be refused. The command id is left out, as it is what the job is
// found by.
std::string routing_request_fingerprint(const Uuid& parent, bool terminal, std::string_view name,
                                        std::string_view goal, const WorkflowSource& source) {
  json::Value source_value;
  // A folder is tagged with its id, as {"Folder":"…"}, so that the same request for two folders
  // gives two fingerprints; the other sources are plain strings.
  if (const auto* folder = std::get_if<WorkflowSource::Folder>(&source.v)) {
    json::Object tagged;
    tagged.push_back("Folder", json::Value(folder->id.to_string()));
    source_value = json::Value(std::move(tagged));
  } else {
    source_value = json::Value(std::holds_alternative<WorkflowSource::Fresh>(source.v) ? "Fresh" : "CurrentCopy");
  }
  json::Object request;
  request.push_back("operation", json::Value("start_recommended"));
  request.push_back("parent", json::Value(parent.to_string()));
  request.push_back("terminal", json::Value(terminal));
  request.push_back("name", json::Value(name));
  // Taken as sent, without trimming: the same goal with one more space counts as another request.
  request.push_back("goal", json::Value(goal));
  request.push_back("source", std::move(source_value));
  return os::sha256_hex(json::to_text(json::Value(std::move(request))));
}

// The entry point for workflow requests. The order of its checks matters: the token comes first,
// so a caller whose grant does not hold learns nothing about agents or jobs, and the operation
// runs only after the last of them.
[[nodiscard]] std::expected<json::Value, AppError> handle_workflow_request(host::Host& host, host_projects::ProjectStore* projects,
                                                             const intelligence::Components& intelligence,
                                                             ControlHost& control, const domain::Principal& principal,
                                                             bool terminal, const WorkflowRequest& request,
                                                             std::string_view token,
                                                             const RouteRecommender& recommend,
                                                             host_projects::LongApplies* applies,
                                                             host_projects::LongReviews* reviews) {
  WorkflowCall call(host, projects, intelligence, control, principal.id, terminal, token, recommend, applies, reviews);
  if (auto ok = call.recheck(); !ok) return std::unexpected(std::move(ok.error()));
  // Tested after the grant, although the call object already holds the principal's id; nothing has
  // used that id as an agent's until here.
  if (principal.kind != domain::Principal::Kind::Agent) return fail(kWorkflowNeedsAgent);
  auto state = control.load_state();
  if (!state) return std::unexpected(std::move(state.error()));
  // The methods dereference this agent's record without a test of their own, so this check has to
  // stay before the dispatch and use the same state.
  if ((*state)->agent(principal.id) == nullptr) return fail(workflows::kAgentUnavailable);
  // An archived agent is still found by the test above, so it is refused separately and told to be
  // restored first.
  if ((*state)->archived_agent_ids.contains(principal.id)) return fail(kRestoreBeforeWorkflows);

  auto answer = call.run(**state, request);
  // A failure goes out as it is, without the second grant check.
  if (!answer) return answer;
  // The answer leaves only while the grant still holds; what was committed
  // stays committed either way.
  if (auto ok = call.recheck(); !ok) return std::unexpected(std::move(ok.error()));
  return answer;
}

}  // namespace zintu::control
