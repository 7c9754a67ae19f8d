/*
 * Answers remote devices' requests about the provider accounts of a desktop, and runs the host
 * owner's own provider sign-ins. A device's request enters through provider_accounts, which checks
 * it against hosting and the device's identity, then locks the setup registry and hands over to
 * SetupCall; there one carry_out overload per kind of operation does the work. A sign-in runs a
 * provider tool in a terminal over a private folder, and its home moves into the data directory
 * once the credentials verify. Setup records are keyed by connection and request identifier, while
 * sign_in_worker watches each device sign-in from its own thread, so sign-in state is touched
 * under its own mutex. The owner's sign-in uses the same terminal and folder helpers but stays
 * outside the registry.
 */
#include "remote_hosting/provider_account_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "account/transfer.h"
#include "account_status/account_status.h"
#include "account_status/broker_inspector.h"
#include "guest_accounts/guest_accounts.h"
#include "host/agent_runtime.h"
#include "host/command_hooks.h"
#include "host/execute.h"
#include "host/state.h"
#include "zintu/access/provider_access.h"
#include "zintu/access/space_access.h"
#include "zintu/commands/action.h"
#include "zintu/filesystem/tree.h"
#include "zintu/identities/error.h"
#include "zintu/json/codec.h"
#include "zintu/json/value.h"
#include "zintu/launch/profile.h"
#include "zintu/os/digest.h"
#include "zintu/os/random.h"
#include "zintu/os/text.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/utf8.h"
#include "zintu/providers/launch.h"

