#pragma once
// The host's account component: the account service origin it is configured
// for, its private `account` directory and the writers of its files, and what
// the host knows of its account (the session, the owner's status view, the
// sharing data, the live viewers, the installed intelligence access) behind
// the account lock. The owner's requests raise a generation and queue a job
// for the "zintu-account" worker; they never wait for the network.
// Intelligence features ask it for the bearer credential of the evaluation
// endpoint.
// The worker itself (account/account_worker.h) does the network work of the jobs.
//
// Thread contract: the component is shared by every thread. Its state is
// reached only under the account lock, which nobody holds across a network
// call, nor while taking the store lock (the store lock may be held while the
// account lock is taken). The generations and the closing flag are atomics
// read without it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/jobs.h"
#include "account/records.h"
#include "account/remote_link.h"
#include "host/poison_mutex.h"
#include "zintu/domain/principal.h"
#include "zintu/error/app_error.h"
#include "zintu/json/fwd.h"
#include "zintu/json/value.h"
#include "zintu/os/worker_thread.h"

namespace zintu::host {
class Host;
}

namespace zintu::account {

//! The origin used when `ZINTU_ACCOUNT_URL` is not set.
inline constexpr std::string_view kDefaultAccountOrigin = "https://accounts.zintu.app";
//! How every intelligence access token begins.
inline constexpr std::string_view kIntelligenceTokenPrefix = "zi_";

inline constexpr std::size_t kAccountFileLimit = 131072;

inline constexpr std::string_view kNotAnOrigin = "Account service must be an origin";
inline constexpr std::string_view kNeedsHttps =
    "Account service requires HTTPS (explicit loopback is allowed for development)";
inline constexpr std::string_view kCouldNotCheckSignOut = "Could not check saved sign-out";
inline constexpr std::string_view kInvalidAccountFile = "Invalid private account file";
inline constexpr std::string_view kAccountFileNotPrivate = "Account file permissions are not private";
inline constexpr std::string_view kAccountFileTooLarge = "Account file exceeds limit";
inline constexpr std::string_view kSavedSignInUnavailable = "Saved account sign-in is unavailable. Sign in again.";
inline constexpr std::string_view kSignInToReconnect = "Sign in to reconnect your Zintu account.";
inline constexpr std::string_view kSavedSignInInvalid = "Saved account sign-in is invalid. Sign in again.";
inline constexpr std::string_view kInvalidSavedAccount = "Invalid saved account";
inline constexpr std::string_view kAccountDirectoryMissing = "Account directory missing";
inline constexpr std::string_view kSettingsTooLarge = "Account settings exceed limit";
inline constexpr std::string_view kInvalidAccountIdentity = "Invalid account identity";
inline constexpr std::string_view kInvalidHostIdentity = "Invalid host identity";
inline constexpr std::string_view kServiceBusy = "Account service is busy. Try again.";
inline constexpr std::string_view kSignInFirst = "Sign in to Zintu first";
inline constexpr std::string_view kSignOutNotSaved =
    "Could not save sign-out on this computer. Keep Zintu open until sign-out finishes, or try signing out again.";
inline constexpr std::string_view kZintuClosed = "Zintu closed";
inline constexpr std::string_view kAccountChanged = "Your Zintu account changed. Try again.";
inline constexpr std::string_view kNetworkSettingsChanged = "Network settings changed; retry the account connection";
inline constexpr std::string_view kAccountWorkerStart = "account worker";
inline constexpr std::string_view kInvalidIntelligenceAccess = "Invalid Zintu intelligence access";
inline constexpr std::string_view kIntelligenceDesktopChanged = "Zintu intelligence desktop binding changed";
inline constexpr std::string_view kNewerIntelligenceAccess =
    "Newer Zintu intelligence access is already installed; reconnect this desktop";
inline constexpr std::string_view kIntelligenceAccessChanged = "Zintu intelligence access changed";
inline constexpr std::string_view kAccountUnavailable = "Zintu account is unavailable";

//! Waiting jobs the channel holds.
inline constexpr std::size_t kAccountJobCapacity = 16;

//! The clock of leases, grants and the worker's timers: a changed system
//! clock neither extends nor cuts them.
using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;

//! A running account viewer of another host.
struct LiveViewer {
  std::string host_id;
  std::string host_key;
  std::shared_ptr<ViewerInstance> instance;
};

//! What the host knows of its account, behind the account lock.
struct AccountState {
  std::optional<Saved> session;
  //! The session's user, as the owner sees it.
  std::optional<AccountUser> user;
  std::optional<DeviceLogin> login;
  std::vector<DirectoryDesktop> directory;
  std::vector<HostPublication> publications;
  bool published = false;
  //! A job is running.
  bool busy = false;
  //! The account error text shown to the owner.
  std::optional<std::string> error;
  std::optional<std::string> connection_error;
  //! Raised on every change the owner can see.
  std::uint64_t revision = 0;
  //! A sign-out was asked for and no sign-in has completed since.
  bool sign_out_pending = false;
  std::vector<LiveViewer> viewers;
  std::optional<CloudIntelligence> intelligence;

