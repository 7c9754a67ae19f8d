#pragma once
// Context checkpoints: the text that carries an agent's essential context
// into a fresh provider context, made by context selection. A provider
// terminal keeps its last checkpoint with a fingerprint of everything it was
// built from and asks for a new one only when the fingerprint changed; an
// agent run asks for an evaluated checkpoint in place of its own session
// preamble. Every failure is "none": the caller then starts without one.
//
// Each function works on state snapshots on its caller's thread and holds no
// lock while the service is asked; the caller may hold neither the store
// lock nor the account lock.

#include <optional>
#include <string>
#include <string_view>

#include "intelligence/components.h"
#include "zintu/domain/state.h"
#include "zintu/json/uuid.h"

namespace zintu::host {
class Host;
}

namespace zintu::intelligence {

inline constexpr std::string_view kRestoreContextQuery = "Restore this agent's saved Zintu context.";
inline constexpr std::string_view kPublishedNotesQuery = "Read the published notes for this desktop.";

//! What a checkpoint of the agent is selected for, cut to 4096 bytes: its
//! latest request, else its current task's goal, else its saved notes, else
//! a fixed query when it has conversation messages or its desktop has
//! published notes; none when it has nothing to restore or is missing.
std::optional<std::string> checkpoint_query_text(const domain::AppState& state, const Uuid& agent);

//! The SHA-256, as 64 lower-case hexadecimal digits, of what a checkpoint of
//! the agent in `state` would be made from: its configuration, run and
//! status, its desktop's policy and environment values, the credential, the
//! query and the candidates. None for a missing or archived agent, one with
//! nothing to restore, an unreadable environment, or context holding the
//! credential or an environment value. The credential is `account`'s (none
//! without it).
std::optional<std::string> context_fingerprint(host::Host& host, account::AccountService* account,
                                               const domain::AppState& state, const Uuid& agent);
//! The same on a freshly loaded state.
std::optional<std::string> context_fingerprint_for_agent(host::Host& host, account::AccountService* account,
                                                         const Uuid& agent);

//! The checkpoint of a context selection for `text` (cut to 4096 bytes) on
//! the agent's run road with `run`; none unless the selection succeeded.
std::optional<std::string> evaluated_checkpoint(host::Host& host, const Components& components, const Uuid& agent,
                                                std::string_view text, const std::optional<Uuid>& run);

//! A provider terminal's checkpoint: the evaluated one, else the local
//! ranking (newest first within the selection's limits); none when the
//! agent has nothing to restore or its fingerprint changed meanwhile.
std::optional<std::string> terminal_context_checkpoint(host::Host& host, const Components& components,
                                                       const Uuid& agent);

}  // namespace zintu::intelligence
