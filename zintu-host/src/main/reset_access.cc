#include "main/reset_access.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "main/recovery.h"
#include "process/options.h"
#include "zintu/commands/action.h"
#include "zintu/commands/envelope.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/os/io.h"
#include "zintu/os/private_file.h"
#include "zintu/os/unique_fd.h"
#include "zintu/store/command_rules.h"
#include "zintu/store/store.h"

namespace zintu::main {
namespace {

using commands::Action;
using commands::CommandEnvelope;

constexpr std::string_view kDatabase = "zintu.sqlite3";

// What lies at `path` without following a final link; none when nothing
// does or it cannot be examined.
std::optional<struct stat> examine(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

[[nodiscard]] std::expected<void, AppError> refuse_reset(std::string_view message) {
  return std::unexpected(AppError::from_text(std::string(message)));
}

[[nodiscard]] std::expected<void, AppError> sync_directory(const std::filesystem::path& dir) {
  if (auto s = os::sync_directory(dir.native()); !s) return std::unexpected(os::as_app_error(s.error()));
  return {};
}

// The private-directory check with what is wrong and the command that mends
// it: a copy restored with `cp -r` under the usual umask is open to others,
// and the bare refusal would leave the user guessing which folder and why.
[[nodiscard]] std::expected<void, AppError> check_restored_private(const std::filesystem::path& path,
                                                                  os::PrivateKind kind) {
  if (auto ok = check_private_directory(path); ok) return ok;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(sys_error("lstat", path.native(), errno));
  const std::string why = os::not_private_because(path.native(), st, kind, ::geteuid());
  return refuse_reset(why.empty() ? std::string(kInvalidRecoveryDirectory)
                                  : fmt::format("{}: {}", kInvalidRecoveryDirectory, why));
}

// The checks of the restored directory: it and its account and remote
// folders private, its database files plain files, the database present.
// Nothing is touched before the directory passes them all.
[[nodiscard]] std::expected<void, AppError> check_restored_directory(const std::filesystem::path& dir) {
  if (auto ok = check_restored_private(dir, os::PrivateKind::DataDirectory); !ok) return ok;
  for (const char* name : {"account", "remote"}) {
    if (examine(dir / name)) {
      if (auto ok = check_restored_private(dir / name, os::PrivateKind::Directory); !ok) return ok;
    }
  }
  for (const char* name : {"zintu.sqlite3", "zintu.sqlite3-wal", "zintu.sqlite3-shm", "instance.lock"}) {
    if (auto st = examine(dir / name); st && !S_ISREG(st->st_mode)) return refuse_reset("Invalid restored database file");
    // Another user's (a host root ran here): named, with its owner and the
    // remedy, rather than SQLite's bare "unable to open database file".
    if (auto st = examine(dir / name); st && st->st_uid != ::geteuid()) {
      return refuse_reset(fmt::format("Invalid restored database file: {}",
                                      os::not_private_because((dir / name).native(), *st, os::PrivateKind::File,
                                                              ::geteuid())));
    }
  }
  if (!examine(dir / kDatabase)) return refuse_reset("Missing restored database");
  return {};
}

[[nodiscard]] std::expected<UniqueFd, AppError> lock_restored_directory(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "instance.lock";
  UniqueFd lock(os::retry_eintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); }));
  if (!lock.valid()) return std::unexpected(sys_error("open", path.native(), errno));
  if (os::retry_eintr([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) != 0) {
    return std::unexpected(AppError::wrap(os_failure(errno), "Restored host is still running"));
  }
  return lock;
}

[[nodiscard]] std::expected<void, AppError> commit(store::Store& store, Action action) {
  auto receipt = store::commit_command(store, domain::Principal::user(), CommandEnvelope::create(std::move(action)));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return {};
}

// The store's part: the account host binding cleared and every device
// revoked.
[[nodiscard]] std::expected<void, AppError> reset_in_store(store::Store& store) {
  auto state = store::load_state(store);
  if (!state) return std::unexpected(std::move(state.error()));
  if (state->account_host) {
    if (auto ok = commit(store, Action{Action::SetAccountHostBinding{std::nullopt}}); !ok) return ok;
  }
  state = store::load_state(store);
  if (!state) return std::unexpected(std::move(state.error()));
  for (const domain::Device& device : state->devices) {
    if (device.revoked) continue;
    if (auto ok = commit(store, Action{Action::RevokeDevice{device.id}}); !ok) return ok;
  }
  return {};
}

// What the old machine's sign-ins left in files: a logout marker written,
// the remote device list, saved session and intelligence access removed, and
// the account links.
[[nodiscard]] std::expected<void, AppError> reset_files(const std::filesystem::path& dir) {
  const std::filesystem::path account = dir / "account";
  struct stat st {};
  if (::stat(account.c_str(), &st) != 0 && ::mkdir(account.c_str(), 0700) != 0) {
    return std::unexpected(sys_error("create directory", account.native(), errno));
  }
  if (auto w = write_json_atomically(account / "logout.json", json::Value(true)); !w) return w;

  for (const char* name : {"remote/devices.json", "account/session.json", "account/intelligence.json"}) {
    const std::filesystem::path file = dir / name;
    auto found = examine(file);
    if (!found) continue;
    if (!S_ISREG(found->st_mode)) return refuse_reset("Invalid restored access file");
    if (::unlink(file.c_str()) != 0) return std::unexpected(sys_error("remove", file.native(), errno));
    if (auto s = sync_directory(file.parent_path()); !s) return s;
  }

  const std::filesystem::path links = account / "links";
  if (auto found = examine(links)) {
    if (!S_ISDIR(found->st_mode)) return refuse_reset("Invalid restored account links");
    std::error_code ec;
    std::filesystem::remove_all(links, ec);
    if (ec) return std::unexpected(sys_error("remove", links.native(), ec.value()));
    if (auto s = sync_directory(account); !s) return s;
  }
  return {};
}

[[nodiscard]] std::expected<void, AppError> verify_reset(store::Store& store) {
  auto state = store::load_state(store);
  if (!state) return std::unexpected(std::move(state.error()));
  bool clear = !state->account_host;
  for (const domain::Device& device : state->devices) clear = clear && device.revoked;
  if (!clear) return refuse_reset("Restored access could not be reset");
  return {};
}

}  // namespace

