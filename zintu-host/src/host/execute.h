#pragma once
// Command execution: the one door through which a command changes the
// application state while the host runs. It reserves the agents the command
// may disturb, takes the store lock, refuses the command while the host has
// too much pending work, has the store commit it in one transaction with the
// host's own pre-apply check, and, still under the store lock, opens the
// command's live result, bumps the change counter and queues its effects for
// the host loop. It never waits for effects to run.
//
// Any thread may call these; the caller must hold no host lock. Lock order:
// store lock, then the pending-effect queue or the operation-result table,
// one at a time.

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "host/command_hooks.h"

#include "zintu/commands/action.h"
#include "zintu/commands/envelope.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::host {

class Host;

inline constexpr std::string_view kWorkflowLeadUnavailable = "Workflow lead is unavailable";

//! A caller's own condition, checked inside the commit's transaction on the
//! loaded and authorised state, before the host's pre-apply check. It runs
//! with the store lock held, so it must not load the state itself.
using CallerCheck =
    std::function<std::expected<void, AppError>(const domain::AppState& state, const commands::CommandEnvelope&)>;

//! Runs `envelope` for `principal` and returns the store's receipt (a repeat
//! returns the stored one, `replayed` set, with no effects); the error's
//! message goes unchanged to the caller.
[[nodiscard]] std::expected<commands::Receipt, AppError> execute_command(Host& host, const domain::Principal& principal,
                                                           commands::CommandEnvelope envelope);

//! Whether the removal of the files of the deletion `command` went on when
//! the deletion's call answered, with how far it had come; none otherwise
//! (asked again, or of any other command). Ask once, after execute_command.
std::optional<DeletionProgress> deletion_going_on(Host& host, const Uuid& command);

//! The same main sequence with `check` run first inside the commit. Deletions
//! are not handed on, and an ArchiveWorkflowJob takes no folder service lock.
[[nodiscard]] std::expected<commands::Receipt, AppError> execute_command_with_check(Host& host,
                                                                      const domain::Principal& principal,
                                                                      commands::CommandEnvelope envelope,
                                                                      CallerCheck check);

//! Runs `action` as a new command (fresh identifier) for the calling thread's
//! current principal, the local user. How the host's own services issue
//! commands.
[[nodiscard]] std::expected<commands::Receipt, AppError> execute_action(Host& host, commands::Action action);

//! The calling thread's current principal: whom the thread acts for (the
//! local user unless a ScopedPrincipal says otherwise).
domain::Principal current_principal();

//! Makes `principal` the calling thread's current principal while it lives,
//! then gives back the one before. Lives on the thread that made it.
class ScopedPrincipal {
 public:
  explicit ScopedPrincipal(domain::Principal principal);
  ~ScopedPrincipal();
  ScopedPrincipal(const ScopedPrincipal&) = delete;
  ScopedPrincipal& operator=(const ScopedPrincipal&) = delete;

 private:
  domain::Principal previous_;
};

}  // namespace zintu::host
