#include "zintu/host/registry.h"

#include "zintu/json/numbers.h"
#include "zintu/json/pretty.h"

namespace zintu::remote {

const json::Record& json_description(json::Tag<RegisteredDevice>) {
  static constexpr json::Field kFields[] = {
      json::field<&RegisteredDevice::key>("key"),
      json::field<&RegisteredDevice::device>("device"),
      json::field<&RegisteredDevice::name>("name"),
      json::field<&RegisteredDevice::enrolled_at>("enrolled_at"),
      json::field<&RegisteredDevice::revoked_at>("revoked_at"),
  };
  static constexpr json::Record kRecord = json::record("RegisteredDevice", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<RegistryFile>) {
  static constexpr json::Field kFields[] = {
      json::field<&RegistryFile::version>("version"),
      json::field<&RegistryFile::devices>("devices"),
  };
  static constexpr json::Record kRecord = json::record("RegistryFile", kFields);
  return kRecord;
}

std::expected<std::string, std::string> registry_text(const RegistryFile& registry) {
  for (const RegisteredDevice& d : registry.devices) {
    if (!epoch_time_writable(d.enrolled_at) || (d.revoked_at && !epoch_time_writable(*d.revoked_at))) {
      return std::unexpected(std::string(kTimeBeforeEpoch));
    }
  }
  auto value = json::parse_value(json::to_json(registry));
  if (!value) return std::unexpected(value.error().text());
  return json::to_pretty_text(*value);
}

}  // namespace zintu::remote
