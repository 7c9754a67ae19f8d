#pragma once
// Workflow jobs with their routing (the `workflow_jobs` member of the
// application state), and the table of the 28 built-in workflows that says
// which roles each workflow's work may take.
//
// Plain values and constant data; any thread may call everything here.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zintu/domain/agent.h"
#include "zintu/domain/config.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {

//! How an automatic router chose a job's workflow and role. A non-finite
//! confidence is written as null, which would not read back: the routing
//! validation admits only finite confidences.
struct WorkflowRouting {
  std::string request_fingerprint;
  //! The routing model.
  std::string model;
  double workflow_confidence = 0;
  double selection_confidence = 0;
  WorkflowSelection selection;

  friend bool operator==(const WorkflowRouting&, const WorkflowRouting&) = default;
};

//! A started workflow job. Its lead is its task's assigned agent.
struct WorkflowJob {
  //! The command that started the job.
  Uuid command;
  //! The agent that started the job (its creator).
  Uuid parent;
  //! The managed task the job runs.
  Uuid task;
  std::string workflow;
  std::string install_name;
  //! The host reports an outcome marker that differs from `acknowledged` to the creator.
  bool terminal = false;
  std::optional<Uuid> acknowledged;
  Uuid activation;
  //! True while the job's file snapshot has not been delivered.
  bool snapshot_pending = false;
  std::optional<std::string> snapshot_binding;
  std::optional<WorkflowRouting> routing;

  friend bool operator==(const WorkflowJob&, const WorkflowJob&) = default;
};

//! One row of the built-in workflow table.
struct CompiledWorkflow {
  //! Lower case with hyphens; unique in the table.
  std::string_view name;
  std::string_view title;
  //! The workflow roles its delegated work may take, in a fixed order.
  std::span<const WorkflowRole> roles;
  //! The workflow roles under which a job may run without a role/member selection.
  std::span<const WorkflowRole> shared;
};

//! The 28 rows in table order.
std::span<const CompiledWorkflow> compiled_workflows();

//! The row named exactly `name` (case-sensitive, no prefix removed, nothing
//! trimmed), or nullptr. The row is constant data that lives for the program.
const CompiledWorkflow* workflow_role_mapping(std::string_view name);

//! The agent roles that the lead of a job without a selection may hold. A new
//! lead without a selection is made a `Worker`, so a row whose `shared` list
//! allows jobs without a selection allows exactly `Worker`; other rows allow none.
std::span<const AgentRole> unselected_lead_roles(const CompiledWorkflow& row);

const json::Record& json_description(json::Tag<WorkflowRouting>);
const json::Record& json_description(json::Tag<WorkflowJob>);

}  // namespace zintu::domain
