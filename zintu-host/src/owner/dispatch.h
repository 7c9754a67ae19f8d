#pragma once
// The router of owner requests: each decoded request goes to the operation
// that carries it out, and its JSON value or failure comes back unchanged.
//
// Called on the owner socket's threads; none may hold a host lock.

#include <expected>

#include "owner/request.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
}

namespace zintu::owner {

//! Carries out any request; the socket hands `skills` to a worker, which
//! calls handle_owner_skills.
[[nodiscard]] std::expected<json::Value, AppError> dispatch_owner_request(host::Host& host, const Request& request);

//! Carries out a `skills` request for `desktop` as the authenticated owner.
[[nodiscard]] std::expected<json::Value, AppError> handle_owner_skills(host::Host& host, const Uuid& desktop,
                                                         const skills::SkillRequest& request);

}  // namespace zintu::owner
