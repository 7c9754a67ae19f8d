// The account worker inside a real host against the loopback stand-in of the
// account service: device sign-in and sign-out, the worker's loop and its
// timers on a clock the test moves, account sharing and host registration
// with a remote service of the test's own, saved viewers opened as real hosts,
// and the desktop directory.
#include "account/account_worker.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "account/api_client.h"
#include "executor/startup.h"
#include "host/host.h"
#include "host/execute.h"
#include "host/state.h"
#include "stand_in.h"
#include "test_support.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/store/command_rules.h"
#include "zintu/test_support/https_fake.h"
#include "zintu/test_support/server_process.h"

namespace zintu::account::account_worker_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::testing::eventually;
using host::testing::mode_of;
using host::testing::read_file;
using host::testing::TempDir;
using host::testing::write_file;
using test_support::EnvVar;
using test_support::HttpsFake;
using testing::header;

const std::string kUser = "7f1c3b56-1d1e-4c4a-9b2a-0c8f2f6a9d10";
const std::string kHostKey = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
// Differs from kHostKey so that a link can hold one key while its viewer reports the other.
const std::string kOtherKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The link ids double as viewer folder names, which is how TestRemote finds the identity a viewer
// should report.
const std::string kLinkA = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kLinkB = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
const std::string kLinkC = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
const std::string kLinkD = "6ba7b813-9dad-11d1-80b4-00c04fd430c8";

// Flattens a result to text, so one comparison covers both success ("ok") and the exact error
// message.
std::string message(const std::expected<void, AppError>& r) { return r ? "ok" : r.error().message(); }

std::shared_ptr<const store::Rules> real_rules() {
  // Uses the aliasing constructor with an empty owner: the pointer refers to the static rules but
  // never deletes them.
  return std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules());
}

// A monotonic clock the test moves forward.
struct TestClock {
  // Atomic because the loop thread reads the clock while the test thread moves it.
  std::atomic<std::int64_t> offset_ms{0};
  // Real time keeps running underneath, so advance(5s) gives at least five seconds. Tests may rely
  // on something being due after a step, but "not due yet" holds only while the test itself runs
  // fast enough.
  Instant now() const { return MonotonicClock::now() + std::chrono::milliseconds(offset_ms.load()); }
  void advance(std::chrono::seconds by) { offset_ms += std::chrono::duration_cast<std::chrono::milliseconds>(by).count(); }
};

// A viewer instance: a real host on the viewer folder whose remote service
// reports `identity` once `delay` has passed after its start.
class TestViewer : public ViewerInstance {
 public:
  TestViewer(executor::Service service, std::string identity, std::chrono::milliseconds delay,
             std::shared_ptr<std::atomic<bool>> stopped)
      : stopped_(std::move(stopped)), service_(std::move(service)), identity_(std::move(identity)), delay_(delay) {}
  // Measured on the real clock, not on TestClock, so a delay really has to pass. Before start()
  // there is no identity at all.
  std::optional<std::string> node_identity() override {
    std::lock_guard lock(mu_);
    if (!started_ || MonotonicClock::now() < *started_ + delay_) return std::nullopt;
    return identity_;
  }
  // Both ways of stopping set the same shared flag, which TestRemote also holds, so a test can
  // read it after the instance is gone.
  void request_stop() override { *stopped_ = true; }
  void stop() override { *stopped_ = true; }
  void start() {
    std::lock_guard lock(mu_);
    started_ = MonotonicClock::now();
  }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_;
  // Keeps the viewer's host open for as long as the instance exists.
  executor::Service service_;
  std::mutex mu_;
  std::optional<Instant> started_;  // guarded by mu_
  const std::string identity_;
  const std::chrono::milliseconds delay_;
};

// The host's remote service as the test wants it: readiness, an identity
// that appears after a delay (or never), and viewer identities per folder.
class TestRemote : public RemoteLink {
 public:
  RemoteStatus status() override {
    std::lock_guard lock(mu_);
    RemoteStatus s;
    s.ready = ready;
    s.hosting = hosting;
    s.host_name = host_name;
    // The identity appears only once hosting has been switched on and the delay has passed since,
    // so a caller that never enables hosting waits in vain.
    if (identity && hosting_since && MonotonicClock::now() >= *hosting_since + identity_delay) s.host_identity = identity;
    return s;
  }
  void set_hosting_enabled(bool enabled) override {
    std::lock_guard lock(mu_);
    hosting = enabled;
    // Only the first switch-on sets the time; switching off and on again does not start the delay
    // anew.
    if (enabled && !hosting_since) hosting_since = MonotonicClock::now();
  }
  std::uint64_t network_settings_generation() override { return 0; }
  std::expected<void, AppError> check_network_settings_current(const fs::path&) override { return {}; }
  std::expected<std::string, AppError> create_account_device_invitation(const Uuid&, std::string_view) override {
    return std::unexpected(AppError::from_text("no invitations here"));
  }
  std::expected<std::shared_ptr<ViewerInstance>, AppError> open_viewer(const fs::path& folder) override {
    // The host is opened before mu_ is taken, so status() is not held up meanwhile.
    auto opened = executor::open_host(folder, real_rules());
    if (!opened) return std::unexpected(std::move(opened.error()));
    std::lock_guard lock(mu_);
    // A folder that no test prepared gets a default entry here: an empty key without delay, which
    // matches no link's key. The references stay valid because the lock is held until the instance
    // is built.
    const auto& [key, delay] = viewer_identities[folder.filename().string()];
    // The instance alone holds its host, so that dropping it closes the host.
    stopped.push_back(std::make_shared<std::atomic<bool>>(false));
    return std::make_shared<TestViewer>(std::move(*opened), key, delay, stopped.back());
  }
  // The cast holds because open_viewer creates nothing but TestViewer instances.
  void start_viewer(ViewerInstance& instance, bool) override { static_cast<TestViewer&>(instance).start(); }

  std::mutex mu_;
  // Atomic so that a test can flip it without taking mu_ while the loop runs.
  std::atomic<bool> ready{false};
  bool hosting = false;                     // guarded by mu_
  std::optional<Instant> hosting_since;     // guarded by mu_
  std::optional<std::string> identity;      // guarded by mu_
  std::chrono::milliseconds identity_delay{0};
  std::string host_name = "Desk";
  //! Host id of a link to the key its viewer reports and when.
  std::map<std::string, std::pair<std::string, std::chrono::milliseconds>> viewer_identities;  // guarded by mu_
  //! Whether each opened instance was stopped, in opening order.
  std::vector<std::shared_ptr<std::atomic<bool>>> stopped;  // guarded by mu_
};

