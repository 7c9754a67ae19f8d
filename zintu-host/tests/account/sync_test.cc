// Publication sync against the loopback stand-in of the account service, on
// a real host whose states are built by real commits, with a remote service
// of the test's own that issues real invitation texts; and the device grant
// rules over what a sync leaves in the account state.
#include "account/sync.h"

#include <fmt/format.h>

#include <atomic>

#include <gtest/gtest.h>

#include "account/grants.h"
#include "executor/startup.h"
#include "host/host.h"
#include "host/execute.h"
#include "host/state.h"
#include "stand_in.h"
#include "test_support.h"
#include "zintu/invitation/invitation.h"
#include "zintu/json/codec.h"
#include "zintu/json/message.h"
#include "zintu/json/reader.h"
#include "zintu/store/command_rules.h"
#include "zintu/test_support/https_fake.h"

namespace zintu::account::sync_test {
namespace {

using namespace std::chrono_literals;
using host::testing::TempDir;
using test_support::EnvVar;
using test_support::HttpsFake;

// Both the fake remote's status() and the session saved by publish() carry kHostKey, and they must
// agree: a session with another key makes a sync answer kHostIdentityChanged. kDeviceKey doubles
// as that other key in one test.
const std::string kUser = "7f1c3b56-1d1e-4c4a-9b2a-0c8f2f6a9d10";
const std::string kOtherUser = "8e2d4c67-2e2f-4d5b-8c3b-1d9f3f7b0e21";
const std::string kHostId = "2c4e6f80-1a3b-4c5d-8e7f-9a0b1c2d3e4f";
const std::string kHostKey = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
const std::string kDeviceKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Fixed wall-clock second that SetUp puts into clocks_.unix_now. Tests write connection expiries
// relative to it, so a boundary such as kNow + 600 against kNow + 601 is exact however slowly the
// test runs.
constexpr std::uint64_t kNow = 1'800'000'000;

// Folds success and failure into one string, so a single EXPECT_EQ covers both and a failing check
// prints the error text itself.
std::string message(const std::expected<void, AppError>& r) { return r ? "ok" : r.error().message(); }

// The host's remote service: ready with the session's identity, issuing real
// invitations that last 90 seconds.
class InvitingRemote : public RemoteLink {
 public:
  // Built anew on each call from ready and blocker, so a test can change either between two syncs
  // and the next sync sees it. Identity and hosting stay constant.
  RemoteStatus status() override {
    RemoteStatus s;
    s.ready = ready;
    s.blocker = blocker;
    s.host_identity = kHostKey;
    s.hosting = true;
    return s;
  }
  void set_hosting_enabled(bool) override {}
  std::uint64_t network_settings_generation() override { return 0; }
  std::expected<void, AppError> check_network_settings_current(const std::filesystem::path&) override { return {}; }
  // Each call draws a new invitation id, so two calls give different texts. That is what lets a
  // test prove reuse: equal texts in two completions, with issued still at 1, mean the first
  // invitation was kept. The expiry is taken from the real clock, not from kNow.
  std::expected<std::string, AppError> create_account_device_invitation(const Uuid& device,
                                                                        std::string_view key) override {
    remote::Invitation invitation;
    invitation.id = new_id();
    invitation.device = device;
    invitation.host = json::from_message<remote::HostAddress>(R"({"key":")" + std::string(key) + R"(","addrs":[]})").value();
    invitation.host_name = "Desk";
    invitation.expires_at = EpochTime::now();
    invitation.expires_at.secs += 90;
    issued += 1;
    return remote::encode_invitation(invitation);
  }
  std::expected<std::shared_ptr<ViewerInstance>, AppError> open_viewer(const std::filesystem::path&) override {
    return std::unexpected(AppError::from_text("no viewers here"));
  }
  void start_viewer(ViewerInstance&, bool) override {}

