#pragma once
// Project bindings: each ties one agent to one private workspace
// (D/project-work/<binding id>), the folder or seed its work comes from and
// the private copy in the copy store. An agent has at most one current
// binding; older ones stay as its history until its workspace is deleted.
//
// The operations on a connection or on the store's contents run under the
// project store lock held by their caller; check_associated_agent and
// allocate_task_workspace load the application state and so take the event
// store's lock inside it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host_projects/store.h"
#include "zintu/error/app_error.h"
#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"
#include "zintu/project_records/records.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_projects {

inline constexpr std::string_view kBindingTooLarge = "Folder association is too large";
inline constexpr std::string_view kInvalidBindingId = "Invalid folder association ID";
inline constexpr std::string_view kInvalidCopyId = "Invalid copy ID";
inline constexpr std::string_view kBindingGone = "The folder association no longer exists";
inline constexpr std::string_view kBindingIdentityMismatch = "Folder association identity mismatch";
inline constexpr std::string_view kBindingCountLimit = "Folder association count exceeds its limit";
inline constexpr std::string_view kBindingDisappeared = "Folder association disappeared";
inline constexpr std::string_view kInvalidBindingPaths = "Invalid folder association paths";
inline constexpr std::string_view kInvalidNewFilesPaths = "Invalid new-files association paths";
inline constexpr std::string_view kInvalidIndependentCopy = "Invalid independent launch copy association";
inline constexpr std::string_view kSourceTraversal = "Invalid source traversal";
inline constexpr std::string_view kCopyUnavailable = "The private folder copy is unavailable";
inline constexpr std::string_view kCopyProvenance = "Folder copy provenance mismatch";
inline constexpr std::string_view kParentCopyMissing = "Parent copy missing";
inline constexpr std::string_view kForkProvenance = "Folder fork provenance mismatch";
inline constexpr std::string_view kAgentGone = "The associated agent no longer exists";
inline constexpr std::string_view kDesktopMismatch = "Folder association desktop mismatch";
inline constexpr std::string_view kStopAgent =
    "Stop the associated agent and its terminals before reviewing or applying changes";
inline constexpr std::string_view kNoTask = "The folder has no durable task association";
inline constexpr std::string_view kTaskGone = "The associated task no longer exists";
inline constexpr std::string_view kTaskOwnership = "Folder task ownership mismatch";
inline constexpr std::string_view kInvalidWorkspace = "Invalid workspace path";
inline constexpr std::string_view kOtherTaskWorkspace = "The task already has a different workspace";
inline constexpr std::string_view kInterruptedAfterCopy =
    "Folder preparation was interrupted; no copy or source operation was repeated";
inline constexpr std::string_view kInterruptedBeforeCopy =
    "Folder preparation was interrupted before a complete copy was recorded";

//! At most this many binding rows are listed; new bindings stop there too.
inline constexpr std::size_t kBindingRowLimit = 512;

enum class BindingStatus : std::uint8_t { Preparing = 0, Ready = 1, Failed = 2, Interrupted = 3 };
std::string_view binding_status_name(BindingStatus status);

//! Where a binding's files came from.
struct BindingOrigin {
  //! A folder of this machine.
  struct LocalFolder {
    friend bool operator==(const LocalFolder&, const LocalFolder&) = default;
  };
  //! The private launch copy of an independent agent.
  struct IndependentFolder {
    friend bool operator==(const IndependentFolder&, const IndependentFolder&) = default;
  };
  //! Work that starts from an empty seed directory.
  struct NewFiles {
    Uuid seed;
    friend bool operator==(const NewFiles&, const NewFiles&) = default;
  };
  std::variant<LocalFolder, IndependentFolder, NewFiles> v;
  friend bool operator==(const BindingOrigin&, const BindingOrigin&) = default;
};

//! One agent's binding to a private workspace; its JSON keys in declaration order.
struct ProjectBinding {
  //! Canonical lower-case UUID text; names the workspace directory.
  std::string id;
  Uuid agent;
  Uuid desktop;
  std::optional<Uuid> task;
  std::optional<std::string> copy_id;
  std::string source;
  std::string workspace;
  std::string cwd;
  std::string branch;
  std::string base;
  projects::Backing backing;
  bool uses_lfs = false;
  std::uint64_t elapsed_ms = 0;
  projects::RepoOrigin repo;
  std::string goal;
  BindingStatus status = BindingStatus::Preparing;
  std::optional<std::string> error;
  std::optional<std::string> parent_binding;
  BindingOrigin origin;
  std::optional<Uuid> folder;
  friend bool operator==(const ProjectBinding&, const ProjectBinding&) = default;
};

