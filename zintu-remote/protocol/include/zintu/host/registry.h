#pragma once
// The JSON form of the host's device registry file `devices.json`: its
// version and every registered device (revoked ones too), written in the
// indented layout (two spaces per level, "key": value, [] when empty, no
// line feed at the end), read from either layout. Pure; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zintu/identity/node_key.h"
#include "zintu/json/codec.h"
#include "zintu/json/epoch_time.h"
#include "zintu/json/uuid.h"

namespace zintu::remote {

struct RegisteredDevice {
  identity::NodeKey key;
  Uuid device;
  std::string name;
  EpochTime enrolled_at;
  //! None while the device is not revoked (written as null, read from null
  //! or from the member's absence).
  std::optional<EpochTime> revoked_at;
  friend bool operator==(const RegisteredDevice&, const RegisteredDevice&) = default;
};
const json::Record& json_description(json::Tag<RegisteredDevice>);

struct RegistryFile {
  std::uint32_t version = 0;
  std::vector<RegisteredDevice> devices;
  friend bool operator==(const RegistryFile&, const RegistryFile&) = default;
};
const json::Record& json_description(json::Tag<RegistryFile>);

//! The file's text in the indented layout; kTimeBeforeEpoch when a time
//! has no JSON form.
std::expected<std::string, std::string> registry_text(const RegistryFile& registry);

}  // namespace zintu::remote