  // Atomic, so a test may flip it while another thread reads it; blocker has no such protection.
  std::atomic<bool> ready{true};
  std::optional<std::string> blocker;  // set by the test's own thread only
  std::atomic<int> issued{0};
};

// The text in extra lands just before the closing brace, so a non-empty one has to start with its
// own comma.
std::string grant(const Uuid& desktop, std::string_view access = "control", std::string_view extra = "") {
  return fmt::format(R"({{"desktop_id":"{}","access":"{}"{}}})", desktop.to_string(), access, extra);
}

// The grants argument is the inside of the array: objects joined by commas, without brackets, and
// an empty string gives "grants":[]. The user argument holds further members and starts with a
// comma, as in ,"user_id":"...".
std::string authorization(const Uuid& device, std::string grants, std::string_view user = "") {
  return fmt::format(R"({{"device_id":"{}","device_key":"{}","device_name":"Phone","grants":[{}]{}}})",
                     device.to_string(), kDeviceKey, grants, user);
}

// The id is a plain string rather than a Uuid so that a test can also send an ill-formed one. The
// one grant it carries is for the same desktop as the requested one; user follows the
// leading-comma rule of authorization().
std::string connection(const std::string& id, std::uint64_t expires_at, const Uuid& desktop,
                       std::string_view user = "") {
  return fmt::format(
      R"({{"id":"{}","device_key":"{}","device_name":"Tablet","requested_desktop_id":"{}","expires_at":{},)"
      R"("grants":[{}]{}}})",
      id, kDeviceKey, desktop.to_string(), expires_at, grant(desktop), user);
}

// Puts a comma before an item once out holds text: {"a","b"} becomes a,b and no items give an
// empty string. Items must not be empty, because an empty first one would leave the second without
// its comma.
std::string list(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// Each test gets a fresh host in its own directory, calls SetUp's pieces through publish() and
// answer_with(), then runs sync() on its own thread and inspects three places: the logged
// requests, the stored state and the account service's in-memory state.
class PublicationSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    // Set before open_host, so that the service opened below can take the loopback address as its
    // origin; publish() later reads that origin back for the binding and the session.
    origin_.emplace("ZINTU_ACCOUNT_URL", fake_.http_url("/"));
    // The aliasing constructor shares an empty owner, so the pointer refers to the rules object
    // without counting references or deleting it. The object behind store::command_rules() must
    // therefore outlive the host.
    auto opened = executor::open_host(
        tmp_.path() / "data", std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()));
    ASSERT_TRUE(opened) << opened.error().report();
    service_ = std::move(*opened);
    host_ = service_.host;
    account_ = service_.account;
    // The starter given here reports success and lets its JobReceiver go at once, so no queued
    // account job is carried out. What a test observes thus comes from its own direct calls and
    // not from a background worker.
    ASSERT_TRUE(account_->start_worker_once(host_, remote_, [](JobReceiver) -> std::expected<void, AppError> {
      return {};
    }));
    // Replaces just the wall clock; the other members of clocks_ keep their defaults, so leases
    // still run on the real monotonic clock.
    clocks_.unix_now = [] { return kNow; };
    desktop_ = state().desktops.at(0).id;
  }

