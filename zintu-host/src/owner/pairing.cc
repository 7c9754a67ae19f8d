/*
 * Carries out the owner's requests to bootstrap or pair, invite and revoke viewing devices, by
 * committing commands as the local user and driving the remote service. A bootstrap first waits
 * for its turn, then for the relay connection, with one time bound covering both. Its changes are
 * noted in a step tracker whose destructor takes them back unless the bootstrap finished, so each
 * early return also cleans up. The name the machine had is written to disk before the rename, so
 * that a host stopped midway can restore it at its next start, before the remote service reads its
 * configuration.
 */
#include "owner/pairing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "host/execute.h"
#include "host/handle.h"
#include "host/state.h"
#include "process/logging.h"
#include "remote_hosting/invitations.h"
#include "remote_service/remote.h"
#include "zintu/host_state/host_state.h"
#include "zintu/invitation/invitation.h"
#include "zintu/commands/action.h"
#include "zintu/json/codec.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/io.h"
#include "zintu/os/private_file.h"
#include "zintu/os/text.h"
#include "zintu/os/unique_fd.h"

namespace zintu::owner {
namespace {

constexpr std::size_t kMostNameBytes = 256;

// Trimming serves only the blank test; the bound counts the bytes as given. "a" followed by 256
// spaces is 257 bytes and is refused, though its trimmed form is one byte.
bool valid_pairing_name(std::string_view text) {
  return !os::trim_white_space(text).empty() && text.size() <= kMostNameBytes;
}

// Wraps the action in a new command envelope and drops the receipt, since callers here need only
// success or the failure, which passes through unchanged.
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
  // The process umask narrows 0666. O_CLOEXEC keeps the descriptor out of programs the host may
  // execute meanwhile.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(sys_error("open", path.native(), errno));
  if (auto written = os::write_all(fd.get(), "1\n"); !written) {
    return std::unexpected(sys_error("write", path.native(), written.error()));
  }
  return {};
}

// Turns a null service into a failure, so that callers can dereference the pointer they get
// without another test.
[[nodiscard]] std::expected<remote_service::RemoteService*, AppError> remote_of(remote_service::RemoteService* remote) {
  if (remote == nullptr) return fail(std::string(remote_service::kServiceUnavailable));
  return remote;
}

// The machine name before an unfinished bootstrap renamed the machine.
struct MachineNameBefore {
  std::uint64_t version = 1;
  std::string machine_name;
};
constexpr std::size_t kMachineNameBeforeLimit = 4096;

// The quoted names are the keys of the record file. Both tables are static because the caller gets
// a reference that must outlive the call.
const json::Record& json_description(json::Tag<MachineNameBefore>) {
  static constexpr json::Field kFields[] = {
      json::field<&MachineNameBefore::version>("version"),
      json::field<&MachineNameBefore::machine_name>("machine_name"),
  };
  static constexpr json::Record kRecord = json::record("MachineNameBefore", kFields);
  return kRecord;
}

std::filesystem::path machine_name_record(const std::filesystem::path& remote_dir) {
  return remote_dir / kMachineNameBefore;
}

// Must succeed before the machine is renamed: once the new name is in force, this file is the one
// copy of the old name that outlives the process. The folder is made first because the atomic
// write needs it. Writing through a temporary file means a stop midway leaves no half-written
// record under the final name.
[[nodiscard]] std::expected<void, AppError> record_machine_name(const std::filesystem::path& remote_dir,
                                                                std::string name) {
  if (auto made = os::make_private_directories(remote_dir); !made) {
    return std::unexpected(sys_error("create directory", remote_dir.native(), made.error()));
  }
  os::AtomicWrite how;
  how.temporary_name = os::dot_tmp_name;
  how.mode = 0600;
  const std::string text = json::to_json(MachineNameBefore{.machine_name = std::move(name)});
  if (auto written = os::write_file_atomically(machine_name_record(remote_dir), text, how); !written) {
    return std::unexpected(os::as_app_error(written.error()));
  }
  return {};
}

// Called after the undo has run, or when nothing was changed because the turn was never had.
void log_withdrawn(bool pair, const AppError& cause) {
  process::log_target("zintu_host::owner")
      ->info("A {} was withdrawn, and what it had changed was put back: {}", pair ? "pair" : "bootstrap",
             cause.text());
}

}  // namespace

