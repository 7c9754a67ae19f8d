#pragma once
// The agent builders that the agent actions and the work actions share. Each
// checks and builds a new agent without inserting it: the caller appends it
// to `agents` and records it as created.

#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "zintu/domain/agent.h"
#include "zintu/domain/config.h"
#include "zintu/domain/principal.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {
struct AppState;
}

namespace zintu::apply {

//! A top-level Worker agent on a desktop: "desktop missing", the configuration
//! check, then the name (trimmed; blank asks for a suggested name) bounded to
//! 256 bytes.
[[nodiscard]] std::expected<domain::Agent, AppError> create_independent_agent(const domain::AppState& state, const Uuid& desktop,
                                                                 std::string_view name,
                                                                 const domain::AgentConfig& config);

//! What a child is made from: a role with an optional explicit configuration,
//! or a workflow selection.
struct ChildRole {
  domain::AgentRole role = domain::AgentRole::Worker;
  std::optional<domain::AgentConfig> config;
};
using ChildSpec = std::variant<ChildRole, domain::WorkflowSelection>;

//! An agent under `parent`, created by `principal`: never above Workspace
//! permission, at most 8 ancestors deep and 32 direct children wide; an agent
//! or device may change provider or account only to the saved role
//! configuration. A name blank after trimming asks for a suggested name;
//! otherwise the name is kept as given.
[[nodiscard]] std::expected<domain::Agent, AppError> create_child_agent(const domain::AppState& state,
                                                          const domain::Principal& principal, const Uuid& parent,
                                                          std::string_view name, const ChildSpec& spec);

}  // namespace zintu::apply
