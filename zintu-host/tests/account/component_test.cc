// The account component inside a real host: the private file writers, the
// job channel and its worker start, the owner's requests and the state they
// leave before any job runs, the session install and local sign-out, and the
// cloud intelligence access with its ordering rules.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "account/service.h"
#include "executor/startup.h"
#include "host/host.h"
#include "host/execute.h"
#include "host/state.h"
#include "test_support.h"
#include "zintu/json/codec.h"
#include "zintu/store/command_rules.h"

namespace zintu::account::component_test {
namespace {

namespace fs = std::filesystem;
using host::testing::eventually;
using host::testing::mode_of;
using host::testing::read_file;
using host::testing::TempDir;
using host::testing::write_file;
using test_support::EnvVar;

// The same id as kUserFile, but in capitals. Tests hand the component this spelling and expect the
// links file and the viewer folder under the lower-case one, so the two constants must stay one id
// in two cases.
const std::string kUser = "7F1C3B56-1D1E-4C4A-9B2A-0C8F2F6A9D10";
const std::string kUserFile = "7f1c3b56-1d1e-4c4a-9b2a-0c8f2f6a9d10.json";
const std::string kHostKey = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
// Goes into ZINTU_ACCOUNT_URL through the fixture and into the records built by session() and
// access(). The two must agree: an access naming another service is refused with
// kInvalidIntelligenceAccess.
constexpr std::string_view kOrigin = "http://127.0.0.1:9/";
const domain::Principal kUserPrincipal = domain::Principal::user();
const domain::Principal kAgent = domain::Principal::agent(new_id());

// expires_at is an absolute time in unix seconds, not a lifetime. The one viewer link gives the
// links file something to hold, so its content can be compared.
Saved session(std::uint64_t expires_at) {
  return Saved{std::string(kOrigin), AccountUser{kUser, "ada@example.com", "Ada", false}, "session-token", expires_at,
               false, std::nullopt, std::nullopt,
               {ViewerLink{"6ba7b810-9dad-11d1-80b4-00c04fd430c8", kHostKey}}};
}

// The prefix plus 43 fill characters is the accepted length. A different fill gives another
// well-formed token, so a refusal in a test comes from the ordering rules and not from the token's
// shape.
std::string token(char fill) { return std::string(kIntelligenceTokenPrefix) + std::string(43, fill); }

// Reads the clock on each call, so two calls with equal arguments may differ by a second in
// expires_at. A test that needs the identical record twice must keep one in a variable.
CloudIntelligence access(std::string desktop, std::uint64_t generation, char fill = 'a') {
  return CloudIntelligence{std::string(kOrigin), std::move(desktop), generation, token(fill), unix_time_secs() + 3600};
}

// Folds success into "ok", so a single EXPECT_EQ covers both outcomes and prints the real error
// text when it fails.
std::string message(const std::expected<void, AppError>& r) { return r ? "ok" : r.error().message(); }

// A worker body the test holds: it counts the jobs it took and, when told
// to, blocks after the first until released.
struct HeldWorker {
  // Guards released and taken. The two atomics are read by the test thread without it.
  std::mutex mu;
  std::condition_variable cv;
  // Goes from false to true once and stays there. After release() the wait in body() passes
  // straight through, so later jobs are only counted.
  bool released = false;
  std::vector<AccountJob> taken;  // guarded by mu
  // Set when body() is called, before any thread runs it. TearDown uses it to know whether there
  // is an end to wait for.
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};

