#pragma once
// What the remote service keeps of the provider-account setups that paired
// devices make for remote desktops: the sign-ins in progress (a provider tool
// signing in inside a private terminal) and the registry that makes each
// setup request repeatable under its request identifier and bounded in
// number and age. The operations on them are hosting's
// (remote_hosting/provider_account_setup.h).
//
// The registry has its own mutex, taken before any sign-in's mutex and never
// held by a sign-in's watch thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "zintu/domain/account.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/os/worker_thread.h"
#include "zintu/terminal/session.h"
#include "zintu/wire/accounts.h"

namespace zintu::remote_service {

using SetupInstant = std::chrono::steady_clock::time_point;
//! The device's account identity on a desktop: its directory user and the
//! host's account binding.
using AccountIdentity = domain::ProviderAccountOwner;

//! A private folder of the data directory that is removed with everything
//! below it when its owner drops it. The removal never follows a symbolic
//! link and never crosses into another file system: whatever a provider tool
//! left inside stays its own. Move-only.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

//! A fresh folder `{prefix}` and six random letters or digits in `parent`,
//! mode 0700.
[[nodiscard]] std::expected<PrivateFolder, AppError> make_private_folder(const std::filesystem::path& parent,
                                                           std::string_view prefix);

//! Removes `path` with everything below it, following no link (a link is
//! removed, never what it names). A missing path counts as removed.
[[nodiscard]] std::expected<void, AppError> remove_private_tree(const std::filesystem::path& path);
//! The same for the entry `name` of the directory `parent` (a descriptor the
//! caller keeps), for callers that reached that directory link by link.
[[nodiscard]] std::expected<void, AppError> remove_private_tree_at(int parent, std::string_view name);

//! One sign-in: the text shown above the terminal, its private folder, the
//! provider tool's terminal while it runs, and its phase. Dropping it ends
//! the terminal first and then removes the folder.
struct SignInState {
  std::string message;
  PrivateFolder folder;
  std::shared_ptr<terminal::TerminalSession> terminal;
  wire::LoginPhase phase = wire::LoginPhase::Waiting;
};

//! A sign-in shared between its setup record and its watch thread.
struct SharedSignIn {
  explicit SharedSignIn(SignInState state) : state(std::move(state)) {}
  std::mutex mu;
  SignInState state;  // guarded by mu
};

//! One setup request of one connection.
struct SetupRecord {
  AccountIdentity identity;
  domain::Account account;
  SetupInstant created;
  Uuid device;
  Uuid desktop;
  //! SHA-256 of the request's compact JSON.
  std::array<std::uint8_t, 32> digest{};
  //! Present for a sign-in only.
  std::shared_ptr<SharedSignIn> login;
  //! The account has been stored.
  bool added = false;
};

//! Where guest API keys are kept: the owner's credential store, handed in by
//! the host's start-up (the store lives above the remote service).
struct GuestSecrets {
  std::expected<void, AppError> (*write)(std::string_view key, std::string_view value) = nullptr;
  std::expected<void, AppError> (*remove)(std::string_view key) = nullptr;
};

inline constexpr std::size_t kMaxSetupRecords = 128;
inline constexpr std::size_t kMaxClosedConnections = 4096;
inline constexpr std::chrono::seconds kSetupLifetime{600};

//! The setup registry, kept in the remote state.
struct ProviderSetups {
  std::mutex mu;
  //! By (calling connection, request identifier).
  std::map<std::pair<Uuid, Uuid>, SetupRecord> records;  // guarded by mu
  //! Connections that closed, with when; remembered for 600 seconds.
  std::map<Uuid, SetupInstant> closed_connections;  // guarded by mu
  //! The monotonic clock of the 600-second rules (replaced by tests before
  //! any use).
  std::function<SetupInstant()> clock = [] { return std::chrono::steady_clock::now(); };
  //! Set once by the host's start-up.
  GuestSecrets secrets;
  //! The threads that watch the sign-ins in progress (they reach the state
  //! only weakly); joined when the service stops.
  os::WorkerGroup watches;
};

//! Removes every setup (and so ends every sign-in in progress); the records
//! are dropped after the registry is unlocked.
void clear_setups(ProviderSetups& setups);

}  // namespace zintu::remote_service
