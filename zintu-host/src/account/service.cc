/*
 * Keeps the host's account sign-in: it loads and saves private JSON files under the `account`
 * folder, guards the state in memory, and hands the owner's requests to a worker thread.
 * `open_account_service` fills the state and `start_account_worker` opens the job channel; before
 * that, and after `close_account_service`, jobs are turned away. Requests raise a generation
 * counter or set a flag at once and leave the slower work to the job. Functions that take the
 * account lock do so themselves, so a holder releases it before calling another of them.
 * Installing a session or an intelligence access writes the file first and the state second.
 */
#include "account/service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "host/execute.h"
#include "host/handle.h"
#include "host/state.h"
#include "zintu/identity/node_key.h"
#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/io.h"
#include "zintu/os/private_file.h"
#include "zintu/os/text.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/utf8.h"
#include "zintu/skills/url.h"

namespace zintu::account {

namespace service {

// Sizes are in bytes, not characters, and a value exactly at a limit passes.
// `kIntelligenceTokenBytes` is an exact length that includes the prefix.
constexpr std::size_t kTokenBytes = 4096;
constexpr std::size_t kEmailBytes = 320;
constexpr std::size_t kNameBytes = 256;
constexpr std::size_t kLinks = 128;
constexpr std::size_t kDesktopIdBytes = 128;
constexpr std::size_t kIntelligenceTokenBytes = 46;
constexpr std::uint64_t kMaxGeneration = 9007199254740991ULL;
constexpr std::uint64_t kMaxAccessLifetime = 31708800;  // 367 days

AppError text(std::string_view message) { return AppError::from_text(std::string(message)); }

// Spelled out as ASCII ranges, so the answer does not depend on the locale and bytes of multi-byte
// characters fail.
bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The gate of the owner's requests below: for any other principal they return without an error or
// a change of state.
bool is_local_user(const domain::Principal& principal) { return principal.kind == domain::Principal::Kind::User; }

// The expiry second itself is already too late: with `expires_at` 1000 the session works at 999
// and not at 1000. A pending sign-out makes the session unusable at once, although it stays in the
// state until `sign_out_locally`.
bool session_usable(const AccountState& state) {
  return state.session && !state.sign_out_pending && unix_time_secs() < state.session->expires_at;
}

// Validated again on every use because validity depends on the clock; an expired access stays in
// the state but stops counting.
bool access_usable(const AccountState& state, std::string_view origin) {
  return state.intelligence && state.intelligence->service == origin &&
         validate_intelligence_access(*state.intelligence);
}

// The credential of the intelligence features in `state`.
std::optional<std::string> credential(const AccountState& state, std::string_view origin) {
  // An installed access wins over the owner's session. It does not depend on `sign_out_pending`,
  // so a sign-out takes away only the session as a fallback.
  if (access_usable(state, origin)) return state.intelligence->access_token;
  if (session_usable(state)) return state.session->access_token;
  return std::nullopt;
}

// Every failure, from a missing file to a refused key, becomes none. Callers that must tell a
// missing file from a bad one check for existence first, as `load_saved_session` does.
template <class T>
std::optional<T> read_record(const std::filesystem::path& path) {
  auto bytes = read_private_account_file(path);
  if (!bytes) return std::nullopt;
  auto record = json::from_text<T>(*bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Reads the saved session into `state`, or leaves it signed out with the
// owner's message.
void load_saved_session(AccountState& state, const std::filesystem::path& path, std::string_view origin) {
  std::error_code ec;
  // No file, or a failed check for one, leaves the state signed out with no message; a first start
  // is not an error.
  if (!std::filesystem::exists(path, ec)) return;
  auto saved = read_record<Saved>(path);
  if (!saved) {
    state.error = std::string(kSavedSignInUnavailable);
    return;
  }
  // Checked before the content, so a session that is both expired and malformed asks the owner to
  // sign in again instead of calling it invalid.
  if (saved->service != origin || unix_time_secs() >= saved->expires_at) {
    state.error = std::string(kSignInToReconnect);
    return;
  }
  if (!validate_saved_session(*saved)) {
    state.error = std::string(kSavedSignInInvalid);
    return;
  }
  // `user` and `published` are copied out before `saved` is moved from. They are set only here,
  // after every check, so a refused file shows no user.
  state.user = saved->user;
  state.published = saved->published;
  state.session = std::move(*saved);
}

}  // namespace service

// The result carries the guard together with a reference to the state, so the state may be used
// only while the `Held` lives. None means the lock could not be had, and callers treat that as an
// unavailable account.
std::optional<AccountService::Held> AccountService::lock() {
  auto guard = mu_.lock();
  if (!guard) return std::nullopt;
  return Held{std::move(*guard), state_};
}

std::shared_ptr<RemoteLink> AccountService::remote() const {
  std::lock_guard lock(host_mu_);
  return remote_;
}

// The component does not keep the host alive: this is null before the worker starts and once the
// host is gone. A caller that gets a pointer keeps the host alive for as long as it holds it.
std::shared_ptr<host::Host> AccountService::host() const {
  std::lock_guard lock(host_mu_);
  return host_.lock();
}

// Answers true when this call started the worker and false when one was started before, in which
// case the arguments are dropped. `channel_mu_` is held throughout, so two callers cannot both
// start one, and a job submitted meanwhile waits for the outcome.
std::expected<bool, AppError> AccountService::start_worker_once(
    const std::shared_ptr<host::Host>& host, std::shared_ptr<RemoteLink> remote,
    const std::function<std::expected<void, AppError>(JobReceiver)>& start) {
  std::lock_guard channel(channel_mu_);
  if (worker_started_) return false;
  {
    // Set before `start`, because the new thread may ask for the host or the remote service as
    // soon as it runs. Lock order here is `channel_mu_`, then `host_mu_`.
    std::lock_guard reference(host_mu_);
    host_ = host;
    remote_ = std::move(remote);
  }
  auto [sender, receiver] = job_channel(kAccountJobCapacity);
  // On failure the sender is dropped and `worker_started_` stays false, so jobs are still refused
  // and a later call may try again.
  if (auto started = start(std::move(receiver)); !started) return std::unexpected(std::move(started.error()));
  sender_ = std::move(sender);
  worker_started_ = true;
  return true;
}

// Never waits for room in the channel. False means the job was not queued: no worker yet, already
// closed, or the send was refused.
bool AccountService::try_submit(AccountJob job) {
  std::lock_guard channel(channel_mu_);
  return sender_ && sender_->try_send(std::move(job));
}

// `closing` is raised before the lock is taken, so it is visible even while another thread holds
// the channel. `worker_started_` stays true, so a closed component never starts a second worker.
void AccountService::close() {
  closing.store(true);
  std::lock_guard channel(channel_mu_);
  sender_.reset();
}

void AccountService::hold_worker(os::WorkerThread thread) {
  std::lock_guard lock(worker_mu_);
  worker_ = std::move(thread);
}

// The thread is moved out first and joined without `worker_mu_`, so a long wait blocks nobody
// else. A second call finds only an empty handle to join.
bool AccountService::join_worker(std::chrono::milliseconds bound) {
  os::WorkerThread worker;
  {
    std::lock_guard lock(worker_mu_);
    worker = std::move(worker_);
  }
  return worker.join(bound, "the account worker, at a request to the account service");
}

std::uint64_t unix_time_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0 instead of wrapping to a huge unsigned number, which would
  // make every expiry look past.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

[[nodiscard]] std::expected<void, AppError> check_account_origin(std::string_view origin) {
  auto url = skills::url::parse(origin);
  if (!url) return std::unexpected(AppError::from_text(std::move(url.error())));
  if ((url->user && !url->user->empty()) || url->password || url->query || url->fragment || url->path != "/") {
    return std::unexpected(service::text(kNotAnOrigin));
  }
  if (url->scheme == "https") return {};
  if (url->scheme == "http" && (url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]")) {
    return {};
  }
  return std::unexpected(service::text(kNeedsHttps));
}

[[nodiscard]] std::expected<std::string, AppError> read_private_account_file(const std::filesystem::path& path) {
  struct stat st {};
  // `lstat` looks at the path itself, so a symbolic link is refused as not a regular file;
  // `O_NOFOLLOW` below refuses one at the open as well.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(sys_error("stat", path.native(), errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kAccountFileLimit) {
    return std::unexpected(service::text(kInvalidAccountFile));
  }
  // Any permission for group or others refuses the file: 0640 leaves 040 under the mask and fails,
  // 0600 leaves 0 and passes. `write_private_account_file` creates files with 0600 for this
  // reason.
  if ((st.st_mode & 077) != 0) return std::unexpected(service::text(kAccountFileNotPrivate));
  UniqueFd fd(os::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!fd.valid()) return std::unexpected(sys_error("open", path.native(), errno));
  auto bytes = os::read_bounded(fd.get(), kAccountFileLimit);
  if (!bytes) return std::unexpected(sys_error("read", path.native(), bytes.error()));
  // The size is tested again on what was read, since the file may have grown after the `lstat`.
  if (bytes->size() > kAccountFileLimit) return std::unexpected(service::text(kAccountFileTooLarge));
  return std::move(*bytes);
}

[[nodiscard]] std::expected<void, AppError> write_private_account_file(const std::filesystem::path& path,
                                                         std::string_view json_text) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(service::text(kAccountDirectoryMissing));
  if (auto made = os::make_private_directories(parent); !made) {
    return std::unexpected(sys_error("create directory", parent.native(), made.error()));
  }
  // Applied to a folder that already existed too, so one with wider permissions is narrowed at the
  // next write. Only the immediate parent is changed here.
  if (::chmod(parent.c_str(), 0700) != 0) return std::unexpected(sys_error("chmod", parent.native(), errno));
  // The same limit as for reading, so a file written here is never too large to be read back.
  if (json_text.size() > kAccountFileLimit) return std::unexpected(service::text(kSettingsTooLarge));
  // A fresh id in each temporary name keeps two writers in the same folder from sharing one
  // temporary file.
  const os::AtomicWrite how{[] { return ".session-" + new_id().to_string() + ".tmp"; }, 0600};
  auto written = os::write_file_atomically(path, json_text, how);
  if (!written) return std::unexpected(os::as_app_error(written.error()));
  return {};
}

// Writes the links twice: to a file of the user's own under `links`, then within `session.json`.
// If the second write fails, the links file is already the new one while the session file is still
// the old one.
[[nodiscard]] std::expected<void, AppError> save_account_session(AccountService& account, const Saved& saved) {
  auto user = Uuid::parse(saved.user.id);
  if (!user) return std::unexpected(service::text(kInvalidAccountIdentity));
  // The name comes from the parsed id, not from the text received, so that text cannot add path
  // parts and different spellings of one id share a file.
  const std::filesystem::path links = account.account_dir() / "links" / (user->to_string() + ".json");
  if (auto written = write_private_account_file(links, json::to_json(saved.links)); !written) return written;
  return write_private_account_file(account.account_dir() / "session.json", json::to_json(saved));
}

// Checks form and sizes only. Expiry and the issuing service are left to `load_saved_session`. One
// bad link refuses the whole session.
[[nodiscard]] std::expected<void, AppError> validate_saved_session(const Saved& saved) {
  if (auto id = Uuid::parse(saved.user.id); !id) return std::unexpected(std::move(id.error()));
  if (saved.access_token.size() > service::kTokenBytes || !valid_header_value(saved.access_token) ||
      saved.user.email.size() > service::kEmailBytes ||
      saved.user.name.size() > service::kNameBytes || saved.links.size() > service::kLinks) {
    return std::unexpected(service::text(kInvalidSavedAccount));
  }
  for (const ViewerLink& link : saved.links) {
    if (auto id = Uuid::parse(link.host_id); !id) return std::unexpected(std::move(id.error()));
    if (auto key = identity::parse_public_key(link.host_key); !key) {
      return std::unexpected(AppError::from_text(key.error().text()));
    }
  }
  return {};
}

bool validate_intelligence_access(const CloudIntelligence& access) {
  const std::string_view desktop = access.desktop_id;
  if (desktop.empty() || desktop.size() > service::kDesktopIdBytes) return false;
  for (char c : desktop) {
    if (!service::is_id_byte(c)) return false;
  }
  // Generation 0, the value of a default-made record, is never valid. The upper bound is 2^53 - 1,
  // up to which a double holds every whole number exactly.
  if (access.generation < 1 || access.generation > service::kMaxGeneration) return false;
  const std::string_view token = access.access_token;
  if (token.size() != service::kIntelligenceTokenBytes || !token.starts_with(kIntelligenceTokenPrefix)) return false;
  for (char c : token.substr(kIntelligenceTokenPrefix.size())) {
    if (!service::is_id_byte(c)) return false;
  }
  const std::uint64_t now = unix_time_secs();
  // Bounded on both sides: at time 1000000, expiries from 1000001 to 32708800 pass. An access that
  // claims to last longer is refused, not shortened.
  return now < access.expires_at && access.expires_at <= now + service::kMaxAccessLifetime;
}

// One folder for each pair of user and host, so two accounts viewing the same host share no data.
// Both parts are rebuilt from parsed ids; a text such as "../x" fails to parse and never reaches
// the path.
[[nodiscard]] std::expected<std::filesystem::path, AppError> viewer_data_dir(const AccountService& account, std::string_view user,
                                                               std::string_view host) {
  auto u = Uuid::parse(user);
  if (!u) return std::unexpected(service::text(kInvalidAccountIdentity));
  auto h = Uuid::parse(host);
  if (!h) return std::unexpected(service::text(kInvalidHostIdentity));
  return account.account_dir() / "viewers" / u->to_string() / h->to_string();
}

[[nodiscard]] std::expected<std::shared_ptr<AccountService>, AppError> open_account_service(const std::filesystem::path& data_dir) {
  std::string origin(kDefaultAccountOrigin);
  if (const char* configured = std::getenv("ZINTU_ACCOUNT_URL"); configured != nullptr) {
    // A value that is not valid text falls back to the default.
    if (os::is_valid_utf8(configured)) origin = configured;
  }
  if (auto checked = check_account_origin(origin); !checked) return std::unexpected(std::move(checked.error()));

  auto account = std::make_shared<AccountService>(origin, data_dir / "account");
  auto held = account->lock();
  AccountState& state = held->state;
  const std::filesystem::path& dir = account->account_dir();

  // A missing, malformed, expired or foreign access is passed over without a message, and the
  // service opens without it.
  if (auto installed = service::read_record<CloudIntelligence>(dir / "intelligence.json");
      installed && installed->service == origin && validate_intelligence_access(*installed)) {
    state.intelligence = std::move(*installed);
  }
  // Only a missing marker means none: an `account` that is no folder is a
  // failed check, not a missing file.
  const std::filesystem::path marker = dir / "logout.json";
  struct stat st {};
  const bool signed_out = ::stat(marker.c_str(), &st) == 0;
  if (!signed_out && errno != ENOENT) {
    return std::unexpected(AppError::wrap(sys_error("stat", marker.native(), errno), std::string(kCouldNotCheckSignOut)));
  }
  if (signed_out) {
    state.sign_out_pending = true;
  } else {
    // Skipped while a sign-out is pending, so a session file that outlived the request is not
    // loaded into the state.
    service::load_saved_session(state, dir / "session.json", origin);
  }
  return account;
}

// ----- the worker -----

[[nodiscard]] std::expected<void, AppError> start_account_worker(const std::shared_ptr<AccountService>& account,
                                                   const std::shared_ptr<host::Host>& host,
                                                   std::shared_ptr<RemoteLink> remote, AccountWorkerBody body) {
  // A worker that already runs counts as success: the false from `start_worker_once` is not
  // reported, and this `body` is then never called.
  auto started = account->start_worker_once(host, std::move(remote), [&](JobReceiver receiver) -> std::expected<void, AppError> {
    // The worker holds the component and ends once the component closes or
    // its sender goes; the component holds the thread.
    auto worker = os::WorkerThread::start("zintu-account", os::Overdue::Reap,
                                          [account, receiver = std::move(receiver), body = std::move(body)]() mutable {
                                            body(std::move(account), std::move(receiver));
                                          });
    if (!worker) return std::unexpected(service::text(kAccountWorkerStart));
    // Runs inside `start_worker_once`, while `channel_mu_` is held, so the thread is stored before
    // any job can be queued. A `close` that comes at the same time waits for this, and the join
    // after it finds the thread.
    account->hold_worker(std::move(*worker));
    return {};
  });
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

// A job that cannot be queued becomes an error the owner sees. Reporting it takes the account
// lock, so callers release theirs first.
void submit_account_job(AccountService& account, const domain::Principal& principal, AccountJob job) {
  if (!service::is_local_user(principal)) return;
  if (account.try_submit(std::move(job))) return;
  set_account_error(account, std::string(kServiceBusy));
}

// Closing comes first: dropping the sender is what lets a waiting worker end, and without it the
// join would use up its whole bound.
void close_account_service(AccountService& account, std::chrono::milliseconds wait) {
  account.close();
  (void)account.join_worker(wait);
}

// ----- the owner's requests -----

void request_sign_in(AccountService& account, const domain::Principal& principal, std::string device_name) {
  if (!service::is_local_user(principal)) return;
  std::uint64_t generation = 0;
  {
    auto held = account.lock();
    if (!held) return;
    // `fetch_add` answers the old value, so one is added to get this request's own number. With
    // the counter at 4 the job carries 5; a cancel then makes it 6, and the job's number no longer
    // matches.
    generation = account.sign_in_generation.fetch_add(1) + 1;
  }
  submit_account_job(account, principal, AccountJob{AccountJob::SignIn{std::move(device_name), generation}});
}

void cancel_sign_in(AccountService& account, const domain::Principal& principal) {
  if (!service::is_local_user(principal)) return;
  account.sign_in_generation.fetch_add(1);
  submit_account_job(account, principal, AccountJob{AccountJob::CancelSignIn{}});
}

void set_account_sharing(AccountService& account, const domain::Principal& principal, bool enabled) {
  if (!service::is_local_user(principal)) return;
  // Only switching off raises the generation and drops the grants, and it does so before the job
  // runs. With the counter at 2, a queued "on" carries 2; a following "off" raises it to 3 and
  // carries 3, which leaves the earlier job outdated.
  if (!enabled) {
    account.sharing_generation.fetch_add(1);
    if (auto held = account.lock()) held->state.device_grants.clear();
  }
  submit_account_job(account, principal,
                     AccountJob{AccountJob::SetSharing{account.sharing_generation.load(), enabled}});
}

void request_sign_out(AccountService& account, const domain::Principal& principal) {
  if (!service::is_local_user(principal)) return;
  std::vector<LiveViewer> viewers;
  bool saved = false;
  {
    auto held = account.lock();
    if (!held) return;
    AccountState& state = held->state;
    account.sharing_generation.fetch_add(1);
    account.sign_in_generation.fetch_add(1);
    // Takes effect before any file or job: from here `current_session` refuses and the session no
    // longer serves as a credential, even if the marker or the job fails.
    state.sign_out_pending = true;
    state.revision += 1;
    state.device_grants.clear();
    // The marker tells the next start that this sign-out was asked for, even
    // when the host stops before the service hears of it.
    saved = write_private_account_file(account.account_dir() / "logout.json", "true").has_value() &&
            os::sync_directory(account.account_dir().native()).has_value();
    viewers = std::move(state.viewers);
    // A vector that was moved from holds unspecified content, so it is emptied explicitly.
    state.viewers.clear();
  }
  // Called after the lock is released, as `RemoteLink` requires of everything but
  // `ViewerInstance::stop`. It only queues the stop; `sign_out_locally` is what waits.
  for (const LiveViewer& viewer : viewers) viewer.instance->request_stop();
  submit_account_job(account, principal, AccountJob{AccountJob::SignOut{}});
  // Reported last, so that it replaces a "busy" error that the submission may have set; the lost
  // marker is the one that matters at the next start.
  if (!saved) set_account_error(account, std::string(kSignOutNotSaved));
}

namespace service {

// A text of the account service's as the owner is shown it: without escape
// sequences and control characters, which a terminal or a log would act on.
void clean_shown(std::string& text) {
  text = os::printable_prefix(os::without_terminal_controls(text), std::string::npos);
}

}  // namespace service

// Copies the state under the lock and cleans the copy, so the state keeps the service's texts
// unchanged. Without the lock the answer is an empty status with revision 0.
AccountStatus account_status(AccountService& account) {
  AccountStatus status;
  auto held = account.lock();
  if (!held) return status;
  const AccountState& state = held->state;
  status.user = state.user;
  status.login = state.login;
  status.desktops = state.directory;
  if (status.user) {
    service::clean_shown(status.user->name);
    service::clean_shown(status.user->email);
  }
  if (status.login) service::clean_shown(status.login->user_code);
  for (DirectoryDesktop& desktop : status.desktops) {
    service::clean_shown(desktop.name);
    service::clean_shown(desktop.host_name);
  }
  status.published = state.published;
  status.publications = state.publications;
  status.busy = state.busy;
  status.error = state.error;
  status.connection_error = state.connection_error;
  status.revision = state.revision;
  return status;
}

json::Value account_status_json(const AccountStatus& status) {
  // These records hold only texts, booleans, numbers and lists: building
  // their value cannot fail.
  return json::to_value(status).value();
}

// ----- the account state as the jobs use it -----

[[nodiscard]] std::expected<Saved, AppError> current_session(AccountService& account) {
  auto held = account.lock();
  if (!held || held->state.sign_out_pending || !held->state.session) {
    return std::unexpected(service::text(kSignInFirst));
  }
  return *held->state.session;
}

// The files are written before the lock is taken and before the state changes, so a failed write
// leaves the account in memory as it was.
[[nodiscard]] std::expected<void, AppError> install_account_session(AccountService& account, Saved saved) {
  if (auto written = save_account_session(account, saved); !written) return written;
  auto held = account.lock();
  if (!held) return std::unexpected(service::text(kAccountUnavailable));
  AccountState& state = held->state;
  state.user = saved.user;
  state.published = saved.published;
  state.session = std::move(saved);
  state.revision += 1;
  return {};
}

// The sharing reset goes first, and if it fails nothing further is cleared, so the call can be
// repeated. An installed intelligence access, `sign_out_pending` and the marker file are left
// alone.
[[nodiscard]] std::expected<void, AppError> sign_out_locally(AccountService& account) {
  if (auto reset = reset_account_sharing_state(account); !reset) return reset;
  {
    auto held = account.lock();
    if (!held) return std::unexpected(service::text(kAccountUnavailable));
    AccountState& state = held->state;
    // The one remote call made with the account lock held. Each stop may wait up to 2 seconds, so
    // three viewers can hold the lock for about 6.
    for (const LiveViewer& viewer : state.viewers) viewer.instance->stop();
    state.viewers.clear();
    state.session.reset();
    state.directory.clear();
    state.publications.clear();
    state.user.reset();
    state.login.reset();
    state.error.reset();
    state.connection_error.reset();
    state.published = false;
    state.busy = false;
    state.revision += 1;
  }
  const std::filesystem::path session = account.account_dir() / "session.json";
  std::error_code ec;
  // `remove` answers false without an error when the file vanished after the check; that counts as
  // removed. On a real failure the state in memory is already signed out.
  if (std::filesystem::exists(session, ec) && !std::filesystem::remove(session, ec) && ec) {
    return std::unexpected(sys_error("remove", session.native(), ec.value()));
  }
  return {};
}

// Drops the grants, publications and lease in memory first, so they are gone even when the host
// cannot be reached or the command fails. The lock is released before the host is called.
[[nodiscard]] std::expected<void, AppError> reset_account_sharing_state(AccountService& account) {
  if (auto held = account.lock()) {
    AccountState& state = held->state;
    state.device_grants.clear();
    state.published_desktops.clear();
    state.publications.clear();
    state.lease_deadline.reset();
  }
  auto host = host_object(account);
  if (!host) return std::unexpected(std::move(host.error()));
  auto state = host::load_app_state(**host);
  if (!state) return std::unexpected(std::move(state.error()));
  // A host with no account binding needs no command, so the reset succeeds here.
  if (!state->account_host) return {};
  auto removed = host::execute_command(
      **host, domain::Principal::user(),
      commands::CommandEnvelope::create(commands::Action{commands::Action::SetAccountHostBinding{std::nullopt}}));
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

// Also ends `busy`, so an error is never shown beside work under way, and raises the revision to
// mark the status as changed. When the lock cannot be had, the text is dropped.
void set_account_error(AccountService& account, std::string text) {
  auto held = account.lock();
  if (!held) return;
  held->state.error = std::move(text);
  held->state.busy = false;
  held->state.revision += 1;
}

[[nodiscard]] std::expected<std::shared_ptr<host::Host>, AppError> host_object(AccountService& account) {
  if (auto host = account.host()) return host;
  return std::unexpected(service::text(kZintuClosed));
}

[[nodiscard]] std::expected<std::shared_ptr<ViewerInstance>, AppError> open_viewer_instance(AccountService& account,
                                                                             const domain::Principal& principal,
                                                                             const std::filesystem::path& folder) {
  auto host = host_object(account);
  if (!host) return std::unexpected(std::move(host.error()));
  std::shared_ptr<RemoteLink> remote = account.remote();
  if (!remote) return std::unexpected(service::text(kNetworkSettingsChanged));
  // Read before the check and compared again after opening, to catch a change made in between. If
  // it was 7 here and is 8 afterwards, the instance may hold copied settings that are out of date,
  // so it is dropped without being started.
  const std::uint64_t generation = remote->network_settings_generation();
  if (auto current = remote->check_network_settings_current(folder); !current) {
    return std::unexpected(std::move(current.error()));
  }
  auto instance = remote->open_viewer(folder);
  if (!instance) return std::unexpected(std::move(instance.error()));
  if (remote->network_settings_generation() != generation) {
    return std::unexpected(service::text(kNetworkSettingsChanged));
  }
  // Starting comes last, once nothing can fail any more, so no error path leaves a running viewer
  // behind. A pending change is signalled only for the local user.
  remote->start_viewer(**instance, service::is_local_user(principal));
  return std::move(*instance);
}

// ----- whether the account changed -----

AccountIdentity account_identity(AccountService& account) {
  AccountIdentity identity;
  auto held = account.lock();
  if (held && held->state.user) identity.user = held->state.user->id;
  identity.generation = account.sign_in_generation.load();
  return identity;
}

[[nodiscard]] std::expected<void, AppError> ensure_account_unchanged(AccountService& account, const AccountIdentity& expected) {
  const AccountIdentity now = account_identity(account);
  // The user alone is not enough: signing out and in again as the same person gives the same id,
  // but moves the generation from, say, 4 to 6.
  if (now.generation != expected.generation || now.user != expected.user) {
    return std::unexpected(service::text(kAccountChanged));
  }
  return {};
}

// ----- cloud intelligence access -----

std::optional<std::string> intelligence_access_token(AccountService& account) {
  auto held = account.lock();
  if (!held) return std::nullopt;
  return service::credential(held->state, account.origin());
}

std::string intelligence_evaluate_url(const AccountService& account) {
  // An accepted origin may end in "/", which would otherwise double the slash before "v1".
  std::string_view origin = account.origin();
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin) + "/v1/intelligence/evaluate";
}

// On success the lock is handed to the caller, so the credential cannot be replaced between this
// check and what the caller does with the state. A credential that has expired since it was taken
// fails as well, because it is worked out afresh.
[[nodiscard]] std::expected<AccountService::Held, AppError> ensure_intelligence_access_unchanged(AccountService& account,
                                                                                  std::string_view credential) {
  auto held = account.lock();
  if (!held) return std::unexpected(service::text(kAccountUnavailable));
  if (auto current = service::credential(held->state, account.origin()); current && *current == credential) {
    return std::move(*held);
  }
  return std::unexpected(service::text(kIntelligenceAccessChanged));
}

[[nodiscard]] std::expected<void, AppError> install_intelligence_access(AccountService& account, const CloudIntelligence& access) {
  if (access.service != account.origin() || !validate_intelligence_access(access)) {
    return std::unexpected(service::text(kInvalidIntelligenceAccess));
  }
  // Held until the end, file write included, so two installs cannot both pass the comparison and
  // then store in the wrong order.
  auto held = account.lock();
  if (!held) return std::unexpected(service::text(kAccountUnavailable));
  AccountState& state = held->state;
  // An installed access that has expired binds nothing: any valid access may then replace it, even
  // for another desktop or with a lower generation.
  if (state.intelligence && validate_intelligence_access(*state.intelligence)) {
    const CloudIntelligence& installed = *state.intelligence;
    if (installed.desktop_id != access.desktop_id) return std::unexpected(service::text(kIntelligenceDesktopChanged));
    // With generation 5 installed, 4 is refused, 6 replaces it, and 5 passes only when every field
    // is equal. Handing in the same access twice therefore succeeds, while a different one under
    // the same number does not.
    if (installed.generation > access.generation || (installed.generation == access.generation && installed != access)) {
      return std::unexpected(service::text(kNewerIntelligenceAccess));
    }
  }
  if (auto written = write_private_account_file(account.account_dir() / "intelligence.json", json::to_json(access));
      !written) {
    return written;
  }
  state.intelligence = access;
  return {};
}

}  // namespace zintu::account
