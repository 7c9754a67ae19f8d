#pragma once
// Lookups and space rights shared by the access checks.

#include <expected>
#include <string>
#include <vector>

#include "zintu/access/space_access.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::access::detail {

//! The first device with the identifier, revoked or not.
const domain::Device* first_device(const domain::AppState& state, Uuid id);
//! The first device with the identifier that is not revoked.
const domain::Device* live_device(const domain::AppState& state, Uuid id);

// TODO(merge): the space rights of a principal belong to the domain rules
// (rules module); switch to theirs once they land.
//! All clear for a missing space, an agent, or an acting person who is not a
//! member; a device's flags are narrowed to its rights on the space's desktop.
SpaceRights principal_space_access(const domain::AppState& state, const domain::Principal& principal, Uuid space);
//! The acting person is an admin of the desktop (a device must also control it).
bool principal_desktop_membership(const domain::AppState& state, const domain::Principal& principal, Uuid desktop);
//! An agent: its own space; the user or a device: the spaces of the desktop it is a member of.
std::vector<const domain::Space*> visible_spaces(const domain::AppState& state, const domain::Principal& principal,
                                                 Uuid desktop);

}  // namespace zintu::access::detail