namespace zintu::remote_hosting {

using remote_service::AccountIdentity;
using remote_service::hosting_enabled;
using remote_service::kMaxClosedConnections;
using remote_service::kMaxSetupRecords;
using remote_service::kSetupLifetime;
using remote_service::make_private_folder;
using remote_service::ProviderSetups;
using remote_service::RemoteState;
using remote_service::remove_private_tree;
using remote_service::SetupInstant;
using remote_service::SetupRecord;
using remote_service::SharedSignIn;
using remote_service::SignInState;
using remote_service::upgrade_host;
namespace {

using wire::LoginPhase;
using wire::ProviderAccountOperation;
using Op = ProviderAccountOperation;

std::unexpected<AppError> fail_with(std::string_view text) { return std::unexpected(AppError::from_text(std::string(text))); }

std::string os_error_text(int error) { return std::system_category().message(error); }

// Both halves carry the same text, so the device reads the actual reason. That differs from
// setup_failure, where the device gets only kSetupFailed and the cause stays in the second half.
ProviderSetupError denial(std::string_view text) {
  return {remote::HostCallbackError::denied(std::string(text)), std::string(text)};
}
// Once the setup registry is locked, the device learns nothing of the cause.
ProviderSetupError setup_failure(std::string cause) {
  return {remote::HostCallbackError::failed(std::string(kSetupFailed)), std::move(cause)};
}
std::unexpected<ProviderSetupError> setup_failed(std::string cause) {
  return std::unexpected(setup_failure(std::move(cause)));
}
std::unexpected<ProviderSetupError> setup_failed(const AppError& cause) { return setup_failed(cause.message()); }

bool same_identity(const AccountIdentity& a, const AccountIdentity& b) {
  return a.user_id == b.user_id && a.binding == b.binding;
}

const account_status::CredentialInspector& inspector_of(const std::shared_ptr<identities::IdentityBroker>& broker,
                                                        std::optional<account_status::BrokerInspector>& keep) {
  class NoIdentities final : public account_status::CredentialInspector {
   public:
    std::expected<account_status::CredentialVerdict, AppError> verdict(domain::Provider, std::string_view,
                                                             const std::filesystem::path&) const override {
      return fail_with("Provider identities are not available");
    }
  };
  static const NoIdentities none;
  if (!broker) return none;
  keep.emplace(broker);
  return *keep;
}

// Whether the home `folder`/accounts/{id} holds a sign-in the provider
// identities verify.
bool holds_verified_sign_in(const std::shared_ptr<identities::IdentityBroker>& broker,
                            const std::filesystem::path& folder, const domain::Account& account) {
  std::optional<account_status::BrokerInspector> keep;
  // RefreshAvailable and Configured count as much as SignedIn. Any status not named here,
  // including one added later, is treated as no sign-in, so a waiting sign-in simply goes on
  // waiting.
  switch (account_status::account_credential_status(inspector_of(broker, keep), folder, account)) {
    case account_status::AccountCredentialStatus::SignedIn:
    case account_status::AccountCredentialStatus::RefreshAvailable:
    case account_status::AccountCredentialStatus::Configured:
      return true;
    default:
      return false;
  }
}

std::filesystem::path account_home_in(const std::filesystem::path& folder, const Uuid& account) {
  return folder / "accounts" / account.to_string();
}

// Moves `source` to accounts/{id} of the data directory: the `accounts`
// folder made when missing and refused when it is a link, the destination
// refused when anything stands there.
[[nodiscard]] std::expected<std::filesystem::path, AppError> move_account_home(const std::filesystem::path& data_dir,
                                                                 const Uuid& account,
                                                                 const std::filesystem::path& source) {
  const std::filesystem::path accounts = data_dir / "accounts";
  struct stat st {};
  // lstat looks at the entry itself, so a link named `accounts` fails S_ISDIR even when it points
  // to a folder. stat would follow the link and let account homes land outside the data directory.
  if (::lstat(accounts.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail_with(kInvalidAccountDirectory);
  } else if (errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(accounts, ec);
    if (ec) return fail_with(ec.message());
    // The entry is looked at again after creation, because create_directories also succeeds when
    // something suitable already stands there, such as a link to a folder that appeared since the
    // first lstat.
    if (::lstat(accounts.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail_with(kInvalidAccountDirectory);
  } else {
    return fail_with(os_error_text(errno));
  }
  const std::filesystem::path destination = accounts / account.to_string();
  if (::lstat(destination.c_str(), &st) == 0) return fail_with(kAccountExists);
  // Only ENOENT proves that the name is free. Another error, such as a missing permission, leaves
  // that unknown and ends the move; errno is still the one lstat set, since nothing runs in
  // between.
  if (errno != ENOENT) return fail_with(os_error_text(errno));
  // rename moves the whole home in one step, so no half-copied home appears under its final name.
  // It works only within one file system, which is why sources are private folders made under the
  // same data directory.
  if (::rename(source.c_str(), destination.c_str()) != 0) return fail_with(os_error_text(errno));
  return destination;
}

// The spaces of the desktop in which the device resolves `account` of
// `provider` (none: the space's default).
bool resolves_in_some_space(const domain::AppState& state, const domain::Principal& principal,
                            const std::vector<const domain::Space*>& spaces, domain::Provider provider,
                            std::optional<Uuid> account) {
  // With no visible space the range is empty and the answer is false, so an account is never
  // usable by default. A single space that resolves it is enough.
  return std::ranges::any_of(spaces, [&](const domain::Space* space) {
    return access::resolve_space_account(state, principal, *space, provider, account).has_value();
  });
}

// Tells whether the device may use accounts of the host's owner on this desktop. General access is
// needed first; then either the Codex default resolves in a visible space, or some account owned
// by the host person does. Without a host person the second way is closed.
bool owner_accounts_open(const domain::AppState& state, const domain::Principal& principal, const Uuid& desktop) {
  if (!access::check_provider_account_access(state, principal, desktop, std::nullopt)) return false;
  const std::vector<const domain::Space*> spaces = access::visible_spaces(state, principal, desktop);
  if (resolves_in_some_space(state, principal, spaces, domain::Provider::Codex, std::nullopt)) return true;
  const domain::Person* host_person = state.host_person();
  if (host_person == nullptr) return false;
  return std::ranges::any_of(state.accounts, [&](const domain::Account& account) {
    return state.account_owner(account.id) == host_person->id &&
           resolves_in_some_space(state, principal, spaces, account.provider, account.id);
  });
}

// True when T is one of Ts. The two templated carry_out overloads use it in their constraints to
// divide the operations between them, so a new operation type must be added to one list or get its
// own overload, or the visit in run does not compile.
template <class T, class... Ts>
constexpr bool kSetupOperation = (std::is_same_v<T, Ts> || ...);

// Names the operations that would bring a new account in. provider_accounts refuses exactly these
// for a desktop marked shared-only, while listing, disconnecting and the steps of a running
// sign-in still pass.
bool is_setup_request(const ProviderAccountOperation& operation) {
  return std::holds_alternative<Op::StartLogin>(operation.v) || std::holds_alternative<Op::AddApiKey>(operation.v) ||
         std::holds_alternative<Op::Import>(operation.v);
}

// The answer to a setup or sign-in request: the listing, what the record
// added, and the sign-in's view.
wire::ProviderAccountResponse record_answer(wire::ProviderAccountResponse base, const Uuid& id,
                                            const SetupRecord& record) {
  if (record.added) base.added = record.account.id;
  if (record.login) {
    // The watch thread may end the sign-in at any moment, so phase, message and terminal are read
    // together under its lock. Callers must have released that lock before coming here.
    std::lock_guard lock(record.login->mu);
    base.login = login_screen_text(id, record.account.id, record.login->state);
  }
  return base;
}

// Everything of one call from the locked registry on.
class SetupCall {
 public:
  SetupCall(const std::shared_ptr<RemoteState>& remote, host::Host& host, std::shared_ptr<host::Host> host_ref,
            const remote::SessionCaller& caller, const wire::ProviderAccountRequest& request,
            const AccountIdentity& identity, std::vector<SetupRecord>& dropped)
      : remote_(*remote),
        remote_ref_(remote),
        setups_(remote->provider_setups),
        host_(host),
        host_ref_(std::move(host_ref)),
        caller_(caller),
        request_(request),
        identity_(identity),
        dropped_(dropped) {}

  // Expects the registry lock to be held by the caller for the whole call. The listing made here
  // before the operation serves as the answer for operations that change nothing; those that do
  // change accounts fetch a new one through relisted.
  std::expected<wire::ProviderAccountResponse, ProviderSetupError> run() {
    if (!hosting_enabled(remote_)) return setup_failed("Hosting was switched off");
    // connection_closed leaves its mark under the same registry lock. A request that was still on
    // its way when the connection closed is therefore stopped here, and cannot add a record after
    // that connection's records were cleared.
    if (setups_.closed_connections.contains(caller_.session)) return setup_failed("The connection has closed");
    sweep();
    auto base = list_shared_accounts(host_, caller_.device, request_.desktop, identity_);
    if (!base) return setup_failed(base.error());
    auto answer = std::visit([&](const auto& op) { return carry_out(op, std::move(*base)); }, request_.operation.v);
    if (!answer) return answer;
    if (auto bad = wire::validate_provider_account_response(*answer, request_)) return setup_failed(*bad);
    return answer;
  }

 private:
  void sweep() {
    const SetupInstant now = setups_.clock();
    for (auto it = setups_.records.begin(); it != setups_.records.end();) {
      // A record is dropped at exactly kSetupLifetime as well as beyond it. Expired records go
      // before any lookup or count, so they neither answer a repeated request nor use up the
      // limits.
      if (now - it->second.created >= kSetupLifetime) {
        dropped_.push_back(std::move(it->second));
        it = setups_.records.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::expected<wire::ProviderAccountResponse, ProviderSetupError> carry_out(const Op::List&,
                                                                             wire::ProviderAccountResponse base) {
    return base;
  }

  std::expected<wire::ProviderAccountResponse, ProviderSetupError> carry_out(const Op::Disconnect& op,
                                                                             wire::ProviderAccountResponse base) {
    // The base listing was just made for this very identity, so `yours` is a current answer. An
    // account that is merely shared with the device, or unknown to it, is refused before anything
    // changes.
    const bool own = std::ranges::any_of(
        base.accounts, [&](const wire::SharedProviderAccount& a) { return a.id == op.account && a.yours; });
    if (!own) return setup_failed("The account is not this device's own");
    // The account is disconnected in the state first, and its secret and home are removed
    // afterwards. If a later removal fails, the device gets an error but the account is already
    // disconnected.
    if (auto done = guest_accounts::disconnect_provider_account(host_, caller_.device, request_.desktop, op.account);
        !done) {
      return setup_failed(done.error());
    }
    auto state = host::shared_app_state(host_);
    if (!state) return setup_failed(state.error());
    auto account = std::ranges::find((*state)->accounts, op.account, &domain::Account::id);
    // Only accounts set up with an API key carry a secret reference here; for the others the
    // credential store is not needed, and a host without one can still disconnect them.
    if (account != (*state)->accounts.end() && account->secret_ref) {
      if (!setups_.secrets.remove) return setup_failed("Credential store unavailable");
      if (auto removed = setups_.secrets.remove(*account->secret_ref); !removed) return setup_failed(removed.error());
    }
    if (auto removed = remove_private_tree(account_home_in(host::data_dir_of(host_), op.account)); !removed) {
      return setup_failed(removed.error());
    }
    return relisted();
  }

  template <class Sign>
    requires kSetupOperation<Sign, Op::ReadLogin, Op::LoginInput, Op::CancelLogin>
  std::expected<wire::ProviderAccountResponse, ProviderSetupError> carry_out(const Sign& op,
                                                                             wire::ProviderAccountResponse) {
    // The connection is part of the key, so a sign-in can be read or driven only over the
    // connection that started it. The same identifier sent over another connection finds nothing.
    auto found = setups_.records.find({caller_.session, op.id});
    if (found == setups_.records.end()) return setup_failed("No setup under this request identifier");
    SetupRecord& record = found->second;
    // The key alone is not enough: the device's identity may have changed since the sign-in
    // started, and a request may name another desktop. Either one ends the step before the sign-in
    // is touched.
    if (record.device != caller_.device || record.desktop != request_.desktop ||
        !same_identity(record.identity, identity_)) {
      return setup_failed("The sign-in belongs to another device, desktop or identity");
    }
    if (!record.login) return setup_failed("The request is not a sign-in");
    std::optional<std::string> refusal;
    {
      // The lock covers the whole step, so the watch cannot cancel the sign-in while its account
      // is being installed. The block ends before record_answer, which takes the same lock again.
      std::lock_guard lock(record.login->mu);
      refusal = step_sign_in(op, record, record.login->state);
    }
    if (refusal) return setup_failed(std::move(*refusal));
    auto listing = relisted();
    if (!listing) return listing;
    return record_answer(std::move(*listing), op.id, record);
  }

  // The sign-in step under the sign-in's lock; the cause of a failure.
  template <class Sign>
  std::optional<std::string> step_sign_in(const Sign& op, SetupRecord& record, SignInState& login) {
    // A finished sign-in does not change any more. Reading, typing or cancelling after the end
    // succeeds and just returns the final view, so a cancel that arrives after the account was
    // connected does not undo it.
    if (login.phase != LoginPhase::Waiting) return std::nullopt;
    if constexpr (std::is_same_v<Sign, Op::CancelLogin>) {
      finish_sign_in_view(login, LoginPhase::Cancelled, kSignInCancelled);
      return std::nullopt;
    } else {
      // Credentials are checked before the exit status, because a tool may write its sign-in and
      // exit at once; the other order would report that as a failure. A key sent with the request
      // that finds the sign-in verified is not typed.
      if (holds_verified_sign_in(remote_.identities, login.folder.path(), record.account)) {
        // Finishing the view first ends the terminal, so the tool is told to stop before its home
        // is moved away. If the installation then fails, the second call finds no terminal left
        // and only replaces phase and message.
        finish_sign_in_view(login, LoginPhase::Connected, kGuestConnected);
        auto installed = install_guest_account(host_, caller_.device, request_.desktop, record.account,
                                               account_home_in(login.folder.path(), record.account.id));
        if (!installed) {
          finish_sign_in_view(login, LoginPhase::Failed, kAccessChangedDuringSignIn);
          return installed.error().message();
        }
        record.added = true;
        return std::nullopt;
      }
      if (login.terminal && login.terminal->terminal_exit_status()) {
        finish_sign_in_view(login, LoginPhase::Failed, kProviderExited);
        return std::nullopt;
      }
      if constexpr (std::is_same_v<Sign, Op::LoginInput>) {
        if (!login.terminal) return std::string("The sign-in terminal is gone");
        if (auto written = login.terminal->write_terminal_input(login_key_bytes(op.input)); !written) {
          return written.error().message();
        }
      }
      return std::nullopt;
    }
  }

  template <class Setup>
    requires kSetupOperation<Setup, Op::StartLogin, Op::AddApiKey, Op::Import>
  std::expected<wire::ProviderAccountResponse, ProviderSetupError> carry_out(const Setup& op,
                                                                             wire::ProviderAccountResponse base) {
    // The digest covers the whole request, so a repeated request can be told from a different one
    // under the same identifier without keeping its content, which may hold a key or credential,
    // in the record.
    const auto digest = os::sha256_bytes(json::to_json(request_));
    const std::pair<Uuid, Uuid> key{caller_.session, op.id};
    // A device that lost the answer may send the same request again and gets the existing record's
    // view instead of a second account. This comes before the limits, so a retry works even when
    // the registry is full. Setups that failed left no record, so their identifier can be used
    // anew.
    if (auto found = setups_.records.find(key); found != setups_.records.end()) {
      const SetupRecord& record = found->second;
      if (record.device != caller_.device || !same_identity(record.identity, identity_) ||
          record.desktop != request_.desktop || record.digest != digest) {
        return setup_failed("The request identifier was used for another request");
      }
      return record_answer(std::move(base), op.id, record);
    }
    if (setups_.records.size() >= kMaxSetupRecords) return setup_failed("Too many provider setups");
    std::size_t waiting = 0;
    std::size_t waiting_here = 0;
    for (const auto& [_, record] : setups_.records) {
      // API key and import records have no sign-in and count only towards kMaxSetupRecords.
      // Finished sign-ins are skipped too, so cancelling one makes room at once.
      if (!record.login) continue;
      std::lock_guard lock(record.login->mu);
      if (record.login->state.phase != LoginPhase::Waiting) continue;
      ++waiting;
      if (record.device == caller_.device) ++waiting_here;
    }
    // These limits bound the terminals running at one time. A device with two waiting sign-ins is
    // refused a third even on an otherwise idle host, and with eight waiting across all devices a
    // ninth is refused to everyone.
    if (waiting >= 8) return setup_failed("Too many pending sign-ins on this host");
    if (waiting_here >= 2) return setup_failed("Too many pending sign-ins of this device");

    SetupRecord record;
    record.identity = identity_;
    record.account = domain::Account{new_id(), op.provider, std::string(os::trim_white_space(op.label)),
                                     domain::AccountAccess::Native, std::nullopt};
    record.device = caller_.device;
    record.desktop = request_.desktop;
    record.digest = digest;
    if (auto prepared = prepare(op, record); !prepared) return std::unexpected(std::move(prepared.error()));
    // The lifetime starts when the preparation is done, not when the request came in. Only a
    // prepared record reaches the registry; the key was found free above and the registry lock is
    // still held, so the insertion takes place.
    record.created = setups_.clock();
    auto [inserted, _] = setups_.records.emplace(key, std::move(record));
    // A sign-in that has only started adds no account, so the listing from the start of the call
    // still holds. An added account is missing from that listing, hence the new one.
    if (!inserted->second.added) return record_answer(std::move(base), op.id, inserted->second);
    auto listing = relisted();
    if (!listing) return listing;
    return record_answer(std::move(*listing), op.id, inserted->second);
  }

  std::expected<void, ProviderSetupError> prepare(const Op::AddApiKey& op, SetupRecord& record) {
    if (!providers::provider_profile(op.provider).accepts_api_key_env(op.env_var)) {
      return setup_failed("The provider takes no API key in " + op.env_var);
    }
    // `remove` is demanded before anything is written, because it is needed to take the secret
    // back if the account cannot be committed.
    if (!setups_.secrets.write || !setups_.secrets.remove) return setup_failed("Credential store unavailable");
    const std::string reference = "secret:guest-account-" + record.account.id.to_string();
    json::Object document;
    document.push_back("env_var", json::Value(op.env_var));
    document.push_back("key", json::Value(op.key));
    json::Value secret(std::move(document));
    std::string text = json::to_text(secret);
    auto stored = setups_.secrets.write(reference, text);
    // The text is wiped before the result is looked at, so that it happens after a failed write
    // too.
    identities::wipe_string(text);
    if (!stored) return setup_failed(stored.error());
    record.account.access = domain::AccountAccess::Api;
    record.account.secret_ref = reference;
    // The secret is stored before the account that refers to it, so a committed account does not
    // point to a secret that was never written. On failure the secret is removed again.
    if (auto committed =
            guest_accounts::commit_provider_account(host_, caller_.device, request_.desktop, record.account);
        !committed) {
      (void)setups_.secrets.remove(reference);
      return setup_failed(committed.error());
    }
    record.added = true;
    return {};
  }

  std::expected<void, ProviderSetupError> prepare(const Op::Import& op, SetupRecord& record) {
    auto credential = account::read_transferable_credential(account::transfer_provider(op.provider), op.document);
    if (!credential) return setup_failed(std::string(credential.error().message()));
    auto folder = make_private_folder(host::data_dir_of(host_), "guest-import-");
    if (!folder) return setup_failed(folder.error());
    const std::filesystem::path relative(credential->relative_path);
    const std::filesystem::path target = folder->path() / relative;
    // The path comes from the imported document's reader and must stay inside the private folder.
    // Joining an absolute path would replace the folder altogether, and a `..` part could climb
    // out: `a/../../b` is refused for its parts, without being resolved.
    if (relative.empty() || relative.is_absolute() || !target.has_parent_path() ||
        std::ranges::any_of(relative, [](const std::filesystem::path& part) { return part == ".."; })) {
      return setup_failed("Invalid credential path");
    }
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return setup_failed(ec.message());
    {
      // O_EXCL makes the open fail if the name already exists, and O_NOFOLLOW refuses a link as
      // the last part, so the credential goes into a file created here. The enclosing block closes
      // it before the folder is moved.
      UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!file.valid()) return setup_failed(os_error_text(errno));
      const std::string_view bytes = credential->document.view();
      // write may take only part of the data. With 10 bytes of which the first call takes 6,
      // `done` becomes 6 and the next call offers the remaining 4. A call interrupted by a signal
      // is repeated without advancing.
      for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return setup_failed(os_error_text(errno));
        done += static_cast<std::size_t>(n);
      }
      // The mode given to open is reduced by the process's umask; fchmod sets it exactly, so the
      // file stays readable and writable for its owner whatever the umask.
      if (::fchmod(file.get(), 0600) != 0) return setup_failed(os_error_text(errno));
    }
    // The private folder itself becomes the account's home, unlike a sign-in, where the home lies
    // deeper, under accounts/{id} of its folder.
    if (auto installed = install_guest_account(host_, caller_.device, request_.desktop, record.account,
                                               folder->path());
        !installed) {
      return setup_failed(installed.error());
    }
    record.added = true;
    return {};
  }

  std::expected<void, ProviderSetupError> prepare(const Op::StartLogin&, SetupRecord& record) {
    auto started = start_guest_login(host_, record.account);
    if (!started) return setup_failed(started.error());
    record.login = std::make_shared<SharedSignIn>(std::move(*started));
    // The watch is given its values by copy, and it holds the host's remote state and the sign-in
    // weakly. It therefore keeps neither alive: once the record is dropped, the thread notices and
    // ends.
    SignInWatchValues watch{remote_ref_, caller_.device, request_.desktop, identity_, record.login};
    if (auto spawned = remote_hosting::spawn_private_sign_in_watch(std::move(watch), &sign_in_worker,
                                                                   remote_.provider_setups.watches);
        !spawned) {
      return setup_failed(spawned.error());
    }
    return {};
  }

  std::expected<wire::ProviderAccountResponse, ProviderSetupError> relisted() {
    auto listing = list_shared_accounts(host_, caller_.device, request_.desktop, identity_);
    if (!listing) return setup_failed(listing.error());
    return std::move(*listing);
  }

  RemoteState& remote_;
  // Weak, because it is passed on to the watch thread, which must not prolong the life of the
  // remote state. The call itself uses remote_, kept alive by the caller's shared pointer.
  std::weak_ptr<RemoteState> remote_ref_;
  ProviderSetups& setups_;
  host::Host& host_;
  std::shared_ptr<host::Host> host_ref_;
  const remote::SessionCaller& caller_;
  const wire::ProviderAccountRequest& request_;
  const AccountIdentity& identity_;
  std::vector<SetupRecord>& dropped_;
};

}  // namespace

// ----- the operation -----

[[nodiscard]] std::expected<AccountIdentity, AppError> device_account_identity(host::Host& host, const Uuid& device,
                                                                 const Uuid& desktop) {
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  // The guard is optional; when it is not set, the identity rests on the application state alone.
  // When set, it must vouch for the device before any identity is returned.
  if (host::account_guards_of(host).check_device) {
    if (auto vouched = host::account_guards_of(host).check_device(domain::Principal::device(device), **state);
        !vouched) {
      return std::unexpected(std::move(vouched.error()));
    }
  }
  return access::account_identity_for_device(**state, device, desktop);
}

[[nodiscard]] std::expected<wire::ProviderAccountResponse, AppError> list_shared_accounts(host::Host& host, const Uuid& device,
                                                                           const Uuid& desktop,
                                                                           const AccountIdentity& identity) {
  auto shared = host::shared_app_state(host);
  if (!shared) return std::unexpected(std::move(shared.error()));
  const domain::AppState& state = **shared;
  auto current = access::account_identity_for_device(state, device, desktop);
  if (!current) return std::unexpected(std::move(current.error()));
  // The caller found its identity earlier, from a state that may have been replaced since.
  // Comparing again against the state used for this listing keeps accounts of one identity from
  // being shown under another.
  if (!same_identity(*current, identity)) return fail_with("The device's account identity changed");

  const domain::Principal principal = domain::Principal::device(device);
  wire::ProviderAccountResponse response;
  response.desktop = desktop;
  response.owner_accounts = owner_accounts_open(state, principal, desktop);
  const std::vector<const domain::Space*> spaces = access::visible_spaces(state, principal, desktop);
  for (const domain::Account& account : state.accounts) {
    if (response.accounts.size() > kMaxSetupRecords) break;
    const auto owner = state.provider_accounts.accounts.find(account.id);
    const bool yours = owner != state.provider_accounts.accounts.end() && same_identity(owner->second, identity);
    // Both conditions matter: the account must resolve in a visible space, even when it is the
    // device's own. Only the separate access check is waived for own accounts, and a disconnected
    // account that passes is still listed, with its last field false.
    if (!resolves_in_some_space(state, principal, spaces, account.provider, account.id)) continue;
    if (!yours && !access::check_provider_account_access(state, principal, desktop, account.id)) continue;
    response.accounts.push_back(wire::SharedProviderAccount{account.id, account.provider, account.label,
                                                            account.access, yours,
                                                            !state.provider_accounts.disconnected.contains(account.id)});
  }
  return response;
}

[[nodiscard]] std::expected<wire::ProviderAccountResponse, ProviderSetupError> provider_accounts(
    const std::shared_ptr<RemoteState>& remote_ref, const remote::SessionCaller& caller,
    const wire::ProviderAccountRequest& request) {
  RemoteState& remote = *remote_ref;
  // Checks up to the registry lock are ordered from the cheapest on and change nothing. Most of
  // their refusals are denials whose text the device may read.
  if (auto bad = wire::validate_provider_account_operation(request)) return std::unexpected(denial(*bad));
  if (!hosting_enabled(remote)) return std::unexpected(denial(kHostingDisabled));
  auto host = upgrade_host(remote);
  if (!host) {
    return std::unexpected(
        ProviderSetupError{remote::HostCallbackError::failed(std::string(kZintuUnavailable)), host.error().message()});
  }
  auto identity = device_account_identity(**host, caller.device, request.desktop);
  if (!identity) return std::unexpected(denial(kSetupNeedsConfigure));
  if (is_setup_request(request.operation)) {
    if (auto state = host::shared_app_state(**host)) {
      const auto entry = (*state)->provider_accounts.devices.find(caller.device);
      if (entry != (*state)->provider_accounts.devices.end() && entry->second.shared_only.contains(request.desktop)) {
        return std::unexpected(denial(kSharedAccountsOnly));
      }
    }
  }
  // Records the call drops (with their sign-ins' terminals and folders) go
  // after the registry is unlocked.
  std::vector<SetupRecord> dropped;
  // Declared after `dropped`, the lock is destroyed before it, since locals go in reverse order.
  // Swapping the two lines would end terminals and delete folders while other calls wait for the
  // registry.
  std::lock_guard lock(remote.provider_setups.mu);
  return SetupCall(remote_ref, **host, *host, caller, request, *identity, dropped).run();
}

[[nodiscard]] std::expected<void, AppError> install_guest_account(host::Host& host, const Uuid& device, const Uuid& desktop,
                                                    const domain::Account& account,
                                                    const std::filesystem::path& source) {
  // The home is moved before the account is committed, so a committed account already has its
  // files in place. If the commit fails, the moved home is deleted, not put back, and the source
  // is gone as well: the setup has to start over.
  auto destination = move_account_home(host::data_dir_of(host), account.id, source);
  if (!destination) return std::unexpected(std::move(destination.error()));
  if (auto committed = guest_accounts::commit_provider_account(host, device, desktop, account); !committed) {
    (void)remove_private_tree(*destination);
    return committed;
  }
  return {};
}

// Drops the setups of a closed connection and remembers the connection, so that late requests on
// it are refused by SetupCall. As in provider_accounts, `dropped` stands before the lock so that
// the records are destroyed after the unlock.
void connection_closed(RemoteState& remote, const Uuid& connection) {
  std::vector<SetupRecord> dropped;
  std::lock_guard lock(remote.provider_setups.mu);
  ProviderSetups& setups = remote.provider_setups;
  for (auto it = setups.records.begin(); it != setups.records.end();) {
    if (it->first.first == connection) {
      dropped.push_back(std::move(it->second));
      it = setups.records.erase(it);
    } else {
      ++it;
    }
  }
  const SetupInstant now = setups.clock();
  std::erase_if(setups.closed_connections, [&](const auto& entry) { return now - entry.second >= kSetupLifetime; });
  // Room is made before the insertion, which is why the test is `>=`: a full map of
  // kMaxClosedConnections entries loses its oldest one and is exactly full again afterwards.
  while (setups.closed_connections.size() >= kMaxClosedConnections) {
    setups.closed_connections.erase(std::ranges::min_element(
        setups.closed_connections, [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  setups.closed_connections[connection] = now;
}

void clear_setups(RemoteState& remote) { clear_setups(remote.provider_setups); }

// ----- sign-ins -----

[[nodiscard]] std::expected<SignInState, AppError> start_guest_login(host::Host& host, const domain::Account& account) {
  auto folder = make_private_folder(host::data_dir_of(host), "guest-login-");
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The home sits at accounts/{id} below the private folder, the layout holds_verified_sign_in
  // expects. The folder can thus be checked like a data directory before anything has moved.
  const std::filesystem::path home = account_home_in(folder->path(), account.id);
  const std::filesystem::path work = folder->path() / "work";
  std::error_code ec;
  std::filesystem::create_directories(work, ec);
  if (ec) return fail_with(ec.message());

  providers::SignInRequest request;
  request.cwd = work.native();
  request.provider = account.provider;
  request.account = providers::LaunchAccount{providers::LaunchAccount::Home{account.label, home.native()}};
  request.executables = host::agent_runtime_of(host)->hooks().provider_executables;
  // The one who signs in is elsewhere: the tool shows a code instead of
  // opening a browser on this machine.
  request.device_code = true;
  // The tool, and whatever the typing device makes it run, may write only its
  // private home and working folder (the preparation adds what the launch
  // itself needs); the network stays open for the provider's sign-in.
  request.grant = terminal::ConfinementGrant{{}, {home.native(), work.native()}, true};
  auto prepared = providers::prepare_sign_in_launch(request);
  if (!prepared) return fail_with(prepared.error().message());

  terminal::Env env = std::move(prepared->env);
  // These variables would lead the tool to the SSH agent, the display and the session bus of the
  // user running the host. HOME is then pointed at the private home, so that files the tool keeps
  // there are found by the credential check.
  for (const char* name : {"SSH_AUTH_SOCK", "XDG_RUNTIME_DIR", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) env.erase(name);
  env["HOME"] = home.native();
  env["NO_OPEN_BROWSER"] = "1";
  // A tool that ignores NO_OPEN_BROWSER and starts $BROWSER runs a command that does nothing but
  // fail. SSH sets SSH_CONNECTION in its sessions, so a tool that looks for it takes itself to be
  // on a remote machine.
  env["BROWSER"] = "/usr/bin/false";
  env["SSH_CONNECTION"] = "127.0.0.1 0 127.0.0.1 0";
  terminal::CommandSpec spec{std::move(prepared->program), std::move(prepared->args), std::move(prepared->cwd),
                             std::move(prepared->grant), std::move(env)};
  auto session = terminal::spawn_terminal_session_with_scrollback(std::move(spec), 36, 100, 0);
  if (!session) return std::unexpected(std::move(session.error()));
  // The folder is moved into the state only now; on each earlier return it is still a local and
  // goes with the function. From here on it lives as long as the sign-in state.
  return SignInState{std::string(kSignInPrompt), std::move(*folder),
                     std::make_shared<terminal::TerminalSession>(std::move(*session)), LoginPhase::Waiting};
}

std::string_view screen_text_prefix(std::string_view screen) {
  // The limit counts bytes, and a plain cut there could split a character of several bytes and
  // leave invalid UTF-8 in the answer; utf8_floor chooses the cut instead. The start of the screen
  // is kept and the end is lost.
  return screen.substr(0, os::utf8_floor(screen, kScreenTextLimit));
}

wire::ProviderLoginView login_screen_text(const Uuid& id, const Uuid& account, const SignInState& login) {
  wire::ProviderLoginView view;
  view.id = id;
  view.phase = login.phase;
  view.text = login.message;
  // The screen is shown only while the terminal exists. finish_sign_in_view clears it, so a
  // finished sign-in shows just its closing message, and the account identifier is given only once
  // it is connected.
  if (login.terminal) {
    const std::string screen = login.terminal->snapshot().plain_text;
    view.text += "\n\n";
    view.text += screen_text_prefix(screen);
  }
  if (login.phase == LoginPhase::Connected) view.account = account;
  return view;
}

std::string login_key_bytes(const wire::LoginKey& key) {
  using K = wire::LoginKey;
  // The bytes are those a terminal sends for the keys: Enter is a carriage return, not a line
  // feed, the arrows are escape sequences, and Backspace is 0x7f. A new key type needs its own
  // branch, as without one the lambda would end without returning a value.
  return std::visit(
      [](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, K::Text>) return k.text;
        if constexpr (std::is_same_v<T, K::Enter>) return "\r";
        if constexpr (std::is_same_v<T, K::Up>) return "\x1b[A";
        if constexpr (std::is_same_v<T, K::Down>) return "\x1b[B";
        if constexpr (std::is_same_v<T, K::Escape>) return "\x1b";
        if constexpr (std::is_same_v<T, K::Tab>) return "\t";
        if constexpr (std::is_same_v<T, K::Backspace>) return "\x7f";
      },
      key.v);
}

void finish_sign_in_view(SignInState& login, LoginPhase phase, std::string_view message) {
  // The terminal is taken out of the state before it is ended, so a second call finds none and
  // only changes phase and message. The private folder is left alone, because a verified home
  // still has to be moved out of it.
  if (std::shared_ptr<terminal::TerminalSession> terminal = std::exchange(login.terminal, nullptr)) {
    (void)terminal->terminate();
  }
  login.phase = phase;
  login.message = std::string(message);
}

// Looks once a second whether a device's sign-in may go on, and cancels it when the time is up,
// hosting is off, or the device's identity is gone or changed. The registry's own sweep runs only
// when a request comes in, so this thread is what ends a sign-in the device has abandoned.
void sign_in_worker(SignInWatchValues values) {
  std::optional<SetupInstant> deadline;
  // If the remote state is already gone, the deadline stays empty, and the first pass finds the
  // sign-in invalid and cancels it.
  if (auto remote = values.remote.lock()) deadline = remote->provider_setups.clock() + kSetupLifetime;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The strong reference lasts for one pass only, so a dropped record is let go within about a
    // second. The mutex below belongs to this object; the lock is declared later and so is
    // released before the reference that may be the last one.
    std::shared_ptr<SharedSignIn> login = values.login.lock();
    if (!login) return;
    bool valid = false;
    // The identity is looked up before the sign-in's lock is taken, so requests reading the screen
    // do not wait for it. The phase is tested afterwards under the lock, so a sign-in that
    // finished in the meantime keeps its result.
    if (std::shared_ptr<RemoteState> remote = values.remote.lock(); remote && deadline) {
      if (remote->provider_setups.clock() < *deadline && hosting_enabled(*remote)) {
        if (auto host = upgrade_host(*remote)) {
          auto identity = device_account_identity(**host, values.device, values.desktop);
          valid = identity && same_identity(*identity, values.identity);
        }
      }
    }
    std::lock_guard lock(login->mu);
    if (login->state.phase != LoginPhase::Waiting) return;
    if (!valid) {
      finish_sign_in_view(login->state, LoginPhase::Cancelled, kSignInAbandoned);
      return;
    }
  }
}

// ----- the owner's sign-in -----

namespace {

bool short_account_name(std::string_view name) {
  // The length counts bytes, not characters: 50 two-byte letters make 100 and pass, while 34
  // three-byte ones make 102 and are refused.
  if (name.empty() || name.size() > 100 || !os::is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) return false;
    ++i;
  }
  return true;
}

}  // namespace

// Starts the owner's sign-in without a registry record or a watch thread. The caller keeps the
// result and must call advance_private_sign_in to move it on; expiry is noticed only in such a
// call. `now` and the later times must come from the same clock.
[[nodiscard]] std::expected<PrivateSignIn, AppError> start_private_sign_in(host::Host& host, domain::Provider provider,
                                                             std::string_view name, SetupInstant now) {
  const std::string_view trimmed = os::trim_white_space(name);
  if (!short_account_name(trimmed)) return fail_with(kShortAccountName);
  domain::Account account{new_id(), provider, std::string(trimmed), domain::AccountAccess::Native, std::nullopt};
  auto login = start_guest_login(host, account);
  if (!login) return std::unexpected(std::move(login.error()));
  return PrivateSignIn{std::move(account), std::move(*login), now};
}

// Takes one step of the owner's sign-in: cancel, expiry, verified credentials, an ended tool and
// typed input are tried in that order, and the first that applies decides. It takes no lock, so
// calls for the same sign-in must not overlap.
[[nodiscard]] std::expected<void, AppError> advance_private_sign_in(PrivateSignIn& sign_in, host::Host& host,
                                                      const std::shared_ptr<identities::IdentityBroker>& broker,
                                                      const std::optional<wire::LoginKey>& input, bool cancel,
                                                      SetupInstant now) {
  SignInState& login = sign_in.login;
  if (login.phase != LoginPhase::Waiting) return {};
  if (cancel) {
    finish_sign_in_view(login, LoginPhase::Cancelled, kSignInCancelled);
    return {};
  }
  if (now - sign_in.created >= kSetupLifetime) {
    finish_sign_in_view(login, LoginPhase::Cancelled, kOwnerSignInExpired);
    return {};
  }
  if (holds_verified_sign_in(broker, login.folder.path(), sign_in.account)) {
    // Both saving steps run in one lambda so that a failure of either reaches the same place
    // below, where the view becomes Failed and the caller still gets the cause. The account is
    // stored by an ordinary UpsertAccount action, not as a guest account tied to a device.
    auto saved = [&]() -> std::expected<void, AppError> {
      auto destination = move_account_home(host::data_dir_of(host), sign_in.account.id,
                                           account_home_in(login.folder.path(), sign_in.account.id));
      if (!destination) return std::unexpected(std::move(destination.error()));
      auto stored = host::execute_action(host, commands::Action{commands::Action::UpsertAccount{sign_in.account}});
      if (!stored) {
        (void)remove_private_tree(*destination);
        return std::unexpected(std::move(stored.error()));
      }
      return {};
    }();
    if (!saved) {
      finish_sign_in_view(login, LoginPhase::Failed, kOwnerSignInSaveFailed);
      return saved;
    }
    finish_sign_in_view(login, LoginPhase::Connected, kOwnerConnected);
    return {};
  }
  if (login.terminal && login.terminal->terminal_exit_status()) {
    finish_sign_in_view(login, LoginPhase::Failed, kProviderExited);
    return {};
  }
  if (input) {
    if (!login.terminal) return fail_with(kSignInEnded);
    return login.terminal->write_terminal_input(login_key_bytes(*input));
  }
  return {};
}

}  // namespace zintu::remote_hosting
