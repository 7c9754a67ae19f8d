#include "zintu/host/registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "zintu/host/peer_name.h"
#include "zintu/identity/private_file.h"
#include "zintu/json/numbers.h"
#include "zintu/json/pretty.h"

namespace zintu::remote {
namespace {

using wire::RemoteError;

RemoteError registry_error(std::string text) { return RemoteError::of(RemoteError::Kind::Registry, std::move(text)); }

}  // namespace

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

[[nodiscard]] std::expected<std::string, std::string> registry_text(const RegistryFile& registry) {
  for (const RegisteredDevice& d : registry.devices) {
    if (!epoch_time_writable(d.enrolled_at) || (d.revoked_at && !epoch_time_writable(*d.revoked_at))) {
      return std::unexpected(std::string(kTimeBeforeEpoch));
    }
  }
  std::string compact = json::to_json(registry);
  identity::WipeOnExit wipe_compact(compact);
  auto value = json::parse_value(compact);
  if (!value) return std::unexpected(value.error().text());
  return json::to_pretty_text(*value);
}

Registry::Registry(std::filesystem::path path, DeviceMap devices)
    : path_(std::move(path)), devices_(std::move(devices)) {}

std::expected<void, RemoteError> Registry::persist_locked() const {
  RegistryFile file{1, {}};
  file.devices.reserve(devices_.size());
  for (const auto& [key, device] : devices_) file.devices.push_back(device);
  auto text = registry_text(file);
  if (!text) return std::unexpected(registry_error(std::move(text.error())));
  identity::WipeOnExit wipe_text(*text);
  auto wrote = identity::write_private_file(path_, *text);
  if (!wrote) return std::unexpected(registry_error(wrote.error().text()));
  return {};
}

std::expected<RegisteredDevice, EnrollRefusal> Registry::enroll_device(const identity::NodeKey& key,
                                                                       const Uuid& device, std::string name) {
  std::lock_guard lock(mu_);
  std::optional<RegisteredDevice> earlier;
  if (auto it = devices_.find(key); it != devices_.end()) {
    if (it->second.revoked_at) return std::unexpected(EnrollRefusal{EnrollRefusal::Kind::KeyRevoked, {}});
    if (it->second.device != device) return std::unexpected(EnrollRefusal{EnrollRefusal::Kind::OtherDevice, {}});
    earlier = it->second;
  }
  RegisteredDevice entry{key, device, std::move(name), EpochTime::now(), std::nullopt};
  devices_.insert_or_assign(key, entry);
  if (auto wrote = persist_locked(); !wrote) {
    if (earlier) {
      devices_.insert_or_assign(key, std::move(*earlier));
    } else {
      devices_.erase(key);
    }
    return std::unexpected(EnrollRefusal{EnrollRefusal::Kind::Failed, std::move(wrote.error())});
  }
  return entry;
}

std::expected<std::vector<identity::NodeKey>, RemoteError> Registry::revoke_device(const Uuid& device) {
  std::lock_guard lock(mu_);
  const EpochTime now = EpochTime::now();
  std::vector<identity::NodeKey> revoked;
  for (auto& [key, entry] : devices_) {
    if (entry.device != device || entry.revoked_at) continue;
    entry.revoked_at = now;
    revoked.push_back(key);
  }
  if (revoked.empty()) return revoked;
  if (auto wrote = persist_locked(); !wrote) {
    for (const identity::NodeKey& key : revoked) devices_.at(key).revoked_at.reset();
    return std::unexpected(std::move(wrote.error()));
  }
  return revoked;
}

std::optional<RegisteredDevice> Registry::find_device(const identity::NodeKey& key) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(key);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::optional<RegisteredDevice> Registry::find_active_device(const identity::NodeKey& key) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(key);
  if (it == devices_.end() || it->second.revoked_at) return std::nullopt;
  return it->second;
}

DeviceMap Registry::snapshot_devices() const {
  std::lock_guard lock(mu_);
  return devices_;
}

[[nodiscard]] std::expected<std::shared_ptr<Registry>, RemoteError> open_registry(const std::filesystem::path& path) {
  const std::string shown = path.string();
  DeviceMap devices;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    auto bytes = identity::read_private_file(path, kRegistryFileLimit);
    if (!bytes) return std::unexpected(registry_error(bytes.error().text()));
    identity::WipeOnExit wipe_bytes(*bytes);
    auto file = json::from_text<RegistryFile>(*bytes);
    if (!file) return std::unexpected(registry_error(shown + " is not a valid device registry"));
    if (file->version != 1) {
      return std::unexpected(registry_error(fmt::format("{} has unsupported registry version {}", shown, file->version)));
    }
    for (RegisteredDevice& device : file->devices) {
      if (auto name = validate_peer_name(device.name); !name) return std::unexpected(registry_error(name.error()));
      const identity::NodeKey key = device.key;
      if (!devices.emplace(key, std::move(device)).second) {
        return std::unexpected(registry_error(shown + " lists a device key twice"));
      }
    }
  } else if (errno != ENOENT) {
    return std::unexpected(RemoteError::io("inspecting " + shown, errno));
  }
  auto registry = std::make_shared<Registry>(path, std::move(devices));
  std::lock_guard lock(registry->mu_);
  if (auto wrote = registry->persist_locked(); !wrote) return std::unexpected(std::move(wrote.error()));
  return registry;
}

}  // namespace zintu::remote
