/*
 * Answers whether a device may both control a desktop and approve permissions on it, and describes
 * devices, their grants and their access to the JSON codec. The check reads two sources of rights:
 * the device-wide DeviceAccess, or the per-desktop DeviceGrant list when all_desktops is off.
 */
#include "zintu/domain/device.h"

#include "describe.h"
#include "zintu/json/codec.h"

namespace zintu::domain {

bool device_can_control_and_approve(std::span<const Device> devices, Uuid device, Uuid desktop) {
  for (const Device& d : devices) {
    if (d.id != device || d.revoked) continue;
    // With all_desktops set, the device-wide flags decide alone and the grants are not read, so a
    // grant cannot add a right missing there.
    if (d.access.all_desktops) {
      if (d.access.control && d.access.approve_permissions) return true;
      continue;
    }
    bool control = false;
    bool approve = false;
    // Several grants for the same desktop add up: one with control and another with
    // approve_permissions together pass. The two flags start afresh for each device entry, so
    // rights are not combined across entries that share an ID.
    for (const DeviceGrant& g : d.grants) {
      if (g.desktop != desktop) continue;
      control = control || g.control;
      approve = approve || g.approve_permissions;
    }
    if (control && approve) return true;
  }
  return false;
}

// ----- JSON descriptions -----

namespace {

bool omit_default_access(const void* member) { return static_cast<const DeviceAccess*>(member)->is_default(); }

}  // namespace

const json::Enum& json_description(json::Tag<SettingsAccess>) {
  // These names are lower case in the JSON, unlike those of the other enums in the domain.
  static constexpr json::Variant kNames[] = {{"inherit"}, {"hidden"}, {"view"}, {"manage"}};
  static constexpr json::Enum kEnum = json::unit_enum<SettingsAccess>("SettingsAccess", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<DeviceGrant>) {
  static constexpr json::Field kFields[] = {
      json::field<&DeviceGrant::desktop>("desktop"),
      json::field<&DeviceGrant::control>("control"),
      json::field<&DeviceGrant::configure_agents>("configure_agents", json::kDefault).omit_if(&omit_false),
      json::field<&DeviceGrant::approve_permissions>("approve_permissions"),
  };
  static constexpr json::Record kRecord = json::record("DeviceGrant", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<DeviceAccess>) {
  static constexpr json::Field kFields[] = {
      json::field<&DeviceAccess::all_desktops>("all_desktops"),
      json::field<&DeviceAccess::control>("control"),
      json::field<&DeviceAccess::approve_permissions>("approve_permissions"),
      json::field<&DeviceAccess::settings>("settings"),
  };
  static constexpr json::Record kRecord = json::record("DeviceAccess", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Device>) {
  static constexpr json::Field kFields[] = {
      json::field<&Device::id>("id"),
      json::field<&Device::name>("name"),
      json::field<&Device::revoked>("revoked"),
      json::field<&Device::grants>("grants"),
      json::field<&Device::access>("access", json::kDefault).omit_if(&omit_default_access),
  };
  static constexpr json::Record kRecord = json::record("Device", kFields);
  return kRecord;
}

}  // namespace zintu::domain
