#pragma once
// The host's device registry: the viewing devices that enrolled with it, each
// bound to its node key, kept in the private file `remote/devices.json`.
//
// RegistryFile is the file's JSON form: its version and every registered
// device (revoked ones too), written in the indented layout (two spaces per
// level, "key": value, [] when empty, no line feed at the end), read from
// either layout. Pure; any thread.
//
// Registry is the open registry: the map of keys in memory and the file that
// shows it. Any thread may call any operation; one mutex guards the map and
// is held while the file is written, so the file always shows a state the map
// had. A change whose file cannot be written puts the map back as it was.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zintu/identity/node_key.h"
#include "zintu/json/codec.h"
#include "zintu/json/epoch_time.h"
#include "zintu/json/uuid.h"
#include "zintu/wire/errors.h"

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
[[nodiscard]] std::expected<std::string, std::string> registry_text(const RegistryFile& registry);

//! The largest registry file that is read.
inline constexpr std::size_t kRegistryFileLimit = 4'194'304;

//! Why enroll_device() did not enroll: the key is revoked, the key is bound
//! to another device identifier (neither changes anything), or the file could
//! not be written (`error`).
struct EnrollRefusal {
  enum class Kind : std::uint8_t { KeyRevoked, OtherDevice, Failed };
  Kind kind = Kind::Failed;
  //! Failed: the `Registry` error.
  wire::RemoteError error;
};

//! The registered devices by key, in the order of the key bytes.
using DeviceMap = std::map<identity::NodeKey, RegisteredDevice>;

class Registry {
 public:
  explicit Registry(std::filesystem::path path, DeviceMap devices = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::filesystem::path& path() const { return path_; }

  //! Enrolls `key` for `device` under `name` (already checked with
  //! validate_peer_name), enrolled now by the wall clock; a key already
  //! enrolled for the same device gets the new name and time. The new entry.
  [[nodiscard]] std::expected<RegisteredDevice, EnrollRefusal> enroll_device(const identity::NodeKey& key, const Uuid& device,
                                                               std::string name);
  //! Revokes every active key of `device` at one time of the wall clock: the
  //! keys revoked (none: nothing is written), or the `Registry` error.
  [[nodiscard]] std::expected<std::vector<identity::NodeKey>, wire::RemoteError> revoke_device(const Uuid& device);
  //! The entry of `key`, revoked or not.
  std::optional<RegisteredDevice> find_device(const identity::NodeKey& key) const;
  //! The entry of `key` while it is not revoked.
  std::optional<RegisteredDevice> find_active_device(const identity::NodeKey& key) const;
  //! A copy of every entry.
  DeviceMap snapshot_devices() const;

 private:
  friend std::expected<std::shared_ptr<Registry>, wire::RemoteError> open_registry(const std::filesystem::path&);
  // Writes the map to the file; the caller holds mu_.
  [[nodiscard]] std::expected<void, wire::RemoteError> persist_locked() const;

  const std::filesystem::path path_;
  // A plain mutex: a holder that fails leaves the map as the failure found
  // it, and the next caller takes it over unchanged.
  mutable std::mutex mu_;
  DeviceMap devices_;  // guarded by mu_
};

//! Opens the registry at `path` (the `remote` folder's "devices.json"): reads
//! the file when it exists, else starts empty, and writes it back (creating
//! the file, and its folder with mode 0700). Fails with `Io` "inspecting {}"
//! when the path cannot be looked at, and with `Registry` for a file that is
//! refused (the private file check's text), is not a registry ("{} is not a
//! valid device registry"), has another version ("{} has unsupported registry
//! version {}"), holds a bad name (validate_peer_name's text) or lists a key
//! twice ("{} lists a device key twice"), or cannot be written.
[[nodiscard]] std::expected<std::shared_ptr<Registry>, wire::RemoteError> open_registry(const std::filesystem::path& path);

}  // namespace zintu::remote
