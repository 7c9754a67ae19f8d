#pragma once
// The "zintu-account" worker: the one thread that talks to the account
// service. It takes the owner's account jobs one at a time (sign-in, cancel,
// sign-out, sharing on and off), polls a device sign-in under way, restores
// the saved viewers of the signed-in user, and while signed in runs the
// publication sync every 30 seconds and refreshes the desktop directory
// every 60.
//
// Everything here runs on the worker thread (tests call the steps directly on
// theirs); the state of the worker is its own, the account state is reached
// through the component, whose lock is never held across a request.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/jobs.h"
#include "account/records.h"
#include "account/service.h"
#include "account/sync.h"
#include "zintu/error/app_error.h"

namespace zintu::account {

inline constexpr std::string_view kDeviceNameLength = "Choose a device name of 1–128 characters";
inline constexpr std::string_view kInvalidSignInResponse = "Invalid device sign-in response";
inline constexpr std::string_view kForeignSignInPage = "Sign-in page does not belong to the account service";
inline constexpr std::string_view kSignInCanceled = "Sign-in was canceled";
inline constexpr std::string_view kSignInCodeExpired = "Sign-in code expired. Start sign-in again.";
inline constexpr std::string_view kInvalidAccountSession = "Invalid account session";
inline constexpr std::string_view kHostIdentityUnavailable =
    "Host identity is unavailable; try again when sharing is ready";
inline constexpr std::string_view kResponseIdentityMissing = "Account response identity missing";
inline constexpr std::string_view kViewerMismatch = "Saved viewer does not match its registered host";
inline constexpr std::string_view kInvalidDirectory = "Invalid desktop directory";
inline constexpr std::string_view kDirectoryPageTooLarge = "Directory page exceeds its limit";
inline constexpr std::string_view kDirectoryTooLong = "Desktop directory exceeds its pagination limit";
inline constexpr std::string_view kInvalidDirectoryDesktop = "Invalid directory desktop";

//! A device sign-in under way; the worker holds at most one.
struct PendingDeviceSignIn {
  std::string device_code;
  Instant deadline;
  MonotonicClock::duration interval{};
  Instant next_poll;
  //! The sign-in generation of the job that started it.
  std::uint64_t generation = 0;
};

//! The worker's own state; never shared.
struct WorkerState {
  std::optional<PendingDeviceSignIn> sign_in;
  PendingConnections pending_connections;
  //! When publication sync runs next.
  Instant sync_time;
  //! When the directory refresh runs next.
  Instant directory_time;
  //! The remote service's ready flag in the previous signed-in pass.
  bool ready_seen = false;
  //! The last sync's failure, kept so that a sync that works again takes
  //! back what it had said.
  std::optional<std::string> sync_error;
};

//! One publication sync with what the worker remembers between runs.
using PublicationSync = std::function<std::expected<void, AppError>(AccountService&, PendingConnections&)>;

//! What tests change; the defaults are the host's.
struct WorkerOptions {
  //! The one monotonic clock of the two timers, the sign-in deadline and the
  //! poll time.
  std::function<Instant()> now = [] { return MonotonicClock::now(); };
  //! Whole seconds since the Unix epoch, for "expires_at".
  std::function<std::uint64_t()> unix_now = [] { return unix_time_secs(); };
  //! How long registration waits for the host identity (real time).
  std::chrono::milliseconds identity_wait{5000};
  //! How long a restored viewer has to report its identity (real time).
  std::chrono::milliseconds viewer_wait{2000};
  //! How long the loop waits for a job between passes.
  std::chrono::milliseconds job_wait{250};
  //! The publication sync of each due pass; sync_host_publication when
  //! empty.
  PublicationSync sync;
};

//! The body of the worker thread (see start_account_worker): returns once
//! every sender of the channel is gone or the component closes.
void run_account_worker(std::shared_ptr<AccountService> account, JobReceiver jobs, const WorkerOptions& options = {});

//! run_account_worker with `options`, as start_account_worker takes it.
AccountWorkerBody account_worker_body(WorkerOptions options = {});

//! Runs one job; its error is what the owner sees as the account error.
[[nodiscard]] std::expected<void, AppError> execute_account_job(const AccountJob& job, AccountService& account, WorkerState& worker,
                                                  const WorkerOptions& options);

//! One step of a pending sign-in: ends it when its code has expired, else
//! asks for the token when a poll is due. A completed sign-in sets both
//! timers to now. Does nothing without a pending sign-in.
void poll_device_sign_in(AccountService& account, WorkerState& worker, const WorkerOptions& options);

//! Makes the accepted token the session: the user's saved links, a local
//! sign-out of what was there, the session files, the sign-out marker gone,
//! then the saved viewers restored. "Sign-in was canceled" when the sign-in
//! generation moved past `generation`.
[[nodiscard]] std::expected<void, AppError> complete_device_sign_in(AccountService& account, const Token& token,
                                                      std::uint64_t generation, const WorkerOptions& options);

//! Registers this host for account sharing under `expected_generation`:
//! hosting on, the host identity awaited, "/hosts/register", the account
//! binding committed, the session saved as published.
[[nodiscard]] std::expected<void, AppError> register_host(AccountService& account, std::uint64_t expected_generation,
                                            const WorkerOptions& options);

//! Starts the viewer instance of each saved link of the session whose folder
//! holds "remote/config.json", in link order, and keeps those whose identity
//! is the link's host key; the first that does not match (or is late) is
//! stopped and ends the restore.
[[nodiscard]] std::expected<void, AppError> restore_saved_viewers(AccountService& account, const WorkerOptions& options);

//! Reads the whole directory (at most 100 pages of 100) and replaces the
//! account's directory and, for a registered host, its publication list.
[[nodiscard]] std::expected<void, AppError> refresh_desktop_directory(AccountService& account, const WorkerOptions& options);

//! The UUID, length and access rules of one directory entry.
[[nodiscard]] std::expected<void, AppError> validate_directory_desktop(const DirectoryDesktop& desktop);

}  // namespace zintu::account
