#include "executor/startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "account/grants.h"
#include "account/service.h"
#include "agents/provider_run.h"
#include "executor/feature_hooks.h"
#include "host_projects/bindings.h"
#include "host_projects/store.h"
#include "host_skills/projection.h"
#include "host_skills/skills_service.h"
#include "connectors/connectors.h"
#include "executor/feature_hooks.h"
#include "host/host.h"
#include "host/messages.h"
#include "host/state.h"
#include "owner/credential_store.h"
#include "owner/server.h"
#include "process/logging.h"
#include "projects_deletion/workspaces.h"
#include "provider_terminals/launch_paths.h"
#include "provider_updates/provider_update.h"
#include "host_projects/bindings.h"
#include "host_projects/store.h"
#include "host_skills/skills_service.h"
#include "remote_service/remote.h"
#include "sign_ins/sign_ins.h"
#include "workflows/builtin.h"
#include "zintu/identities/broker.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/private_file.h"
#include "zintu/os/text.h"
#include "zintu/update/entries.h"

namespace zintu::executor {

using host::Host;
using host::shared_app_state;
using process::log_target;

namespace {

// An entry of the data directory that is another user's, named with its
// owner and the one command that gives the whole directory back: what made
// it another's (a restore by root) made the rest of it so as well.
std::string foreign_entry(const std::filesystem::path& dir, const std::string& path, uid_t owner) {
  return fmt::format("{} belongs to user {}, not to user {}; give the data directory and what it holds back with: {}",
                     path, owner, ::geteuid(), os::chown_command(::geteuid(), true, dir.native()));
}

// The file system's own entries of a data directory that is the root of a
// mounted disk: the host never opens them, and they stay root's whoever the
// disk is given to.
bool file_system_entry(std::string_view name) { return name == "lost+found"; }

// The first entry of the folder `listed` of the data directory `dir` that
// is another user's, named as foreign_entry names it.
[[nodiscard]] std::expected<std::optional<std::string>, AppError> first_foreign_entry(
    const std::filesystem::path& dir, const std::filesystem::path& listed) {
  DIR* listing = ::opendir(listed.c_str());
  if (listing == nullptr) {
    // A remote folder that is missing or no folder is the remote service's to name.
    if (listed != dir) return std::nullopt;
    return std::unexpected(sys_error("open directory", listed.native(), errno));
  }
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || (listed == dir && file_system_entry(name))) continue;
    struct stat st {};
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == ::geteuid()) {
      continue;
    }
    found = foreign_entry(dir, (listed / name).native(), st.st_uid);
    break;
  }
  ::closedir(listing);
  return found;
}

// What the data directory holds is this user's: an entry of another user
// (the directory given back without what it holds) is refused before
// anything is opened, naming the one command that gives all of it back,
// rather than entry by entry or as a bare "Permission denied" deep inside.
// The remote folder's keys are looked at too: one that cannot be read would
// otherwise leave remote access off with no word in the log.
[[nodiscard]] std::expected<void, AppError> refuse_foreign_entries(const std::filesystem::path& dir) {
  for (const std::filesystem::path& listed : {dir, dir / "remote"}) {
    auto found = first_foreign_entry(dir, listed);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::unexpected(AppError::from_text(fmt::format("{}: {}", kDataFilesMustBeOwn, **found)));
  }
  return {};
}