// A moved-from holder has a null pointer and releases nothing, so the moves on the way out of
// take() do not free the turn early. The flag is cleared under the mutex, and the waiter is
// notified after unlocking so that it does not wake only to block on that mutex. The PairingTurn
// must outlive its holders.
PairingTurn::Held::~Held() {
  if (turn_ == nullptr) return;
  {
    std::lock_guard lock(turn_->mu_);
    turn_->taken_ = false;
  }
  turn_->free_.notify_one();
}

// A free turn is tested before the deadline, so a caller whose time is already up still gets a
// turn that nobody holds. With 120 ms left and a poll of 50 ms, a waiter looks at about 50, 100
// and 120 ms, then fails as busy.
std::expected<PairingTurn::Held, AppError> PairingTurn::take(std::chrono::steady_clock::time_point deadline,
                                                             std::chrono::milliseconds poll,
                                                             const ClientGone& client_gone) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!taken_) {
      taken_ = true;
      return Held(*this);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(std::string(kBootstrapBusy));
    (void)free_.wait_until(lock, std::min(deadline, now + poll), [&] { return !taken_; });
    // The callback runs without the mutex, so a slow one cannot keep the holder from releasing or
    // others from taking the turn. The turn may therefore change hands meanwhile, which is why the
    // loop tests the flag again after relocking.
    if (taken_ && client_gone) {
      lock.unlock();
      const bool gone = client_gone();
      lock.lock();
      if (gone) return fail(std::string(kClientGone));
    }
  }
}