// Doubled braces are fmt's escape for literal ones. The entry and desktop ids are new on each
// call, so entries never collide; the host id is fixed unless a test wants to match it against the
// session.
std::string desktop_entry(std::string_view access, std::string_view name = "Desk",
                          std::string_view host_id = "11111111-1111-4111-8111-111111111111") {
  return fmt::format(
      R"({{"id":"{}","host_id":"{}","desktop_id":"{}","name":"{}","host_name":"h","kind":"local",)"
      R"("owner_id":"{}","online":true,"access":"{}","published":true}})",
      new_id().to_string(), host_id, new_id().to_string(), name, kUser, access);
}

// `cursor` is inserted as raw JSON: either null, or a UUID that already carries its quotes.
std::string page(std::size_t entries, std::string_view cursor = "null", std::string_view access = "view") {
  std::string list;
  for (std::size_t i = 0; i < entries; ++i) list += (i ? "," : "") + desktop_entry(access);
  return fmt::format(R"({{"desktops":[{}],"next_cursor":{}}})", list, cursor);
}

// The JSON reply object of the stand-in for one answer.
std::string reply(int status, std::string_view body, double delay = 0) {
  // The body is stored as a string inside the reply object, not as nested JSON, which lets a test
  // answer with an empty or malformed body.
  json::Object o;
  o.push_back("status", status);
  o.push_back("body", std::string(body));
  if (delay > 0) o.push_back("delay", delay);
  return json::to_text(json::Value(std::move(o)));
}

// Runs the account service of a real host against a local HTTPS fake. Tests drive it in one of two
// ways: single jobs and polls called on the test thread with worker_ and options_, or the whole
// loop on thread_, fed through sender_. The clock and the sync function are replaced in options_,
// so timers follow clock_ and syncs are merely counted.
class AccountWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    // Set before the host is opened, so that the account service created with it can pick up the
    // fake's address.
    origin_.emplace("ZINTU_ACCOUNT_URL", fake_.http_url("/"));
    auto opened = executor::open_host(tmp_.path() / "data", real_rules());
    ASSERT_TRUE(opened) << opened.error().report();
    service_ = std::move(*opened);
    host_ = service_.host;
    account_ = service_.account;
    options_.now = [this] { return clock_.now(); };
    options_.sync = [this](AccountService&, PendingConnections&) -> std::expected<void, AppError> {
      syncs_ += 1;
      return {};
    };
    // The host reference and the remote service, without a thread.
    ASSERT_TRUE(account_->start_worker_once(host_, remote_, [](JobReceiver) -> std::expected<void, AppError> {
      return {};
    }));
  }
  void TearDown() override {
    // Closing comes before the join, since a loop still waiting for jobs would otherwise keep the
    // join from returning. A test that already joined leaves the thread not joinable.
    if (account_) close_account_service(*account_);
    if (thread_.joinable()) thread_.join();
  }

  fs::path dir() const { return account_->account_dir(); }
  // Copies the state while the temporary guard is held, so the caller can inspect it without the
  // lock; later changes need a new call.
  AccountState state() { return account_->lock()->state; }
  std::vector<json::Value> requests_to(std::string_view path) const {
    std::vector<json::Value> found;
    for (json::Value& r : fake_.requests()) {
      const auto& p = r.as_object().find("path")->as_string();
      // Accepts the path alone or followed by a query: "/v1/desktops?after=…" counts for
      // "/v1/desktops", a longer path such as "/v1/desktops/x" does not. `p` refers into `r`, so
      // it must not be used after the move.
      if (p == path || p.starts_with(std::string(path) + "?")) found.push_back(std::move(r));
    }
    return found;
  }

  // Giving a host id makes a session that is already published, with kHostKey as its key; without
  // one both stay empty. The expiry is an hour ahead in real wall time.
  Saved session(std::optional<std::string> host_id = std::nullopt, std::vector<ViewerLink> links = {}) const {
    return Saved{account_->origin(), AccountUser{kUser, "ada@example.com", "Ada", false}, "session-token",
                 unix_time_secs() + 3600, host_id.has_value(), host_id, host_id ? std::optional(kHostKey) : std::nullopt,
                 std::move(links)};
  }
  // Installs the session directly and skips the device sign-in, so it adds no requests to the
  // fake's log.
  void sign_in_with(Saved saved) { ASSERT_EQ(message(install_account_session(*account_, std::move(saved))), "ok"); }

  std::expected<void, AppError> run(AccountJob job) { return execute_account_job(job, *account_, worker_, options_); }
  std::expected<void, AppError> start_sign_in(std::string name) {
    // fetch_add returns the old value, so the job carries the new one: a counter of 3 becomes 4
    // and the job holds 4. A later start moves the counter on and makes this job stale.
    const std::uint64_t generation = account_->sign_in_generation.fetch_add(1) + 1;
    return run(AccountJob{AccountJob::SignIn{std::move(name), generation}});
  }
  void answer_start(std::uint64_t interval = 5, std::uint64_t expires_in = 600, std::string page = "") {
    // The default page lies on the fake's own origin, as an acceptable answer requires; a test
    // passes its own page to be refused.
    if (page.empty()) page = fake_.http_url("/device");
    fake_.answer("/v1/auth/device/start", 200,
                 fmt::format(R"({{"device_code":"dc","user_code":"ABCD","verification_uri":"{}",)"
                             R"("expires_in":{},"interval":{}}})",
                             page, expires_in, interval));
  }
  // `token`, `email` and `name` are JSON string contents (escapes allowed).
  std::string token_body(std::uint64_t expires_in = 3600, std::string_view token = "tok-9",
                         std::string_view email = "a@b.c", std::string_view name = "Ada") const {
    return fmt::format(R"({{"access_token":"{}","expires_in":{},"user":{{"id":"{}","email":"{}","name":"{}"}}}})",
                       token, expires_in, kUser, email, name);
  }
  // Starts a sign-in and moves the clock to its first poll.
  void pending_sign_in() {
    // The default interval is 5 seconds, which is why the clock moves by exactly that much below.
    answer_start();
    ASSERT_EQ(message(start_sign_in("desk")), "ok");
    clock_.advance(5s);
  }
  // Polls once and reports "pending" while the sign-in stays open, otherwise the account error or
  // "done". The error is read from the account state, so one left over from an earlier step would
  // be reported too.
  std::string poll_outcome() {
    poll_device_sign_in(*account_, worker_, options_);
    if (worker_.sign_in) return "pending";
    auto error = state().error;
    return error ? *error : "done";
  }

  // Runs the real loop on a thread, with the test's clock and sync.
  void start_loop() {
    // The fixture keeps the sender because the loop ends once no sender is left; the receiver
    // moves into the thread, hence the mutable lambda.
    auto [sender, receiver] = job_channel(kAccountJobCapacity);
    sender_ = std::move(sender);
    thread_ = std::thread([this, receiver = std::move(receiver)]() mutable {
      run_account_worker(account_, std::move(receiver), options_);
    });
  }
  // Sends a job and waits until the loop has finished the pass after the
  // one that ran it: every step of that pass is done.
  void full_pass() {
    for (int i = 0; i < 2; ++i) {
      const std::uint64_t before = state().revision;
      ASSERT_TRUE(sender_->try_send(AccountJob{AccountJob::CancelSignIn{}}));
      // A job raises the revision at least twice, as busy goes on and off again. Waiting for both
      // the revision and !busy avoids taking the idle state before the job for the one after it.
      ASSERT_TRUE(eventually([&] { return state().revision >= before + 2 && !state().busy; }));
    }
  }

  // Declared first and so destroyed last: the folder outlives the host and the services that keep
  // files in it.
  TempDir tmp_;
  HttpsFake fake_;
  std::optional<EnvVar> origin_;
  executor::Service service_;
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<AccountService> account_;
  std::shared_ptr<TestRemote> remote_ = std::make_shared<TestRemote>();
  TestClock clock_;
  std::atomic<int> syncs_{0};
  WorkerOptions options_;
  // Used by jobs and polls called on the test thread. The loop is not given it, so its timers
  // cannot be read here.
  WorkerState worker_;
  std::unique_ptr<JobSender> sender_;
  std::thread thread_;
};

