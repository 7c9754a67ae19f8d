#pragma once
// What a paired device may choose when it starts an agent on a desktop of
// this host: the configuration to start from, the provider accounts it may
// use, whether it may grant full access and whether the space's default
// account is closed to it; the desktop launcher adds the providers with their
// models and efforts. Also the label an account choice shows a device, and
// the front every device call of these options passes first.
//
// Each answer is decided on one loaded state; nothing changes. Any thread
// (the session server runs them on its blocking threads); no lock of the
// remote state is held while the state is loaded.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote_hosting/device_view.h"
#include "remote_service/remote.h"
#include "zintu/domain/state.h"
#include "zintu/handler/host_handler.h"
#include "zintu/json/uuid.h"
#include "zintu/launcher/launcher.h"

namespace zintu::remote_hosting {

inline constexpr std::string_view kLauncherNeedsSettings =
    "Choosing a provider and account requires Settings management on the host.";
inline constexpr std::string_view kConfigurationNotInSpace = "Agent configuration is not allowed in this space.";
inline constexpr std::string_view kLauncherLimits = "Launcher choices exceed their display limits";
//! One more account choice than an answer may hold, so that an overfull
//! answer is refused by the answer check rather than cut short unseen.
inline constexpr std::size_t kMostAccountChoices = 129;

//! The host and the state a device call decides on.
struct DeviceCallFront {
  std::shared_ptr<host::Host> host;
  std::shared_ptr<const domain::AppState> state;
};

//! Denied "Hosting disabled" while hosting is off; Failed "Zintu unavailable"
//! when the host is gone or its state cannot be loaded.
remote::HandlerResult<DeviceCallFront> device_call_front(remote_service::RemoteState& remote);

//! The device record of the caller, or null.
const domain::Device* caller_device_record(const domain::AppState& state, const Uuid& device);

//! The account's label as `device` sees it: whole for a device outside the
//! account directory and for a device of the host's own account user; else
//! "Yours · " (a guest account of the device's user) or "Shared · " and the
//! label's first 100 characters.
std::string account_choice_label(const domain::AppState& state, const Uuid& device, const domain::Account& account);

//! Whether an agent of `provider` in `space` that names `account` (none: the
//! space's default) may run on the account as `principal` sees it: the
//! account the space would use passes the account access check on the
//! desktop, and resolves in the space.
bool account_usable_in_space(const domain::AppState& state, const domain::Principal& principal,
                             const domain::Space& space, domain::Provider provider, std::optional<Uuid> account);

//! The agent launcher's choices for the calling device on `desktop`, within
//! `space` when one is named (else the desktop's default space); the denials
//! of the front, kLauncherNeedsSettings, kConfigurationNotInSpace, and Failed
//! kLauncherLimits for an answer the launcher answer check refuses.
remote::HandlerResult<wire::LauncherOptions> launcher_options(remote_service::RemoteState& remote,
                                                              const remote::SessionCaller& caller, const Uuid& desktop,
                                                              std::optional<Uuid> space);

//! launcher_options with the providers of the desktop launcher, in their
//! fixed order with the model catalogue's models and efforts.
remote::HandlerResult<wire::DesktopLauncherOptions> desktop_launcher_options(remote_service::RemoteState& remote,
                                                                             const remote::SessionCaller& caller,
                                                                             const Uuid& desktop,
                                                                             std::optional<Uuid> space);

}  // namespace zintu::remote_hosting
