/*
 * Loads, checks and stores the service's two JSON files, and turns the network settings into the
 * options an endpoint is bound with. The descriptions at the top give the JSON names of the enums
 * and records, which the parsing and writing below rely on. Settings pass through
 * validate_transport_config both when loaded and before being written, so neither direction lets a
 * broken rule through. Both files are written by one helper, and private mode shares its relay URL
 * checks with the check of a remote machine's addresses. No state is kept between calls; failures
 * come back as AppError values.
 */
#include "remote_service/transport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "zintu/json/socket_address.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/io.h"
#include "zintu/os/private_file.h"
#include "zintu/os/unique_fd.h"
#include "zintu/p2p/address.h"
#include "zintu/p2p/endpoint.h"
#include "zintu/validation/url.h"

namespace zintu::remote_service {

const json::Enum& json_description(json::Tag<DeviceIdentityChoice>) {
  // Both tables are static because the function returns a reference, which has to outlive the
  // call. The other descriptions follow the same pattern.
  static constexpr json::Variant kNames[] = {{"legacy"}, {"first"}, {"second"}};
  static constexpr json::Enum kEnum = json::unit_enum<DeviceIdentityChoice>("DeviceIdentityChoice", kNames);
  return kEnum;
}

const json::Enum& json_description(json::Tag<RelayMode>) {
  // These words are what `transport.json` holds for `relay_mode`; a renamed one would no longer
  // match files already written.
  static constexpr json::Variant kNames[] = {{"public"}, {"direct"}, {"private"}};
  static constexpr json::Enum kEnum = json::unit_enum<RelayMode>("RelayMode", kNames);
  return kEnum;
}

const json::Enum& json_description(json::Tag<SurfaceAccess>) {
  static constexpr json::Variant kNames[] = {
      {"paused"}, {"desktop_view"}, {"desktop_control"}, {"settings_view"}, {"settings_control"}};
  static constexpr json::Enum kEnum = json::unit_enum<SurfaceAccess>("SurfaceAccess", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<RemoteConfig>) {
  static constexpr json::Field kFields[] = {
      json::field<&RemoteConfig::enabled>("enabled", json::kDefault),
      json::field<&RemoteConfig::allow_settings_view>("allow_settings_view", json::kDefault),
      json::field<&RemoteConfig::enrollment>("enrollment", json::kDefault),
      json::field<&RemoteConfig::device_identity>("device_identity", json::kDefault),
      json::field<&RemoteConfig::host_name>("host_name", json::kDefault),
      json::field<&RemoteConfig::attachment_folders>("attachment_folders", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("Config", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<TransportSettings>) {
  // An unset `public_address_lookup` is not filled in here: validate_transport_config derives it
  // from the relay mode.
  static constexpr json::Field kFields[] = {
      json::field<&TransportSettings::relay_mode>("relay_mode", json::kDefault),
      json::field<&TransportSettings::relay_urls>("relay_urls", json::kDefault),
      json::field<&TransportSettings::public_address_lookup>("public_address_lookup", json::kDefault),
      json::field<&TransportSettings::bind_addresses>("bind_addresses", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("NetworkConfig", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<SurfaceAccessNotice>) {
  static constexpr json::Field kFields[] = {
      json::field<&SurfaceAccessNotice::surface>("surface"),
      json::field<&SurfaceAccessNotice::access>("access"),
  };
  static constexpr json::Record kRecord = json::record("SurfaceAccessNotice", kFields);
  return kRecord;
}

// Packs the notice into plain message text, the fixed prefix followed by its JSON, so that
// read_surface_access_message can recover it at the other end.
std::string surface_access_message(const SurfaceAccessNotice& notice) {
  return std::string(kSurfaceAccessPrefix) + json::to_json(notice);
}

// None both for ordinary text and for a notice that is too long or malformed, so a caller cannot
// tell these apart. The limit counts only what follows the prefix and is tested before parsing; a
// rest of exactly that size is still read.
std::optional<SurfaceAccessNotice> read_surface_access_message(std::string_view message) {
  if (!message.starts_with(kSurfaceAccessPrefix)) return std::nullopt;
  const std::string_view rest = message.substr(kSurfaceAccessPrefix.size());
  if (rest.size() > kSurfaceAccessNoticeLimit) return std::nullopt;
  auto notice = json::from_text<SurfaceAccessNotice>(rest);
  if (!notice) return std::nullopt;
  return *notice;
}

std::string default_host_name() { return std::string(kDefaultHostName); }

namespace {

// The one write of both files: a fresh ".config-{uuid}" beside the target,
// flushed and renamed over it.
[[nodiscard]] std::expected<void, AppError> write_config_file(const std::filesystem::path& target, std::string_view text) {
  const std::filesystem::path parent = target.parent_path();
  // A bare file name such as "config.json" has an empty parent path. It is refused before any
  // directory or file is made.
  if (parent.empty()) return fail(kMissingConfigDir);
  if (auto made = os::make_private_directories(parent); !made) {
    return std::unexpected(sys_error("create directory", parent.native(), made.error()));
  }
  // The new id gives each write its own temporary file, so two writers do not share one. Mode 0600
  // matters for the way back: read_remote_config refuses a file that group or others can access.
  os::AtomicWrite how;
  how.temporary_name = [] { return ".config-" + new_id().to_string(); };
  how.mode = 0600;
  if (auto written = os::write_file_atomically(target, text, how); !written) {
    return std::unexpected(os::as_app_error(written.error()));
  }
  return {};
}

// The relay checks of private mode, shared by validation and the machine
// address check; the relays they name, in order.
[[nodiscard]] std::expected<std::vector<p2p::RelayUrl>, AppError> check_relay_urls(std::span<const std::string> urls) {
  // Stops at the first bad entry and returns its error. An empty list passes with an empty result;
  // how many relays are allowed is for the caller to decide.
  std::vector<p2p::RelayUrl> relays;
  for (const std::string& text : urls) {
    auto url = validation::parse_url(text);
    if (!url) return fail("relay URL is malformed");
    // The path "/" is a single empty segment, which is the one form accepted. "/a" is one segment
    // that is not empty and "/a/" is two, so both fail.
    const bool origin = url->scheme == "https" && url->username.empty() && url->password.empty() &&
                        !url->has_query && !url->has_fragment && !url->opaque_path && url->path.size() == 1 &&
                        url->path.front().empty();
    if (!origin) return fail("relay URL must be an HTTPS origin without credentials, query or fragment");
    auto relay = p2p::RelayUrl::parse(text);
    if (!relay) return std::unexpected(AppError::wrap(std::move(relay.error()), "relay URL is unsupported"));
    // Duplicates are found by comparing the parsed relays, not the text, so two spellings that
    // parse to equal values count as one relay given twice.
    if (std::ranges::find(relays, *relay) != relays.end()) return fail("duplicate relay URL");
    relays.push_back(std::move(*relay));
  }
  return relays;
}

// Looks at the first address byte only. IPv4 multicast is 224 to 239, the bytes whose upper half
// is 0xe: 239 is 0xef, and 0xef & 0xf0 gives 0xe0. IPv6 multicast starts with 0xff.
bool is_multicast(const os::SocketAddress& address) {
  return address.v6 ? address.ip[0] == 0xff : (address.ip[0] & 0xf0) == 0xe0;
}

}  // namespace

[[nodiscard]] std::expected<std::optional<RemoteConfig>, AppError> read_remote_config(const std::filesystem::path& path) {
  // The checks are made on the descriptor that is then read, so the file
  // cannot be swapped between them; a final link is refused (ELOOP).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // A missing file, or a missing folder above it, is success with an empty optional, so the caller
  // can tell "never saved" from a file that cannot be used.
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<RemoteConfig>();
    if (errno == ELOOP) return fail(kConfigNotPrivate);
    return std::unexpected(sys_error("open", path.native(), errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys_error("stat", path.native(), errno));
  // The mask covers the bits of group and others: 0600 passes, while 0640 leaves 040 and fails.
  // Directories and pipes are refused here too; O_NONBLOCK lets the open of a pipe return without
  // waiting for a writer, so that this check is reached.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return fail(kConfigNotPrivate);
  auto bytes = os::read_bounded(fd.get(), kConfigLimit);
  if (!bytes) return std::unexpected(sys_error("read", path.native(), bytes.error()));
  if (bytes->size() > kConfigLimit) return fail(kConfigTooLarge);
  auto config = json::from_text<RemoteConfig>(*bytes);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::optional<RemoteConfig>(std::move(*config));
}

// The JSON is made before the disk is touched, so a configuration that cannot be put into JSON
// leaves the existing file as it was.
[[nodiscard]] std::expected<void, AppError> write_remote_config(const std::filesystem::path& path, const RemoteConfig& config) {
  auto text = wire::shared_folders_json(config);
  if (!text) return std::unexpected(std::move(text.error()));
  return write_config_file(path, *text);
}

// Used when there is no `transport.json`. The lookup is set to false rather than left unset: if
// only the mode is later changed to public, it stays off, whereas an unset value would turn on.
TransportSettings default_transport_settings() {
  TransportSettings settings;
  settings.relay_mode = RelayMode::Private;
  settings.relay_urls = {std::string(p2p::kDefaultRelayUrl)};
  settings.public_address_lookup = false;
  return settings;
}

// Checks the settings and translates them in one pass. Options are returned only when every rule
// holds, and the first broken rule decides the error.
[[nodiscard]] std::expected<remote::TransportOptions, AppError> validate_transport_config(const TransportSettings& settings) {
  // Measures the same JSON text that write_transport_settings stores, against the limit
  // load_transport_settings applies, so settings accepted here are not too large to be loaded
  // again.
  if (json::to_json(settings).size() > kTransportLimit) return fail(kTransportTooLarge);
  remote::TransportOptions options;
  switch (settings.relay_mode) {
    case RelayMode::Private: {
      if (settings.relay_urls.empty() || settings.relay_urls.size() > 8) {
        return fail("private mode requires 1 to 8 relay_urls");
      }
      auto relays = check_relay_urls(settings.relay_urls);
      if (!relays) return std::unexpected(std::move(relays.error()));
      options.relay_policy = p2p::RelayPolicy::Custom;
      options.relays = std::move(*relays);
      break;
    }
    case RelayMode::Public:
    case RelayMode::Direct:
      // Relay URLs left over from private mode are an error here, not ignored; a switch to public
      // or direct has to empty the list.
      if (!settings.relay_urls.empty()) return fail("relay_urls requires relay_mode private");
      options.relay_policy =
          settings.relay_mode == RelayMode::Public ? p2p::RelayPolicy::Default : p2p::RelayPolicy::Disabled;
      break;
  }
  // An explicit choice wins over the mode. Unset gives true in public mode and false in private
  // and direct mode; false in public mode stays false.
  options.public_address_lookup = settings.public_address_lookup.value_or(settings.relay_mode == RelayMode::Public);
  const auto& bind = settings.bind_addresses;
  if (bind.size() > 2) return fail("at most one IPv4 and one IPv6 bind address are supported");
  // Two IPv4 addresses have equal `v6` flags and fail, as do two IPv6 ones; one of each passes in
  // either order.
  if (bind.size() == 2 && bind[0].v6 == bind[1].v6) return fail("bind addresses must use different address families");
  if (std::ranges::any_of(bind, is_multicast)) return fail("cannot bind a multicast address");
  if (bind.empty()) {
    options.bind_policy = p2p::BindPolicy::Default;
  } else {
    options.bind_policy = p2p::BindPolicy::Addresses;
    options.addresses = bind;
  }
  return options;
}

// True only when the settings name relays and none of them is more than a placeholder. One other
// relay in the list is enough for false, and direct mode, which has no relays, is false as well.
bool relays_only_placeholders(const TransportSettings& settings) {
  switch (settings.relay_mode) {
    case RelayMode::Public:
      return p2p::RelayUrl{std::string(p2p::kDefaultRelayUrl)}.placeholder();
    case RelayMode::Private:
      // The test for an empty list is needed because all_of is true for an empty range. A URL that
      // does not parse counts as no placeholder and makes the result false.
      return !settings.relay_urls.empty() && std::ranges::all_of(settings.relay_urls, [](const std::string& url) {
        auto relay = p2p::RelayUrl::parse(url);
        return relay && relay->placeholder();
      });
    case RelayMode::Direct:
      break;
  }
  return false;
}

// Only a missing file gives the defaults, and it is not created. A file that is unreadable, too
// large or invalid is an error naming its path, so a damaged file does not quietly switch the host
// to the default relay.
[[nodiscard]] std::expected<TransportSettings, AppError> load_transport_settings(const std::filesystem::path& data_dir) {
  const std::string path = (data_dir / "remote" / "transport.json").native();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return default_transport_settings();
    return std::unexpected(AppError::wrap(os_failure(errno), fmt::format("Read {}", path)));
  }
  auto bytes = os::read_bounded(fd.get(), kTransportLimit);
  if (!bytes) return std::unexpected(sys_error("read", path, bytes.error()));
  if (bytes->size() > kTransportLimit) return std::unexpected(AppError::from_text(fmt::format("{} exceeds 16 KiB", path)));
  const std::string invalid = fmt::format("Invalid remote transport configuration at {}", path);
  auto settings = json::from_text<TransportSettings>(*bytes);
  if (!settings) return std::unexpected(AppError::wrap(std::move(settings.error()), invalid));
  // Only the verdict is used and the derived options are dropped; a caller that needs them
  // validates the returned settings again.
  if (auto valid = validate_transport_config(*settings); !valid) {
    return std::unexpected(AppError::wrap(std::move(valid.error()), invalid));
  }
  return std::move(*settings);
}

[[nodiscard]] std::expected<void, AppError> write_transport_settings(const TransportSettings& settings,
                                                       const std::filesystem::path& remote_dir) {
  // Validating first keeps settings that the next load would reject from replacing a file that
  // works.
  if (auto valid = validate_transport_config(settings); !valid) return std::unexpected(std::move(valid.error()));
  return write_config_file(remote_dir / "transport.json", json::to_json(settings));
}

// Accepts or refuses the address list as a whole without changing it. Relay entries must meet the
// URL rules of private mode, duplicates included, but its limit of 8 is not applied here.
[[nodiscard]] std::expected<void, AppError> check_remote_machine_address(std::span<const remote::PeerAddress> entries) {
  std::vector<std::string> relays;
  bool has_ip = false;
  for (const remote::PeerAddress& entry : entries) {
    if (const auto* relay = std::get_if<remote::PeerAddress::Relay>(&entry.v)) relays.push_back(relay->url);
    if (std::holds_alternative<remote::PeerAddress::Ip>(entry.v)) has_ip = true;
  }
  if (!relays.empty()) {
    if (auto checked = check_relay_urls(relays); !checked) return std::unexpected(std::move(checked.error()));
  }
  // An IP entry is never dialled; beside a relay it is left out, alone it
  // leaves nothing to dial.
  if (has_ip && relays.empty()) return fail(kUnsupportedMachineAddress);
  return {};
}

}  // namespace zintu::remote_service