TEST(DisplayName, ControlCharactersGoAndTheCutKeepsWholeCharacters) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string want;
  };
  // "é" takes two bytes, so 79 letters plus "é" make 81, and the limit of 80 falls inside it: only
  // the letters stay. "€€€" has nine bytes; a limit of 7 keeps six. Outer spaces survive when
  // something else is left, while a name of spaces alone gets the default. The literal is split
  // after \x85 because the following "b" would be read as part of the hex escape.
  const Case cases[] = {
      {std::string(100, 'a'), 80, std::string(80, 'a')},
      {"\x01\x02\t\n\x7f", 80, "Zintu desktop"},
      {"   ", 80, "Zintu desktop"},
      {"", 80, "Zintu desktop"},
      {std::string(79, 'a') + "é", 80, std::string(79, 'a')},
      {" a\xc2\x85" "b ", 80, " ab "},
      {"x\xff" "y", 80, "xy"},
      {"€€€", 7, "€€"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_display_name(c.in, c.limit), c.want) << c.in;
}

TEST_F(AccountWorker, SignInStartChecksTheNameAndTheAnswer) {
  answer_start();
  struct NameCase {
    std::string name;
    std::string want;
  };
  std::string euros;
  // 43 times three bytes are 129, one over the limit of 128, although there are only 43
  // characters: the length is checked in bytes.
  for (int i = 0; i < 43; ++i) euros += "€";
  const NameCase names[] = {
      {std::string(128, 'a'), "ok"},
      {std::string(129, 'a'), std::string(kDeviceNameLength)},
      {"    ", std::string(kDeviceNameLength)},
      {euros, std::string(kDeviceNameLength)},
  };
  for (const NameCase& c : names) EXPECT_EQ(message(start_sign_in(c.name)), c.want) << c.name.size();

  const std::size_t before = requests_to("/v1/auth/device/start").size();
  // 100 bytes pass the check for 128 but are sent cut to 80. The name of control characters passes
  // as well and is replaced by the default only afterwards.
  ASSERT_EQ(message(start_sign_in(std::string(100, 'b'))), "ok");
  ASSERT_EQ(message(start_sign_in("\x01\x02")), "ok");
  auto sent = requests_to("/v1/auth/device/start");
  ASSERT_EQ(sent.size(), before + 2);
  auto body = [](const json::Value& r) { return json::parse_value(r.as_object().find("body")->as_string()).value(); };
  EXPECT_EQ(json::to_text(body(sent[before])), R"({"device_name":")" + std::string(80, 'b') + "\"}");
  EXPECT_EQ(json::to_text(body(sent[before + 1])), R"({"device_name":"Zintu desktop"})");
  // A device sign-in starts without a session, so there is no token to send.
  EXPECT_EQ(header(sent[before], "authorization"), "(absent)");
  EXPECT_EQ(state().login, (DeviceLogin{"ABCD", fake_.http_url("/device"), 600}));

  struct AnswerCase {
    std::uint64_t interval, expires_in;
    std::string page;
    std::string want;
  };
  // Leaves the port and the final slash, for instance "8080/"; the slash is cut off where the port
  // is used.
  const std::string port = fake_.http_url("/").substr(std::string("http://127.0.0.1:").size());
  // Pins both ends of the ranges: intervals of 0 and 31 are refused and 30 is taken, a lifetime of
  // 1801 is refused and 1800 is taken. The page must be on the service's own origin: another port
  // is foreign, and so is the right host and port with a user name in front.
  const AnswerCase answers[] = {
      {0, 600, "", std::string(kInvalidSignInResponse)},
      {31, 600, "", std::string(kInvalidSignInResponse)},
      {5, 1801, "", std::string(kInvalidSignInResponse)},
      {30, 1800, "", "ok"},
      {5, 600, "http://127.0.0.1:1/device", std::string(kForeignSignInPage)},
      {5, 600, "http://eve@127.0.0.1:" + port.substr(0, port.size() - 1) + "/device", std::string(kForeignSignInPage)},
  };
  for (const AnswerCase& c : answers) {
    answer_start(c.interval, c.expires_in, c.page);
    EXPECT_EQ(message(start_sign_in("desk")), c.want) << c.interval << " " << c.expires_in << " " << c.page;
  }
  // A job queued before a later request is stale.
  EXPECT_EQ(message(run(AccountJob{AccountJob::SignIn{"desk", account_->sign_in_generation.load() - 1}})),
            kSignInCanceled);
}

