/*
 * Answers from the given state whether a device may act on a desktop or see the host's settings.
 * Both functions scan the device records and let a later record with the same identifier succeed
 * where an earlier one failed.
 */
#include "host/device_guard.h"

#include "zintu/domain/rules.h"

namespace zintu::host {

[[nodiscard]] std::expected<void, AppError> check_device_permission(const domain::AppState& state,
                                                      const domain::Principal& principal, const Uuid& desktop,
                                                      bool approval) {
  if (principal.kind != domain::Principal::Kind::Device) return {};
  // A missing desktop refuses the device before its records are read, whatever rights they hold.
  if (state.desktop(desktop) != nullptr) {
    for (const domain::Device& device : state.devices) {
      if (device.id != principal.id) continue;
      // One record must satisfy both conditions; control from one and approval from another do not
      // add up.
      if (domain::device_can_control(device, desktop) &&
          (!approval || domain::device_can_approve_permissions(device, desktop))) {
        return {};
      }
    }
  }
  return std::unexpected(AppError::from_text(std::string(kDevicePermissionRevoked)));
}

bool device_settings_access_allows(std::span<const domain::Device> devices, const Uuid& device,
                                   bool inherited_counts) {
  for (const domain::Device& d : devices) {
    if (d.id != device || d.revoked) continue;
    switch (d.access.settings) {
      case domain::SettingsAccess::View:
        return true;
      case domain::SettingsAccess::Inherit:
        if (inherited_counts) return true;
        // Leaves the switch, not the loop, so the next record is still tried.
        break;
      case domain::SettingsAccess::Manage:
        if (d.access.all_desktops && d.access.control) return true;
        break;
      case domain::SettingsAccess::Hidden:
        break;
    }
  }
  return false;
}

}  // namespace zintu::host
