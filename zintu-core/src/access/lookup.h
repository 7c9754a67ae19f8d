#pragma once
// Lookups and device rights shared by the access checks.

#include <optional>
#include <string>

#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::access::detail {

//! The first device with the identifier, revoked or not.
const domain::Device* first_device(const domain::AppState& state, Uuid id);
//! The first device with the identifier that is not revoked.
const domain::Device* live_device(const domain::AppState& state, Uuid id);

// TODO(merge): the per-desktop device predicates belong to the domain rules
// (rules module); switch to theirs once they land. Each is false for a revoked device.
bool can_control(const domain::Device& device, Uuid desktop);
bool can_configure_agents(const domain::Device& device, Uuid desktop);
bool can_approve_permissions(const domain::Device& device, Uuid desktop);

inline std::unexpected<AppError> fail(std::string message) {
  return std::unexpected(AppError::from_text(std::move(message)));
}

}  // namespace zintu::access::detail