  // The returned function captures this, so the HeldWorker has to outlive the thread that runs it.
  // TearDown waits on ended for that reason.
  AccountWorkerBody body() {
    started = true;
    return [this](std::shared_ptr<AccountService> account, JobReceiver jobs) {
      // A destructor sets the flag, so it is set however the function is left: by the loop
      // condition, by the early return on a disconnect, or by an exception.
      struct End {
        std::atomic<bool>& ended;
        ~End() { ended = true; }
      } end{ended};
      while (!account->closing.load()) {
        // The timeout bounds how long an idle worker takes to look at closing again: about a
        // quarter of a second. A result that is neither a disconnect nor a job just goes round the
        // loop.
        auto next = jobs.receive(std::chrono::milliseconds(250));
        if (std::holds_alternative<JobReceiver::Disconnected>(next)) return;
        if (auto* job = std::get_if<AccountJob>(&next)) {
          std::unique_lock lock(mu);
          // The job is recorded before the wait, so count() already includes the job the worker is
          // stuck on. cv.wait gives up mu while it sleeps, which is what lets count() and
          // release() get in.
          taken.push_back(std::move(*job));
          cv.wait(lock, [&] { return released; });
        }
      }
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return taken.size();
  }
  // The flag changes under mu, so the worker cannot miss it between testing the condition and
  // going to sleep. The notify comes after the unlock, so the woken thread need not wait for mu
  // again.
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// Opens a real host on a temporary folder for each test. Members are destroyed in reverse order,
// so worker_ goes first and the folder last; the worker must therefore have ended before TearDown
// returns.
class AccountComponent : public ::testing::Test {
 protected:
  // The rules are passed in a shared_ptr that aliases an empty one. It points at the object
  // command_rules() refers to but owns nothing, so dropping the last copy deletes nothing.
  void SetUp() override {
    // The real rules: local sign-out removes the host's account binding.
    auto opened = executor::open_host(
        tmp_.path() / "data", std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()));
    ASSERT_TRUE(opened) << opened.error().report();
    // service_, host_ and account_ now each hold references. A test that wants the host gone has
    // to drop both host_ and service_.
    service_ = std::move(*opened);
    host_ = service_.host;
    account_ = service_.account;
  }
  // The order matters. A worker parked in cv.wait sees neither closing nor a disconnect, so it is
  // released first, then the service is closed, then the end is awaited. account_ is null when
  // SetUp failed early.
  void TearDown() override {
    worker_.release();
    if (account_) close_account_service(*account_);
    // The worker uses this fixture's counter until it has ended.
    if (worker_.started) { EXPECT_TRUE(eventually([&] { return worker_.ended.load(); })); }
  }
  // A failed ASSERT returns from this helper only; the calling test would carry on without a
  // worker.
  void start() { ASSERT_TRUE(start_account_worker(account_, host_, nullptr, worker_.body())); }
  fs::path dir() const { return account_->account_dir(); }
  // Returns a copy made under the lock. The guard is a temporary that dies with the return, so
  // callers can inspect the result freely, but two calls may see two different states.
  AccountState state() { return account_->lock()->state; }

  TempDir tmp_;
  // Declared before service_ and set while the fixture is constructed, so the variable is in place
  // when SetUp opens the host.
  EnvVar origin_{"ZINTU_ACCOUNT_URL", std::string(kOrigin)};
  executor::Service service_;
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<AccountService> account_;
  HeldWorker worker_;
};

TEST_F(AccountComponent, WritersReplaceOnlyByTheFinalRename) {
  // The folder "nested" does not exist yet. The writer has to create it, and the mode checks below
  // cover both the file and that new folder.
  const fs::path file = dir() / "nested" / "f.json";
  ASSERT_EQ(message(write_private_account_file(file, "[1]")), "ok");
  EXPECT_EQ(read_file(file), "[1]");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  // One byte over the limit. The old content must survive, which shows that the size is checked
  // before the target is touched.
  EXPECT_EQ(message(write_private_account_file(file, std::string(kAccountFileLimit + 1, ' '))), kSettingsTooLarge);
  EXPECT_EQ(read_file(file), "[1]");
  // The rename fails onto a folder that holds something; the folder stays.
  fs::create_directories(dir() / "busy" / "inside");
  EXPECT_NE(message(write_private_account_file(dir() / "busy", "[2]")), "ok");
  EXPECT_TRUE(fs::is_directory(dir() / "busy" / "inside"));
  // The failed rename must not leave its temporary file behind. Names beginning with ".session-"
  // are looked for in dir(), the folder that contains "busy"; the loop does not descend further.
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".session-")) << entry.path();
  }
  // A bare file name has no parent folder, and the writer refuses it instead of falling back on
  // the working directory.
  EXPECT_EQ(message(write_private_account_file("f.json", "[]")), kAccountDirectoryMissing);
}

