#pragma once
// The owner's operations that put viewing devices on the host: `bootstrap`
// (on a fresh host it names the active desktop and the machine, then it
// registers a full-access device and invites it), `invite` (a fresh
// invitation for a registered device) and `revoke`. Every command runs as
// the local user through the ordinary command road; the remote service's
// refusals come back with their texts unchanged.
//
// Called on the owner socket's threads; none may hold a host lock.
// `bootstrap` blocks for up to its connection wait, on a worker of its own.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
}

namespace zintu::remote_service {
class RemoteService;
}

namespace zintu::owner {

inline constexpr std::string_view kInvalidDeviceName = "Invalid device name";
inline constexpr std::string_view kInvalidDesktopName = "Invalid desktop name";
//! The marker file of the data directory that records a bootstrapped host.
inline constexpr std::string_view kHostInitialized = "host-initialized";

//! How long `bootstrap` waits for the remote connection before it asks for
//! the invitation, and how often it looks.
struct ConnectionWait {
  std::chrono::milliseconds limit{20'000};
  std::chrono::milliseconds poll{50};
};

//! Registers (or refreshes) the device with full access to every desktop,
//! control, approval and Settings management, named `device_name` as given:
//! under `proposed` unless a revoked device has that identifier, else under a
//! new one. kInvalidDeviceName for a name blank after trimming or over 256
//! bytes; the state's or the command's failure unchanged.
[[nodiscard]] std::expected<Uuid, AppError> register_owner_device(host::Host& host, const std::optional<Uuid>& proposed,
                                                    std::string_view device_name);

//! Whether the client of the request in hand has gone (its connection
//! closed); none: it stays.
using ClientGone = std::function<bool()>;

//! The failure of a request withdrawn because its client has gone.
inline constexpr std::string_view kClientGone = "The owner client has gone; the request was withdrawn";
//! The failure of a bootstrap or pair whose bound ended while another ran.
inline constexpr std::string_view kBootstrapBusy = "Another bootstrap or pair is running. Try again when it finishes";
//! In the remote folder while a bootstrap's new machine name may be in
//! force without the bootstrap having finished: the name before it, which
//! the next start puts back (undo_unfinished_bootstrap) when the host is
//! still not initialized.
inline constexpr std::string_view kMachineNameBefore = "bootstrap-machine-name.json";

//! One bootstrap or pair at a time on a host: the others wait their turn.
//! Thread-safe.
class PairingTurn {
 public:
  //! The turn, held until it goes.
  class Held {
   public:
    explicit Held(PairingTurn& turn) : turn_(&turn) {}
    Held(Held&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    PairingTurn* turn_;
  };

  //! Waits for the turn until `deadline`, looking every `poll` whether the
  //! client has gone: the turn; kClientGone, or kBootstrapBusy when the
  //! deadline came first.
  [[nodiscard]] std::expected<Held, AppError> take(std::chrono::steady_clock::time_point deadline,
                                                   std::chrono::milliseconds poll, const ClientGone& client_gone);

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool taken_ = false;  // guarded by mu_
};

//! {"version":1,"desktop_id","device_id","host_key","invitation"}. A fresh
//! host (no kHostInitialized) given a `name` sets the machine name, renames
//! its active desktop and writes the marker. Both names are checked before
//! anything changes; a bootstrap that fails after that, or whose client goes
//! away meanwhile (kClientGone), undoes what it did: machine and desktop
//! names, device, invitation and marker. Without a remote service: "Remote
//! service is unavailable".
[[nodiscard]] std::expected<json::Value, AppError> owner_bootstrap(host::Host& host, remote_service::RemoteService* remote,
                                                     const std::optional<std::string>& name,
                                                     std::string_view device_name, const std::optional<Uuid>& device,
                                                     const ConnectionWait& wait = {},
                                                     const ClientGone& client_gone = {});

//! owner_bootstrap in its turn of `turn`: one that finds another running
//! waits for it within its own bound (`wait.limit`, the rest of which is then
//! its connection wait), and is refused with kBootstrapBusy when the bound
//! ends first; a client that goes meanwhile withdraws it.
[[nodiscard]] std::expected<json::Value, AppError> owner_bootstrap_in_turn(
    PairingTurn& turn, host::Host& host, remote_service::RemoteService* remote, const std::optional<std::string>& name,
    std::string_view device_name, const std::optional<Uuid>& device, const ConnectionWait& wait = {},
    const ClientGone& client_gone = {});

//! Puts back the machine name an unfinished bootstrap recorded in
//! `remote_dir` (kMachineNameBefore) unless the host of `data_dir` was
//! initialized since, then removes the record; run before the remote service
//! reads its configuration. Its failure is the file's.
[[nodiscard]] std::expected<void, AppError> undo_unfinished_bootstrap(const std::filesystem::path& data_dir);

//! {"invitation"}: a new invitation for the registered device.
[[nodiscard]] std::expected<json::Value, AppError> owner_invite(remote_service::RemoteService* remote, const Uuid& device);

//! {"revoked":true} once the revocation is committed; the remote service is
//! then told, whether or not it runs.
[[nodiscard]] std::expected<json::Value, AppError> owner_revoke(host::Host& host, remote_service::RemoteService* remote,
                                                  const Uuid& device);

}  // namespace zintu::owner