  // Sharing data, written by registration and publication sync.
  std::set<std::string> published_desktops;
  std::optional<Instant> lease_deadline;
  std::uint64_t published_sharing_generation = 0;
  //! Device identifier to the instant its grant runs out.
  std::map<Uuid, Instant> device_grants;
  std::uint64_t grants_sharing_generation = 0;
  std::optional<Uuid> grants_binding;
  std::uint64_t grants_binding_revision = 0;
};

class AccountService;

//! The body of the account worker thread: returns when the channel is
//! disconnected or the component closes.
using AccountWorkerBody = std::function<void(std::shared_ptr<AccountService>, JobReceiver)>;

class AccountService : public std::enable_shared_from_this<AccountService> {
 public:
  AccountService(std::string origin, std::filesystem::path account_dir)
      : origin_(std::move(origin)), account_dir_(std::move(account_dir)) {}

  //! The origin exactly as configured; it may end in "/".
  const std::string& origin() const { return origin_; }
  const std::filesystem::path& account_dir() const { return account_dir_; }

  //! The account lock; none when a holder failed.
  struct Held {
    host::PoisonMutex::Guard guard;
    AccountState& state;
  };
  std::optional<Held> lock();

  std::atomic<std::uint64_t> sign_in_generation{0};
  std::atomic<std::uint64_t> sharing_generation{0};
  //! Set by host shutdown; the worker's loop stops on it.
  std::atomic<bool> closing{false};

  //! The remote service handed in at start; none before.
  std::shared_ptr<RemoteLink> remote() const;
  //! The host while it lives.
  std::shared_ptr<host::Host> host() const;

  //! Under the job channel lock: when no worker runs yet, keeps `host` and
  //! `remote` and hands a new channel's receiver to `start`; false when a
  //! worker already runs.
  [[nodiscard]] std::expected<bool, AppError> start_worker_once(const std::shared_ptr<host::Host>& host,
                                                  std::shared_ptr<RemoteLink> remote,
                                                  const std::function<std::expected<void, AppError>(JobReceiver)>& start);
  //! False when no worker runs or the channel is full.
  bool try_submit(AccountJob job);
  //! Sets the closing flag and drops the sender.
  void close();
  //! Holds the worker's thread, joined by join_worker().
  void hold_worker(os::WorkerThread thread);
  //! After close(): joins the worker's thread, at most `bound` (one still at
  //! a request then is logged and left to the process's keeper). Whether it
  //! ended in time.
  bool join_worker(std::chrono::milliseconds bound);