TEST_F(AccountComponent, TheSessionIsSavedAfterTheUsersLinks) {
  Saved saved = session(unix_time_secs() + 3600);
  ASSERT_EQ(message(save_account_session(*account_, saved)), "ok");
  // The id in the session is in capitals, yet the links land under the lower-case file name.
  EXPECT_EQ(read_file(dir() / "links" / kUserFile), json::to_json(saved.links));
  EXPECT_EQ(read_file(dir() / "session.json"), json::to_json(saved));

  // A links file that cannot be replaced leaves the session as it was.
  const std::string before = read_file(dir() / "session.json");
  fs::remove(dir() / "links" / kUserFile);
  // A folder with content in the place of the links file makes its replacement fail. If
  // session.json were written first, it would now contain the token "other"; the unchanged file
  // proves that the links go first.
  fs::create_directories(dir() / "links" / kUserFile / "x");
  saved.access_token = "other";
  EXPECT_NE(message(save_account_session(*account_, saved)), "ok");
  EXPECT_EQ(read_file(dir() / "session.json"), before);

  // The id becomes part of a file name under links, so text that is no UUID is refused outright.
  saved.user.id = "not-a-uuid";
  EXPECT_EQ(message(save_account_session(*account_, saved)), kInvalidAccountIdentity);

  // Both ids go in as capitals and come out in lower case, so one viewer has one folder whichever
  // spelling the caller uses.
  auto viewer = viewer_data_dir(*account_, kUser, "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  ASSERT_TRUE(viewer);
  EXPECT_EQ(*viewer, dir() / "viewers" / "7f1c3b56-1d1e-4c4a-9b2a-0c8f2f6a9d10" / "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // kUser serves as a well-formed host id here, so only the user id is at fault. The next line
  // turns this round, which pins a separate message to each argument.
  EXPECT_EQ(viewer_data_dir(*account_, "x", kUser).error().message(), kInvalidAccountIdentity);
  EXPECT_EQ(viewer_data_dir(*account_, kUser, "x").error().message(), kInvalidHostIdentity);
}

TEST_F(AccountComponent, TheSeventeenthWaitingJobIsDropped) {
  start();
  // This job is taken and parks the worker. From here on nothing leaves the queue, so the counts
  // below are exact.
  cancel_sign_in(*account_, kUserPrincipal);
  ASSERT_TRUE(eventually([&] { return worker_.count() == 1; }));
  // One job is held by the worker and sixteen wait: the queue is full, but nothing has been
  // dropped and no error is set. The next call is the seventeenth waiting job.
  for (int i = 0; i < 16; ++i) cancel_sign_in(*account_, kUserPrincipal);
  EXPECT_EQ(state().error, std::nullopt);
  cancel_sign_in(*account_, kUserPrincipal);
  EXPECT_EQ(state().error, std::string(kServiceBusy));
  worker_.release();
  // 1 held + 16 waiting = 17 jobs. Eighteen requests were made, so the dropped one is really gone
  // and not merely late.
  ASSERT_TRUE(eventually([&] { return worker_.count() == 17; }));

  // A second start keeps the running worker.
  bool second_ran = false;
  ASSERT_TRUE(start_account_worker(account_, host_, nullptr,
                                   [&](std::shared_ptr<AccountService>, JobReceiver) { second_ran = true; }));
  // One more job shows who is serving the queue: the first worker's count goes from 17 to 18 while
  // the second body has not run.
  cancel_sign_in(*account_, kUserPrincipal);
  ASSERT_TRUE(eventually([&] { return worker_.count() == 18; }));
  EXPECT_FALSE(second_ran);
}

TEST_F(AccountComponent, WithoutAWorkerAJobIsDropped) {
  // No start() here. The owner gets the same message as for a full queue.
  request_sign_in(*account_, kUserPrincipal, "desk");
  EXPECT_EQ(state().error, std::string(kServiceBusy));
}

TEST_F(AccountComponent, SignOutDuringASignInTakesEffectAtOnce) {
  ASSERT_EQ(message(install_account_session(*account_, session(unix_time_secs() + 3600))), "ok");
  EXPECT_EQ(state().user->id, kUser);
  start();
  request_sign_in(*account_, kUserPrincipal, "desk");
  // The worker now sits on the sign-in job until release(). Everything checked before that is
  // therefore the work of request_sign_out itself, not of a job.
  ASSERT_TRUE(eventually([&] { return worker_.count() == 1; }));
  const AccountIdentity before = account_identity(*account_);
  ASSERT_TRUE(current_session(*account_));

  const std::uint64_t revision = state().revision;
  request_sign_out(*account_, kUserPrincipal);
  // The sign-in raised the counter from 0 to 1 and the sign-out raised it to 2. Signing out also
  // raises the sharing counter, from 0 to 1.
  EXPECT_EQ(account_->sign_in_generation.load(), 2u);
  EXPECT_EQ(account_->sharing_generation.load(), 1u);
  EXPECT_EQ(current_session(*account_).error().message(), kSignInFirst);
  // The marker on disk lets a host that is opened again know that a sign-out is pending, even if
  // the job has not run.
  EXPECT_EQ(read_file(dir() / "logout.json"), "true");
  EXPECT_EQ(mode_of(dir() / "logout.json"), 0600u);
  EXPECT_GT(state().revision, revision);
  EXPECT_EQ(state().error, std::nullopt);
  EXPECT_EQ(ensure_account_unchanged(*account_, before).error().message(), kAccountChanged);
  worker_.release();
  ASSERT_TRUE(eventually([&] { return worker_.count() == 2; }));
  // The worker is still running and may touch taken, so the list is read under its lock.
  std::lock_guard lock(worker_.mu);
  EXPECT_TRUE(std::holds_alternative<AccountJob::SignIn>(worker_.taken[0].v));
  // The job keeps the generation it was queued with, 1, while the counter already stands at 2.
  // That difference marks the sign-in as outdated.
  EXPECT_EQ(std::get<AccountJob::SignIn>(worker_.taken[0].v).generation, 1u);
  EXPECT_TRUE(std::holds_alternative<AccountJob::SignOut>(worker_.taken[1].v));
}

TEST_F(AccountComponent, AnUnsavedSignOutStillQueuesItsJob) {
  start();
  // A folder with content in the place of logout.json makes the marker impossible to write. The
  // owner is told so, but the pending state and the job go ahead.
  fs::create_directories(dir() / "logout.json" / "x");
  request_sign_out(*account_, kUserPrincipal);
  EXPECT_EQ(state().error, std::string(kSignOutNotSaved));
  EXPECT_TRUE(state().sign_out_pending);
  ASSERT_TRUE(eventually([&] { return worker_.count() == 1; }));
}

TEST_F(AccountComponent, SharingOffRaisesItsGenerationAndDropsTheGrantsBeforeTheJob) {
  start();
  // Occupies the worker, so the changes to the grants below cannot come from a job.
  cancel_sign_in(*account_, kUserPrincipal);
  ASSERT_TRUE(eventually([&] { return worker_.count() == 1; }));
  // An hour ahead on the steady clock, so the grant cannot run out during the test. The lock is a
  // temporary and is let go at the end of the statement.
  account_->lock()->state.device_grants[new_id()] = std::chrono::steady_clock::now() + std::chrono::hours(1);

  // Turning sharing on leaves both the counter and the grants alone; only turning it off has an
  // immediate effect.
  set_account_sharing(*account_, kUserPrincipal, true);
  EXPECT_EQ(account_->sharing_generation.load(), 0u);
  EXPECT_EQ(state().device_grants.size(), 1u);
  set_account_sharing(*account_, kUserPrincipal, false);
  EXPECT_EQ(account_->sharing_generation.load(), 1u);
  EXPECT_TRUE(state().device_grants.empty());

  worker_.release();
  ASSERT_TRUE(eventually([&] { return worker_.count() == 3; }));
  std::lock_guard lock(worker_.mu);
  // taken[0] is the cancel that held the worker. The "off" job carries 1, the counter's value
  // after the raise, and the "on" job the earlier 0.
  const auto& on = std::get<AccountJob::SetSharing>(worker_.taken[1].v);
  const auto& off = std::get<AccountJob::SetSharing>(worker_.taken[2].v);
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.generation, 0u);
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.generation, 1u);
}

