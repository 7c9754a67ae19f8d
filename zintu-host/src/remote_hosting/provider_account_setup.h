#pragma once
// The provider accounts of a remote desktop as a paired device manages them
// (HostHandler::provider_accounts): the listing of the accounts it may
// choose, adding an account from an API key or an imported credential
// document, disconnecting one of its own, and signing in through the
// provider's own tool, which runs confined in a private throw-away home
// inside a pseudo-terminal whose screen the device reads and into which it
// types. The owner's sign-in on this host uses the same sign-in machinery
// (start_private_sign_in).
//
// Runs on the session layer's blocking threads. Once a call has checked the
// request, hosting and the device (its identity, a desktop of shared
// accounts only), it holds the setup registry's mutex to its end, store work
// included; the registry mutex comes before the store lock and before a
// sign-in's mutex. Each remote sign-in has a watch thread that takes only
// the sign-in's mutex.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/handle.h"
#include "remote_hosting/device_view.h"
#include "remote_hosting/sign_in_watch.h"
#include "remote_service/provider_setups.h"
#include "remote_service/remote.h"
#include "zintu/domain/account.h"
#include "zintu/error/app_error.h"
#include "zintu/handler/host_handler.h"
#include "zintu/json/uuid.h"
#include "zintu/wire/accounts.h"

namespace zintu::remote_hosting {

inline constexpr std::string_view kSetupNeedsConfigure =
    "Provider setup requires permission to configure agents on this desktop.";
inline constexpr std::string_view kSharedAccountsOnly =
    "This desktop uses the owner's shared accounts. Choose one, or ask the owner to share a saved sign-in, API or "
    "team account with your space or to allow your own sign-in.";
inline constexpr std::string_view kSetupFailed =
    "Could not complete provider setup. Close agents using this account, check the provider installation, or start "
    "sign-in again.";
inline constexpr std::string_view kInvalidAccountDirectory = "Invalid account directory";
inline constexpr std::string_view kAccountExists = "Account already exists";

inline constexpr std::string_view kSignInPrompt =
    "Open the provider's sign-in URL in your browser. Enter a code below if requested. This panel is private to your "
    "connection.";
inline constexpr std::string_view kSignInCancelled = "Sign-in cancelled.";
inline constexpr std::string_view kGuestConnected = "Connected. Choose this account when starting or changing an agent.";
inline constexpr std::string_view kAccessChangedDuringSignIn = "Access changed before sign-in completed. Start again.";
inline constexpr std::string_view kProviderExited =
    "The provider exited without a verified sign-in. Try again or use an API key.";
inline constexpr std::string_view kSignInAbandoned = "Sign-in expired or access changed. Start again.";
inline constexpr std::string_view kOwnerSignInExpired = "Sign-in expired. Start again.";
inline constexpr std::string_view kOwnerSignInSaveFailed = "The sign-in could not be saved. Start again.";
inline constexpr std::string_view kOwnerConnected =
    "Signed in on this cloud desktop. Choose this account for agents and terminals here.";
inline constexpr std::string_view kShortAccountName = "Enter a short account name";
inline constexpr std::string_view kSignInEnded = "Sign-in ended";

//! The screen text a view carries at most (bytes, cut at a character start).
inline constexpr std::size_t kScreenTextLimit = 0x7000;

//! A refused request: what the device is told, and the host's own cause
//! (the same text for the denials before the registry is locked).
struct ProviderSetupError {
  remote::HostCallbackError reply;
  std::string cause;
};

//! HostHandler::provider_accounts for `caller` (its session is the calling
//! connection).
[[nodiscard]] std::expected<wire::ProviderAccountResponse, ProviderSetupError> provider_accounts(
    const std::shared_ptr<remote_service::RemoteState>& remote, const remote::SessionCaller& caller,
    const wire::ProviderAccountRequest& request);

//! The device's account identity on `desktop`: the state as loaded (the
//! account's grants applied), the account service's check of the device,
//! then the directory identity.
[[nodiscard]] std::expected<remote_service::AccountIdentity, AppError> device_account_identity(host::Host& host, const Uuid& device,
                                                                                 const Uuid& desktop);

//! The accounts `device` may choose on `desktop` as `identity`, and whether
//! the owner's accounts are open to it; fails when the identity changed.
[[nodiscard]] std::expected<wire::ProviderAccountResponse, AppError> list_shared_accounts(
    host::Host& host, const Uuid& device, const Uuid& desktop, const remote_service::AccountIdentity& identity);

//! Moves the prepared account home `source` to `accounts/{id}` of the data
//! directory and stores the account as the device's guest account; on a
//! refused store the moved home is removed again.
[[nodiscard]] std::expected<void, AppError> install_guest_account(host::Host& host, const Uuid& device, const Uuid& desktop,
                                                    const domain::Account& account,
                                                    const std::filesystem::path& source);

//! The calling connection closed: its setups go, and requests still in
//! flight on it are refused for 600 seconds.
void connection_closed(remote_service::RemoteState& remote, const Uuid& connection);
//! The host stopped hosting: every setup goes.
void clear_setups(remote_service::RemoteState& remote);

// ----- sign-ins -----

//! Prepares a private sign-in folder in the data directory and starts the
//! provider tool for `account` in a confined terminal of 36 rows and 100
//! columns; the folder is removed again on any failure.
[[nodiscard]] std::expected<remote_service::SignInState, AppError> start_guest_login(host::Host& host,
                                                                       const domain::Account& account);

//! The longest start of `screen` of at most kScreenTextLimit bytes that ends
//! at a character boundary.
std::string_view screen_text_prefix(std::string_view screen);

//! The view of a sign-in: the message, then the terminal's screen while it runs.
wire::ProviderLoginView login_screen_text(const Uuid& id, const Uuid& account,
                                          const remote_service::SignInState& login);

//! The bytes a key writes to the terminal.
std::string login_key_bytes(const wire::LoginKey& key);

//! Ends the terminal (TERM, then KILL) and records the outcome.
void finish_sign_in_view(remote_service::SignInState& login, wire::LoginPhase phase, std::string_view message);

using SignInWatchValues = SignInWatch<remote_service::RemoteState, remote_service::SharedSignIn>;
//! The watch thread's body: cancels the sign-in once it is 600 seconds old,
//! hosting is off, the host is gone or the device's identity changed; ends
//! once the sign-in left Waiting or is dropped.
void sign_in_worker(SignInWatchValues values);

//! The owner's own sign-in on this host.
struct PrivateSignIn {
  domain::Account account;
  remote_service::SignInState login;
  remote_service::SetupInstant created;
};

//! A native account named `name` (trimmed; 1 to 100 bytes without control
//! characters, else "Enter a short account name") signing in for `provider`.
[[nodiscard]] std::expected<PrivateSignIn, AppError> start_private_sign_in(host::Host& host, domain::Provider provider,
                                                             std::string_view name, remote_service::SetupInstant now);

//! One step of the owner's sign-in while it is Waiting: a cancel, the
//! 600-second expiry, a verified sign-in saved as a native account, the
//! tool's exit, or the input typed. The sign-in is verified by the provider
//! identities `broker` (none: never verified).
[[nodiscard]] std::expected<void, AppError> advance_private_sign_in(PrivateSignIn& sign_in, host::Host& host,
                                                      const std::shared_ptr<identities::IdentityBroker>& broker,
                                                      const std::optional<wire::LoginKey>& input, bool cancel,
                                                      remote_service::SetupInstant now);

}  // namespace zintu::remote_hosting
