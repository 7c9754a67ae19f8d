/*
 * Runs the account side of the host on a worker loop: it takes jobs one at a time, carries a
 * device sign-in through to a token, and repeats the publication sync and the directory refresh
 * while a session exists. The loop alone owns WorkerState, which holds the pending sign-in, the
 * timers and the pending connections, while AccountState is shared and touched under
 * account.lock(). Network calls are made with that lock released, so results are checked against a
 * generation counter before they take effect. A job carries the generation it was made under, and
 * a mismatch ends it as canceled or changed. Errors from jobs, polls and timed work end up in
 * set_account_error and do not stop the loop.
 */
#include "account/account_worker.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include "account/api_client.h"
#include "host/execute.h"
#include "host/handle.h"
#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"
#include "zintu/os/io.h"
#include "zintu/os/text.h"
#include "zintu/skills/url.h"

namespace zintu::account {

namespace worker_steps {

using std::chrono::seconds;

constexpr std::size_t kDeviceNameBytes = 128;
// A device name may be up to 128 bytes to be accepted, but this smaller limit is what
// sanitize_display_name gets for the name that is sent. A 100-byte name therefore passes the check
// and is then held to 80.
constexpr std::size_t kSentNameBytes = 80;
constexpr std::size_t kDeviceCodeBytes = 1024;
constexpr std::size_t kUserCodeBytes = 64;
// Lifetimes and intervals from the service are in seconds, so a code may live at most 30 minutes
// and polls may be at most 30 seconds apart. Replies outside these bounds are refused, not
// clamped.
constexpr std::uint64_t kMaxCodeLifetime = 1800;
constexpr std::uint64_t kMaxPollInterval = 30;
constexpr std::size_t kTokenBytes = 4096;
constexpr std::uint64_t kMaxSessionLifetime = 31622400;  // 366 days
constexpr auto kSyncEvery = seconds(30);
constexpr auto kDirectoryEvery = seconds(60);
constexpr auto kIdentityStep = std::chrono::milliseconds(20);
constexpr auto kViewerStep = std::chrono::milliseconds(10);
constexpr std::size_t kDirectoryPage = 100;
// With 100 entries to a page, the directory can hold at most 100 * 100 = 10,000 entries before a
// refresh fails.
constexpr std::size_t kDirectoryPages = 100;
constexpr std::size_t kDirectoryTextBytes = 256;

AppError text(std::string_view message) { return AppError::from_text(std::string(message)); }

[[nodiscard]] std::expected<void, AppError> failure(std::string_view message) { return std::unexpected(text(message)); }

// A UUID's parser message as the error, or nothing.
[[nodiscard]] std::expected<void, AppError> check_uuid(std::string_view value) {
  auto parsed = Uuid::parse(value);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return {};
}

void clear_prompt(AccountService& account) {
  if (auto held = account.lock()) held->state.login.reset();
}

// Makes both the sync and the directory refresh due on the next pass of the loop, since each runs
// once now has reached its time. Called when something changed that the service or the user should
// see without waiting out the 30 or 60 seconds.
void set_timers_now(WorkerState& worker, const WorkerOptions& options) {
  worker.sync_time = options.now();
  worker.directory_time = worker.sync_time;
}

// The port a URL names, its scheme's default when it names none.
std::string effective_port(const skills::url::Url& url) {
  if (url.port) return *url.port;
  if (url.scheme == "https") return "443";
  if (url.scheme == "http") return "80";
  return "";
}

// The page is shown to the user as the place to sign in, so it must share scheme, host and
// effective port with the account service. Either URL failing to parse is an error too.
[[nodiscard]] std::expected<void, AppError> check_sign_in_page(std::string_view origin, std::string_view page) {
  auto service = skills::url::parse(origin);
  if (!service) return std::unexpected(AppError::from_text(std::move(service.error())));
  auto target = skills::url::parse(page);
  if (!target) return std::unexpected(AppError::from_text(std::move(target.error())));
  const bool same_origin = service->scheme == target->scheme && service->host == target->host &&
                           effective_port(*service) == effective_port(*target);
  // An empty user part is tolerated, but a password part counts as credentials by being present.
  const bool credentials = (target->user && !target->user->empty()) || target->password;
  if (!same_origin || credentials) return failure(kForeignSignInPage);
  return {};
}

// Asks the service for a device code, publishes the user's half in the shared state and keeps the
// secret half in WorkerState for poll_device_sign_in. Nothing is stored until every check on the
// reply has passed, so a failure leaves any earlier pending sign-in as it was.
[[nodiscard]] std::expected<void, AppError> start_sign_in(const AccountJob::SignIn& job, AccountService& account,
                                            WorkerState& worker, const WorkerOptions& options) {
  if (job.generation != account.sign_in_generation.load()) return failure(kSignInCanceled);
  // Blankness is judged on the trimmed name, but the length limit applies to the name as given,
  // surrounding white space included.
  if (os::trim_white_space(job.device_name).empty() || job.device_name.size() > kDeviceNameBytes) {
    return failure(kDeviceNameLength);
  }
  json::Object body;
  body.push_back("device_name", sanitize_display_name(job.device_name, kSentNameBytes));
  auto response = account_call(account, "POST", "/auth/device/start", std::nullopt, json::Value(std::move(body)));
  if (!response) return std::unexpected(std::move(response.error()));
  auto login = json::from_value<LoginResponse>(std::move(response->value));
  if (!login) return std::unexpected(std::move(login.error()));
  // The lower bounds matter as much as the upper ones: an interval of 0 would make a poll due on
  // every pass of the loop, and a lifetime of 0 would expire the code at once.
  if (login->expires_in < 1 || login->expires_in > kMaxCodeLifetime || login->interval < 1 ||
      login->interval > kMaxPollInterval || login->device_code.size() > kDeviceCodeBytes ||
      login->user_code.size() > kUserCodeBytes) {
    return failure(kInvalidSignInResponse);
  }
  if (auto page = check_sign_in_page(account.origin(), login->verification_uri); !page) return page;
  // The generation can move while the request is in flight, so it is compared again before the
  // prompt becomes visible.
  if (job.generation != account.sign_in_generation.load()) return failure(kSignInCanceled);
  {
    auto held = account.lock();
    if (!held) return failure(kAccountUnavailable);
    held->state.login = DeviceLogin{login->user_code, login->verification_uri, login->expires_in};
  }
  // The clock is read after the reply, and the first poll waits a full interval. With an interval
  // of 5 and a lifetime of 600, polling starts 5 seconds from now and gives up at 600.
  const Instant now = options.now();
  const auto interval = seconds(login->interval);
  worker.sign_in = PendingDeviceSignIn{std::move(login->device_code), now + seconds(login->expires_in), interval,
                                       now + interval, job.generation};
  return {};
}

// How one token request ended: still waiting, failed, or signed in.
enum class Poll : std::uint8_t { Pending, Done };

// Tells a 429 that means "ask again later" from one that should end the sign-in. A missing error
// object, a missing code or a code that is not a string counts as the latter.
bool keeps_waiting(const json::Value& body) {
  const json::Value* error = member(body, "error");
  const json::Value* code = error == nullptr ? nullptr : member(*error, "code");
  const auto* name = code == nullptr ? nullptr : code->if_string();
  return name != nullptr && (*name == "rate_limited" || *name == "slow_down");
}

// Sends one token request and, on success, carries the sign-in through to a stored session before
// returning Done. It uses account_request because the status itself decides the outcome here: 202
// is still waiting, 429 depends on the body, and anything else outside 200 to 299 is an error.
[[nodiscard]] std::expected<Poll, AppError> ask_for_token(AccountService& account, const PendingDeviceSignIn& pending,
                                            const WorkerOptions& options) {
  json::Object body;
  body.push_back("device_code", pending.device_code);
  auto response = account_request(account, "POST", "/auth/device/token", std::nullopt, json::Value(std::move(body)));
  if (!response) return std::unexpected(std::move(response.error()));
  const std::uint16_t status = response->status;
  if (status == 202 || (status == 429 && keeps_waiting(response->value))) return Poll::Pending;
  if (status < 200 || status > 299) {
    return std::unexpected(AppError::from_text(fmt::format(fmt::runtime(kServiceReturned), status)));
  }
  auto token = json::from_value<Token>(std::move(response->value));
  if (!token) return std::unexpected(std::move(token.error()));
  // A token that cannot be sent as a header value would be saved and then
  // fail every later call as if the service were unreachable.
  if (token->access_token.empty() || token->access_token.size() > kTokenBytes ||
      !valid_header_value(token->access_token) || token->expires_in < 1 || token->expires_in > kMaxSessionLifetime) {
    return std::unexpected(text(kInvalidAccountSession));
  }
  // An early exit for a sign-in canceled during the request. complete_device_sign_in makes the
  // same comparison under the lock, and that one is decisive.
  if (pending.generation != account.sign_in_generation.load()) return std::unexpected(text(kSignInCanceled));
  if (!Uuid::parse(token->user.id)) return std::unexpected(text(kInvalidAccountIdentity));
  if (auto completed = complete_device_sign_in(account, *token, pending.generation, options); !completed) {
    return std::unexpected(std::move(completed.error()));
  }
  return Poll::Done;
}

// The user's saved links: none without a file (a dangling link included).
[[nodiscard]] std::expected<std::vector<ViewerLink>, AppError> read_user_links(const AccountService& account, const Uuid& user) {
  const std::filesystem::path path = account.account_dir() / "links" / (user.to_string() + ".json");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::vector<ViewerLink>{};
  auto bytes = read_private_account_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return json::from_text<std::vector<ViewerLink>>(*bytes);
}

// Ends the session here and, if possible, at the service. The pending sign-in is dropped first, so
// a later poll cannot sign the host back in with an old device code.
[[nodiscard]] std::expected<void, AppError> sign_out(AccountService& account, WorkerState& worker) {
  worker.sign_in.reset();
  worker.pending_connections.clear();
  std::optional<Saved> session;
  // The session is copied so that the lock is released before the network call; its access token
  // is needed for the logout request.
  if (auto held = account.lock()) session = held->state.session;
  if (session) {
    // Best effort: the host signs out even when the service cannot hear it.
    (void)account_call(account, "POST", "/auth/logout", session->access_token);
  }
  return sign_out_locally(account);
}

// Turning sharing on is left to register_host. Turning it off changes the local session and
// sharing state first and tells the service last, so a failed DELETE is reported with the host
// already unpublished locally.
[[nodiscard]] std::expected<void, AppError> set_sharing(const AccountJob::SetSharing& job, AccountService& account,
                                          WorkerState& worker, const WorkerOptions& options) {
  if (job.generation != account.sharing_generation.load()) return failure(kSharingChanged);
  worker.pending_connections.clear();
  if (job.enabled) {
    if (auto registered = register_host(account, job.generation, options); !registered) return registered;
    set_timers_now(worker, options);
    return {};
  }
  auto session = current_session(account);
  if (!session) return std::unexpected(std::move(session.error()));
  // Only the copy is changed and handed over. The original session stays intact because its
  // host_id is still needed for the DELETE below.
  Saved unpublished = *session;
  unpublished.published = false;
  if (auto installed = install_account_session(account, std::move(unpublished)); !installed) return installed;
  if (auto reset = reset_account_sharing_state(account); !reset) return reset;
  if (session->host_id) {
    // The answer is not read; only a failed exchange fails the job.
    auto removed = signed_in_account_call(account, "DELETE", fmt::format("/hosts/{}/publications", *session->host_id),
                                          json::Value(json::Object{}));
    if (!removed) return std::unexpected(std::move(removed.error()));
  }
  set_timers_now(worker, options);
  return {};
}

// Waits in `step`s until `ready` holds or `limit` has passed (real time).
template <class Ready>
void wait_until(Ready ready, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto deadline = MonotonicClock::now() + limit;
  while (!ready()) {
    if (MonotonicClock::now() >= deadline) return;
    std::this_thread::sleep_for(step);
  }
}

// Filters on the raw JSON before decoding, so an entry with another access value is skipped and
// does not fail the whole refresh.
bool is_directory_access(const json::Value& element) {
  const json::Value* access = member(element, "access");
  const auto* name = access == nullptr ? nullptr : access->if_string();
  return name != nullptr && (*name == "view" || *name == "control");
}

// Whether a directory entry belongs to the host `host_id` names: the same
// UUID however it is written.
bool same_host(std::string_view entry, std::string_view host_id) {
  auto a = Uuid::parse(entry);
  auto b = Uuid::parse(host_id);
  // Text that is not a UUID on either side falls back to an exact string comparison.
  return a && b ? *a == *b : entry == host_id;
}

}  // namespace worker_steps

// The loop ends when closing is set or the job channel disconnects. Each pass waits up to job_wait
// for a job, then does the timed work whether or not one came, so job_wait also bounds how late an
// idle loop notices a due poll, sync or refresh.
void run_account_worker(std::shared_ptr<AccountService> account, JobReceiver jobs, const WorkerOptions& options) {
  WorkerState worker;
  worker_steps::set_timers_now(worker, options);
  if (current_session(*account)) {
    // A failed restore is shown to the user but does not stop the worker, as jobs and syncs can go
    // on without the saved viewers.
    if (auto restored = restore_saved_viewers(*account, options); !restored) {
      set_account_error(*account, restored.error().message());
    }
  }
  while (!account->closing.load()) {
    auto next = jobs.receive(options.job_wait);
    if (std::holds_alternative<JobReceiver::Disconnected>(next)) break;
    if (auto* job = std::get_if<AccountJob>(&next)) {
      // The lock covers only the flag change and is released before the job runs, because the job
      // takes it itself. Clearing the old error here means that one seen after the job came from
      // this job or later work.
      if (auto held = account->lock()) {
        held->state.busy = true;
        held->state.error.reset();
        held->state.revision += 1;
      }
      if (auto done = execute_account_job(*job, *account, worker, options); !done) {
        set_account_error(*account, done.error().message());
      }
      if (auto held = account->lock()) {
        held->state.busy = false;
        held->state.revision += 1;
      }
    }
    // Must come before the session check: a device sign-in is normally pending while there is no
    // session, and the continue below would otherwise keep it from being polled.
    poll_device_sign_in(*account, worker, options);
    if (!current_session(*account)) continue;
    std::shared_ptr<RemoteLink> remote = account->remote();
    const bool ready = remote && remote->status().ready;
    // Acts on the change from not ready to ready, not on the ready state itself. If the last sync
    // was at second 0 and the link becomes ready at second 8, the next sync runs at 8 instead of
    // 30.
    if (ready && !worker.ready_seen) worker_steps::set_timers_now(worker, options);
    if (const Instant now = options.now(); now >= worker.sync_time) {
      // Set before the call, so a failed sync also waits the full 30 seconds before the next try.
      worker.sync_time = now + worker_steps::kSyncEvery;
      auto synced = options.sync ? options.sync(*account, worker.pending_connections)
                                 : sync_host_publication(*account, worker.pending_connections,
                                                         SyncClocks{options.now, options.unix_now});
      if (!synced) {
        worker.sync_error = synced.error().message();
        set_account_error(*account, synced.error().message());
      } else if (auto said = std::exchange(worker.sync_error, std::nullopt)) {
        if (auto held = account->lock(); held && held->state.error == *said) {
          held->state.error.reset();
          held->state.revision += 1;
        }
      }
    }
    if (const Instant now = options.now(); now >= worker.directory_time) {
      worker.directory_time = now + worker_steps::kDirectoryEvery;
      if (auto refreshed = refresh_desktop_directory(*account, options); !refreshed) {
        set_account_error(*account, refreshed.error().message());
      }
    }
    // Stores the value read at the top of this pass. If the link became ready during the sync, the
    // next pass still sees it as a change.
    worker.ready_seen = ready;
  }
}

AccountWorkerBody account_worker_body(WorkerOptions options) {
  // The closure owns the options, since run_account_worker only borrows them by reference for as
  // long as it runs.
  return [options = std::move(options)](std::shared_ptr<AccountService> account, JobReceiver jobs) {
    run_account_worker(std::move(account), std::move(jobs), options);
  };
}

// Dispatches on the job's type at compile time. The last branch takes SetSharing without naming
// it, so a new job kind needs its own branch above; otherwise it reaches set_sharing, which
// accepts nothing else.
[[nodiscard]] std::expected<void, AppError> execute_account_job(const AccountJob& job, AccountService& account, WorkerState& worker,
                                                  const WorkerOptions& options) {
  return std::visit(
      [&](const auto& kind) -> std::expected<void, AppError> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, AccountJob::SignIn>) {
          return worker_steps::start_sign_in(kind, account, worker, options);
        } else if constexpr (std::is_same_v<K, AccountJob::CancelSignIn>) {
          worker.sign_in.reset();
          worker_steps::clear_prompt(account);
          return {};
        } else if constexpr (std::is_same_v<K, AccountJob::SignOut>) {
          return worker_steps::sign_out(account, worker);
        } else {
          return worker_steps::set_sharing(kind, account, worker, options);
        }
      },
      job.v);
}