const json::Enum& json_description(json::Tag<BindingStatus>);
const json::Record& json_description(json::Tag<BindingOrigin::NewFiles>);
const json::Enum& json_description(json::Tag<BindingOrigin>);
const json::Record& json_description(json::Tag<ProjectBinding>);

//! The stored JSON text, every key written; "Folder association is too large" over 65536 bytes.
[[nodiscard]] std::expected<std::string, AppError> write_binding_record(const ProjectBinding& binding);
//! Reads a stored text: the size bound, the JSON form, canonical `id` and `copy_id`.
[[nodiscard]] std::expected<ProjectBinding, AppError> parse_binding_record(std::string_view text);

[[nodiscard]] std::expected<ProjectBinding, AppError> binding_by_id(store::Connection& db, std::string_view id);
[[nodiscard]] std::expected<std::optional<ProjectBinding>, AppError> current_binding_of_agent(store::Connection& db,
                                                                               const Uuid& agent);
//! Every row in insertion order with its current flag; a 513th row fails.
[[nodiscard]] std::expected<std::vector<std::pair<ProjectBinding, bool>>, AppError> list_bindings(store::Connection& db);
//! Makes room for one more binding while kBindingRowLimit rows are held: the
//! oldest binding whose work is over goes with its copy and its row, one
//! that is no agent's current one first, else an agent's current one while
//! the agent neither runs nor starts nor has a terminal open. Work is over
//! for a copy discarded or collected, for one applied with nothing of its
//! review left unapplied, and for a preparation that failed before it made
//! a copy or a workspace. The caller already holds the launch claim of
//! `for_agent`, the agent the room is for. Whether there is room now.
[[nodiscard]] std::expected<bool, AppError> make_binding_room(ProjectStore& store, ProjectStoreGuard& locked,
                                                             host::Host& host, const Uuid& for_agent);
//! Makes `binding` the agent's current binding in one transaction.
[[nodiscard]] std::expected<void, AppError> insert_current_binding(store::Connection& db, const ProjectBinding& binding);
//! Rewrites the stored record of the binding's id and agent.
[[nodiscard]] std::expected<void, AppError> update_binding_record(store::Connection& db, const ProjectBinding& binding);

//! The workspace is D/project-work/<id>, the source absolute and where its origin says.
[[nodiscard]] std::expected<void, AppError> check_binding_paths(const ProjectBinding& binding, const StorePaths& paths);
//! The binding's working copy, checked against the binding and its parent.
[[nodiscard]] std::expected<projects::WorkingCopy, AppError> checked_binding_copy(store::Connection& db,
                                                                    const projects::CopyStore& copies,
                                                                    const ProjectBinding& binding);
//! Takes the copy's id, source, directories, branch and repository facts.
void refresh_binding_from_copy(ProjectBinding& binding, const projects::WorkingCopy& copy);
//! Passes a prepared copy through; a failed preparation that created a copy
//! leaves that copy's id in the binding, and its error is the reason alone
//! (the callers name the preparation that failed).
[[nodiscard]] std::expected<projects::WorkingCopy, AppError> keep_failed_copy_id(
    ProjectBinding& binding, std::expected<projects::WorkingCopy, projects::StoreError> prepared);
//! The binding's agent exists in its desktop and is not running.
[[nodiscard]] std::expected<void, AppError> check_associated_agent(host::Host& host, const ProjectBinding& binding);
//! Records the binding's workspace as its task's, or checks the one recorded.
[[nodiscard]] std::expected<void, AppError> allocate_task_workspace(host::Host& host, const ProjectBinding& binding);
//! The ids of the bindings whose agent is in `agents`, sorted.
std::set<std::string> binding_ids_of_agents(const std::vector<ProjectBinding>& bindings, const std::set<Uuid>& agents);

//! Whether a binding whose id is not in `deleted` names one that is as its parent.
bool has_dependent_child_binding(const std::vector<ProjectBinding>& bindings, const std::set<std::string>& deleted);
//! Whether a binding other than `id` is new-files work on `seed`.
bool seed_used_by_other_binding(const std::vector<ProjectBinding>& bindings, std::string_view id, const Uuid& seed);

//! The start-up pass: checks every binding's paths and settles preparations
//! that the previous host left unfinished, without repeating any of them.
[[nodiscard]] std::expected<void, AppError> recover_bindings(ProjectStore& store);

//! The store of the data directory `data_dir` (see
//! open_unrecovered_project_store), its bindings recovered.
[[nodiscard]] std::expected<std::unique_ptr<ProjectStore>, AppError> open_project_store(const std::filesystem::path& data_dir);

}  // namespace zintu::host_projects