[[nodiscard]] std::expected<UniqueFd, AppError> lock_instance(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "instance.lock";
  // Private like every file the host makes; never followed through a link,
  // never inherited by a child.
  auto opened = os::open_or_create_private_file_at(AT_FDCWD, path.c_str(), O_RDWR);
  if (!opened) {
    AppError failed = sys_error("open", path.native(), opened.error());
    // Another user's lock (a restore by root that was given back only in
    // part) is named with its owner and what gives the whole directory back.
    struct stat st {};
    if (opened.error() == EACCES && ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
      return std::unexpected(std::move(failed).with_context(foreign_entry(dir, path.native(), st.st_uid)));
    }
    return std::unexpected(std::move(failed));
  }
  UniqueFd lock = std::move(opened->fd);
  if (os::retry_eintr([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(AppError::from_text(std::string(kInstanceLockBusy)));
    return std::unexpected(AppError::wrap(os_failure(errno), std::string(kInstanceLockBusy)));
  }
  return lock;
}

// A data directory that is a link to nothing (a disk not mounted, a restore
// not made yet) or to itself through other links: creating one in its place
// would fail with "File exists", which says nothing of why.
std::optional<AppError> broken_data_directory_link(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  if (::stat(dir.c_str(), &st) == 0) return std::nullopt;
  const int err = errno;
  if (err != ENOENT && err != ELOOP) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(dir, ec);
  const std::string quoted = os::shell_quote(dir.native());
  if (err == ENOENT) {
    return AppError::from_text(fmt::format(
        "The data directory {} is a symbolic link to {}, which does not exist; mount or restore what it names, or "
        "remove the link for a new data directory there: rm {}",
        dir.native(), target.native(), quoted));
  }
  return AppError::from_text(fmt::format(
      "The data directory {} is a symbolic link to {}, which loops back to itself through links; link a directory "
      "there instead, or remove the link for a new data directory there: rm {}",
      dir.native(), target.native(), quoted));
}

// Root does not make a data directory inside a user's folder (the user's
// own default one, under sudo with their HOME): the folders and the host's
// files would be root's, and the user could no longer make or use them.
[[nodiscard]] std::expected<void, AppError> refuse_root_in_users_folder(const std::filesystem::path& dir) {
  if (::geteuid() != 0) return {};
  std::filesystem::path above = std::filesystem::absolute(dir);
  struct stat st {};
  while (::stat(above.c_str(), &st) != 0) {
    if (errno != ENOENT || above == above.parent_path()) return {};  // the creation names what is wrong
    above = above.parent_path();
  }
  if (st.st_uid == 0) return {};
  return std::unexpected(AppError::from_text(fmt::format(
      "The data directory {} would be made in {}, which belongs to user {}; run zintu-host as its owner, for "
      "example: sudo -u '#{}' {} serve --root {}, or give root a data directory of its own",
      dir.native(), above.native(), st.st_uid, st.st_uid, os::shell_quote(os::own_program_path().value_or("zintu-host")),
      os::shell_quote(dir.native()))));
}

// Creates the data directory when missing, private from the start, with
// any missing parents as the creation mask makes them (they are not the
// host's). An existing one is kept for the chmod that follows.
[[nodiscard]] std::expected<void, AppError> make_data_directory(const std::filesystem::path& data_dir) {
  std::filesystem::path dir = data_dir.lexically_normal();
  if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (auto broken = broken_data_directory_link(dir)) return std::unexpected(std::move(*broken));
  if (auto foreign = refuse_root_in_users_folder(dir); !foreign) return foreign;
  if (const std::filesystem::path parent = dir.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(sys_error("create directory", data_dir.native(), ec.value()));
  }
  auto made = os::make_private_directory_at(AT_FDCWD, dir.c_str());
  if (!made && (made.error() != EEXIST || !std::filesystem::is_directory(dir, ec))) {
    return std::unexpected(sys_error("create directory", data_dir.native(), made.error()));
  }
  return {};
}

// A data directory that is another user's is refused before anything is
// written into it: root would otherwise make its lock, store and folders
// there as its own, and the user could no longer start a host on it. Named
// as the owner client names it: root is sent to run as its owner.
[[nodiscard]] std::expected<void, AppError> refuse_foreign_data_directory(const std::filesystem::path& data_dir) {
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == ::geteuid()) return {};
  char resolved[PATH_MAX];
  const std::string found = ::realpath(data_dir.c_str(), resolved) != nullptr ? resolved : data_dir.native();
  return std::unexpected(AppError::from_text(
      fmt::format("{}: {}", owner::kPrivateDirRequired,
                  os::not_private_because(found, st, os::PrivateKind::DataDirectory, ::geteuid()))));
}

// A store file that is a link: SQLite would keep its log and index beside
// what the link names, out of the data directory's reach, so it is refused
// with where it points and what to do.
AppError linked_store_file(const std::string& path) {
  struct stat st {};
  std::string why = ::lstat(path.c_str(), &st) == 0
                        ? os::not_private_because(path, st, os::PrivateKind::File, ::geteuid())
                        : fmt::format("{} is a symbolic link", path);
  std::error_code ec;
  if (const std::filesystem::path target = std::filesystem::read_symlink(path, ec); !ec) {
    why += fmt::format(" (it points to {})", target.native());
  }
  return AppError::from_text(fmt::format("{}: {}", kStoreFilesMustBeRegular, why));
}

// A store file of another user (left by a host root ran here): named with
// its owner and the remedy rather than as a bare "Permission denied".
std::optional<AppError> foreign_store_file(const std::filesystem::path& dir, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return std::nullopt;
  return AppError::from_text(fmt::format("{}: {}", kStoreFilesMustBeOwn, foreign_entry(dir, path, st.st_uid)));
}

// The store holds every message, note and task: its files are the owner's
// alone whatever the data directory's own mode. A new store is made here,
// empty and private, for SQLite to open (SQLite gives its log and index the
// database file's mode); an existing store's files still open to others are
// narrowed, in one log line.
[[nodiscard]] std::expected<void, AppError> make_store_private(const std::filesystem::path& dir) {
  const std::filesystem::path database = dir / "zintu.sqlite3";
  if (auto made = os::create_private_file_at(AT_FDCWD, database.c_str(), O_RDONLY); !made && made.error() != EEXIST) {
    return std::unexpected(sys_error("create", database.native(), made.error()));
  }
  std::string narrowed;
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = database.native() + std::string(suffix);
    // Not through a link, not a FIFO's open that would wait.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      if (errno == ELOOP) return std::unexpected(linked_store_file(path));
      if (auto foreign = foreign_store_file(dir, path)) return std::unexpected(std::move(*foreign));
      return std::unexpected(sys_error("open", path, errno));
    }
    const UniqueFd file(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(sys_error("stat", path, errno));
    if (auto foreign = foreign_store_file(dir, path)) return std::unexpected(std::move(*foreign));
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) continue;
    if (::fchmod(file.get(), 0600) != 0) return std::unexpected(sys_error("chmod", path, errno));
    if (!narrowed.empty()) narrowed += ", ";
    narrowed += fmt::format("{} (was {:04o})", path, st.st_mode & 07777);
  }
  if (!narrowed.empty()) {
    log_target("zintu_host::serve")->info("The store's files were open to other users; made private (0600): {}", narrowed);
  }
  return {};
}

}  // namespace

