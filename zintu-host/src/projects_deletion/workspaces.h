#pragma once
// Workspace deletion: deleting an agent, a desktop or a space commits the
// core command and then removes, on the host, the files of every agent that
// goes away: its bindings children first (each with its private copy and
// workspace, its new-files seed when no other binding uses it, and its row),
// its direct-folder grant, and its `agents/` and `tui/` directories, and for a
// desktop its `desktop-profiles/` and `attachments/` directories and its
// saved environment. What the host keeps in memory of those agents' runs
// (live event logs, live statuses, follow-up state, recent completions) is
// dropped once the commit is made. The files-deleted runtime event then lets the state drop
// its pending-deletion record; until then a later deletion of the same agent,
// desktop or space takes its agents from that record and finishes the work.
//
// Runs on the caller's thread, which must hold no host lock. The project
// store lock is held from the admission through the commit; afterwards each
// binding takes it for its checks, renames and row, and the renamed trees
// are removed without it. The target agents' launch claims are held
// throughout.

#include <expected>
#include <optional>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

#include "host_projects/store.h"
#include "zintu/commands/envelope.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::host {
class Host;
}

namespace zintu::connectors {
class Connectors;
}

namespace zintu::projects_deletion {

inline constexpr std::string_view kExpectedDeletion = "Expected local deletion";
inline constexpr std::string_view kLocalUserInput = "Folder selection, review, and apply require local user input";
inline constexpr std::string_view kCloseBeforeDeleting =
    "Close the affected agents' terminals and wait for work to stop before deleting";
inline constexpr std::string_view kCloseDesktopTerminals = "Close this desktop's terminals before deleting it";
inline constexpr std::string_view kDeleteChildrenFirst = "Delete the dependent child workspaces first";
inline constexpr std::string_view kAlreadyDeleting = "These files are already being deleted";
inline constexpr std::string_view kCyclicAncestry = "Cyclic workspace ancestry";
inline constexpr std::string_view kWorkspaceOutside = "Workspace is outside private storage";
inline constexpr std::string_view kMetadataMissing = "Copy metadata is missing but workspace files remain";
inline constexpr std::string_view kNoDesktopCleanupRecord = "Desktop cleanup record is unavailable";
inline constexpr std::string_view kNoSpaceCleanupRecord = "The removed space has no cleanup record";

inline constexpr std::string_view kSelectedWorkGone = "The selected work no longer exists";
inline constexpr std::string_view kSelectedAgentsChanged = "The selected agents changed; confirm deletion again";

//! What a deletion removes: a desktop, a space (with its main agent as the
//! space had it when the deletion was prepared), or an agent.
struct DeletionTarget {
  struct Desktop {
    Uuid id;
  };
  struct Space {
    Uuid id;
    std::optional<Uuid> main_agent;
  };
  struct Agent {
    Uuid id;
  };
  std::variant<Desktop, Space, Agent> v;
};

//! The agents the deletion of `target` removes in `state`: those of its
//! pending deletion when one is recorded, else those a new plan names; none
//! when the target is gone; the plan's own failure otherwise.
[[nodiscard]] std::expected<std::optional<std::set<Uuid>>, AppError> deletion_agents(const domain::AppState& state,
                                                                       const DeletionTarget& target);

//! The deletion still removes exactly the agents that were confirmed: "The
//! selected work no longer exists" when the target is gone, "The selected
//! agents changed; confirm deletion again" when the set differs. Pure; runs
//! inside the deletion's commit.
[[nodiscard]] std::expected<void, AppError> check_deletion_confirmation(const domain::AppState& state, const DeletionTarget& target,
                                                          const std::set<Uuid>& confirmed);

//! The agents whose space is `space`, ascending.
std::vector<Uuid> agents_in_space(const domain::AppState& state, const Uuid& space);

//! Carries out a DeleteAgent, DeleteDesktop or RemoveSpace command with the
//! files it removes; the command's receipt, or the first failure. A deleted
//! desktop's connectors leave `manager` (when the host has connectors).
[[nodiscard]] std::expected<commands::Receipt, AppError> delete_workspaces(host_projects::ProjectStore& store, connectors::Connectors* manager,
                                                             host::Host& host, const domain::Principal& principal,
                                                                           commands::CommandEnvelope envelope);

//! Removes what a deleted desktop leaves besides files: its connectors'
//! sessions, secrets and consent state in `manager` (none without it), and
//! its saved environment. "Desktop cleanup record is unavailable" when the
//! state holds no pending deletion of the desktop.
[[nodiscard]] std::expected<void, AppError> clean_up_desktop(connectors::Connectors* manager, host::Host& host,
                                               const Uuid& desktop);

}  // namespace zintu::projects_deletion