  // Loads afresh on each call and returns a copy. Loading also strips account devices whose grant
  // is not current, so the result depends on the account service's memory as well as on the store.
  // A value taken before a change does not follow it.
  domain::AppState state() { return host::load_app_state(*host_).value(); }
  // Acts as the host's own user. The ASSERT leaves only this helper, so after a failed command the
  // calling test still goes on, with the failure recorded.
  void run(commands::Action action) {
    auto done = host::execute_command(*host_, domain::Principal::user(),
                                      commands::CommandEnvelope::create(std::move(action)));
    ASSERT_TRUE(done) << done.error().report();
  }
  // Registers the host, admits `devices` new account devices at `revision`
  // through the store's own synchronisation, and saves the session
  // published; the admitted devices' identifiers.
  std::vector<Uuid> publish(std::size_t devices = 0, std::uint64_t revision = 0) {
    // The user, service and host id given here are repeated in the identity and in the saved
    // session below, and have to match: a session with a different host id makes a sync answer
    // kSharingDisabled. A second call installs a binding with a new id.
    domain::AccountHostBinding binding;
    binding.id = new_id();
    binding.user_id = kUser;
    binding.service = account_->origin();
    binding.host_id = kHostId;
    run(commands::Action{commands::Action::SetAccountHostBinding{binding}});
    std::vector<Uuid> admitted;
    const store::AccountBindingIdentity identity{binding.id, kUser, account_->origin(), kHostId};
    // Commits in batches of at most kMaxAccountDevices. With no devices and revision 0 the body is
    // skipped. With no devices and revision 3 it runs once with an empty batch, merely to record
    // the revision; the break at the end is then needed, since done stays 0 and the condition
    // would hold forever.
    for (std::size_t done = 0; done < devices || (done == 0 && revision > 0);) {
      std::vector<spaces::AccountDevice> batch;
      // Advances the outer loop's counter, so the next batch starts where this one was full.
      for (; done < devices && batch.size() < store::kMaxAccountDevices; ++done) {
        spaces::AccountDevice device;
        device.id = new_id();
        device.name = "Device";
        device.grants = {domain::DeviceGrant{desktop_, true, false, false}};
        admitted.push_back(device.id);
        batch.push_back(std::move(device));
      }
      // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
      // function that returns a vector.
      EXPECT_EQ(message(host::commit_account_device_sync(*host_, identity, revision, std::move(batch), std::nullopt)),
                "ok");
      if (devices == 0) break;
    }
    // The session's expiry is an hour from the real clock, unlike connection expiries, which are
    // measured from kNow.
    Saved saved{account_->origin(), AccountUser{kUser, "ada@example.com", "Ada", false}, "tok", unix_time_secs() + 3600,
                true, kHostId, kHostKey, {}};
    EXPECT_EQ(message(install_account_session(*account_, saved)), "ok");
    return admitted;
  }
  std::string sync_path() const { return "/v1/hosts/" + kHostId + "/sync"; }
  // The stand-in accepts the completion of each connection in `ids`.
  void accept_completions(std::initializer_list<std::string> ids) const {
    for (const std::string& id : ids) fake_.answer("/v1/hosts/" + kHostId + "/connections/" + id + "/complete", 200, "{}");
  }
  // A sync answer of the stand-in: the defaults, then `members` replacing or adding keys.
  void answer_with(const std::string& members) const {
    // The default revision 0 suits a host published without one. After publish(129, 5) the answer
    // must name revision 5, or the sync refuses it as stale.
    json::Object body = json::parse_value(R"({"lease_seconds":30,"revision":0,"pending":[],"authorizations":[]})")
                            .value()
                            .as_object();
    const json::Value changes = json::parse_value("{" + members + "}").value();
    // Merging the parsed members keeps each default key single: "revision":5 overwrites the 0 in
    // place, while a key such as publications, which has no default, is appended. Pasting the two
    // texts together would send revision twice.
    for (const json::Member& m : changes.as_object()) {
      if (json::Value* v = body.find(m.key)) {
        *v = m.value;
      } else {
        body.push_back(m.key, m.value);
      }
    }
    // The answer stays in force for later syncs, and a test may sync twice on one call of this
    // helper.
    fake_.answer(sync_path(), 200, json::to_text(json::Value(std::move(body))));
  }
  // Hands over pending_ itself, which the sync reads and updates, so device ids and invitations
  // carry over from one call to the next.
  std::string sync() { return message(sync_host_publication(*account_, pending_, clocks_)); }
  // Searches the log from the start of the test, so counts add up: one completion after the first
  // sync becomes two after the second.
  std::vector<json::Value> requests_to(const std::string& prefix) const {
    std::vector<json::Value> found;
    for (json::Value& r : fake_.requests()) {
      if (r.as_object().find("path")->as_string().starts_with(prefix)) found.push_back(std::move(r));
    }
    return found;
  }
  static json::Value body_of(const json::Value& request) {
    return json::parse_value(request.as_object().find("body")->as_string()).value();
  }

  // Members are destroyed in reverse order, so the fixture lets go of the account service and the
  // host before the environment variable, the loopback server and the directory they were opened
  // with.
  TempDir tmp_;
  HttpsFake fake_;
  // Optional because its value is known only once fake_ is listening; SetUp fills it in.
  std::optional<EnvVar> origin_;
  executor::Service service_;
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<AccountService> account_;
  std::shared_ptr<InvitingRemote> remote_ = std::make_shared<InvitingRemote>();
  SyncClocks clocks_;
  // Keyed by the connection id as text. An entry holds the device key, an optional second member
  // and the device id chosen for that connection.
  PendingConnections pending_;
  Uuid desktop_;
};