// Does at most one token request per call, and none before next_poll. Everything except a Pending
// answer ends the attempt, a failed network exchange included, after which the user has to start
// again.
void poll_device_sign_in(AccountService& account, WorkerState& worker, const WorkerOptions& options) {
  if (!worker.sign_in) return;
  // Checked before next_poll, so an expired code is reported at its deadline even if the next poll
  // would be later. With a 10-second lifetime and a 30-second interval, no request is ever sent.
  if (options.now() >= worker.sign_in->deadline) {
    worker.sign_in.reset();
    worker_steps::clear_prompt(account);
    set_account_error(account, std::string(kSignInCodeExpired));
    return;
  }
  if (options.now() < worker.sign_in->next_poll) return;
  auto outcome = worker_steps::ask_for_token(account, *worker.sign_in, options);
  if (outcome && *outcome == worker_steps::Poll::Pending) {
    // Counted from after the answer, so a slow request does not eat into the pause. A slow_down
    // answer keeps the same interval.
    worker.sign_in->next_poll = options.now() + worker.sign_in->interval;
    return;
  }
  worker.sign_in.reset();
  worker_steps::clear_prompt(account);
  if (!outcome) {
    set_account_error(account, outcome.error().message());
    return;
  }
  // The new session should sync and fetch its directory on this very pass, not when the old timers
  // run out.
  worker_steps::set_timers_now(worker, options);
}

