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
// The admission and the commit run on the caller's thread, which must hold
// no host lock; the removal of the files then runs on a thread of the
// host's Deletions (below), and the call waits for it up to the answer wait:
// it answers the command's receipt (or the removal's failure) when the
// removal ended by then, else the receipt, the removal going on, with how
// far it came (deletion_going_on). A removal cut by the host's stop, and
// any other that a pending-deletion record still names, is carried out at
// the next start (resume_pending_deletions). The project store lock is held
// from the admission through the commit; afterwards each binding takes it
// for its checks, renames and row, and the renamed trees are removed
// without it. The target agents' launch claims and deletion marks are held
// until the removal ends.

#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/command_hooks.h"
#include "host_projects/long_runs.h"
#include "host_projects/store.h"
#include "zintu/json/value.h"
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

//! A deletion of what another deletion still removes the files of.
inline constexpr std::string_view kDeletionRunning =
    "These files are already being deleted: {} of {} private copies removed so far; the deletion goes on in Zintu, "
    "which lists it among the state's pending deletions until its files are gone";
//! A removal the host's stop cut short; its record stays.
inline constexpr std::string_view kDeletionCut =
    "Zintu is closing: the deletion is committed, and the files it has not removed yet are removed at Zintu's next "
    "start";
//! The outcome of a deletion whose files are still being removed.
inline constexpr std::string_view kDeletingOutcome = "Deleting";
inline constexpr std::string_view kDeletingNext =
    "The deletion is committed and its files are being removed in Zintu: {} of {} private copies so far. The "
    "state lists it under pending_agent_deletions (pending_desktop_deletions for a desktop) until its files are "
    "gone; if Zintu stops first, it finishes the removal at its next start";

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

//! The removals of deleted agents' files, each on a "zintu-delete" thread,
//! keyed by what the deletion's pending record is kept under. The service
//! holds it beside the project store, and stops it at the host's stop
//! (each removal then ends after the private copy it is at), before the
//! store and the host go. Any thread may call its members.
class Deletions : public host_projects::LongRuns<void, host::DeletionProgress> {
 public:
  Deletions() : LongRuns("zintu-delete", "removing a deleted agent's files") {}

  //! The call of `command` answers while its removal goes on, at `progress`.
  void answered_going_on(const Uuid& command, host::DeletionProgress progress);
  //! What answered_going_on recorded for `command`, once.
  std::optional<host::DeletionProgress> take_going_on(const Uuid& command);

 private:
  // The latest few: a caller asks right after its call answered.
  static constexpr std::size_t kKept = 64;
  std::mutex going_mu_;
  std::deque<std::pair<Uuid, host::DeletionProgress>> going_on_;  // guarded by going_mu_
};

//! Carries out a DeleteAgent, DeleteDesktop or RemoveSpace command with the
//! files it removes; the command's receipt, or the first failure. The
//! removal runs in `deletions` (on the calling thread without it). A
//! deleted desktop's connectors leave `manager` (when the host has
//! connectors).
[[nodiscard]] std::expected<commands::Receipt, AppError> delete_workspaces(host_projects::ProjectStore& store, connectors::Connectors* manager,
                                                             host::Host& host, const domain::Principal& principal,
                                                                           commands::CommandEnvelope envelope,
                                                                           Deletions* deletions = nullptr);

//! Starts in `deletions`, with nobody waiting, the removal of the files of
//! every deletion the state still records as pending: a removal that a stop
//! or a failure cut short. The failures of those it could not start (an
//! admission refusal, a store error).
std::vector<AppError> resume_pending_deletions(host_projects::ProjectStore& store, connectors::Connectors* manager,
                                               host::Host& host, Deletions& deletions);

//! The member a command's answer carries while its deletion's files are
//! still being removed: `outcome` "Deleting", `copies_removed`, `copies`
//! and `next`, how to follow it.
json::Value deletion_going_on_answer(const host::DeletionProgress& progress);

//! Removes what a deleted desktop leaves besides files: its connectors'
//! sessions, secrets and consent state in `manager` (none without it), and
//! its saved environment. "Desktop cleanup record is unavailable" when the
//! state holds no pending deletion of the desktop.
[[nodiscard]] std::expected<void, AppError> clean_up_desktop(connectors::Connectors* manager, host::Host& host,
                                               const Uuid& desktop);

}  // namespace zintu::projects_deletion