TEST_F(PublicationSync, TheBodyListsEveryDesktopWithTheOwnersSpaces) {
  // Unpublished, or with a remote service still starting, nothing is sent.
  EXPECT_EQ(sync(), kSignInFirst);
  // The empty braces mean zero devices; the call is there to set the applied revision to 3, which
  // the request body has to report further down.
  publish({}, 3);
  Saved saved = *current_session(*account_);
  saved.published = false;
  ASSERT_EQ(message(install_account_session(*account_, saved)), "ok");
  EXPECT_EQ(sync(), "ok");
  publish({}, 3);
  remote_->ready = false;
  EXPECT_EQ(sync(), "ok");
  // A connection waiting will not bring up is said, as `pair` says it.
  remote_->blocker = "Remote connection is still starting: relay https://127.0.0.1:9/: connecting: Connection refused";
  EXPECT_EQ(sync(), "Sharing is not active; nothing syncs until the host is reachable: " + *remote_->blocker);
  // Covers the four syncs so far: no session, unpublished, not ready, and not ready with a
  // blocker. None of them may reach the network, whether it ended in "ok" or in an error.
  EXPECT_EQ(fake_.request_count(), 0u);
  remote_->ready = true;
  remote_->blocker.reset();

  // A name of 120 characters, added last, so that the final desktop in the body shows the cut to
  // 100.
  run(commands::Action{commands::Action::CreateDesktop{std::string(120, 'd')}});
  // Loaded before the sync so that the expected body is computed from the state the sync itself
  // starts from.
  const domain::AppState before = state();
  answer_with(R"("revision":3)");
  ASSERT_EQ(sync(), "ok");
  auto sent = requests_to(sync_path());
  ASSERT_EQ(sent.size(), 1u);
  const json::Value body = body_of(sent[0]);
  std::vector<std::string> keys;
  for (const json::Member& m : body.as_object()) keys.push_back(m.key);
  // Comparing a vector checks the order of the members too, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"provider_accounts", "space_sharing", "desktops", "applied_revision",
                                            "binding_id"}));
  EXPECT_EQ(json::to_text(*body.as_object().find("provider_accounts")), "1");
  EXPECT_EQ(json::to_text(*body.as_object().find("applied_revision")), "3");
  EXPECT_EQ(body.as_object().find("binding_id")->as_string(), before.account_host->id.to_string());
  const json::Array& desktops = body.as_object().find("desktops")->as_array();
  ASSERT_EQ(desktops.size(), before.desktops.size());
  const domain::Person* owner = before.host_person();
  ASSERT_NE(owner, nullptr);
  for (std::size_t i = 0; i < desktops.size(); ++i) {
    const domain::Desktop& d = before.desktops[i];
    EXPECT_EQ(json::to_text(desktops[i]), json::to_text(build_sync_desktop(before, d)));
    EXPECT_EQ(desktops[i].as_object().find("id")->as_string(), d.id.to_string());
    EXPECT_EQ(json::to_text(*desktops[i].as_object().find("spaces")),
              json::to_text(json::Value(owned_space_objects(before.spaces, d.id, owner->id))));
    // Guards the comparison above, which two empty lists would also satisfy.
    EXPECT_FALSE(desktops[i].as_object().find("spaces")->as_array().empty());
  }
  EXPECT_EQ(desktops.back().as_object().find("name")->as_string(), std::string(100, 'd'));

  // No host owner person: every desktop goes without spaces.
  EXPECT_TRUE(owned_space_objects(before.spaces, desktop_, std::nullopt).empty());
}

TEST_F(PublicationSync, AnswerBounds) {
  std::vector<std::string> authorizations;
  // One device more than an answer may list. All 129 are known to the store, and their
  // authorizations carry no grants, so the refusal of the full list comes from its length and not
  // from an unknown device.
  for (const Uuid& id : publish(129, 5)) authorizations.push_back(authorization(id, ""));
  const Uuid stranger = new_id();
  const auto many = [](std::size_t n, const std::string& item) {
    return list(std::vector<std::string>(n, item));
  };
  // None of these ids is a UUID. Sixty-four of them still give "ok", so an ill-formed connection
  // is passed over without failing the sync, and the sixty-fifth fails on the count alone.
  std::vector<std::string> junk_pending;
  for (int i = 0; i < 65; ++i) junk_pending.push_back(connection("not-a-uuid", kNow + 10, new_id()));
  const std::string unpublished_ok = fmt::format(R"({{"id":"{}","desktop_id":"{}","published":false,"publication_allowed":false}})",
                                                 new_id().to_string(), desktop_.to_string());
  const std::string published_ok = fmt::format(R"({{"id":"{}","desktop_id":"{}","published":true,"publication_allowed":false}})",
                                               new_id().to_string(), desktop_.to_string());
  // Differs from unpublished_ok only in publication_allowed: allowed but not published is the
  // combination the sync refuses.
  const std::string refused = fmt::format(R"({{"id":"{}","desktop_id":"{}","published":false,"publication_allowed":true}})",
                                          new_id().to_string(), desktop_.to_string());
  struct Case {
    std::string members;
    std::string want;
  };
  const std::vector<std::string> first128(authorizations.begin(), authorizations.begin() + 128);
  // Pairs each limit with the value next to it: a lease of 90 seconds passes and 91 fails, 128
  // authorizations pass and 129 fail, 100 publications pass and 101 fail. Revision 4 is stale
  // because 5 is already applied. The cases share one host, so state left by one is the start of
  // the next; keep them valid in sequence when adding to them.
  const Case cases[] = {
      {R"("revision":5,"lease_seconds":0)", std::string(kInvalidAuthorization)},
      {R"("revision":5,"lease_seconds":91)", std::string(kInvalidAuthorization)},
      {R"("revision":5,"lease_seconds":90)", "ok"},
      {R"("revision":5,"pending":[)" + list(std::vector<std::string>(junk_pending.begin(), junk_pending.begin() + 64)) + "]", "ok"},
      {R"("revision":5,"pending":[)" + list(junk_pending) + "]", std::string(kInvalidAuthorization)},
      {R"("revision":5,"authorizations":[)" + list(first128) + "]", "ok"},
      {R"("revision":5,"authorizations":[)" + list(authorizations) + "]", std::string(kInvalidAuthorization)},
      {R"("revision":5,"publications":[)" + many(100, unpublished_ok) + "]", "ok"},
      {R"("revision":5,"publications":[)" + many(101, unpublished_ok) + "]", std::string(kTooManyPublications)},
      {R"("revision":4)", std::string(kStaleAuthorization)},
      {R"("revision":5,"publications":[)" + refused + "]", std::string(kInvalidPublication)},
      {R"("revision":5,"publications":[)" + published_ok + "]", "ok"},
      {R"("revision":5,"authorizations":[)" + authorization(stranger, grant(desktop_)) + "]",
       std::string(kUnrecognizedDevice)},
  };
  for (const Case& c : cases) {
    answer_with(c.members);
    // The members are cut for the failure message, since some cases list over a hundred objects.
    EXPECT_EQ(sync(), c.want) << c.members.substr(0, 120);
  }
  // An authorization without grants adds no device: those the store knew
  // are no longer listed.
  for (const domain::Device& d : state().devices) EXPECT_TRUE(d.revoked);
  EXPECT_TRUE(account_->lock()->state.device_grants.empty());
}