// Replaces whatever session exists with one built from the token. The user id and the saved links
// are read first, so a bad id or an unreadable links file fails before sign_out_locally gives up
// the previous session.
[[nodiscard]] std::expected<void, AppError> complete_device_sign_in(AccountService& account, const Token& token,
                                                      std::uint64_t generation, const WorkerOptions& options) {
  auto user = Uuid::parse(token.user.id);
  if (!user) return worker_steps::failure(kInvalidAccountIdentity);
  auto links = worker_steps::read_user_links(account, *user);
  if (!links) return std::unexpected(std::move(links.error()));
  if (auto signed_out = sign_out_locally(account); !signed_out) return signed_out;
  // The token's lifetime is relative, so it is turned into an absolute time: at unix time 1000
  // with expires_in 3600, the session expires at 4600. The new session starts unpublished, without
  // a host id or key.
  Saved session{account.origin(), token.user, token.access_token, options.unix_now() + token.expires_in, false,
                std::nullopt,      std::nullopt, std::move(*links)};
  if (auto valid = validate_saved_session(session); !valid) return valid;
  {
    auto held = account.lock();
    if (!held) return worker_steps::failure(kAccountUnavailable);
    // Compared while the lock is held and just before the session is saved, so a sign-in already
    // canceled by then never reaches the disk.
    if (generation != account.sign_in_generation.load()) return worker_steps::failure(kSignInCanceled);
    if (auto saved = save_account_session(account, session); !saved) return saved;
    const std::filesystem::path marker = account.account_dir() / "logout.json";
    struct stat st {};
    // A leftover logout marker contradicts the session just saved, so it is removed and the
    // directory synced to make the removal last through a crash. A missing marker is the ordinary
    // case; other stat errors fail the sign-in.
    if (::stat(marker.c_str(), &st) == 0) {
      if (::unlink(marker.c_str()) != 0) return std::unexpected(sys_error("remove", marker.native(), errno));
      if (auto synced = os::sync_directory(account.account_dir().native()); !synced) {
        return std::unexpected(os::as_app_error(synced.error()));
      }
    } else if (errno != ENOENT) {
      return std::unexpected(sys_error("stat", marker.native(), errno));
    }
    // Uses up this generation, so a SignIn job still queued with the old number is refused by
    // start_sign_in.
    account.sign_in_generation.fetch_add(1);
    AccountState& state = held->state;
    state.user = session.user;
    state.published = false;
    state.session = std::move(session);
    state.sign_out_pending = false;
    state.revision += 1;
  }
  // Called after the block has released the lock, because restoring takes it again for each viewer
  // it adds.
  return restore_saved_viewers(account, options);
}