TEST_F(AccountWorker, PollingKeepsItsIntervalUntilTheTokenComes) {
  answer_start();
  ASSERT_EQ(message(start_sign_in("desk")), "ok");
  // The replies are used in order. The first three leave the sign-in open, including the two 429
  // answers with a known code; the fourth brings the token.
  fake_.reply("/v1/auth/device/token",
              "[" + reply(202, "{}") + "," + reply(429, R"({"error":{"code":"slow_down"}})") + "," +
                  reply(429, R"({"error":{"code":"rate_limited"}})") + "," + reply(200, token_body()) + "]");
  // Four of the five seconds: the poll is not due and nothing may be sent.
  clock_.advance(4s);
  EXPECT_EQ(poll_outcome(), "pending");
  EXPECT_EQ(requests_to("/v1/auth/device/token").size(), 0u);
  // Each round adds the missing second, which makes one poll due, and then four more, which do
  // not. After round n exactly n requests exist, so "slow_down" does not lengthen the interval
  // either.
  for (std::size_t n = 1; n <= 3; ++n) {
    clock_.advance(1s);
    EXPECT_EQ(poll_outcome(), "pending");
    EXPECT_EQ(requests_to("/v1/auth/device/token").size(), n);
    clock_.advance(4s);
    EXPECT_EQ(poll_outcome(), "pending");
  }
  clock_.advance(1s);
  EXPECT_EQ(poll_outcome(), "done");
  const auto sent = requests_to("/v1/auth/device/token");
  EXPECT_EQ(sent.back().as_object().find("body")->as_string(), "{\n  \"device_code\": \"dc\"\n}");
  // Signing in makes the sync and the directory refresh due at once instead of after their usual
  // periods.
  EXPECT_LE(worker_.sync_time, clock_.now());
  EXPECT_LE(worker_.directory_time, clock_.now());
  const AccountState after = state();
  ASSERT_TRUE(after.session);
  EXPECT_EQ(after.session->access_token, "tok-9");
  EXPECT_FALSE(after.login);
  EXPECT_EQ(json::to_text(json::to_value(after.session->links).value()), "[]");
  EXPECT_EQ(account_status(*account_).user->id, kUser);
}

TEST_F(AccountWorker, PollOutcomesThatEndTheSignIn) {
  struct Case {
    std::string reply;
    std::string want;
  };
  // A 429 ends the sign-in when its code is unknown or absent, and a 202 needs a JSON body. A
  // lifetime of 31622400 is the longest accepted; one second more is refused. The raw strings hold
  // JSON escapes, so the token contains the real characters once parsed: CR, LF, NUL and DEL are
  // refused, a tab is allowed.
  const Case cases[] = {
      {reply(429, R"({"error":{"code":"too_many"}})"), "Account service returned HTTP 429"},
      {reply(429, R"({"message":"later"})"), "Account service returned HTTP 429"},
      {reply(202, ""), std::string(kInvalidResponse)},
      {reply(200, token_body(31622401)), std::string(kInvalidAccountSession)},
      // A token that cannot be sent as a header value is no session.
      {reply(200, token_body(3600, R"(tok\r\nx-other: 1)")), std::string(kInvalidAccountSession)},
      {reply(200, token_body(3600, R"(tok\u0000)")), std::string(kInvalidAccountSession)},
      {reply(200, token_body(3600, R"(tok\u007f)")), std::string(kInvalidAccountSession)},
      {reply(200, token_body(3600, R"(tok\tok)")), "done"},
      {reply(200, token_body(31622400)), "done"},
  };
  for (const Case& c : cases) {
    // The session of an earlier accepted case would otherwise satisfy the check for a session at
    // the end of the loop.
    if (auto held = account_->lock()) held->state.session.reset();
    pending_sign_in();
    fake_.reply("/v1/auth/device/token", c.reply);
    // poll_outcome reads the stored error, so the one from the case before has to go first.
    if (auto held = account_->lock()) held->state.error.reset();
    EXPECT_EQ(poll_outcome(), c.want) << c.reply;
    EXPECT_FALSE(state().login);
    EXPECT_EQ(state().session.has_value(), c.want == "done") << c.reply;
  }

  // A passed deadline ends the sign-in without asking, though a poll is due.
  pending_sign_in();
  const std::size_t asked = requests_to("/v1/auth/device/token").size();
  // The sign-in lasts 600 seconds and five have already passed, so this goes beyond its end.
  clock_.advance(600s);
  EXPECT_EQ(poll_outcome(), kSignInCodeExpired);
  EXPECT_EQ(requests_to("/v1/auth/device/token").size(), asked);

  // A token answered after a new request for sign-in or a cancel is refused.
  pending_sign_in();
  fake_.reply("/v1/auth/device/token", reply(200, token_body()));
  // Raising the counter is what a newer request does; the open sign-in still carries the previous
  // number, so its token no longer counts.
  account_->sign_in_generation.fetch_add(1);
  EXPECT_EQ(poll_outcome(), kSignInCanceled);
}