TEST_F(AccountComponent, EveryOwnerRequestChangesTheAccountIdentity) {
  start();
  ASSERT_EQ(message(install_account_session(*account_, session(unix_time_secs() + 3600))), "ok");
  const std::function<void()> requests[] = {
      [&] { request_sign_in(*account_, kUserPrincipal, "desk"); },
      [&] { cancel_sign_in(*account_, kUserPrincipal); },
      [&] { request_sign_out(*account_, kUserPrincipal); },
  };
  for (const auto& request : requests) {
    // Taken afresh for each request. The check before the request shows that the identity holds
    // still by itself, so the change afterwards is due to that one request.
    const AccountIdentity before = account_identity(*account_);
    EXPECT_EQ(message(ensure_account_unchanged(*account_, before)), "ok");
    request();
    EXPECT_EQ(message(ensure_account_unchanged(*account_, before)), kAccountChanged);
  }
}

TEST_F(AccountComponent, AnAgentsRequestsChangeNothing) {
  start();
  request_sign_in(*account_, kAgent, "desk");
  cancel_sign_in(*account_, kAgent);
  set_account_sharing(*account_, kAgent, false);
  request_sign_out(*account_, kAgent);
  // The direct way in is tried as well, not just the named requests.
  submit_account_job(*account_, kAgent, AccountJob{AccountJob::SignOut{}});
  EXPECT_EQ(account_->sign_in_generation.load(), 0u);
  EXPECT_EQ(account_->sharing_generation.load(), 0u);
  EXPECT_FALSE(state().sign_out_pending);
  // Not even a refusal is recorded: the revision stays at 0, so nothing new appears in the owner's
  // status.
  EXPECT_EQ(state().revision, 0u);
  EXPECT_FALSE(fs::exists(dir() / "logout.json"));
  // Jobs arrive in order, so the owner's job works as a marker. Had one of the agent's requests
  // been queued, it would be taken[0] instead.
  cancel_sign_in(*account_, kUserPrincipal);
  ASSERT_TRUE(eventually([&] { return worker_.count() == 1; }));
  std::lock_guard lock(worker_.mu);
  EXPECT_TRUE(std::holds_alternative<AccountJob::CancelSignIn>(worker_.taken[0].v));
}