// Publishes this host in a fixed order: obtain the host identity, register it with the service,
// record the binding in the host, then install the session marked published. The session is
// changed last, so a failure in an earlier step does not leave it claiming to be published.
[[nodiscard]] std::expected<void, AppError> register_host(AccountService& account, std::uint64_t expected_generation,
                                            const WorkerOptions& options) {
  using worker_steps::failure;
  if (expected_generation != account.sharing_generation.load()) return failure(kSharingChanged);
  auto session = current_session(account);
  if (!session) return std::unexpected(std::move(session.error()));
  auto host = host_object(account);
  if (!host) return std::unexpected(std::move(host.error()));
  // Without a remote service no identity can appear: nothing to wait for.
  std::shared_ptr<RemoteLink> remote = account.remote();
  if (remote) {
    // Hosting has to be on before the wait, which is for the identity that the remote service then
    // reports.
    remote->set_hosting_enabled(true);
    worker_steps::wait_until([&] { return remote->status().host_identity.has_value(); }, options.identity_wait,
                             worker_steps::kIdentityStep);
  }
  // Read afresh because the wait may have ended by timeout. A missing identity is caught here,
  // before anything is sent.
  const RemoteStatus status = remote ? remote->status() : RemoteStatus{};
  if (!status.host_identity) return failure(kHostIdentityUnavailable);

  json::Object body;
  body.push_back("host_key", *status.host_identity);
  body.push_back("name", sanitize_display_name(status.host_name, worker_steps::kSentNameBytes));
  body.push_back("kind", "local");
  auto response = signed_in_account_call(account, "POST", "/hosts/register", json::Value(std::move(body)));
  if (!response) return std::unexpected(std::move(response.error()));
  const json::Value* id = json::member(response->value, "id");
  if (id == nullptr || !id->is_string()) return failure(kResponseIdentityMissing);
  if (auto valid = worker_steps::check_uuid(id->as_string()); !valid) return valid;
  // Sharing may have been switched again while the service answered; a stale registration must not
  // be bound or marked published.
  if (expected_generation != account.sharing_generation.load()) return failure(kSharingChanged);

  domain::AccountHostBinding binding;
  binding.id = new_id();
  binding.user_id = session->user.id;
  binding.service = account.origin();
  binding.host_id = id->as_string();
  auto bound = host::execute_command(
      **host, domain::Principal::user(),
      commands::CommandEnvelope::create(commands::Action{commands::Action::SetAccountHostBinding{std::move(binding)}}));
  if (!bound) return std::unexpected(std::move(bound.error()));

  session->host_id = id->as_string();
  session->host_key = *status.host_identity;
  session->published = true;
  // Records which sharing generation the published state belongs to, before the session that says
  // so is installed.
  if (auto held = account.lock()) held->state.published_sharing_generation = expected_generation;
  return install_account_session(account, std::move(*session));
}

