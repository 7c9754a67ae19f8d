#pragma once
// The two files that configure the remote service, in the folder `remote` of
// the data directory: `config.json` (hosting switch, Settings view, this
// machine's enrollment with another host, machine name, shared attachment
// folders) and `transport.json` (relays, public address lookup, local bind
// addresses); the validation of network settings, also applied to settings
// the account service hands in and to the relays of a remote machine's
// address; and the surface access notice sent to viewing devices.
//
// Every failure is returned as an error value; nothing is logged. A failed
// write leaves the previous file in place. Pure functions and file access;
// any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/host/address.h"
#include "zintu/host/endpoint.h"
#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"
#include "zintu/os/socket_address.h"
#include "zintu/wire/host_files.h"

namespace zintu::remote_service {

//! Which device key this machine presents when it connects as a viewer:
//! `device.key`, `device-1.key` or `device-2.key` of the remote folder.
enum class DeviceIdentityChoice : std::uint8_t { Legacy, First, Second };
const json::Enum& json_description(json::Tag<DeviceIdentityChoice>);

//! public: the default relays; direct: none; private: only the listed ones.
enum class RelayMode : std::uint8_t { Public, Direct, Private };
const json::Enum& json_description(json::Tag<RelayMode>);

//! The access a viewing device now has on one live surface.
enum class SurfaceAccess : std::uint8_t { Paused, DesktopView, DesktopControl, SettingsView, SettingsControl };
const json::Enum& json_description(json::Tag<SurfaceAccess>);

inline constexpr std::string_view kDefaultHostName = "My Mac";

//! The contents of `config.json`; every key may be left out.
struct RemoteConfig {
  bool enabled = false;
  bool allow_settings_view = false;
  std::optional<remote::Enrollment> enrollment;
  DeviceIdentityChoice device_identity = DeviceIdentityChoice::Legacy;
  std::string host_name = std::string(kDefaultHostName);
  std::map<Uuid, std::vector<wire::SharedAttachmentFolder>> attachment_folders;
  friend bool operator==(const RemoteConfig&, const RemoteConfig&) = default;
};
const json::Record& json_description(json::Tag<RemoteConfig>);

//! The contents of `transport.json`; every key may be left out.
struct TransportSettings {
  RelayMode relay_mode = RelayMode::Public;
  //! Kept as written; checked by validation only.
  std::vector<std::string> relay_urls;
  //! None: decided by the mode.
  std::optional<bool> public_address_lookup;
  std::vector<os::SocketAddress> bind_addresses;
  friend bool operator==(const TransportSettings&, const TransportSettings&) = default;
};
const json::Record& json_description(json::Tag<TransportSettings>);

//! The access notice of one surface, sent inside a `Notice` event.
struct SurfaceAccessNotice {
  Uuid surface;
  SurfaceAccess access = SurfaceAccess::Paused;
  friend bool operator==(const SurfaceAccessNotice&, const SurfaceAccessNotice&) = default;
};
const json::Record& json_description(json::Tag<SurfaceAccessNotice>);

inline constexpr std::string_view kSurfaceAccessPrefix = "zintu-surface-access:";
//! The most JSON a viewer reads after the prefix.
inline constexpr std::size_t kSurfaceAccessNoticeLimit = 256;

//! The notice's message: the prefix, then its compact JSON.
std::string surface_access_message(const SurfaceAccessNotice& notice);
//! The notice a `Notice` message carries: none unless it starts with the
//! prefix, at most 256 bytes follow, and they decode.
std::optional<SurfaceAccessNotice> read_surface_access_message(std::string_view message);

//! The default of `host_name`, "My Mac".
std::string default_host_name();

inline constexpr std::size_t kConfigLimit = 65536;
inline constexpr std::size_t kTransportLimit = 16384;

inline constexpr std::string_view kConfigNotPrivate = "Remote configuration must be a private regular file";
inline constexpr std::string_view kConfigTooLarge = "Remote configuration is too large";
inline constexpr std::string_view kMissingConfigDir = "Missing configuration directory";
inline constexpr std::string_view kTransportTooLarge = "Remote network configuration exceeds 16 KiB";
inline constexpr std::string_view kUnsupportedMachineAddress = "Unsupported remote machine address";

//! `config.json` at `path`: none when it does not exist; "Remote
//! configuration must be a private regular file" for a link, a file that is
//! not regular or one group or others may use; "Remote configuration is too
//! large" above 65,536 bytes; the decoder's error for bad JSON.
[[nodiscard]] std::expected<std::optional<RemoteConfig>, AppError> read_remote_config(const std::filesystem::path& path);
//! Replaces `path` through ".config-{uuid}" (mode 0600) in its folder, made
//! with mode 0700 when missing.
[[nodiscard]] std::expected<void, AppError> write_remote_config(const std::filesystem::path& path, const RemoteConfig& config);

//! The settings when `transport.json` is absent: private mode with the
//! default relay, lookup off, no bind addresses.
TransportSettings default_transport_settings();
//! The binding choices of valid settings (relays, lookup, bind addresses),
//! or the first rule they break.
[[nodiscard]] std::expected<remote::TransportOptions, AppError> validate_transport_config(const TransportSettings& settings);
//! Whether every relay the settings dial is the placeholder of the default
//! relay (public mode, or private mode with only .invalid relays): such a
//! host is reached by nobody.
bool relays_only_placeholders(const TransportSettings& settings);
//! `remote/transport.json` of `data_dir`: the defaults when absent; "Read {}"
//! when it cannot be opened, "{} exceeds 16 KiB" above 16,384 bytes,
//! "Invalid remote transport configuration at {}" over a decoding or
//! validation failure. The settings as read, not their validated form.
[[nodiscard]] std::expected<TransportSettings, AppError> load_transport_settings(const std::filesystem::path& data_dir);
//! Validates, then replaces `transport.json` in `remote_dir` as
//! write_remote_config does.
[[nodiscard]] std::expected<void, AppError> write_transport_settings(const TransportSettings& settings,
                                                       const std::filesystem::path& remote_dir);

//! The check a viewer makes of a remote machine's address before it dials:
//! its relay entries are validated as private-mode relay URLs; IP entries
//! are accepted beside at least one relay (the viewer dials the relays and
//! leaves them out) and refused alone with "Unsupported remote machine
//! address". An address without relay or IP entries passes.
[[nodiscard]] std::expected<void, AppError> check_remote_machine_address(std::span<const remote::PeerAddress> entries);

}  // namespace zintu::remote_service