TEST_F(AccountComponent, LocalSignOutForgetsTheSessionAndTheBinding) {
  start();
  ASSERT_EQ(message(install_account_session(*account_, session(unix_time_secs() + 3600))), "ok");
  domain::AccountHostBinding binding;
  binding.id = new_id();
  binding.user_id = kUser;
  binding.service = std::string(kOrigin);
  binding.host_id = "h";
  // The binding is made by the ordinary command path as the owner, so sign-out has a real one in
  // the host's state to remove.
  auto bound = host::execute_command(
      *host_, kUserPrincipal,
      commands::CommandEnvelope::create(commands::Action{commands::Action::SetAccountHostBinding{binding}}));
  ASSERT_TRUE(bound) << bound.error().report();
  ASSERT_TRUE(host::load_app_state(*host_)->account_host);
  // A leftover error is planted to show that signing out clears it too.
  set_account_error(*account_, "old");

  ASSERT_EQ(message(sign_out_locally(*account_)), "ok");
  const AccountState after = state();
  EXPECT_FALSE(after.session);
  EXPECT_FALSE(after.user);
  EXPECT_FALSE(after.error);
  EXPECT_FALSE(fs::exists(dir() / "session.json"));
  // The user's links stay on disk after the session file is gone.
  EXPECT_TRUE(fs::exists(dir() / "links" / kUserFile));
  EXPECT_FALSE(host::load_app_state(*host_)->account_host);
  // The revision is taken from the snapshot, so this also shows that reading the status does not
  // raise it.
  EXPECT_EQ(json::to_json(account_status(*account_)),
            R"({"user":null,"login":null,"desktops":[],"published":false,"publications":[],"busy":false,)"
            R"("error":null,"connection_error":null,"revision":)" +
                std::to_string(after.revision) + "}");

  host_.reset();

  // With host_ already reset, this drops the fixture's other reference. account_ lives on, and the
  // errors below show that it does not keep the host alive.
  service_ = {};
  EXPECT_EQ(host_object(*account_).error().message(), kZintuClosed);
  EXPECT_EQ(message(reset_account_sharing_state(*account_)), kZintuClosed);
}

