#pragma once
// The service's start-up: the data directory, its instance lock, the stores
// and the components the host is built from. The kernel's Host knows none
// of the components: start-up builds them, hands each feature the others it
// calls and each thread the ones it serves, and installs in the Host only the
// hooks command execution calls.
//
// open_host runs on the main thread, once per process (tests open several
// hosts). The Service it returns belongs to that thread; the components it
// holds are shared with the threads start-up gives them to, each of which
// reaches them through their own locks.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "connectors/connectors.h"
#include "host/agent_runtime.h"
#include "zintu/error/app_error.h"
#include "zintu/store/store.h"

namespace zintu::account {
class AccountService;
}
namespace zintu::browser {
class BrowserSender;
}
namespace zintu::host_projects {
class ProjectStore;
}
namespace zintu::identities {
class IdentityBroker;
}
namespace zintu::native_panes {
class NativePanes;
}
namespace zintu::projects_deletion {
class Deletions;
}
namespace zintu::remote_service {
class RemoteService;
}
namespace zintu::sign_ins {
class SignIns;
}
namespace zintu::host_skills {
class SkillsService;
}

namespace zintu::host {
class Host;
}  // namespace zintu::host

namespace zintu::executor {

inline constexpr std::string_view kInstanceLockBusy = "Another Zintu instance is already using this data directory";
//! The start of the refusal of a store file (`zintu.sqlite3` or its log or
//! index) that is a symbolic link.
inline constexpr std::string_view kStoreFilesMustBeRegular =
    "The store's files must be regular files in the data directory";
//! The start of the refusal of a store file of another user.
inline constexpr std::string_view kStoreFilesMustBeOwn = "The store's files must be this user's";
inline constexpr std::string_view kDataFilesMustBeOwn = "What the data directory holds must be this user's";

//! The running host: the kernel's Host and the components start-up built
//! beside it. Each component is shared by the features and threads start-up
//! handed it to. The members go in reverse order, as the host's shutdown
//! order has them (the remote service first); `host` is declared first so
//! that its reference goes last, once every component this Service holds is
//! gone: the instance lock is released only then.
struct Service {
  std::shared_ptr<host::Host> host;
  //! The project folders: registered folders, bindings and private copies.
  std::shared_ptr<host_projects::ProjectStore> projects;
  //! The removals of deleted agents' files that outlast their commands;
  //! the only owner (the command hooks reach it weakly): the host's stop
  //! stops it, and it goes before the project store and the host.
  std::shared_ptr<projects_deletion::Deletions> deletions;
  //! The sign-ins in progress and their network client.
  std::shared_ptr<sign_ins::SignIns> sign_ins;
  //! The native pane registry: the remote service's own.
  std::shared_ptr<native_panes::NativePanes> native_panes;
  //! The provider identities of the data directory.
  std::shared_ptr<identities::IdentityBroker> identities;
  //! The skills component.
  std::shared_ptr<host_skills::SkillsService> skills;
  //! The account component: the saved session and intelligence access.
  std::shared_ptr<account::AccountService> account;
  //! The connections to outside MCP servers and their consent state.
  std::shared_ptr<connectors::Connectors> connectors;
  //! The sending end of the browser worker's queue (set by `serve` before
  //! the owner socket and the host loop start; none when no worker runs).
  std::shared_ptr<browser::BrowserSender> browser;
  //! The remote service: paired devices and the viewer side (its thread is
  //! started by `serve`).
  std::shared_ptr<remote_service::RemoteService> remote;
};

//! How start-up makes the agent runtime's hooks from the components it has
//! opened (the Service's `host` is not there yet): `serve` gives supervised
//! runs and the follow-up pass over the components.
using RuntimeHooksMaker = std::function<host::RuntimeHooks(const Service& components)>;

//! Creates the data directory with its parents when missing, resolves it to
//! its canonical path, sets its mode to 0700, takes the exclusive lock on its
//! `instance.lock`, opens the event store `zintu.sqlite3` in it with
//! `rules`, then the components, and builds the Host with the agent
//! runtime's hooks `make_hooks` makes (none without it: no runs start) and
//! the command hooks over the components. The run folders that earlier runs
//! left behind are removed (a failure is only logged). A lock held elsewhere
//! gives "Another Zintu instance is already using this data directory"; a
//! store that cannot be opened, the store's error; any other failure, the
//! system error. On failure the lock is released again. Called once per
//! process, by `serve`.
[[nodiscard]] std::expected<Service, AppError> open_host(const std::filesystem::path& data_dir,
                                           std::shared_ptr<const store::Rules> rules,
                                           const RuntimeHooksMaker& make_hooks = {});
//! The same with the agent runtime's hooks given as they are (a test's own).
[[nodiscard]] std::expected<Service, AppError> open_host(const std::filesystem::path& data_dir,
                                           std::shared_ptr<const store::Rules> rules, host::RuntimeHooks hooks);

//! The settings the host's connectors run with: a 10-second handshake and a
//! 9-second default time limit.
connectors::ConnectorsOptions host_connector_options();

}  // namespace zintu::executor