[[nodiscard]] std::expected<void, AppError> reset_restored_access(const std::filesystem::path& given, std::ostream& out) {
  // A data directory restored onto another disk and linked to is what the
  // link names: that directory must be private and is what gets reset, as
  // for every other subcommand. One that is not there fails the checks
  // below with the system's error.
  if (auto fault = process::data_directory_fault(given, fmt::format("{}: ", kInvalidRecoveryDirectory))) {
    return std::unexpected(std::move(*fault));
  }
  std::filesystem::path data_dir = given;
  if (char resolved[PATH_MAX]; ::realpath(given.c_str(), resolved) != nullptr) data_dir = resolved;
  if (auto ok = check_restored_directory(data_dir); !ok) return ok;
  auto lock = lock_restored_directory(data_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));

  // The production rules live for the whole program; the store shares them.
  auto opened = store::open((data_dir / kDatabase).native(),
                            std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()));
  if (!opened) return std::unexpected(std::move(opened.error()));
  {
    // Closed (at the end of this block) before the lock goes, on every path.
    store::Store store = std::move(*opened);
    if (auto ok = reset_in_store(store); !ok) return ok;
    if (auto ok = reset_files(data_dir); !ok) return ok;
    if (auto ok = verify_reset(store); !ok) return ok;
  }
  lock->reset();
  out << R"({"version":1,"access_reset":true})" << '\n';
  return {};
}

}  // namespace zintu::main
