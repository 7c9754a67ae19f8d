#pragma once
// Giving a state written before people and spaces existed its people, spaces
// and account sharing, from what the old state says about ownership and
// access: the host person owns every desktop's default space "Main"; each
// account-directory user and each bound device without a directory entry
// becomes a person, a member of the desktops its devices reach with a role
// derived from the devices' grants; every provider account gets a sharing
// entry.
//
// Runs inside the store's opening transaction, under the store's lock. On an
// error the state may be partly changed; the store then keeps nothing.

#include <expected>

#include "zintu/error/app_error.h"

namespace zintu::domain {
struct AppState;
}

namespace zintu::spaces {

//! Changes nothing and answers false when the state has people; otherwise
//! builds the people-and-spaces layer and answers true. Fails with "host
//! person missing", "Person is unavailable", "Space is unavailable" and the
//! errors of adding people and memberships (the people limit).
[[nodiscard]] std::expected<bool, AppError> migrate_to_spaces(domain::AppState& state);

}  // namespace zintu::spaces
