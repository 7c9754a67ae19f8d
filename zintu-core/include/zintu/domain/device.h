#pragma once
// Paired viewing devices and their rights: per-desktop grants and the rights
// that apply to every desktop. Each type has one JSON description.
//
// Plain values; every function here is pure and may be called from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {

//! What a device may do with the host's settings; written in lower case.
enum class SettingsAccess : std::uint8_t { Inherit, Hidden, View, Manage };

//! A device's rights on one desktop.
struct DeviceGrant {
  Uuid desktop;
  bool control = false;
  bool configure_agents = false;
  bool approve_permissions = false;

  friend bool operator==(const DeviceGrant&, const DeviceGrant&) = default;
};

//! Rights that apply to all desktops.
struct DeviceAccess {
  //! The device sees every desktop; its own flags below then decide.
  bool all_desktops = false;
  bool control = false;
  bool approve_permissions = false;
  SettingsAccess settings = SettingsAccess::Inherit;

  bool is_default() const { return *this == DeviceAccess{}; }
  friend bool operator==(const DeviceAccess&, const DeviceAccess&) = default;
};

//! A paired viewing device. A revoked device has no rights at all.
struct Device {
  Uuid id;
  std::string name;
  bool revoked = false;
  std::vector<DeviceGrant> grants;
  DeviceAccess access;

  friend bool operator==(const Device&, const Device&) = default;
};

//! Whether some device with that id, not revoked, may both control the desktop
//! and approve permissions on it: through its all-desktops access (grants are
//! then not looked at) or, without it, through grants for the desktop (one
//! grant or two may give the two rights).
bool device_can_control_and_approve(std::span<const Device> devices, Uuid device, Uuid desktop);

const json::Enum& json_description(json::Tag<SettingsAccess>);
const json::Record& json_description(json::Tag<DeviceGrant>);
const json::Record& json_description(json::Tag<DeviceAccess>);
const json::Record& json_description(json::Tag<Device>);

}  // namespace zintu::domain
