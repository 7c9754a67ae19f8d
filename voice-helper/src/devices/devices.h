#pragma once
// Audio input devices: listed with the default first, then by name in the
// user's locale ignoring case; looked up by uid; and the op "devices.list".
// Nothing is cached: every call asks the system again. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio_devices.h"
#include "platform/locale_environment.h"
#include "protocol/server.h"

namespace zintu::voice::devices {

struct InputDeviceInfo {
  std::uint32_t id = 0;  // the system's id; never written
  std::string uid;
  std::string name;
  std::optional<std::string> manufacturer;
  std::int64_t input_channels = 0;
  double sample_rate = 0;
  bool is_default = false;
  std::optional<std::string> transport;

  //! `uid`, `name`, `input_channels`, `sample_rate`, `is_default`, and
  //! `manufacturer` and `transport` when present.
  nlohmann::json json() const;
};

//! What the device functions read the system through.
struct DeviceServices {
  platform::AudioDeviceSeam& devices;
  platform::LocaleEnvironment& locale;
};

std::optional<std::uint32_t> default_input_device_id(platform::AudioDeviceSeam& devices);
//! The input devices, sorted; empty when the system cannot be asked.
std::vector<InputDeviceInfo> list_input_devices(DeviceServices services);
//! The first listed device whose uid is `uid` exactly.
std::optional<InputDeviceInfo> find_input_device(DeviceServices services, std::string_view uid);
//! A four-character code as text: its bytes from the most significant, as
//! Mac OS Roman, with spaces and tabs trimmed at both ends.
std::string four_cc(std::uint32_t code);

//! Registers "devices.list". The services must outlive the server.
void register_device_ops(protocol::Server& server, DeviceServices services);

}  // namespace zintu::voice::devices