 private:
  const std::string origin_;
  const std::filesystem::path account_dir_;
  host::PoisonMutex mu_;
  AccountState state_;  // guarded by mu_
  std::mutex channel_mu_;
  bool worker_started_ = false;        // guarded by channel_mu_
  std::unique_ptr<JobSender> sender_;  // guarded by channel_mu_
  mutable std::mutex host_mu_;
  std::weak_ptr<host::Host> host_;       // guarded by host_mu_
  std::shared_ptr<RemoteLink> remote_;  // guarded by host_mu_
  // The worker holds the component: the last reference may go on its thread.
  std::mutex worker_mu_;
  os::WorkerThread worker_;  // guarded by worker_mu_
};

//! Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_time_secs();

//! Checks `text` is a bare HTTPS origin (plain HTTP only for localhost,
//! 127.0.0.1 and [::1]); the URL parser's text when it does not parse.
[[nodiscard]] std::expected<void, AppError> check_account_origin(std::string_view text);

//! The bytes of a private account file: a regular file (not a link) of at
//! most 128 KiB with no group or other permission.
[[nodiscard]] std::expected<std::string, AppError> read_private_account_file(const std::filesystem::path& path);

//! Replaces `path` with `json_text` atomically: the parent directory is
//! created and set to 0700, the text (at most 128 KiB, else "Account settings
//! exceed limit" and nothing written) goes to a fresh 0600 temporary file
//! beside it, which is flushed and renamed over the target. On failure the
//! old target stays.
[[nodiscard]] std::expected<void, AppError> write_private_account_file(const std::filesystem::path& path,
                                                         std::string_view json_text);

//! Writes the user's links file, then "session.json"; a links failure leaves
//! "session.json" as it was. "Invalid account identity" for a user id that is
//! no UUID. Called from the account worker only.
[[nodiscard]] std::expected<void, AppError> save_account_session(AccountService& account, const Saved& saved);

//! The session checks: a UUID user id, bounded token, e-mail, name and link
//! count, and well-formed links.
[[nodiscard]] std::expected<void, AppError> validate_saved_session(const Saved& saved);

//! Whether an intelligence access is well formed and unexpired now.
bool validate_intelligence_access(const CloudIntelligence& access);

//! `account/viewers/{user}/{host}` in canonical UUID form ("Invalid account
//! identity", "Invalid host identity").
[[nodiscard]] std::expected<std::filesystem::path, AppError> viewer_data_dir(const AccountService& account, std::string_view user,
                                                               std::string_view host);

//! Builds the component for the data directory: the origin from
//! `ZINTU_ACCOUNT_URL` (else the default), then the installed intelligence
//! access, the sign-out marker and the saved session from `account`. Only a
//! bad origin and an unreadable sign-out marker fail; a saved file that cannot
//! be used leaves the host signed out, with the owner's message.
[[nodiscard]] std::expected<std::shared_ptr<AccountService>, AppError> open_account_service(const std::filesystem::path& data_dir);

// ----- the worker -----

//! Starts the "zintu-account" worker once (a second call does nothing): keeps
//! a weak reference to `host` and the remote service, and runs `body`
//! (account_worker_body() in the host) on a thread the component holds.
//! "account worker" when the thread cannot start.
[[nodiscard]] std::expected<void, AppError> start_account_worker(const std::shared_ptr<AccountService>& account,
                                                   const std::shared_ptr<host::Host>& host,
                                                   std::shared_ptr<RemoteLink> remote, AccountWorkerBody body);

//! Queues `job` without waiting when `principal` is the local user; a full
//! channel or a missing worker drops it with "Account service is busy. Try again.".
void submit_account_job(AccountService& account, const domain::Principal& principal, AccountJob job);

//! Sets the closing flag and drops the job sender: the worker ends at its
//! next wait; it is joined within `wait`. Host shutdown calls it before the
//! store closes.
inline constexpr std::chrono::seconds kAccountWorkerShutdownWait{2};
void close_account_service(AccountService& account, std::chrono::milliseconds wait = kAccountWorkerShutdownWait);

// ----- the owner's requests: nothing happens for other principals -----

void request_sign_in(AccountService& account, const domain::Principal& principal, std::string device_name);
void cancel_sign_in(AccountService& account, const domain::Principal& principal);
void set_account_sharing(AccountService& account, const domain::Principal& principal, bool enabled);
void request_sign_out(AccountService& account, const domain::Principal& principal);
//! The owner's status view (signed out when the account lock failed). The
//! service's texts in it (the user's name and email, the sign-in code, the
//! directory's names) come without escape sequences and control characters.
AccountStatus account_status(AccountService& account);
//! The status view as the owner socket answers it.
json::Value account_status_json(const AccountStatus& status);

// ----- the account state as the jobs use it -----

//! A copy of the session; "Sign in to Zintu first" while signed out or while
//! a sign-out is pending.
[[nodiscard]] std::expected<Saved, AppError> current_session(AccountService& account);
//! Saves `saved` (without the lock; callers must not hold it), then installs it.
[[nodiscard]] std::expected<void, AppError> install_account_session(AccountService& account, Saved saved);
//! Resets sharing, stops the live viewers, forgets the session and removes
//! "session.json".
[[nodiscard]] std::expected<void, AppError> sign_out_locally(AccountService& account);
//! Empties the grants and publications, and removes the host's account
//! binding from the store when there is one.
[[nodiscard]] std::expected<void, AppError> reset_account_sharing_state(AccountService& account);
//! Shows `text` as the account error; the job is no longer busy.
void set_account_error(AccountService& account, std::string text);
//! The host, or "Zintu closed" once it is gone.
[[nodiscard]] std::expected<std::shared_ptr<host::Host>, AppError> host_object(AccountService& account);
//! A complete host on the viewer folder `folder`, its remote service started.
[[nodiscard]] std::expected<std::shared_ptr<ViewerInstance>, AppError> open_viewer_instance(AccountService& account,
                                                                             const domain::Principal& principal,
                                                                             const std::filesystem::path& folder);

// ----- whether the account changed under a caller -----

struct AccountIdentity {
  std::optional<std::string> user;
  std::uint64_t generation = 0;
};
AccountIdentity account_identity(AccountService& account);
//! "Your Zintu account changed. Try again." after any sign-in request,
//! cancel, sign-out or completed sign-in since `expected` was taken.
[[nodiscard]] std::expected<void, AppError> ensure_account_unchanged(AccountService& account, const AccountIdentity& expected);

// ----- cloud intelligence access -----

//! The bearer credential of the intelligence features: the installed access
//! when it is for this origin and still valid, else the session's token while
//! it is usable, else none (also when the account lock failed).
std::optional<std::string> intelligence_access_token(AccountService& account);

//! The origin without its trailing "/"s, then "/v1/intelligence/evaluate".
std::string intelligence_evaluate_url(const AccountService& account);

//! Succeeds holding the account lock while the credential is still
//! `credential`; "Zintu intelligence access changed" otherwise, "Zintu
//! account is unavailable" when the lock failed. The caller must not take the
//! account lock again nor wait for the network while it holds the result.
[[nodiscard]] std::expected<AccountService::Held, AppError> ensure_intelligence_access_unchanged(AccountService& account,
                                                                                  std::string_view credential);

//! The owner's install of an access, under the ordering rules of desktops and
//! generations; the file is written with the account lock held.
[[nodiscard]] std::expected<void, AppError> install_intelligence_access(AccountService& account, const CloudIntelligence& access);

}  // namespace zintu::account