TEST_F(AccountWorker, TheServicesTextsReachTheOwnerWithoutControlCharacters) {
  // An escape sequence, CR LF, NUL, DEL and a C1 control in each text the
  // owner is shown; the status carries none of them.
  const std::string dirty = R"(\u001b[31m\u001b]0;title\u0007\r\n\u0000\u007f\u0085)";
  fake_.answer("/v1/auth/device/start", 200,
               fmt::format(R"({{"device_code":"dc","user_code":"AB{}CD","verification_uri":"{}",)"
                           R"("expires_in":600,"interval":5}})",
                           dirty, fake_.http_url("/device")));
  ASSERT_EQ(message(start_sign_in("desk")), "ok");
  // Whole escape sequences have to go, not just the ESC byte: otherwise "[31m" and "]0;title"
  // would remain between "AB" and "CD".
  EXPECT_EQ(account_status(*account_).login->user_code, "ABCD");

  clock_.advance(5s);
  fake_.reply("/v1/auth/device/token", reply(200, token_body(3600, "tok-9", "a@b.c" + dirty, "Ada" + dirty + " L")));
  ASSERT_EQ(poll_outcome(), "done");
  fake_.answer("/v1/desktops", 200, R"({"desktops":[)" + desktop_entry("view", "Desk" + dirty) + "]}");
  ASSERT_EQ(message(refresh_desktop_directory(*account_, options_)), "ok");

  const AccountStatus status = account_status(*account_);
  EXPECT_EQ(status.user->email, "a@b.c");
  EXPECT_EQ(status.user->name, "Ada L");
  ASSERT_EQ(status.desktops.size(), 1u);
  EXPECT_EQ(status.desktops[0].name, "Desk");
  const std::string shown = json::to_text(account_status_json(status));
  // A control character left in any field would be written as an escape, so searching the JSON
  // text covers fields that are not compared above.
  EXPECT_EQ(shown.find("\\u00"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\\r"), std::string::npos) << shown;
}

TEST_F(AccountWorker, CompletionReadsTheUsersLinksFileAndClearsTheSignOutMarker) {
  const fs::path links = dir() / "links" / (kUser + ".json");
  const fs::path real = tmp_.path() / "real.json";
  write_file(real, "[]");
  const std::string saved_links = R"([{"host_id":")" + kLinkA + R"(","host_key":")" + kHostKey + R"("}])";
  struct Case {
    std::function<void()> prepare;
    std::string want;
  };
  // No links file is fine, and so is a link whose target is gone. A file others can read is
  // refused, as is a symbolic link to an existing file. Each case removes the entry first, so it
  // does not inherit the kind or mode left by the one before.
  const Case cases[] = {
      {[&] { fs::remove(links); }, "ok"},
      {[&] { fs::remove(links); write_file(links, "[]", 0644); }, std::string(kAccountFileNotPrivate)},
      {[&] { fs::remove(links); fs::create_symlink(real, links); }, std::string(kInvalidAccountFile)},
      {[&] { fs::remove(links); fs::create_symlink(tmp_.path() / "gone", links); }, "ok"},
      {[&] { fs::remove(links); write_file(links, saved_links); }, "ok"},
  };
  fs::create_directories(links.parent_path());
  // Left by an earlier sign-out; a completed sign-in must remove it, which is checked at the end.
  ASSERT_EQ(message(write_private_account_file(dir() / "logout.json", "true")), "ok");
  // Fixes the wall clock, so the expiry can be compared exactly: 1000000 plus the token's 600
  // seconds gives 1000600.
  options_.unix_now = [] { return std::uint64_t{1000000}; };
  const Token token{"tok-1", 600, AccountUser{kUser, "a@b.c", "Ada", false}};
  for (const Case& c : cases) {
    c.prepare();
    // The counter does not change between cases, so all of them run under a current generation and
    // differ by the links file alone.
    EXPECT_EQ(message(complete_device_sign_in(*account_, token, account_->sign_in_generation.load(), options_)), c.want);
  }
  const AccountState after = state();
  ASSERT_TRUE(after.session);
  EXPECT_EQ(after.session->links, (std::vector<ViewerLink>{{kLinkA, kHostKey}}));
  EXPECT_EQ(after.session->expires_at, 1000600u);
  EXPECT_FALSE(after.sign_out_pending);
  EXPECT_FALSE(fs::exists(dir() / "logout.json"));
  // The file on disk must match the session in memory byte for byte.
  EXPECT_EQ(read_file(dir() / "session.json"), json::to_json(*after.session));
  EXPECT_EQ(message(complete_device_sign_in(*account_, token, account_->sign_in_generation.load() - 1, options_)),
            kSignInCanceled);
}

TEST_F(AccountWorker, SignOutTellsTheServiceAndSignsOutWhateverItAnswers) {
  // Without a session nothing is sent.
  ASSERT_EQ(message(run(AccountJob{AccountJob::SignOut{}})), "ok");
  EXPECT_EQ(fake_.request_count(), 0u);

  sign_in_with(session());
  // The service's failure must not keep the user signed in here: the job still reports success.
  fake_.answer("/v1/auth/logout", 500, "{}");
  ASSERT_EQ(message(run(AccountJob{AccountJob::SignOut{}})), "ok");
  auto sent = requests_to("/v1/auth/logout");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(header(sent[0], "authorization"), "Bearer session-token");
  EXPECT_FALSE(state().session);
  EXPECT_FALSE(fs::exists(dir() / "session.json"));
  // The saved links belong to the user, not to the session, and survive the sign-out.
  EXPECT_TRUE(fs::exists(dir() / "links" / (kUser + ".json")));

  // A service that is down: the same component, a port nobody listens on.
  const test_support::HeldLoopbackPort nobody;
  auto offline = std::make_shared<AccountService>(fmt::format("http://127.0.0.1:{}/", nobody.port()),
                                                  tmp_.path() / "offline");
  // This service is made by hand, without a host opening it, so it has to be given its host; it
  // gets no remote service.
  ASSERT_TRUE(offline->start_worker_once(host_, nullptr, [](JobReceiver) -> std::expected<void, AppError> {
    return {};
  }));
  Saved saved = session();
  // session() fills in the fixture's origin, so the copy must name the service it is installed in.
  saved.service = offline->origin();
  ASSERT_EQ(message(install_account_session(*offline, saved)), "ok");
  ASSERT_EQ(message(execute_account_job(AccountJob{AccountJob::SignOut{}}, *offline, worker_, options_)), "ok");
  EXPECT_FALSE(offline->lock()->state.session);
  EXPECT_FALSE(fs::exists(tmp_.path() / "offline" / "session.json"));
}

TEST_F(AccountWorker, SignedInTheLoopSyncsEveryThirtyAndRefreshesEverySixtySeconds) {
  fake_.answer("/v1/desktops", 200, page(1));
  sign_in_with(session());
  start_loop();
  full_pass();
  // With a session present, the very first pass both syncs and refreshes; the periods count from
  // there.
  EXPECT_EQ(syncs_.load(), 1);
  EXPECT_EQ(requests_to("/v1/desktops").size(), 1u);
  EXPECT_EQ(state().directory.size(), 1u);

  // One second short of the sync period. Real time is added on top, so that second is the whole
  // margin for the passes in between.
  clock_.advance(29s);
  full_pass();
  EXPECT_EQ(syncs_.load(), 1);
  clock_.advance(1s);
  full_pass();
  EXPECT_EQ(syncs_.load(), 2);
  // At 30 seconds only the sync is due; the directory refresh waits for 60, which the next step
  // reaches.
  EXPECT_EQ(requests_to("/v1/desktops").size(), 1u);
  clock_.advance(30s);
  full_pass();
  EXPECT_EQ(syncs_.load(), 3);
  EXPECT_EQ(requests_to("/v1/desktops").size(), 2u);

  // The remote service becoming ready runs both at once, every time.
  for (int round = 1; round <= 2; ++round) {
    remote_->ready = true;
    full_pass();
    EXPECT_EQ(syncs_.load(), 3 + round);
    EXPECT_EQ(requests_to("/v1/desktops").size(), 2u + round);
    // Readiness acts on the change, not on the level: a further pass with `ready` still true adds
    // nothing. It must drop to false, and a pass must see that, before the next round can trigger
    // again.
    full_pass();
    EXPECT_EQ(syncs_.load(), 3 + round);
    remote_->ready = false;
    full_pass();
  }

  // A failed job is the account error; the next job clears it.
  ASSERT_TRUE(sender_->try_send(AccountJob{AccountJob::SetSharing{account_->sharing_generation.load() + 7, true}}));
  // The job carries a sharing generation that is not the current one, so it is refused before it
  // changes anything.
  ASSERT_TRUE(eventually([&] { return state().error == std::string(kSharingChanged); }));
  EXPECT_FALSE(state().busy);
  full_pass();
  EXPECT_EQ(state().error, std::nullopt);

  // Busy exactly while a job runs: a sign-in whose start takes a moment.
  fake_.reply("/v1/auth/device/start", reply(500, "{}", 1.0));
  // Sent through the channel instead of run(), so the generation has to be raised by hand as
  // start_sign_in does. The delayed reply leaves time to observe busy.
  const std::uint64_t generation = account_->sign_in_generation.fetch_add(1) + 1;
  ASSERT_TRUE(sender_->try_send(AccountJob{AccountJob::SignIn{"desk", generation}}));
  ASSERT_TRUE(eventually([&] { return state().busy; }));
  ASSERT_TRUE(eventually([&] { return !state().busy; }));
  EXPECT_EQ(state().error, "Account service returned HTTP 500");

  // Dropping every sender ends the loop at its next wait.
  sender_.reset();
  // Returns only if the loop has ended by itself, since the account service has not been closed
  // yet.
  thread_.join();
}

TEST_F(AccountWorker, SignedOutTheLoopOnlyRunsJobsAndTheSignInPoll) {
  answer_start();
  fake_.answer("/v1/auth/device/token", 202, "{}");
  start_loop();
  full_pass();
  // Longer than both periods, so a timer that ran without a session would show up as a sync or a
  // request.
  clock_.advance(120s);
  full_pass();
  EXPECT_EQ(syncs_.load(), 0);
  EXPECT_EQ(fake_.request_count(), 0u);

  const std::uint64_t generation = account_->sign_in_generation.fetch_add(1) + 1;
  ASSERT_TRUE(sender_->try_send(AccountJob{AccountJob::SignIn{"desk", generation}}));
  // The job is over once the loop is no longer busy: its first poll is then
  // set, and moving the clock makes it due.
  ASSERT_TRUE(eventually([&] { return state().login.has_value() && !state().busy; }));
  clock_.advance(5s);
  ASSERT_TRUE(eventually([&] { return requests_to("/v1/auth/device/token").size() == 1; }));

  // The sign-in completes while the host runs: the status shows it, and the
  // sync and the directory run in that same pass.
  fake_.answer("/v1/auth/device/token", 200, token_body());
  fake_.answer("/v1/desktops", 200, page(2));
  // The token answer is in place before the clock moves, so the poll that becomes due now
  // completes the sign-in.
  clock_.advance(5s);
  ASSERT_TRUE(eventually([&] { return account_status(*account_).user.has_value(); }));
  ASSERT_TRUE(eventually([&] { return account_status(*account_).desktops.size() == 2; }));
  EXPECT_EQ(syncs_.load(), 1);
  // Lists every path allowed over the whole test, which catches a request that no count above
  // looks at.
  for (const json::Value& r : fake_.requests()) {
    const auto& path = r.as_object().find("path")->as_string();
    EXPECT_TRUE(path == "/v1/auth/device/start" || path == "/v1/auth/device/token" || path == "/v1/desktops") << path;
  }
}

TEST_F(AccountWorker, SharingOnRegistersOnceTheIdentityAppears) {
  sign_in_with(session());
  {
    // The lock is released before the job runs, because status() takes the same mutex.
    std::lock_guard lock(remote_->mu_);
    remote_->identity = kHostKey;
    // Below the five seconds after which sharing gives up, so the job has to wait and then
    // succeed.
    remote_->identity_delay = 3s;
    remote_->host_name = std::string(100, 'h') + "\x01";
  }
  // In upper case on purpose: the id is stored and compared as received, not rewritten in another
  // form.
  const std::string id = "9A1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D";
  fake_.answer("/v1/hosts/register", 200, R"({"id":")" + id + R"("})");
  ASSERT_EQ(message(run(AccountJob{AccountJob::SetSharing{account_->sharing_generation.load(), true}})), "ok");

  auto sent = requests_to("/v1/hosts/register");
  ASSERT_EQ(sent.size(), 1u);
  // The name's 100 letters and control character come out as 80 letters, like a device name at
  // sign-in.
  EXPECT_EQ(sent[0].as_object().find("body")->as_string(),
            "{\n  \"host_key\": \"" + kHostKey + "\",\n  \"name\": \"" + std::string(80, 'h') +
                "\",\n  \"kind\": \"local\"\n}");
  EXPECT_EQ(header(sent[0], "authorization"), "Bearer session-token");
  auto stored = host::load_app_state(*host_);
  ASSERT_TRUE(stored && stored->account_host);
  EXPECT_EQ(stored->account_host->host_id, id);
  EXPECT_EQ(stored->account_host->user_id, kUser);
  EXPECT_EQ(stored->account_host->service, account_->origin());
  EXPECT_EQ(stored->account_host->revision, 0u);
  EXPECT_TRUE(stored->account_host->devices.empty());
  const AccountState after = state();
  EXPECT_TRUE(after.published);
  EXPECT_EQ(after.session->host_id, id);
  EXPECT_EQ(after.session->host_key, kHostKey);
  // Records which sharing request the publication belongs to, so it can be told from a later one.
  EXPECT_EQ(after.published_sharing_generation, account_->sharing_generation.load());
  EXPECT_EQ(read_file(dir() / "session.json"), json::to_json(*after.session));
  // The sync and the refresh are due in the same pass.
  EXPECT_LE(worker_.sync_time, clock_.now());
  EXPECT_LE(worker_.directory_time, clock_.now());
}

TEST_F(AccountWorker, SharingOnWithoutAnIdentityGivesUpAfterItsWait) {
  sign_in_with(session());
  const auto started = MonotonicClock::now();
  // Nobody raised the sharing counter in this test, so 0 is the current generation and the refusal
  // comes from the missing identity.
  EXPECT_EQ(message(run(AccountJob{AccountJob::SetSharing{0, true}})), kHostIdentityUnavailable);
  EXPECT_GE(MonotonicClock::now() - started, 5s);
  // Hosting was switched on to obtain the identity and stays on after the failure, while the
  // account service is never contacted.
  EXPECT_TRUE(remote_->status().hosting);
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(AccountWorker, RegistrationRefusals) {
  sign_in_with(session());
  {
    std::lock_guard lock(remote_->mu_);
    remote_->identity = kHostKey;
  }
  struct Case {
    std::string body;
    std::string want;
  };
  // The id is a number, absent, or text that is no UUID. The last passes the parser's own message
  // through.
  const Case cases[] = {
      {R"({"id":7})", std::string(kResponseIdentityMissing)},
      {R"({"name":"x"})", std::string(kResponseIdentityMissing)},
      {R"({"id":"nope"})", Uuid::parse("nope").error().message()},
  };
  for (const Case& c : cases) {
    fake_.answer("/v1/hosts/register", 200, c.body);
    EXPECT_EQ(message(register_host(*account_, 0, options_)), c.want) << c.body;
  }
  // Refused before anything is sent: the request counted as the fourth below is the one after this
  // call.
  EXPECT_EQ(message(register_host(*account_, 1, options_)), kSharingChanged);

  // Sharing switched off while the request is under way.
  fake_.reply("/v1/hosts/register", reply(200, R"({"id":")" + new_id().to_string() + R"("})", 1.0));
  // Waits until the delayed request has arrived, three having come from the cases above, and only
  // then raises the counter. The change thus falls between request and answer, and the answer must
  // be discarded.
  std::thread owner([&] {
    eventually([&] { return requests_to("/v1/hosts/register").size() == 4; });
    account_->sharing_generation.fetch_add(1);
  });
  EXPECT_EQ(message(register_host(*account_, 0, options_)), kSharingChanged);
  owner.join();
  // Neither the stored host state nor the account state may keep a trace of the refused
  // registration.
  EXPECT_FALSE(host::load_app_state(*host_)->account_host);
  EXPECT_FALSE(state().published);
}

TEST_F(AccountWorker, SharingOffUnpublishesAndThenTellsTheService) {
  sign_in_with(session());
  ASSERT_EQ(message(run(AccountJob{AccountJob::SetSharing{0, false}})), "ok");
  // This host was never registered, so there is nothing to withdraw and no request.
  EXPECT_EQ(fake_.request_count(), 0u);

  {
    std::lock_guard lock(remote_->mu_);
    remote_->identity = kHostKey;
  }
  const std::string id = new_id().to_string();
  fake_.answer("/v1/hosts/register", 200, R"({"id":")" + id + R"("})");
  ASSERT_EQ(message(run(AccountJob{AccountJob::SetSharing{0, true}})), "ok");
  ASSERT_TRUE(host::load_app_state(*host_)->account_host);
  fake_.answer("/v1/hosts/" + id + "/publications", 200, "{}");
  ASSERT_EQ(message(run(AccountJob{AccountJob::SetSharing{0, false}})), "ok");
  auto sent = requests_to("/v1/hosts/" + id + "/publications");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].as_object().find("method")->as_string(), "DELETE");
  EXPECT_EQ(sent[0].as_object().find("body")->as_string(), "{}");
  EXPECT_FALSE(state().published);
  EXPECT_FALSE(state().session->published);
  // The registration is gone from the host's own store as well, not only from the account state.
  EXPECT_FALSE(host::load_app_state(*host_)->account_host);

  // An answer that is not JSON fails the job, after the local changes.
  fake_.answer("/v1/hosts/" + id + "/publications", 200, "gone");
  EXPECT_EQ(message(run(AccountJob{AccountJob::SetSharing{0, false}})), kInvalidResponse);
}

TEST_F(AccountWorker, SavedViewersRestoreInLinkOrderUntilOneDoesNotMatch) {
  // Lies between the delays used here: a viewer that reports after 100 ms is in time, one that
  // needs 1000 ms is late.
  options_.viewer_wait = 300ms;
  // Makes a link restorable: the configuration file in its folder is what lets a viewer be opened,
  // and the map entry sets which key it will report and when.
  const auto prepare = [&](const std::string& host_id, std::string key, std::chrono::milliseconds delay) {
    const fs::path folder = *viewer_data_dir(*account_, kUser, host_id);
    fs::create_directories(folder / "remote");
    write_file(folder / "remote" / "config.json", "{}");
    std::lock_guard lock(remote_->mu_);
    remote_->viewer_identities[host_id] = {std::move(key), delay};
  };
  const ViewerLink a{kLinkA, kHostKey}, b{kLinkB, kOtherKey}, c{kLinkC, kHostKey};
  prepare(kLinkA, kHostKey, 0ms);
  prepare(kLinkC, kHostKey, 100ms);
  // b has no configuration and is skipped.
  sign_in_with(session(std::nullopt, {a, b, c}));
  ASSERT_EQ(message(restore_saved_viewers(*account_, options_)), "ok");
  auto viewers = state().viewers;
  // A link without a configuration is passed over and does not end the restore, so the one after
  // it is still opened.
  ASSERT_EQ(viewers.size(), 2u);
  EXPECT_EQ(viewers[0].host_id, kLinkA);
  EXPECT_EQ(viewers[1].host_id, kLinkC);
  EXPECT_TRUE(fs::exists(*viewer_data_dir(*account_, kUser, kLinkA) / "zintu.sqlite3"));

  // A mismatching identity, then a late one: each stops its instance and
  // ends the restore; those restored before stay.
  const ViewerLink d{kLinkD, kHostKey};
  prepare(kLinkD, kHostKey, 0ms);
  // The link for this host holds kOtherKey, so reporting kHostKey is a mismatch.
  prepare(kLinkB, kHostKey, 0ms);
  sign_in_with(session(std::nullopt, {d, b, a}));
  EXPECT_EQ(message(restore_saved_viewers(*account_, options_)), kViewerMismatch);
  viewers = state().viewers;
  // Two from the first restore and the one opened before the mismatch. The link behind the failing
  // one is not reached, but its viewer was already there.
  ASSERT_EQ(viewers.size(), 3u);
  EXPECT_EQ(viewers[2].host_id, kLinkD);
  {
    std::lock_guard lock(remote_->mu_);
    // In opening order these are A and C from the first restore, then D and B. Only B failed, so
    // only its flag is set.
    ASSERT_EQ(remote_->stopped.size(), 4u);
    EXPECT_FALSE(*remote_->stopped[2]);
    EXPECT_TRUE(*remote_->stopped[3]);
  }
  // Now the key is right but comes after the 300 ms wait, and a late identity gives the same error
  // as a wrong one.
  prepare(kLinkB, kOtherKey, 1000ms);
  sign_in_with(session(std::nullopt, {b}));
  EXPECT_EQ(message(restore_saved_viewers(*account_, options_)), kViewerMismatch);
  EXPECT_EQ(state().viewers.size(), 3u);
  std::lock_guard lock(remote_->mu_);
  ASSERT_EQ(remote_->stopped.size(), 5u);
  EXPECT_TRUE(*remote_->stopped.back());
}

TEST_F(AccountWorker, DirectoryPages) {
  sign_in_with(session());
  const auto refresh = [&] { return message(refresh_desktop_directory(*account_, options_)); };
  const auto cursor = [] { return "\"" + new_id().to_string() + "\""; };

  fake_.answer("/v1/desktops", 200, page(100));
  EXPECT_EQ(refresh(), "ok");
  EXPECT_EQ(state().directory.size(), 100u);
  fake_.answer("/v1/desktops", 200, page(101));
  EXPECT_EQ(refresh(), kDirectoryPageTooLarge);
  // A failed refresh leaves the earlier directory in place instead of emptying it.
  EXPECT_EQ(state().directory.size(), 100u);

  struct Case {
    std::string body;
    std::string want;
  };
  // A name of 257 bytes fails the refresh and one of 256 is accepted. List members that are not
  // usable entries (a number, a text, an object with a wrong access) are skipped without failing
  // the rest, which is why one desktop remains after the loop.
  const Case cases[] = {
      {page(1, "\"nope\""), Uuid::parse("nope").error().message()},
      {page(1, "null", "manage"), "ok"},
      {R"({"desktops":[)" + desktop_entry("view", std::string(257, 'n')) + "]}", std::string(kInvalidDirectoryDesktop)},
      {R"({"desktops":[)" + desktop_entry("control", std::string(256, 'n')) + R"(,5,"x",{"access":1}]})", "ok"},
      {R"({"pages":[]})", std::string(kInvalidDirectory)},
  };
  for (const Case& c : cases) {
    fake_.answer("/v1/desktops", 200, c.body);
    EXPECT_EQ(refresh(), c.want) << c.body.substr(0, 80);
  }
  EXPECT_EQ(state().directory.size(), 1u);

  // Two pages, the second named by the cursor as received.
  const std::string next = "\"6BA7B810-9DAD-11D1-80B4-00C04FD430C8\"";
  fake_.reply("/v1/desktops", "[" + reply(200, page(2, next)) + "," + reply(200, page(3)) + "]");
  const std::size_t before = requests_to("/v1/desktops").size();
  EXPECT_EQ(refresh(), "ok");
  EXPECT_EQ(state().directory.size(), 5u);
  auto sent = requests_to("/v1/desktops");
  ASSERT_EQ(sent.size(), before + 2);
  // The cursor goes back exactly as it came, still in upper case.
  EXPECT_EQ(sent.back().as_object().find("path")->as_string(), "/v1/desktops?after=6BA7B810-9DAD-11D1-80B4-00C04FD430C8");

  // A repeated cursor fails on the page that repeats it.
  const std::string again = cursor();
  // The third page names the first page's cursor again. The repeat need not follow directly, so
  // comparing with the last cursor alone would miss it.
  fake_.reply("/v1/desktops", "[" + reply(200, page(1, again)) + "," + reply(200, page(1, cursor())) + "," +
                                  reply(200, page(1, again)) + "]");
  const std::size_t before_loop = requests_to("/v1/desktops").size();
  EXPECT_EQ(refresh(), kDirectoryTooLong);
  EXPECT_EQ(requests_to("/v1/desktops").size(), before_loop + 3);

  // A new cursor on every page fails on the 100th.
  std::string pages = "[";
  // The pages are empty, so the limit is on pages, not on desktops. 101 replies are ready and only
  // 100 may be fetched.
  for (int i = 0; i < 101; ++i) pages += (i ? "," : "") + reply(200, page(0, cursor()));
  fake_.reply("/v1/desktops", pages + "]");
  const std::size_t before_long = requests_to("/v1/desktops").size();
  EXPECT_EQ(refresh(), kDirectoryTooLong);
  EXPECT_EQ(requests_to("/v1/desktops").size(), before_long + 100);
  EXPECT_EQ(state().directory.size(), 5u);
}

TEST_F(AccountWorker, DirectoryPublicationsAndExpiry) {
  const std::string host_id = "22222222-2222-4222-8222-222222222222";
  sign_in_with(session());
  // Put in by hand: a refresh under a session without a host id must leave the publications as
  // they are.
  account_->lock()->state.publications = {HostPublication{"p", "d", true, true}};
  fake_.answer("/v1/desktops", 200,
               R"({"desktops":[)" + desktop_entry("view", "a", host_id) + "," + desktop_entry("view") + "]}");
  ASSERT_EQ(message(refresh_desktop_directory(*account_, options_)), "ok");
  EXPECT_EQ(state().publications, (std::vector<HostPublication>{{"p", "d", true, true}}));

  // With a host id the publications are rebuilt from the directory entries of that host. One of
  // the two entries matches, and the seeded one disappears.
  sign_in_with(session(host_id));
  ASSERT_EQ(message(refresh_desktop_directory(*account_, options_)), "ok");
  const AccountState after = state();
  ASSERT_EQ(after.publications.size(), 1u);
  EXPECT_EQ(after.publications[0].id, after.directory[0].id);
  EXPECT_EQ(after.publications[0].desktop_id, after.directory[0].desktop_id);
  EXPECT_TRUE(after.publications[0].published);
  // Was true in the seeded entry, so the value here shows that it was replaced and not merged.
  EXPECT_FALSE(after.publications[0].publication_allowed);

  // A session that expires this second fails before any request.
  const std::size_t before = fake_.request_count();
  // Sets the current time equal to the expiry, the boundary case: a session is over at that
  // second, not one later.
  options_.unix_now = [this] { return account_->lock()->state.session->expires_at; };
  EXPECT_EQ(message(refresh_desktop_directory(*account_, options_)), kSignInExpired);
  EXPECT_EQ(fake_.request_count(), before);
}

}  // namespace
}  // namespace zintu::account::account_worker_test
