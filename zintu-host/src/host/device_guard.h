#pragma once
// The rule that keeps a paired device's work within its rights: an effect,
// a terminal or a control grant acting for a device goes on only while the
// device may still control the desktop (and approve permissions there, when
// the work needs that).
//
// Pure functions of the state given; any thread may call them.

#include <expected>
#include <span>

#include "zintu/domain/device.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::host {

inline constexpr std::string_view kDevicePermissionRevoked = "The device no longer has permission for this action";

//! Passes for the user and agents. A device passes when the desktop exists
//! and some record of the device may control it (and, with `approval`, also
//! approve permissions there); otherwise "The device no longer has
//! permission for this action". Every record with the device's identifier is
//! tried.
[[nodiscard]] std::expected<void, AppError> check_device_permission(const domain::AppState& state,
                                                      const domain::Principal& principal, const Uuid& desktop,
                                                      bool approval);

//! Whether the first qualifying record of `device` (in state order, not
//! revoked) may see the host's settings: `view` always, `inherit` when
//! `inherited_counts`, `manage` with both all-desktops and control, `hidden`
//! never.
bool device_settings_access_allows(std::span<const domain::Device> devices, const Uuid& device,
                                   bool inherited_counts);

}  // namespace zintu::host
