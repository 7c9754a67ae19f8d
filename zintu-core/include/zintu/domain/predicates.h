#pragma once
// Small helpers the command rules share: the workflow contexts put in front
// of a failed workflow check, the free-name test, the desktop reference test,
// removal of records by identifier, and the identifiers drawn from spaces
// (the accounts they use, their members).
//
// Pure functions; any thread may call them on its own data.

#include <algorithm>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "zintu/domain/config.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {

struct AppState;
struct Space;

//! The error under the context "workflow {role}"; none stays none.
std::optional<AppError> with_role_context(std::optional<AppError> error, WorkflowRole role);
//! The error under the context "workflow {role} member {id}"; none stays none.
std::optional<AppError> with_member_context(std::optional<AppError> error, WorkflowRole role, Uuid member);
//! The error under "workflow {role} member {id}", with "none" for a selection
//! that names no member.
AppError with_selection_context(AppError error, const WorkflowSelection& selection);
//! A success passes unchanged (no text is built); a failure gets the selection context.
template <class T>
[[nodiscard]] std::expected<T, AppError> with_selection_context(std::expected<T, AppError> result,
                                                  const WorkflowSelection& selection) {
  if (result) return result;
  return std::unexpected(with_selection_context(std::move(result.error()), selection));
}

//! The candidate, in its own case, when no taken name equals its lower-case
//! form byte for byte; none otherwise. Callers pass the taken names lower-cased.
std::optional<std::string> unused_name_candidate(std::string candidate, std::span<const std::string> taken);

//! Whether an identifier of either set (each may be absent) names no desktop of the state.
bool any_desktop_missing(const std::set<Uuid>* first, const std::set<Uuid>* second, const AppState& state);

//! Drops the records whose `IdMember` is in `ids`, keeping the others in order:
//! remove_records_in_set<&Agent::id>(state.agents, gone).
template <auto IdMember, class T>
void remove_records_in_set(std::vector<T>& records, const std::set<Uuid>& ids) {
  if (ids.empty()) return;
  std::erase_if(records, [&](const T& record) { return ids.contains(record.*IdMember); });
}

//! The accounts the spaces use, repeats included: the configured account of
//! every agent (in state order) whose space is one of them, then each space's
//! default accounts in provider order.
std::vector<Uuid> space_account_ids(const AppState& state, std::span<const Space> spaces);
//! The member identifiers of the spaces whose identifier is in `ids` (each
//! space's in ascending order), then `extra` once when given.
std::vector<Uuid> space_member_ids_in_set(std::span<const Space> spaces, const std::set<Uuid>& ids,
                                          std::optional<Uuid> extra);
//! The member identifiers of every given space, then `extra` once when given.
std::vector<Uuid> space_member_ids(std::span<const Space> spaces, std::optional<Uuid> extra);

}  // namespace zintu::domain