// Reopens a viewer for each saved link, in order, stopping at the first failure. Viewers added
// before that failure stay in the shared state.
[[nodiscard]] std::expected<void, AppError> restore_saved_viewers(AccountService& account, const WorkerOptions& options) {
  auto session = current_session(account);
  if (!session) return std::unexpected(std::move(session.error()));
  for (const ViewerLink& link : session->links) {
    auto folder = viewer_data_dir(account, session->user.id, link.host_id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    struct stat st {};
    // A link without a config file has nothing to reopen, so it is skipped and not treated as an
    // error.
    if (::stat((*folder / "remote" / "config.json").c_str(), &st) != 0) continue;
    auto instance = open_viewer_instance(account, domain::Principal::user(), *folder);
    if (!instance) return std::unexpected(std::move(instance.error()));
    ViewerInstance& viewer = **instance;
    worker_steps::wait_until([&] { return viewer.node_identity().has_value() || viewer.status_error().has_value(); },
                             options.viewer_wait, worker_steps::kViewerStep);
    // Guards against showing a different host under a saved link. A wait that timed out leaves no
    // identity to equal the saved key, so it ends here as well, with the viewer stopped.
    if (viewer.node_identity() != link.host_key) {
      viewer.stop();
      return worker_steps::failure(kViewerMismatch);
    }
    auto held = account.lock();
    if (!held) return worker_steps::failure(kAccountUnavailable);
    held->state.viewers.push_back(LiveViewer{link.host_id, link.host_key, std::move(*instance)});
  }
  return {};
}

// Collects all pages into a local list and swaps it into the shared state at the end. An error on
// any page therefore leaves the previous directory in place instead of a partial one.
[[nodiscard]] std::expected<void, AppError> refresh_desktop_directory(AccountService& account, const WorkerOptions& options) {
  using worker_steps::failure;
  auto session = current_session(account);
  if (!session) return std::unexpected(std::move(session.error()));
  // The exact second of expiry already counts as expired: a session ending at 4600 is refused at
  // 4600 and accepted at 4599.
  if (session->expires_at <= options.unix_now()) return failure(kSignInExpired);

  std::string path = "/desktops";
  std::vector<DirectoryDesktop> found;
  std::set<Uuid> seen;
  for (std::size_t page = 0;; ++page) {
    auto response = signed_in_account_call(account, "GET", path);
    if (!response) return std::unexpected(std::move(response.error()));
    const json::Value* desktops = json::member(response->value, "desktops");
    if (desktops == nullptr || !desktops->is_array()) return failure(kInvalidDirectory);
    if (desktops->as_array().size() > worker_steps::kDirectoryPage) return failure(kDirectoryPageTooLarge);
    for (const json::Value& element : desktops->as_array()) {
      if (!worker_steps::is_directory_access(element)) continue;
      auto desktop = json::from_value<DirectoryDesktop>(element);
      if (!desktop) return std::unexpected(std::move(desktop.error()));
      if (auto valid = validate_directory_desktop(*desktop); !valid) return valid;
      found.push_back(std::move(*desktop));
    }
    const json::Value* next = json::member(response->value, "next_cursor");
    // A missing cursor, or one that is not a string such as null, marks the last page.
    if (next == nullptr || !next->is_string()) break;
    auto cursor = Uuid::parse(next->as_string());
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    // Bounds the loop in two ways. The hundredth page (page 99) may be the last but may not name
    // another, and a cursor seen before fails at once, since following it would fetch the same
    // pages again.
    if (page + 1 == worker_steps::kDirectoryPages || !seen.insert(*cursor).second) return failure(kDirectoryTooLong);
    // Only text that parsed as a UUID gets this far, so it goes into the query without escaping.
    path = "/desktops?after=" + next->as_string();
  }

  auto held = account.lock();
  if (!held) return failure(kAccountUnavailable);
  AccountState& state = held->state;
  // Looks at the session in the shared state, not the copy taken at the start, because it may have
  // changed during the requests. Without a host id the publications are left untouched.
  if (state.session && state.session->host_id) {
    std::vector<HostPublication> publications;
    for (const DirectoryDesktop& desktop : found) {
      if (!worker_steps::same_host(desktop.host_id, *state.session->host_id)) continue;
      publications.push_back(
          HostPublication{desktop.id, desktop.desktop_id, desktop.published, desktop.publication_allowed});
    }
    state.publications = std::move(publications);
  }
  // Moved only after the publications were built, as they are copied out of the same list.
  state.directory = std::move(found);
  state.revision += 1;
  return {};
}

// Requires four well-formed UUIDs, names of at most 256 bytes and a known access value. One entry
// that fails this fails the whole refresh, unlike an entry with another access value, which the
// caller has already skipped.
[[nodiscard]] std::expected<void, AppError> validate_directory_desktop(const DirectoryDesktop& desktop) {
  for (const std::string* id : {&desktop.id, &desktop.host_id, &desktop.desktop_id, &desktop.owner_id}) {
    if (auto valid = worker_steps::check_uuid(*id); !valid) return valid;
  }
  if (desktop.name.size() > worker_steps::kDirectoryTextBytes ||
      desktop.host_name.size() > worker_steps::kDirectoryTextBytes ||
      (desktop.access != "view" && desktop.access != "control")) {
    return worker_steps::failure(kInvalidDirectoryDesktop);
  }
  return {};
}

}  // namespace zintu::account