TEST_F(PublicationSync, TheSessionMustStillMatchTheHost) {
  publish();
  Saved saved = *current_session(*account_);
  // Any key other than the one the remote reports will do here; this one is at least well formed.
  saved.host_key = kDeviceKey;
  ASSERT_EQ(message(install_account_session(*account_, saved)), "ok");
  EXPECT_EQ(sync(), kHostIdentityChanged);

  saved.host_key = kHostKey;
  saved.host_id = new_id().to_string();
  ASSERT_EQ(message(install_account_session(*account_, saved)), "ok");
  // Plants a grant good for another hour, so that the empty map found after the sync shows that
  // the sync cleared it and not that there was nothing to clear.
  account_->lock()->state.device_grants[new_id()] = MonotonicClock::now() + 1h;
  EXPECT_EQ(sync(), kSharingDisabled);
  EXPECT_FALSE(current_session(*account_)->published);
  EXPECT_TRUE(account_->lock()->state.device_grants.empty());
  // Both mismatches are found before a request is sent.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(PublicationSync, WaitingConnectionsAreCompletedWithInvitations) {
  publish();
  const std::string expiring = new_id().to_string(), kept = new_id().to_string(), late = new_id().to_string();
  // All three completions would be accepted, so completing a wrong connection would show up as an
  // extra logged request and not as a failed one.
  accept_completions({expiring, kept, late});
  // The expiries straddle the accepted window: kNow itself counts as expired, kNow + 600 is taken
  // and kNow + 601 is too far ahead. The middle one has a user name of blanks only, so its label
  // has to come from the e-mail address.
  answer_with(R"("pending":[)" + list({connection(expiring, kNow, desktop_), connection(kept, kNow + 600, desktop_,
                                                                                         R"(,"user_id":")" + kUser + R"(","user_name":"   ","user_email":"ada@example.com")"),
                                       connection(late, kNow + 601, desktop_)}) +
              "]");
  ASSERT_EQ(sync(), "ok");
  ASSERT_EQ(pending_.size(), 1u);
  ASSERT_TRUE(pending_.contains(kept));
  // The host picks the device id during the sync; the pending entry is where the test learns it,
  // and the completion, the invitation and the store must all repeat it.
  const Uuid device = pending_.at(kept).device_id;
  auto completions = requests_to("/v1/hosts/" + kHostId + "/connections/");
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].as_object().find("path")->as_string(),
            "/v1/hosts/" + kHostId + "/connections/" + kept + "/complete");
  const json::Value first = body_of(completions[0]);
  std::vector<std::string> keys;
  for (const json::Member& m : first.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"invitation", "device_id"}));
  EXPECT_EQ(first.as_object().find("device_id")->as_string(), device.to_string());
  auto invitation = remote::parse_invitation(first.as_object().find("invitation")->as_string());
  ASSERT_TRUE(invitation);
  EXPECT_EQ(invitation->device, device);

  // The store holds the device, its grant and its subject's label.
  const domain::AppState after = state();
  ASSERT_TRUE(after.account_host->devices.contains(device));
  ASSERT_EQ(after.devices.size(), 1u);
  EXPECT_EQ(after.devices[0].id, device);
  EXPECT_EQ(after.devices[0].name, "Tablet");
  EXPECT_EQ(after.devices[0].grants, (std::vector<domain::DeviceGrant>{{desktop_, true, false, false}}));
  EXPECT_EQ(after.provider_accounts.devices.at(device).person_name, "ada@example.com");
  EXPECT_EQ(account_->lock()->state.device_grants.count(device), 1u);

  // The next sync keeps the device id and the invitation.
  ASSERT_EQ(sync(), "ok");
  completions = requests_to("/v1/hosts/" + kHostId + "/connections/");
  ASSERT_EQ(completions.size(), 2u);
  // Equal texts prove the invitation was reused, because a newly issued one would have a different
  // id.
  EXPECT_EQ(json::to_text(body_of(completions[1])), json::to_text(first));
  EXPECT_EQ(remote_->issued.load(), 1);

  // The same device authorised for another user is refused by the store;
  // nothing changes.
  const std::uint64_t revision = state().revision;
  answer_with(R"("authorizations":[)" +
              authorization(device, grant(desktop_), R"(,"user_id":")" + kOtherUser + R"(")") + "]");
  EXPECT_EQ(sync(), "account device cannot change its user");
  EXPECT_EQ(state().revision, revision);
}

