#include "owner/pairing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "host/execute.h"
#include "host/handle.h"
#include "host/state.h"
#include "remote_hosting/invitations.h"
#include "remote_service/remote.h"
#include "zintu/commands/action.h"
#include "zintu/os/io.h"
#include "zintu/os/text.h"
#include "zintu/os/unique_fd.h"

namespace zintu::owner {
namespace {

constexpr std::size_t kMostNameBytes = 256;

bool valid_pairing_name(std::string_view text) {
  return !os::trim_white_space(text).empty() && text.size() <= kMostNameBytes;
}

[[nodiscard]] std::expected<void, AppError> commit_as_user(host::Host& host, commands::Action action) {
  auto receipt = host::execute_command(host, domain::Principal::user(),
                                       commands::CommandEnvelope::create(std::move(action)));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return {};
}

// A failed metadata lookup, whatever the cause, counts as absent.
bool host_initialized(const host::Host& host) {
  struct stat st {};
  return ::stat((host::data_dir_of(host) / kHostInitialized).c_str(), &st) == 0;
}

// An ordinary create-or-truncate write: the data directory is private.
[[nodiscard]] std::expected<void, AppError> write_host_initialized(const host::Host& host) {
  const std::filesystem::path path = host::data_dir_of(host) / kHostInitialized;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(sys_error("open", path.native(), errno));
  if (auto written = os::write_all(fd.get(), "1\n"); !written) {
    return std::unexpected(sys_error("write", path.native(), written.error()));
  }
  return {};
}

[[nodiscard]] std::expected<remote_service::RemoteService*, AppError> remote_of(remote_service::RemoteService* remote) {
  if (remote == nullptr) return fail(std::string(remote_service::kServiceUnavailable));
  return remote;
}

}  // namespace

[[nodiscard]] std::expected<Uuid, AppError> register_owner_device(host::Host& host, const std::optional<Uuid>& proposed,
                                                    std::string_view device_name) {
  if (!valid_pairing_name(device_name)) return fail(std::string(kInvalidDeviceName));
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const auto& devices = (*state)->devices;
  const bool revoked = proposed && std::ranges::any_of(devices, [&](const domain::Device& d) {
                         return d.id == *proposed && d.revoked;
                       });
  const Uuid id = proposed && !revoked ? *proposed : new_id();
  domain::Device device{id, std::string(device_name), false, {}, {}};
  device.access = domain::DeviceAccess{true, true, true, domain::SettingsAccess::Manage};
  if (auto done = commit_as_user(host, commands::Action{commands::Action::UpsertDevice{std::move(device)}}); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return id;
}

[[nodiscard]] std::expected<json::Value, AppError> owner_bootstrap(host::Host& host, remote_service::RemoteService* service,
                                                     const std::optional<std::string>& name,
                                                     std::string_view device_name, const std::optional<Uuid>& device,
                                                     const ConnectionWait& wait) {
  if (!valid_pairing_name(device_name)) return fail(std::string(kInvalidDeviceName));
  if (name && !valid_pairing_name(*name)) return fail(std::string(kInvalidDesktopName));
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const Uuid desktop = (*state)->active_desktop;
  auto remote = remote_of(service);
  if (!remote) return std::unexpected(std::move(remote.error()));

  // A bootstrap that cannot invite leaves the host as it found it, or for
  // its retry to finish: what waiting cannot bring up is refused before
  // anything changes, the device comes only with its invitation, and the
  // fresh host's mark is written last, so that a retry renames again, under
  // its own name.
  if (auto refused = remote_hosting::connection_refusal(**remote)) return std::unexpected(std::move(*refused));
  const bool fresh = name && !host_initialized(host);
  std::uint64_t renamed_at = 0;
  if (fresh) {
    if (auto renamed = commit_as_user(host, commands::Action{commands::Action::RenameDesktop{desktop, *name}});
        !renamed) {
      return std::unexpected(std::move(renamed.error()));
    }
    if (auto named = remote_service::set_machine_name(**remote, *name); !named) {
      return std::unexpected(std::move(named.error()));
    }
    // The new name binds the host again, and the binding it replaces
    // takes its invitations and its address with it.
    renamed_at = (*remote)->state->commands_sent.load();
  }

  // The invitation comes from the binding in force once the rename has been
  // applied. Running out of time is no failure of its own, and a connection
  // that waiting will not bring up is not waited for. The device is
  // registered only once the host can invite it: a bootstrap refused for
  // the connection leaves none behind.
  const remote_service::RemoteState& remote_state = *(*remote)->state;
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  for (;;) {
    const bool renamed = remote_state.commands_done.load() >= renamed_at;
    if (renamed && remote_service::remote_status(**remote).relay_connected) break;
    if (renamed && remote_service::connection_blocker(**remote)) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(wait.poll);
  }
  if (auto unready = remote_hosting::invitation_unready(**remote)) return std::unexpected(std::move(*unready));
  auto registered = register_owner_device(host, device, device_name);
  if (!registered) return std::unexpected(std::move(registered.error()));
  auto invitation = remote_hosting::create_invitation(**remote, *registered);
  if (!invitation) return std::unexpected(std::move(invitation.error()));
  if (fresh) {
    if (auto marked = write_host_initialized(host); !marked) return std::unexpected(std::move(marked.error()));
  }
  const std::optional<std::string> host_key = remote_service::remote_status(**remote).host_key;

  json::Object reply;
  reply.push_back("version", json::Value(std::uint64_t{1}));
  reply.push_back("desktop_id", desktop.to_string());
  reply.push_back("device_id", registered->to_string());
  reply.push_back("host_key", host_key ? json::Value(*host_key) : json::Value());
  reply.push_back("invitation", std::move(*invitation));
  return json::Value(std::move(reply));
}

[[nodiscard]] std::expected<json::Value, AppError> owner_invite(remote_service::RemoteService* service, const Uuid& device) {
  auto remote = remote_of(service);
  if (!remote) return std::unexpected(std::move(remote.error()));
  auto invitation = remote_hosting::create_invitation(**remote, device);
  if (!invitation) return std::unexpected(std::move(invitation.error()));
  json::Object reply;
  reply.push_back("invitation", std::move(*invitation));
  return json::Value(std::move(reply));
}

[[nodiscard]] std::expected<json::Value, AppError> owner_revoke(host::Host& host, remote_service::RemoteService* remote,
                                                  const Uuid& device) {
  if (auto done = commit_as_user(host, commands::Action{commands::Action::RevokeDevice{device}}); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (remote != nullptr) remote_hosting::revoke_device_access(*remote, device);
  json::Object reply;
  reply.push_back("revoked", true);
  return json::Value(std::move(reply));
}

}  // namespace zintu::owner
