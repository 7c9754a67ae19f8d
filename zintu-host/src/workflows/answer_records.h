#pragma once
// The records of workflow tool answers that list things: one discovery entry
// per enabled workflow (its roles with the saved members that may fill them,
// its shared roles, and whether it runs in the current agent), the folders a
// workflow may use, and one change entry per file of a frozen review, whose
// diffs all draw on one byte budget.
//
// Pure functions of the values they are given; any thread may call them.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "workflows/enabled.h"
#include "zintu/domain/config.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"
#include "zintu/project_records/records.h"

namespace zintu::workflows {

inline constexpr std::string_view kUnsupportedSharedRole = "Unsupported shared workflow role";
//! The diff text one review answer may carry, and one file's share of it.
inline constexpr std::size_t kReviewDiffBudget = 262144;
inline constexpr std::size_t kMostFileDiffBytes = 32768;
//! The folders a discovery answer lists.
inline constexpr std::size_t kDiscoveryFolders = 64;

//! One candidate for a workflow role: the selection and the configuration
//! it runs with.
struct RoleChoice {
  std::optional<domain::WorkflowSelection> selection;
  domain::AgentConfig config;
  //! The configuration is the asking agent's own.
  bool inherited = false;
};

//! {"selection", "provider", "model", "effort"}.
json::Value role_choice_object(const RoleChoice& choice);
//! {"selection", "inherited", "provider", "model", "effort"}.
json::Value control_role_choice_object(const RoleChoice& choice);

//! {"role": kebab-case name, "members": member entries in preset order}, per
//! role in order; the first error of the role's saved preset ends the list.
[[nodiscard]] std::expected<json::Array, AppError> workflow_role_entries(std::span<const domain::WorkflowRole> roles,
                                                           const domain::AppState& state,
                                                           const domain::AgentConfig& caller);
//! {"role": "Worker", "selection": null, "provider", "model", "effort"} per
//! shared role, from the saved worker configuration, else the caller's own;
//! "Unsupported shared workflow role" for any other role.
[[nodiscard]] std::expected<json::Array, AppError> workflow_shared_role_entries(std::span<const domain::AgentRole> shared,
                                                                  const std::optional<domain::AgentConfig>& worker,
                                                                  const domain::AgentConfig& caller);
//! One entry per enabled workflow, in order: "workflow", "canonical",
//! "description", "roles", "current_agent", "routed_start_available",
//! "shared_roles". Fails as a whole with the first error.
[[nodiscard]] std::expected<json::Array, AppError> workflow_discovery_entries(std::span<const EnabledWorkflow> workflows,
                                                                const domain::AppState& state,
                                                                const domain::AgentConfig& caller);

//! One folder a workflow may use.
struct FolderChoice {
  Uuid id;
  std::string name;
};
//! {"id", "name"} for at most `count` folders, in order.
json::Array folder_objects(std::span<const FolderChoice> folders, std::size_t count);

//! {"path", "kind", "diff", "diff_truncated", "notice_only"} per change, in
//! order. Each diff shows at most 32768 bytes and at most what `remaining`
//! still allows, cut at a character boundary; what is shown is taken off
//! `remaining`, shared by all files of one answer.
json::Array review_change_entries(std::span<const projects::Change> changes, std::size_t& remaining);

}  // namespace zintu::workflows