TEST_F(PublicationSync, AFullDeviceHistoryAdmitsNoNewDevice) {
  // Each batch of the set-up revokes the earlier ones: the last is live.
  const Uuid remembered = publish(512).back();
  const std::string known = new_id().to_string(), fresh = new_id().to_string();
  accept_completions({known, fresh});
  // Ties the first connection to a device the store already has, so it needs no new entry and can
  // be completed; the other one would need a 513th.
  pending_[known] = PendingEntry{kDeviceKey, std::nullopt, remembered};
  answer_with(R"("pending":[)" + list({connection(known, kNow + 60, desktop_), connection(fresh, kNow + 60, desktop_)}) +
              "]");
  ASSERT_EQ(sync(), "ok");
  // A full history does not fail the sync: it returns "ok", completes what it can and leaves the
  // message in the account state.
  EXPECT_EQ(account_->lock()->state.error, std::string(kDeviceHistoryFull));
  EXPECT_FALSE(pending_.contains(fresh));
  auto completions = requests_to("/v1/hosts/" + kHostId + "/connections/");
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(body_of(completions[0]).as_object().find("device_id")->as_string(), remembered.to_string());
}

TEST_F(PublicationSync, AccountDevicesLoseTheirAccessWithTheirGrant) {
  publish();
  const std::string id = new_id().to_string();
  accept_completions({id});
  // The longest lease allowed, so the grant does not run out by itself while the test is working
  // with it.
  answer_with(R"("lease_seconds":90,"pending":[)" + connection(id, kNow + 60, desktop_) + "]");
  ASSERT_EQ(sync(), "ok");
  const Uuid device = pending_.at(id).device_id;
  const domain::Principal as_device = domain::Principal::device(device);
  // Wraps the rename in a new envelope on each call, so a repeated attempt is a command of its own
  // and not a replay of the last.
  const auto command = [&] {
    auto done = host::execute_command(*host_, as_device,
                                      commands::CommandEnvelope::create(commands::Action{
                                          commands::Action::RenameDesktop{desktop_, "Renamed"}}));
    return done ? std::string("ok") : done.error().message();
  };
  EXPECT_FALSE(state().devices.at(0).grants.empty());
  EXPECT_TRUE(check_device_authorization(*account_, as_device, state()).has_value());

  // The lease runs out: the loaded state strips the device and its command
  // is refused.
  account_->lock()->state.device_grants[device] = MonotonicClock::now();
  const domain::Device stripped = state().devices.at(0);
  EXPECT_TRUE(stripped.grants.empty());
  EXPECT_FALSE(stripped.access.all_desktops || stripped.access.control || stripped.access.approve_permissions);
  EXPECT_EQ(stripped.access.settings, domain::SettingsAccess::Hidden);
  EXPECT_EQ(command(), kAuthorizationExpired);

  // Sharing switched off strips at once, before any job runs.
  account_->lock()->state.device_grants[device] = MonotonicClock::now() + 1h;
  EXPECT_FALSE(state().devices.at(0).grants.empty());
  set_account_sharing(*account_, domain::Principal::user(), false);
  EXPECT_TRUE(state().devices.at(0).grants.empty());
  EXPECT_EQ(command(), kAuthorizationExpired);
}

