#pragma once
// What the account component needs of the host's remote service: its status,
// the hosting switch, the network-settings generation and check, device
// invitations for account devices, and viewer instances (complete hosts of
// other data folders, each with a remote service of its own). The host hands
// its remote service in at start-up; tests hand in one of their own to decide
// when an identity appears or readiness changes.
//
// Implementations are shared by every thread and do their own locking; none
// is called with the account lock held except `ViewerInstance::stop`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::account {

//! A snapshot of the running remote service.
struct RemoteStatus {
  //! False while the remote connection is still starting.
  bool ready = false;
  //! The node public key as 64 lower-case hexadecimal digits, once known.
  std::optional<std::string> host_identity;
  std::string host_name;
  std::optional<std::string> error;
  //! While not ready: why waiting will not make it so (the text `pair`
  //! answers, "Remote connection is still starting: …"), when known.
  std::optional<std::string> blocker;
  bool hosting = false;
};

//! A complete host opened on a viewer data folder.
class ViewerInstance {
 public:
  virtual ~ViewerInstance() = default;
  //! Its remote service's node identity once bound, else none.
  virtual std::optional<std::string> node_identity() = 0;
  //! The error its remote service reports, if any.
  virtual std::optional<std::string> status_error() { return std::nullopt; }
  //! Queues the stop command to its remote service without waiting.
  virtual void request_stop() = 0;
  //! Stops its remote service, waiting up to 2 seconds for it.
  virtual void stop() = 0;
};

class RemoteLink {
 public:
  virtual ~RemoteLink() = default;
  virtual RemoteStatus status() = 0;
  //! Switches hosting on or off for the local user.
  virtual void set_hosting_enabled(bool enabled) = 0;
  //! Raised whenever the owner changes the network settings.
  virtual std::uint64_t network_settings_generation() = 0;
  //! Fails with "Network settings changed; retry the account connection"
  //! when the saved settings are not those in force; else copies them, every
  //! bind port 0, into `folder`'s remote settings.
  [[nodiscard]] virtual std::expected<void, AppError> check_network_settings_current(const std::filesystem::path& folder) = 0;
  //! The encoded enrollment invitation of an account-managed device.
  [[nodiscard]] virtual std::expected<std::string, AppError> create_account_device_invitation(const Uuid& device,
                                                                                std::string_view device_key) = 0;
  //! Opens a complete host on `folder` (its data directory protected like
  //! the host's own), without starting its remote service.
  [[nodiscard]] virtual std::expected<std::shared_ptr<ViewerInstance>, AppError> open_viewer(const std::filesystem::path& folder) = 0;
  //! Starts the instance's remote service with hosting on; `signal_pending`
  //! also hands it a pending change of its remote state.
  virtual void start_viewer(ViewerInstance& instance, bool signal_pending) = 0;
};

}  // namespace zintu::account
