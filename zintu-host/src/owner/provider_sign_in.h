#pragma once
// The owner's interactive provider sign-ins on this host: start_provider_login
// opens one (the provider tool's own sign-in in a confined terminal) and
// provider_login types into it, cancels it or polls it; both answer with its
// view. A verified sign-in is saved as a native account. The sign-ins live in
// one process-wide table of at most 16, at most 4 of them unfinished, and
// are removed 600 seconds after their start by the first sweep that comes:
// every request sweeps, and each start leaves a "zintu-owner-sig" timer
// thread that sweeps once, 601 seconds later. The table holds its timers; they
// stop, without sweeping, when the table goes (with the process).
//
// A request holds the table's lock for its whole run (the sign-in's step
// included); a timer holds it only while it sweeps. The table is separate
// from the sign-ins of paired devices, which keep their own limits.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "host/handle.h"
#include "remote_hosting/provider_account_setup.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"
#include "zintu/os/poison_mutex.h"
#include "zintu/os/worker_thread.h"
#include "zintu/wire/accounts.h"

namespace zintu::owner {

inline constexpr std::string_view kInvalidSignInInput = "Invalid sign-in input";
inline constexpr std::string_view kSignInUnavailable = "Sign-in is unavailable";
inline constexpr std::string_view kSignInRequestChanged = "Sign-in request changed";
inline constexpr std::string_view kFinishPendingSignIn = "Finish or cancel a pending sign-in first";
inline constexpr std::string_view kSignInGone = "Sign-in expired. Start again";

inline constexpr std::size_t kMaxOwnerSignIns = 16;
inline constexpr std::size_t kMaxUnfinishedOwnerSignIns = 4;
inline constexpr std::size_t kMaxSignInText = 4096;
inline constexpr std::chrono::seconds kSignInTimer{601};

//! The owner's sign-ins by id.
struct OwnerSignIns {
  os::PoisonMutex mu;
  std::map<Uuid, remote_hosting::PrivateSignIn> entries;  // guarded by mu
  //! The monotonic clock of the 600-second rules.
  std::function<remote_service::SetupInstant()> clock = [] { return std::chrono::steady_clock::now(); };
  //! How a timer thread waits before it sweeps: false when `stop` came first.
  std::function<bool(std::chrono::seconds, const std::stop_token&)> sleep = [](std::chrono::seconds d,
                                                                              const std::stop_token& stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  };
  //! The timer threads; they reach the table only weakly (last: they stop
  //! before the rest goes).
  os::WorkerGroup timers;
};

//! The process's table, made empty on first use.
const std::shared_ptr<OwnerSignIns>& owner_sign_ins();

//! Under the table's lock: the unfinished sign-ins 600 seconds old or older
//! are cancelled as expired, and every sign-in that old is removed.
void expire_owner_sign_ins(OwnerSignIns& table);

//! The body of a timer thread: waits 601 seconds, then sweeps the table
//! when it still exists and its lock is usable; nothing when `stop` comes
//! first.
void sign_in_expiry_worker(std::weak_ptr<OwnerSignIns> table, std::stop_token stop = {});

//! {"login": view} of the sign-in under `id`, started for `provider` and
//! `label` unless the table holds it already. Each step checks the sign-in
//! with the provider identities `broker`.
[[nodiscard]] std::expected<json::Value, AppError> start_provider_login(host::Host& host,
                                                          const std::shared_ptr<identities::IdentityBroker>& broker,
                                                          const std::shared_ptr<OwnerSignIns>& table, const Uuid& id,
                                                          domain::Provider provider, std::string_view label);

//! {"login": view} after one step of the sign-in under `id`.
[[nodiscard]] std::expected<json::Value, AppError> provider_login(host::Host& host,
                                                    const std::shared_ptr<identities::IdentityBroker>& broker,
                                                    const std::shared_ptr<OwnerSignIns>& table, const Uuid& id,
                                                    const std::optional<wire::LoginKey>& input, bool cancel);

}  // namespace zintu::owner