TEST_F(AccountComponent, IntelligenceAccessOrdering) {
  EXPECT_EQ(intelligence_access_token(*account_), std::nullopt);
  // An expiry equal to the current second already counts as run out.
  account_->lock()->state.session = session(unix_time_secs());
  EXPECT_EQ(intelligence_access_token(*account_), std::nullopt);
  account_->lock()->state.session = session(unix_time_secs() + 3600);
  EXPECT_EQ(intelligence_access_token(*account_), "session-token");

  const CloudIntelligence a1 = access("desk-a", 2);
  ASSERT_EQ(message(install_intelligence_access(*account_, a1)), "ok");
  // Installing the identical record again succeeds, so a repeated delivery does no harm. An
  // installed access then takes precedence over the session token.
  ASSERT_EQ(message(install_intelligence_access(*account_, a1)), "ok");
  EXPECT_EQ(read_file(dir() / "intelligence.json"), json::to_json(a1));
  EXPECT_EQ(intelligence_access_token(*account_), token('a'));

  CloudIntelligence foreign = access("desk-a", 3);
  // Generation 3 would be new enough, so the service is the only reason for the refusal.
  foreign.service = "https://elsewhere.example.com";
  struct Case {
    CloudIntelligence record;
    std::string_view want;
  };
  // All are measured against desk-a at generation 2. Another desktop is refused even at generation
  // 9, an older generation is refused, and so is the same generation with a different token. The
  // last two are new enough but malformed or foreign.
  const Case refused[] = {
      {access("desk-b", 9), kIntelligenceDesktopChanged},
      {access("desk-a", 1), kNewerIntelligenceAccess},
      {access("desk-a", 2, 'b'), kNewerIntelligenceAccess},
      {foreign, kInvalidIntelligenceAccess},
      {access("desk a", 3), kInvalidIntelligenceAccess},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(message(install_intelligence_access(*account_, c.record)), c.want) << c.record.desktop_id;
  }
  EXPECT_EQ(read_file(dir() / "intelligence.json"), json::to_json(a1));

  // The lock stays held for the caller until it lets go.
  {
    // The result carries the lock with it. The enclosing block ends that hold before the next
    // install changes the same state.
    auto held = ensure_intelligence_access_unchanged(*account_, token('a'));
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->guard.lock().owns_lock());
  }
  ASSERT_EQ(message(install_intelligence_access(*account_, access("desk-a", 3, 'c'))), "ok");
  // Generation 3 has replaced 2, so a caller still holding the old token learns that its access is
  // no longer the current one.
  EXPECT_EQ(ensure_intelligence_access_unchanged(*account_, token('a')).error().message(), kIntelligenceAccessChanged);

  // Once the installed access has run out, another desktop's installs.
  account_->lock()->state.intelligence->expires_at = unix_time_secs();
  EXPECT_EQ(intelligence_access_token(*account_), "session-token");
  // desk-b installs with generation 1 although desk-a had reached 3. Desktop and generation are
  // compared only with an access that is still live.
  ASSERT_EQ(message(install_intelligence_access(*account_, access("desk-b", 1, 'd'))), "ok");
  EXPECT_EQ(intelligence_access_token(*account_), token('d'));
}

// The service is constructed directly, without open_account_service. No, one and three trailing
// slashes must all give the same URL.
TEST(AccountEndpoint, OneSlashBeforeV1) {
  for (const char* origin : {"https://a.example.com", "https://a.example.com/", "https://a.example.com///"}) {
    EXPECT_EQ(intelligence_evaluate_url(AccountService(origin, "/x")), "https://a.example.com/v1/intelligence/evaluate")
        << origin;
  }
}

}  // namespace
}  // namespace zintu::account::component_test