connectors::ConnectorsOptions host_connector_options() {
  connectors::ConnectorsOptions options;
  // A server that does not answer its handshake is given up after this; its
  // attempt holds up no other connector's.
  options.stdio.handshake_timeout = std::chrono::seconds(10);
  // Agents' calls always carry their own 9 seconds.
  options.stdio.request_timeout = std::chrono::seconds(9);
  return options;
}

[[nodiscard]] std::expected<Service, AppError> open_host(const std::filesystem::path& data_dir,
                                           std::shared_ptr<const store::Rules> rules,
                                           const RuntimeHooksMaker& make_hooks) {
  if (auto foreign = refuse_foreign_data_directory(data_dir); !foreign) return std::unexpected(std::move(foreign.error()));
  if (auto made = make_data_directory(data_dir); !made) return std::unexpected(std::move(made.error()));

  char resolved[PATH_MAX];
  if (::realpath(data_dir.c_str(), resolved) == nullptr) {
    return std::unexpected(sys_error("realpath", data_dir.native(), errno));
  }
  const std::filesystem::path canonical(resolved);
  if (::chmod(canonical.c_str(), 0700) != 0) return std::unexpected(sys_error("chmod", canonical.native(), errno));

  if (auto own = refuse_foreign_entries(canonical); !own) return std::unexpected(std::move(own.error()));
  auto lock = lock_instance(canonical);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // The store is opened on the canonical path; a failure drops the lock
  // with everything else.
  if (auto made = make_store_private(canonical); !made) return std::unexpected(std::move(made.error()));
  auto opened = store::open((canonical / "zintu.sqlite3").native(), std::move(rules));
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto published = store::publish_states(*opened, (canonical / "zintu.sqlite3").native());
  if (!published) return std::unexpected(std::move(published.error()));
  auto projects = host_projects::open_project_store(canonical);
  if (!projects) return std::unexpected(std::move(projects.error()));
  auto broker = identities::IdentityBroker::open_for_host(canonical.native());
  if (!broker) return std::unexpected(broker.error().to_app_error());
  auto account = account::open_account_service(canonical);
  if (!account) return std::unexpected(std::move(account.error()));
  // Connector secrets live in the owner's credential store.
  auto connectors = connectors::open_connectors(canonical, std::make_shared<owner::ConnectorSecretBackend>(),
                                                host_connector_options());
  if (!connectors) return std::unexpected(std::move(connectors.error()));
  // A bad `transport.json` fails the open with the loader's error.
  auto remote = remote_service::open_remote_service(canonical);
  if (!remote) return std::unexpected(std::move(remote.error()));

  // The components first: the Host's hooks are made over them.
  Service service;
  service.projects = std::move(*projects);
  service.deletions = std::make_shared<projects_deletion::Deletions>();
  service.sign_ins = std::make_shared<sign_ins::SignIns>();
  service.identities = std::move(*broker);
  service.skills = host_skills::new_skills_service(canonical, workflows::host_builtin_workflows());
  service.account = std::move(*account);
  service.connectors = std::move(*connectors);
  // Guest API keys are kept in the owner's credential store; paired devices
  // reach the project folders and the provider identities.
  (*remote)->state->provider_setups.secrets = {owner::write_credential, owner::remove_credential};
  (*remote)->state->projects = service.projects;
  (*remote)->state->identities = service.identities;
  service.remote = std::move(*remote);
  service.native_panes = service.remote->state->native_panes;

  service.host = std::make_shared<Host>(canonical, std::move(*lock), std::move(*opened),
                                        make_hooks ? make_hooks(service) : host::RuntimeHooks{});
  Host& host = *service.host;
  host.published_state = std::move(*published);
  host.command_hooks = feature_command_hooks(service.projects, service.connectors, service.sign_ins, service.deletions);
  // The component lives as long as the host; the rules reach it through it.
  host.account_guards.apply_grants = [account = service.account](domain::AppState& state) {
    account::apply_account_device_grants(*account, state);
  };
  host.account_guards.check_device = [account = service.account](const domain::Principal& principal,
                                                                 const domain::AppState& state) {
    return account::check_device_authorization(*account, principal, state);
  };
  // A host killed during runs left their folders, each with its run's control
  // token. None of them is live: the store marked those runs interrupted, and
  // this host starts no run before it is open.
  if (auto state = shared_app_state(host)) {
    for (const AppError& failure : agents::remove_stale_run_directories(canonical, **state)) {
      log_target("zintu_host::serve")->warn("A run folder of an earlier run could not be removed: {}",
                                            failure.report());
    }
  }
  // So did its provider terminals, with the private folders they made
  // outside the data directory; the terminals reopen after this.
  for (const AppError& failure : provider_terminals::remove_all_earlier_runs(canonical / provider_terminals::kProviderTerminalsFolder)) {
    log_target("zintu_host::serve")->warn("A provider terminal's earlier run folder could not be removed: {}",
                                          failure.report());
  }
  // The runs' prepared skill views: a view made before a crash may be
  // incomplete on the disk; the next run makes its own again.
  if (auto removed = host_skills::remove_skill_views(canonical); !removed) {
    log_target("zintu_host::serve")->warn("The prepared skill views could not be removed: {}", removed.error().report());
  }
  // A provider update killed with the host may have left its staging, or
  // an installation between two of its renames: completed or removed now.
  providers::tidy_provider_installs();
  // An update the store marked interrupted says which release runs now.
  if (auto named = provider_updates::name_interrupted_releases(host); !named) {
    log_target("zintu_host::serve")->warn("The interrupted provider updates could not be checked: {}",
                                          named.error().report());
  }
  // A deletion whose files a stop (or a failure) left behind is carried on
  // beside the host: its record is in the state until they are gone.
  for (const AppError& failure : projects_deletion::resume_pending_deletions(*service.projects, service.connectors.get(),
                                                                             host, *service.deletions)) {
    log_target("zintu_host::serve")->warn("A deletion's remaining files could not be removed: {}", failure.report());
  }
  return service;
}

[[nodiscard]] std::expected<Service, AppError> open_host(const std::filesystem::path& data_dir,
                                           std::shared_ptr<const store::Rules> rules, host::RuntimeHooks hooks) {
  return open_host(data_dir, std::move(rules), [&hooks](const Service&) { return std::move(hooks); });
}

}  // namespace zintu::executor
