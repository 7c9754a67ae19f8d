#pragma once
// The host's account component: the account service origin it is configured
// for, its private `account` directory, and what the host knows of its
// account — the saved session read at opening and the installed intelligence
// access — behind the account lock. Intelligence features ask it for the
// bearer credential of the evaluation endpoint.
//
// This host has no account worker yet: the session and the intelligence
// access are the ones saved on disk when the host opened.
//
// Thread contract: the component is shared by every thread; its state is
// reached only under the account lock, which nobody holds across a network
// call or a store commit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/records.h"
#include "host/poison_mutex.h"
#include "zintu/error/app_error.h"
#include "zintu/json/fwd.h"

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

//! The signed-in user as the account service describes it.
struct AccountUser {
  std::string id;
  std::string email;
  std::string name;
  bool is_admin = false;
  friend bool operator==(const AccountUser&, const AccountUser&) = default;
};

//! A host of the account whose desktops this user views.
struct ViewerLink {
  std::string host_id;
  std::string host_key;
  friend bool operator==(const ViewerLink&, const ViewerLink&) = default;
};

//! The saved session: the content of `session.json`.
struct Saved {
  std::string service;
  AccountUser user;
  std::string access_token;
  std::uint64_t expires_at = 0;
  bool published = false;
  std::optional<std::string> host_id;
  std::optional<std::string> host_key;
  std::vector<ViewerLink> links;
  friend bool operator==(const Saved&, const Saved&) = default;
};

//! "id", "email" and "name" required, "is_admin" false when absent; other keys ignored.
const json::Record& json_description(json::Tag<AccountUser>);
//! Both keys required; other and repeated keys refused.
const json::Record& json_description(json::Tag<ViewerLink>);
//! Other and repeated keys refused; "host_id" and "host_key" null and
//! "links" empty when absent.
const json::Record& json_description(json::Tag<Saved>);

//! What the host knows of its account, behind the account lock.
struct AccountState {
  std::optional<Saved> session;
  std::optional<AccountUser> user;
  bool published = false;
  //! The text shown to the owner about the saved sign-in.
  std::optional<std::string> error;
  //! A sign-out was asked for and no sign-in has completed since.
  bool sign_out_pending = false;
  std::optional<CloudIntelligence> intelligence;
};

class AccountService {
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

 private:
  const std::string origin_;
  const std::filesystem::path account_dir_;
  host::PoisonMutex mu_;
  AccountState state_;  // guarded by mu_
};

//! Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_time_secs();

//! Checks `text` is a bare HTTPS origin (plain HTTP only for localhost,
//! 127.0.0.1 and [::1]); the URL parser's text when it does not parse.
std::expected<void, AppError> check_account_origin(std::string_view text);

//! The bytes of a private account file: a regular file (not a link) of at
//! most 128 KiB with no group or other permission.
std::expected<std::string, AppError> read_private_account_file(const std::filesystem::path& path);

//! The session checks: a UUID user id, bounded token, e-mail, name and link
//! count, and well-formed links.
std::expected<void, AppError> validate_saved_session(const Saved& saved);

//! Whether an intelligence access is well formed and unexpired now.
bool validate_intelligence_access(const CloudIntelligence& access);

//! Builds the component for the data directory: the origin from
//! `ZINTU_ACCOUNT_URL` (else the default), then the installed intelligence
//! access, the sign-out marker and the saved session from `account`. Only a
//! bad origin and an unreadable sign-out marker fail; a saved file that cannot
//! be used leaves the host signed out, with the owner's message.
std::expected<std::shared_ptr<AccountService>, AppError> open_account_service(const std::filesystem::path& data_dir);

//! The bearer credential of the intelligence features: the installed access
//! when it is for this origin and still valid, else the session's token while
//! it is usable, else none (also when the account lock failed).
std::optional<std::string> intelligence_access_token(AccountService& account);

}  // namespace zintu::account