// Needs no host: the service is built directly, and the functions under test take the state and
// the time as arguments.
TEST(AccountDeviceGrants, OnlyACurrentGrantOfTheBindingInForceCounts) {
  AccountService account("https://a.example.com", "/nonexistent");
  const Uuid listed = new_id(), paired = new_id();
  domain::AppState base;
  // Both devices start with access, so that any stripping is visible as a difference from base.
  base.devices = {domain::Device{listed, "a", false, {{new_id(), true, true, false}}, {true, true, true, domain::SettingsAccess::Inherit}},
                  domain::Device{paired, "b", false, {{new_id(), true, false, false}}, {}}};
  domain::AccountHostBinding binding;
  binding.id = new_id();
  binding.revision = 4;
  binding.devices = {listed};
  // One instant serves for the grants and the checks alike, which makes the case of a grant ending
  // exactly now repeatable.
  const Instant now = MonotonicClock::now();
  // Records a grant under a given binding, revision and the sharing generation of the moment. The
  // paired device gets one that ended an hour ago: it keeps its access because the binding does
  // not list it, not because of a grant. The lock is dropped on return, before the checks run.
  const auto grants = [&](Uuid binding_id, std::uint64_t revision, Instant until) {
    auto held = account.lock();
    held->state.grants_binding = binding_id;
    held->state.grants_binding_revision = revision;
    held->state.grants_sharing_generation = account.sharing_generation.load();
    held->state.device_grants = {{listed, until}, {paired, now - 1h}};
  };
  // Works on a copy, so one case cannot strip the state used by the next.
  const auto stripped = [&](const domain::AppState& in) {
    domain::AppState s = in;
    apply_account_device_grants(account, s, now);
    return s.devices;
  };
  const auto refused = [&](const domain::AppState& s, Uuid device) {
    return !check_device_authorization(account, domain::Principal::device(device), s, now);
  };

  // Without a binding every device keeps its access.
  grants(binding.id, 4, now - 1s);
  EXPECT_EQ(stripped(base), base.devices);
  EXPECT_FALSE(refused(base, listed));

  domain::AppState bound = base;
  bound.account_host = binding;
  struct Case {
    Uuid binding_id;
    std::uint64_t revision;
    Instant until;
    bool current;
  };
  // Only the first case is current. The others each break one condition: the end time equals now,
  // the binding is a different one, or the revision is 5 while the binding is at 4.
  const Case cases[] = {
      {binding.id, 4, now + 1s, true},
      {binding.id, 4, now, false},
      {new_id(), 4, now + 1s, false},
      {binding.id, 5, now + 1s, false},
  };
  for (const Case& c : cases) {
    grants(c.binding_id, c.revision, c.until);
    const auto devices = stripped(bound);
    EXPECT_EQ(devices[0].grants.empty(), !c.current);
    EXPECT_EQ(refused(bound, listed), !c.current);
    // A directly paired device is never stripped nor refused.
    EXPECT_EQ(devices[1], base.devices[1]);
    EXPECT_FALSE(refused(bound, paired));
  }
  grants(binding.id, 4, now + 1s);
  // Raised after the grant was recorded, so the generation stored with it is out of date although
  // its time, binding and revision are all good. The user principal passes regardless.
  account.sharing_generation += 1;
  EXPECT_TRUE(refused(bound, listed));
  EXPECT_TRUE(check_device_authorization(account, domain::Principal::user(), bound, now).has_value());
}