// Each call loads the state afresh and commits one upsert, so a known, unrevoked identifier has
// its name and access overwritten. The returned identifier can differ from the proposed one;
// callers must use the returned one.
[[nodiscard]] std::expected<Uuid, AppError> register_owner_device(host::Host& host, const std::optional<Uuid>& proposed,
                                                    std::string_view device_name) {
  if (!valid_pairing_name(device_name)) return fail(std::string(kInvalidDeviceName));
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const auto& devices = (*state)->devices;
  const bool revoked = proposed && std::ranges::any_of(devices, [&](const domain::Device& d) {
                         return d.id == *proposed && d.revoked;
                       });
  // Reusing a revoked identifier would bring the revoked device back through the upsert, so it
  // gets a new one. An identifier the state does not know is accepted as proposed.
  const Uuid id = proposed && !revoked ? *proposed : new_id();
  domain::Device device{id, std::string(device_name), false, {}, {}};
  device.access = domain::DeviceAccess{true, true, true, domain::SettingsAccess::Manage};
  if (auto done = commit_as_user(host, commands::Action{commands::Action::UpsertDevice{std::move(device)}}); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return id;
}

namespace {

// The pointer leads into the given state and is valid only as long as that state is kept.
const domain::Device* find_device(const domain::AppState& state, const Uuid& id) {
  auto it = std::ranges::find_if(state.devices, [&](const domain::Device& d) { return d.id == id; });
  return it == state.devices.end() ? nullptr : &*it;
}

// What a bootstrap has changed so far. Unless it is finished, everything is
// undone in reverse order as it goes: a bootstrap that cannot invite, or
// whose client has gone, leaves the host as it found it, for a retry to
// finish under its own names. Each undo is a best effort.
class BootstrapSteps {
 public:
  // Keeps references only, so the host and the service must outlive it. Each step is reported here
  // right after it succeeds; a step that is not reported is not undone.
  BootstrapSteps(host::Host& host, remote_service::RemoteService& remote) : host_(host), remote_(remote) {}
  BootstrapSteps(const BootstrapSteps&) = delete;
  BootstrapSteps& operator=(const BootstrapSteps&) = delete;
  ~BootstrapSteps() {
    if (!finished_) undo();
  }

  // The record of the name before, written ahead of the rename.
  void recorded() { recorded_ = true; }
  void renamed_machine(std::string before) { machine_name_ = std::move(before); }
  void renamed_desktop(const Uuid& desktop, std::string before) { desktop_name_ = std::pair{desktop, std::move(before)}; }
  // The device registered, and the record it replaced when there was one.
  void registered(const Uuid& device, std::optional<domain::Device> before) {
    device_ = device;
    replaced_ = std::move(before);
  }
  void invited(const Uuid& invitation) { invitation_ = invitation; }
  void marked() { marked_ = true; }
  // To be called only after the last check that can fail, since nothing is undone afterwards. The
  // record goes last: if the host stops before the unlink, the marker of a fresh host is already
  // there, and the next start drops the record without touching the name.
  void finish() {
    finished_ = true;
    if (recorded_) ::unlink(machine_name_record(remote_.state->remote_dir).c_str());
  }

 private:
  void undo() {
    // Without a bound host there is no invitation list to reach, and the step is skipped. The lock
    // lasts for this one statement.
    if (invitation_) {
      if (auto running = remote_service::bound_host(*remote_.state); running && running->host) {
        remote::lock_invitations(*running->host)->erase(*invitation_);
      }
    }
    // A device that existed before gets its whole former record back, name and access included.
    // Only one that this bootstrap added is removed.
    if (replaced_) {
      (void)commit_as_user(host_, commands::Action{commands::Action::UpsertDevice{*replaced_}});
    } else if (device_) {
      // A device is removed only once revoked.
      (void)commit_as_user(host_, commands::Action{commands::Action::RevokeDevice{*device_}});
      (void)commit_as_user(host_, commands::Action{commands::Action::RemoveDevice{*device_}});
    }
    if (desktop_name_) {
      (void)commit_as_user(host_, commands::Action{commands::Action::RenameDesktop{desktop_name_->first,
                                                                                   desktop_name_->second}});
    }
    // The marker has to go before the machine name is put back. Were the host to stop in between
    // with the marker present, the next start would take the bootstrap for finished and discard
    // the record.
    if (marked_) ::unlink((host::data_dir_of(host_) / kHostInitialized).c_str());
    if (machine_name_) {
      // The record stays unless the name is known to be back: a host that
      // stops first puts it back at its next start.
      remote_service::RemoteState& state = *remote_.state;
      // Setting the name only queues a command, so the counter is read after the call and waited
      // for. If others have queued commands by then, the wait is merely longer.
      if (remote_service::set_machine_name(remote_, *machine_name_) && name_applied(state, state.commands_sent.load())) {
        ::unlink(machine_name_record(state.remote_dir).c_str());
      }
    } else if (recorded_) {
      ::unlink(machine_name_record(remote_.state->remote_dir).c_str());
    }
  }

  // Whether the service has done the command numbered `sent`, waiting for
  // it a little unless the service is closing.
  static bool name_applied(remote_service::RemoteState& state, std::uint64_t sent) {
    // Waits at most about one second in steps of 10 ms. With `sent` at 7 and 6 commands done it
    // sleeps, and returns true once the count is 7 or more. False means unknown, not failed, so
    // the caller keeps the record.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (state.commands_done.load() < sent) {
      if (state.closed.load() || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  host::Host& host_;
  remote_service::RemoteService& remote_;
  std::optional<std::string> machine_name_;
  std::optional<std::pair<Uuid, std::string>> desktop_name_;
  std::optional<Uuid> device_;
  std::optional<domain::Device> replaced_;
  std::optional<Uuid> invitation_;
  bool marked_ = false;
  bool recorded_ = false;
  bool finished_ = false;
};

}  // namespace

[[nodiscard]] std::expected<json::Value, AppError> owner_bootstrap(host::Host& host, remote_service::RemoteService* service,
                                                     const std::optional<std::string>& name,
                                                     std::string_view device_name, const std::optional<Uuid>& device,
                                                     const ConnectionWait& wait, const ClientGone& client_gone) {
  // Taken on entry, so the checks below count against the connection wait too.
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  const auto gone = [&] { return client_gone && client_gone(); };
  if (!valid_pairing_name(device_name)) return fail(std::string(kInvalidDeviceName));
  if (name && !valid_pairing_name(*name)) return fail(std::string(kInvalidDesktopName));
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const Uuid desktop = (*state)->active_desktop;
  auto remote = remote_of(service);
  if (!remote) return std::unexpected(std::move(remote.error()));
  // Decided once, so that the rename, the desktop's name and the marker go together. Without a
  // name this is a plain pairing and changes none of them; on an initialized host a given name is
  // checked but not applied.
  const bool fresh = name && !host_initialized(host);
  // Both names are checked before anything changes.
  if (fresh) {
    if (auto fault = remote_service::machine_name_fault(*name)) return std::unexpected(std::move(*fault));
  }

  // What waiting cannot bring up is refused before anything changes.
  if (auto refused = remote_hosting::connection_refusal(**remote)) return std::unexpected(std::move(*refused));
  // The lambda bounds the life of `steps`: its destructor has undone everything by the time the
  // result is logged below. Failures returned before this point changed nothing and are not
  // logged.
  auto result = [&]() -> std::expected<json::Value, AppError> {
    if (gone()) return fail(std::string(kClientGone));
    BootstrapSteps steps(host, **remote);
    remote_service::RemoteState& remote_state = *(*remote)->state;
    std::uint64_t renamed_at = 0;
    if (fresh) {
      std::string machine_before;
      {
        // The lock covers just the copy of the name and is released before the service is asked to
        // rename.
        std::lock_guard lock(remote_state.config_mu);
        machine_before = remote_state.config.host_name;
      }
      // The invitation carries the machine name, so it must come from the
      // binding the new name brings; the same name needs no new binding.
      if (os::trim_white_space(*name) != machine_before) {
        if (auto recorded = record_machine_name(remote_state.remote_dir, machine_before); !recorded) {
          return std::unexpected(std::move(recorded.error()));
        }
        steps.recorded();
        if (auto named = remote_service::set_machine_name(**remote, *name); !named) {
          return std::unexpected(std::move(named.error()));
        }
        steps.renamed_machine(std::move(machine_before));
        // Stays 0 when nothing was renamed, which makes the `renamed` test below true at once.
        renamed_at = remote_state.commands_sent.load();
      }
    }

    // Running out of time is no failure of its own, and a connection that
    // waiting will not bring up is not waited for. A client that has gone
    // meanwhile withdraws its request.
    for (;;) {
      if (gone()) return fail(std::string(kClientGone));
      // Until the service has done the rename, a connected relay or a blocker may still belong to
      // the old binding, so neither is heeded.
      const bool renamed = remote_state.commands_done.load() >= renamed_at;
      if (renamed && remote_service::remote_status(**remote).relay_connected) break;
      if (renamed && remote_service::connection_blocker(**remote)) break;
      // Tested after the connection, so even a wait of zero looks at the status once.
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(wait.poll);
    }
    // Decides however the loop ended; a connection that came up just as time ran out still counts.
    if (auto unready = remote_hosting::invitation_unready(**remote)) return std::unexpected(std::move(*unready));
    if (gone()) return fail(std::string(kClientGone));

    // The desktop's name, the device and the mark come only with the
    // invitation; the mark last, so that a retry renames again.
    if (fresh) {
      auto now = host::shared_app_state(host);
      if (!now) return std::unexpected(std::move(now.error()));
      const domain::Desktop* active = (*now)->desktop(desktop);
      std::string desktop_before = active != nullptr ? active->name : std::string();
      if (auto renamed = commit_as_user(host, commands::Action{commands::Action::RenameDesktop{desktop, *name}});
          !renamed) {
        return std::unexpected(std::move(renamed.error()));
      }
      steps.renamed_desktop(desktop, std::move(desktop_before));
    }
    // Kept for the undo only. A revoked device is left out, because registration will then choose
    // a new identifier and the undo must remove that new device.
    std::optional<domain::Device> replaced;
    if (device) {
      auto now = host::shared_app_state(host);
      if (!now) return std::unexpected(std::move(now.error()));
      if (const domain::Device* found = find_device(**now, *device); found && !found->revoked) replaced = *found;
    }
    auto registered = register_owner_device(host, device, device_name);
    if (!registered) return std::unexpected(std::move(registered.error()));
    // The state is loaded again during registration, so the device may have been revoked since the
    // copy was taken. The old record is kept only if the identifiers still agree; otherwise the
    // device counts as newly added.
    steps.registered(*registered, replaced && replaced->id == *registered ? std::move(replaced) : std::nullopt);
    auto invitation = remote_hosting::create_invitation(**remote, *registered);
    if (!invitation) return std::unexpected(std::move(invitation.error()));
    // Parsed back for its identifier, by which the undo erases it.
    if (auto issued = remote::parse_invitation(*invitation)) steps.invited(issued->id);
    if (fresh) {
      if (auto marked = write_host_initialized(host); !marked) return std::unexpected(std::move(marked.error()));
      steps.marked();
    }
    // The last point at which a departed client withdraws the request; after finish() the changes
    // stand.
    if (gone()) return fail(std::string(kClientGone));
    steps.finish();
    const std::optional<std::string> host_key = remote_service::remote_status(**remote).host_key;

    json::Object reply;
    reply.push_back("version", json::Value(std::uint64_t{1}));
    reply.push_back("desktop_id", desktop.to_string());
    reply.push_back("device_id", registered->to_string());
    // JSON null when the service reports no host key.
    reply.push_back("host_key", host_key ? json::Value(*host_key) : json::Value());
    reply.push_back("invitation", std::move(*invitation));
    return json::Value(std::move(reply));
  }();
  if (!result) log_withdrawn(!name, result.error());
  return result;
}

// `held` lives until the return, so the next bootstrap starts only after this one has also undone
// its changes.
[[nodiscard]] std::expected<json::Value, AppError> owner_bootstrap_in_turn(
    PairingTurn& turn, host::Host& host, remote_service::RemoteService* remote, const std::optional<std::string>& name,
    std::string_view device_name, const std::optional<Uuid>& device, const ConnectionWait& wait,
    const ClientGone& client_gone) {
  const auto began = std::chrono::steady_clock::now();
  auto held = turn.take(began + wait.limit, wait.poll, client_gone);
  if (!held) {
    log_withdrawn(!name, held.error());
    return std::unexpected(std::move(held.error()));
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  // With a limit of 20000 ms and 3200 ms spent queueing, 16800 ms remain for the connection. The
  // floor of 0 covers a turn that came at or after the bound.
  const ConnectionWait rest{std::max(std::chrono::milliseconds(0), wait.limit - waited), wait.poll};
  return owner_bootstrap(host, remote, name, device_name, device, rest, client_gone);
}

// Edits the configuration file directly, which is why it must run before the service loads it.
// Running it again is harmless: without a record it returns at once.
[[nodiscard]] std::expected<void, AppError> undo_unfinished_bootstrap(const std::filesystem::path& data_dir) {
  const std::filesystem::path remote_dir = data_dir / "remote";
  const std::filesystem::path record = machine_name_record(remote_dir);
  auto bytes = os::read_small_file(record.c_str(), kMachineNameBeforeLimit);
  if (!bytes) return {};
  struct stat st {};
  // A bootstrap that initialized the host finished, though its record stayed.
  if (::stat((data_dir / kHostInitialized).c_str(), &st) != 0) {
    auto before = json::from_text<MachineNameBefore>(*bytes);
    // A record that does not parse, or whose name would be refused today, changes nothing and is
    // simply removed.
    if (before && !remote_service::machine_name_fault(before->machine_name)) {
      const std::filesystem::path config_path = remote_dir / "config.json";
      auto config = remote_service::read_remote_config(config_path);
      // Returning here, or on a failed write below, leaves the record in place for the next start
      // to try again.
      if (!config) return std::unexpected(std::move(config.error()));
      if (*config && (*config)->host_name != before->machine_name) {
        (*config)->host_name = before->machine_name;
        if (auto written = remote_service::write_remote_config(config_path, **config); !written) return written;
        process::log_target("zintu_host::owner")
            ->info("A bootstrap did not finish before the host stopped; the machine name it set was put back");
      }
    }
  }
  // Removed only after the configuration is written. If the host stops in between, the next start
  // finds the names equal and just removes the record. A record already gone is no failure.
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) return std::unexpected(sys_error("unlink", record.native(), errno));
  return {};
}

// Registers nothing and checks nothing about the device itself; a refusal by the invitation code
// comes back unchanged.
[[nodiscard]] std::expected<json::Value, AppError> owner_invite(remote_service::RemoteService* service, const Uuid& device) {
  auto remote = remote_of(service);
  if (!remote) return std::unexpected(std::move(remote.error()));
  auto invitation = remote_hosting::create_invitation(**remote, device);
  if (!invitation) return std::unexpected(std::move(invitation.error()));
  json::Object reply;
  reply.push_back("invitation", std::move(*invitation));
  return json::Value(std::move(reply));
}

// The revocation is committed first, so the state already refuses the device when the service is
// told. If the commit fails, the service hears nothing and the device keeps its access.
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
