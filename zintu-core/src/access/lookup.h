#pragma once
// Lookups and space rights shared by the access checks.

#include <expected>
#include <string>
#include <vector>

#include "zintu/access/space_access.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::validation {
class Lookup;
}

namespace zintu::access::detail {

//! The first device with the identifier, revoked or not.
const domain::Device* first_device(const domain::AppState& state, Uuid id);
//! The first device with the identifier that is not revoked.
const domain::Device* live_device(const domain::AppState& state, Uuid id);

//! Public now (space_access.h); callers that still name it here keep working.
using access::principal_space_access;
//! The acting person is an admin of the desktop (a device must also control it).
bool principal_desktop_membership(const domain::AppState& state, const domain::Principal& principal, Uuid desktop);
//! An agent: its own space; the user or a device: the spaces of the desktop it is a member of.
std::vector<const domain::Space*> visible_spaces(const domain::AppState& state, const domain::Principal& principal,
                                                 Uuid desktop);

//! validate_provider_accounts through the caller's lookup (the whole-state
//! check passes its indexes).
[[nodiscard]] std::expected<void, AppError> validate_provider_accounts(const domain::AppState& state,
                                                         const validation::Lookup& lookup);

}  // namespace zintu::access::detail