TEST(AccountListings, LeaseIndexOwnedSpacesAndLabels) {
  const Instant at = MonotonicClock::now() + 30s;
  EXPECT_TRUE(lease_expiry_index({}, at).empty());
  spaces::AccountDevice a, b;
  a.id = new_id();
  b.id = new_id();
  // The first device appears twice, and the index still has one entry per id, hence two in all.
  const std::vector<spaces::AccountDevice> devices = {a, b, a};
  const auto index = lease_expiry_index(devices, at);
  EXPECT_EQ(index.size(), 2u);
  for (const auto& [id, until] : index) EXPECT_EQ(until, at);

  const Uuid desktop = new_id(), person = new_id();
  // Just the first space qualifies: the second has the person as editor, and the third has them as
  // owner but on another desktop.
  std::vector<domain::Space> spaces(3);
  for (domain::Space& s : spaces) {
    s.id = new_id();
    s.desktop = desktop;
    s.name = "Space";
  }
  spaces[0].members[person] = domain::SpaceMember{domain::SpaceRole::Owner, {}};
  spaces[1].members[person] = domain::SpaceMember{domain::SpaceRole::Editor, {}};
  spaces[2].desktop = new_id();
  spaces[2].members[person] = domain::SpaceMember{domain::SpaceRole::Owner, {}};
  EXPECT_EQ(json::to_text(json::Value(owned_space_objects(spaces, desktop, person))),
            R"([{"id":")" + spaces[0].id.to_string() + R"(","name":"Space"}])");

  const Uuid id = new_id();
  // A blank label gives way to the third field, with its control character dropped, while a label
  // with visible text is kept as it is, surrounding spaces included.
  const auto labelled = labelled_entries({{"f", "   ", "Fallback\x01", id, 3}, {"g", " Ada ", "x", id, 4}});
  EXPECT_EQ(labelled, (std::vector<LabelledEntry>{{"f", "Fallback", "Fallback\x01", id, 3}, {"g", " Ada ", "x", id, 4}}));
}

TEST(AccountDeviceRecords, GrantsNamesAndLabels) {
  domain::AppState state;
  state.desktops.resize(2);
  state.desktops[0].id = new_id();
  state.desktops[1].id = new_id();
  const std::string d0 = state.desktops[0].id.to_string(), d1 = state.desktops[1].id.to_string();
  const auto wire = [](std::string desktop, std::string access, bool configure = false) {
    WireGrant g;
    g.desktop_id = std::move(desktop);
    g.access = std::move(access);
    g.configure_agents = configure;
    return g;
  };
  struct Case {
    std::vector<WireGrant> grants;
    std::string want;
  };
  // Refusals cover a desktop named twice, an unknown desktop, an unknown access word and agent
  // configuration with view access only. An ill-formed id passes on the parser's own message. The
  // 129 grants are also duplicates, so getting kTooManyGrants shows that the count is checked
  // before the contents.
  const Case cases[] = {
      {{wire(d0, "view"), wire(d1, "control", true)}, "ok"},
      {{wire(d0, "view"), wire(d0, "control")}, std::string(kInvalidGrant)},
      {{wire(new_id().to_string(), "view")}, std::string(kInvalidGrant)},
      {{wire(d0, "manage")}, std::string(kInvalidGrant)},
      {{wire(d0, "view", true)}, std::string(kInvalidGrant)},
      {{wire("nope", "view")}, Uuid::parse("nope").error().message()},
      {std::vector<WireGrant>(129, wire(d0, "view")), std::string(kTooManyGrants)},
  };
  for (const Case& c : cases) EXPECT_EQ(message(validate_desktop_grants(c.grants, state)), c.want) << c.want;

  // Only this grant sets the three flags, so only its desktop may turn up in the sets:
  // legacy_access false puts it in space_only, owner_accounts true in owner_accounts, and
  // own_accounts false in shared_only. The plain view grant next to it must add nothing.
  WireGrant legacy = wire(d1, "control");
  legacy.legacy_access = false;
  legacy.owner_accounts = true;
  legacy.own_accounts = false;
  auto device = build_account_device(new_id(), "Phone", true, std::vector<WireGrant>{wire(d0, "view"), legacy}, kUser);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->grants[1], (domain::DeviceGrant{state.desktops[1].id, true, false, false}));
  EXPECT_EQ(device->space_only, std::set<Uuid>{state.desktops[1].id});
  EXPECT_EQ(device->owner_accounts, std::set<Uuid>{state.desktops[1].id});
  EXPECT_EQ(device->shared_only, std::set<Uuid>{state.desktops[1].id});
  // With both given, the name wins over the address. With no name the address becomes the label,
  // and one holding a control character is refused with the same error as a bad device name.
  EXPECT_EQ(message(set_account_subject_label(*device, std::string("Ada"), std::string("a@b.c"))), "ok");
  EXPECT_EQ(device->person_name, "Ada");
  EXPECT_EQ(message(set_account_subject_label(*device, std::nullopt, std::string("bad\xc2\x85"))), kInvalidDeviceName);
  // Empty, blank, overlong and control-character names are refused one by one, with no grants or
  // user that could cause the error instead.
  for (const std::string& name : std::vector<std::string>{"", "  ", std::string(257, 'n'), "a\tb"}) {
    EXPECT_EQ(build_account_device(new_id(), name, false, {}, std::nullopt).error().message(), kInvalidDeviceName);
  }
}

}  // namespace
}  // namespace zintu::account::sync_test
