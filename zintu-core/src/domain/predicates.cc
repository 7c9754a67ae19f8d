/*
 * Small helpers shared by the domain rules: they add workflow context to errors, test names and
 * desktops, and collect account and member ids from spaces. The collectors only append to a
 * vector, so an id can occur more than once and callers that need distinct ids must remove the
 * repeats.
 */
#include "zintu/domain/predicates.h"

#include <fmt/format.h>

#include "zintu/domain/names.h"
#include "zintu/domain/state.h"

namespace zintu::domain {

namespace {

// A selection without a member reads "member none", so the text keeps the same shape for roles
// with and without a panel.
std::string member_context(WorkflowRole role, std::optional<Uuid> member) {
  return fmt::format("workflow {} member {}", workflow_role_name(role),
                     member ? member->to_string() : std::string("none"));
}

// The agent's own space when it names an existing one (no fall-back when it
// is gone), else its desktop's default space.
std::optional<Uuid> space_of(const AppState& state, const Agent& agent) {
  const Space* space = agent.space ? state.space(*agent.space) : state.default_space(agent.desktop);
  if (space == nullptr) return std::nullopt;
  return space->id;
}

void add_members(std::vector<Uuid>& out, const Space& space) {
  for (const auto& [person, member] : space.members) out.push_back(person);
}

}  // namespace

// An empty error passes through as empty, so a check's result can be handed in directly without
// testing it first.
std::optional<AppError> with_role_context(std::optional<AppError> error, WorkflowRole role) {
  if (!error) return std::nullopt;
  return std::move(*error).with_context(fmt::format("workflow {}", workflow_role_name(role)));
}

std::optional<AppError> with_member_context(std::optional<AppError> error, WorkflowRole role, Uuid member) {
  if (!error) return std::nullopt;
  return std::move(*error).with_context(member_context(role, member));
}

AppError with_selection_context(AppError error, const WorkflowSelection& selection) {
  return std::move(error).with_context(member_context(selection.role, selection.member));
}

// Hands the candidate back when it is free and nothing when it is taken. The entries of taken must
// be lower-case, as is_name_free requires.
std::optional<std::string> unused_name_candidate(std::string candidate, std::span<const std::string> taken) {
  if (!is_name_free(taken, candidate)) return std::nullopt;
  return candidate;
}

bool any_desktop_missing(const std::set<Uuid>* first, const std::set<Uuid>* second, const AppState& state) {
  // A null pointer means there is no set to check and counts as nothing missing, as does an empty
  // set.
  const auto missing = [&](const std::set<Uuid>* ids) {
    return ids != nullptr && std::ranges::any_of(*ids, [&](Uuid id) { return state.desktop(id) == nullptr; });
  };
  return missing(first) || missing(second);
}

// Gathers accounts named by agents living in the given spaces, then the spaces' default accounts.
// An agent without an account of its own adds nothing in the first step; the default it may rely
// on comes in with the second.
std::vector<Uuid> space_account_ids(const AppState& state, std::span<const Space> spaces) {
  std::set<Uuid> listed;
  for (const Space& space : spaces) listed.insert(space.id);
  std::vector<Uuid> out;
  for (const Agent& agent : state.agents) {
    if (!agent.config.account) continue;
    const std::optional<Uuid> space = space_of(state, agent);
    // An agent whose named space is gone has no space here and is skipped, even if its desktop's
    // default space is listed.
    if (space && listed.contains(*space)) out.push_back(*agent.config.account);
  }
  for (const Space& space : spaces) {
    for (const auto& [provider, account] : space.default_accounts) out.push_back(account);
  }
  return out;
}

std::vector<Uuid> space_member_ids_in_set(std::span<const Space> spaces, const std::set<Uuid>& ids,
                                          std::optional<Uuid> extra) {
  std::vector<Uuid> out;
  for (const Space& space : spaces) {
    if (ids.contains(space.id)) add_members(out, space);
  }
  // The extra id is added whether or not a space matched, so the result can hold it alone or
  // twice.
  if (extra) out.push_back(*extra);
  return out;
}

std::vector<Uuid> space_member_ids(std::span<const Space> spaces, std::optional<Uuid> extra) {
  std::vector<Uuid> out;
  for (const Space& space : spaces) add_members(out, space);
  if (extra) out.push_back(*extra);
  return out;
}

}  // namespace zintu::domain
