#pragma once
// What a paired device is shown of the application state: only the spaces its
// person may see or administer, the agents and conversations of the spaces it
// has access to, the people it meets there, and the provider accounts it may
// use. The remote service loads the state, keeps one copy as the reference,
// trims another by its own rules (the desktops the device may see among them)
// and calls restrict_state_view on that copy before sending it.
//
// The view never carries a secret reference: accounts lose `secret_ref`, and
// connectors (also those kept with a pending desktop deletion) lose their
// environment secret references and OAuth token reference.
//
// Pure functions of their arguments; any thread may call them on copies it owns.

#include <vector>

#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"

namespace zintu::spaces {

//! Narrows `view` (a trimmed copy of `reference`; its `desktops` decide which
//! desktops the view covers) to what `principal` may see. Members this does
//! not name stay as the caller left them, except for the secret references.
//! A reference without people leaves the view as it is, secrets apart.
//! Cannot fail: a missing person, space or agent only makes the view smaller.
void restrict_state_view(const domain::AppState& reference, domain::AppState& view,
                         const domain::Principal& principal);

//! The provider accounts the principal may use, in state order, as copies
//! without their secret reference. Empty for an agent and for a principal
//! without a person.
std::vector<domain::Account> usable_accounts(const domain::AppState& state, const domain::Principal& principal);

}  // namespace zintu::spaces
