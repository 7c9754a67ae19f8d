#pragma once
// The reducer: the one function through which a command's action changes the
// application state.
//
// `apply_action` runs inside the store's commit, after the commit has checked
// the fields, authenticated the principal, run the command-wide access checks
// and advanced the revision. It checks the action's own preconditions, changes
// the state in place and answers with the receipt: the entities it created and
// the effects the host must carry out after the commit. It does no input or
// output and reads no clock; its only source of variation is `new_id`.
//
// On failure the state may already be partly changed: the caller must discard
// it (the commit rolls its transaction back and drops its loaded copy).
//
// Called with the store's lock held; touches only what it is given.

#include <expected>

#include "zintu/commands/envelope.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::apply {

[[nodiscard]] std::expected<commands::Receipt, AppError> apply_action(domain::AppState& state, const domain::Principal& principal,
                                                        const commands::CommandEnvelope& envelope);

}  // namespace zintu::apply
