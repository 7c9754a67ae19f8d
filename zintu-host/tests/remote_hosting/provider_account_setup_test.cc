// Provider accounts of a remote desktop on a real host and store: a directory
// device admitted through the store's own account synchronisation, the owner's
// credential store, real folders in the data directory, and a fake provider
// tool signing in inside a real pty under real bubblewrap. The 600-second
// rules run on the registry's test clock.
#include "remote_hosting/provider_account_setup.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "executor/startup.h"
#include "host/execute.h"
#include "guest_accounts/guest_accounts.h"
#include "host/state.h"
#include "owner/credential_store.h"
#include "owner/process_store.h"
#include "device_session.h"
#include "test_support.h"
#include "zintu/commands/action.h"
#include "zintu/json/codec.h"
#include "zintu/store/command_rules.h"
#include "zintu/terminal/grant.h"

namespace zintu::remote_hosting::provider_account_setup_test {

using remote_service::close_remote_state;
using remote_service::HostHandle;
using remote_service::make_private_folder;
using remote_service::PrivateFolder;
using remote_service::RemoteState;
using remote_service::remove_private_tree;
using remote_service::SetupInstant;
using remote_service::SetupRecord;
using remote_service::SignInState;
namespace {

using namespace std::chrono_literals;
using host::testing::eventually;
using host::testing::read_file;
using host::testing::TempDir;
using wire::LoginPhase;
using Op = wire::ProviderAccountOperation;

// The directory user given to `device_` only; `admit` gives other devices their own id as user.
// The stored account owner is compared with it.
const std::string kUser = "7f1c3b56-1d1e-4c4a-9b2a-0c8f2f6a9d10";

// Gives each test its own host over a fresh data directory, with hosting on and two admitted
// devices that may configure agents. Requests go straight into `provider_accounts` with a made-up
// caller, so a test can pose as any device on any connection.
class ProviderAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner::testing::owner_process_store();
    host::RuntimeHooks hooks;
    // Has to be set before `hooks` is moved into `open_host`; sign-ins for this provider then run
    // the fake tool from the test tree.
    hooks.provider_executables.of(domain::Provider::Grok) = std::string(ZINTU_HOST_FAKES) + "/sign_in/grok";
    // The rules object is not owned here. The aliasing constructor with an empty owner yields a
    // pointer that never deletes it, which is needed because `command_rules()` hands out an object
    // that the host must not free.
    auto opened = executor::open_host(
        tmp_.path() / "data", std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()),
        std::move(hooks));
    // A fatal assertion here leaves only SetUp, and gtest still runs TearDown. At this point
    // `remote_` is null, hence the test for it there.
    ASSERT_TRUE(opened) << opened.error().report();
    service_ = std::move(*opened);
    host_ = service_.host;
    terminal::protect_data_directory(host_->data_dir.native());
    // Every device keeps what the state gives it (no account leases here).
    host_->account_guards = {};
    remote_ = service_.remote->state;
    {
      // The host is published to the remote state under its own mutex, in a block that ends before
      // `set_hosting` takes `config_mu`, so the two locks are never held together here.
      std::lock_guard lock(remote_->host_mu);
      remote_->host = HostHandle{host_};
    }
    set_hosting(true);
    // Replaces real time for the setup registry. Time stands at 1000 seconds until a test adds to
    // `clock_seconds_`, so no sign-in ages out merely because a test runs slowly.
    remote_->provider_setups.clock = [this] { return SetupInstant(std::chrono::seconds(clock_seconds_.load())); };
    desktop_ = state().desktops.at(0).id;

    domain::AccountHostBinding binding;
    binding.id = new_id();
    binding.user_id = "owner";
    binding.service = "https://accounts.example";
    binding.host_id = "host-1";
    // The binding must be in the store before the first `admit`, because the device sync names it
    // through `binding_`, which repeats the same four fields.
    run(commands::Action{commands::Action::SetAccountHostBinding{binding}});
    binding_ = store::AccountBindingIdentity{binding.id, binding.user_id, binding.service, binding.host_id};
    device_ = new_id();
    other_device_ = new_id();
    admit({device_, other_device_});
  }

  void TearDown() override {
    // Ends sign-ins that a test left pending while the host and the temporary directory still
    // exist.
    if (remote_) clear_setups(*remote_);
  }

  // Loads a new snapshot at each call and throws if loading fails. Iterators of two calls must not
  // be mixed: keep one copy, as the tests do before a `find`.
  domain::AppState state() { return host::load_app_state(*host_).value(); }
  void run(commands::Action action) {
    // Runs as the owner, not as a device, so tests can prepare state that a device request could
    // not. The assertion returns from this helper only; the calling test goes on.
    auto done = host::execute_command(*host_, domain::Principal::user(),
                                      commands::CommandEnvelope::create(std::move(action)));
    ASSERT_TRUE(done) << done.error().report();
  }
  void set_hosting(bool on) {
    // The configuration is shared with the remote state's other users, so the switch is written
    // under its mutex.
    std::lock_guard lock(remote_->config_mu);
    remote_->config.enabled = on;
  }
  // Publishes `devices` as account devices that may configure agents on the
  // desktop, each its own directory user; `shared_only` limits them there to
  // the owner's accounts, `configure` false takes the right away from the
  // test's first device.
  void admit(std::vector<Uuid> devices, bool shared_only = false, bool configure = true) {
    std::vector<spaces::AccountDevice> listed;
    for (const Uuid& id : devices) {
      spaces::AccountDevice device;
      device.id = id;
      device.name = "Phone";
      // With `configure` false, `device_` gets `false || false`, so it loses the right, while any
      // other id gets `false || true` and keeps it. One sync can thus take access from one device
      // and leave a second as the control.
      device.grants = {domain::DeviceGrant{desktop_, true, configure || id != device_, false}};
      device.user_id = id == device_ ? kUser : id.to_string();
      device.owner_accounts = {desktop_};
      if (shared_only) device.shared_only = {desktop_};
      listed.push_back(std::move(device));
    }
    // The revision goes up before each sync, so the first admission is 1 and a later one in the
    // same test is 2; a repeated `admit` is therefore a newer directory state, not a replay.
    auto synced = host::commit_account_device_sync(*host_, binding_, ++revision_, std::move(listed), std::nullopt);
    ASSERT_TRUE(synced) << synced.error().report();
  }

  // Device and session vary independently: the session together with the request id finds a setup,
  // and the device decides whether the caller may use it.
  remote::SessionCaller caller(const Uuid& device, const Uuid& session) { return {"Phone", device, {}, session}; }
  remote::SessionCaller caller() { return caller(device_, session_); }

  std::expected<wire::ProviderAccountResponse, ProviderSetupError> call(const remote::SessionCaller& who,
                                                                       Op operation) {
    // The desktop is fixed to the test's own, so refusals in these tests come from the caller, the
    // operation or the host's state.
    return provider_accounts(remote_, who, wire::ProviderAccountRequest{desktop_, std::move(operation)});
  }
  std::expected<wire::ProviderAccountResponse, ProviderSetupError> call(Op operation) {
    return call(caller(), std::move(operation));
  }
  // The answer, failing the test on a refusal.
  wire::ProviderAccountResponse answer(Op operation) { return answer(caller(), std::move(operation)); }
  wire::ProviderAccountResponse answer(const remote::SessionCaller& who, Op operation) {
    auto r = call(who, std::move(operation));
    // EXPECT is used since a fatal assertion cannot return from a function with a result. After a
    // refusal the caller receives an empty response, so its optional members are unset.
    EXPECT_TRUE(r) << (r ? "" : r.error().cause);
    return r ? *r : wire::ProviderAccountResponse{};
  }
  // The cause of a refusal the device sees as the generic failure.
  std::string generic_cause(const std::expected<wire::ProviderAccountResponse, ProviderSetupError>& r) {
    // A success gives a text that matches no expected cause, so the caller's comparison fails with
    // a readable message.
    if (r) return "answered";
    // A refusal has two parts: `reply` goes to the device and stays generic, while `cause` carries
    // the detail. Both are checked here, so a specific reason leaking into the reply fails the
    // test. Denied replies do not fit this helper and are checked by hand.
    EXPECT_EQ(r.error().reply.kind, remote::HostCallbackError::Kind::Failed);
    EXPECT_EQ(r.error().reply.message, kSetupFailed);
    return r.error().cause;
  }

  // The default label has blanks around it on purpose, so that trimming can be seen in the stored
  // account.
  static Op api_key(const Uuid& id, std::string key = "xai-secret", std::string label = "  Mine  ") {
    return Op{Op::AddApiKey{id, domain::Provider::Grok, std::move(label), "XAI_API_KEY", std::move(key)}};
  }
  static Op start(const Uuid& id) { return Op{Op::StartLogin{id, domain::Provider::Grok, "Work"}}; }
  static Op input(const Uuid& id, wire::LoginKey key) { return Op{Op::LoginInput{id, std::move(key)}}; }
  static Op text(const Uuid& id, std::string text) { return input(id, wire::LoginKey{wire::LoginKey::Text{std::move(text)}}); }
  static Op enter(const Uuid& id) { return input(id, wire::LoginKey{wire::LoginKey::Enter{}}); }
  static Op read(const Uuid& id) { return Op{Op::ReadLogin{id}}; }

  // Types `line` and Enter, then reads until the screen shows `seen`.
  wire::ProviderLoginView type_line(const Uuid& id, const std::string& line, std::string_view seen) {
    // Text and Enter are separate requests, as a device would send them; the tool acts on the line
    // only after the second.
    answer(text(id, line));
    answer(enter(id));
    wire::ProviderLoginView view;
    // Leaving the Waiting phase also ends the wait. A finished sign-in replaces the screen with
    // its final message, so `seen` might never show up and the poll would run into its timeout.
    EXPECT_TRUE(eventually([&] {
      view = *answer(read(id)).login;
      return view.text.find(seen) != std::string::npos || view.phase != LoginPhase::Waiting;
    })) << view.text;
    return view;
  }

  std::size_t account_count() { return state().accounts.size(); }
  std::vector<std::string> data_entries(std::string_view prefix) {
    std::vector<std::string> found;
    // Looks at the top level of the data directory only, and in no particular order; `front()` of
    // the result names a certain folder only when there is a single match.
    for (const auto& entry : std::filesystem::directory_iterator(host_->data_dir)) {
      if (entry.path().filename().native().starts_with(prefix)) found.push_back(entry.path().filename());
    }
    return found;
  }

  // Declared first and so destroyed last, after the service, the host and the remote state that
  // use files below it.
  TempDir tmp_;
  executor::Service service_;
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<RemoteState> remote_;
  // Atomic because the setup registry's background worker reads the clock while the test thread
  // moves it.
  std::atomic<std::int64_t> clock_seconds_{1000};
  Uuid desktop_;
  store::AccountBindingIdentity binding_;
  std::uint64_t revision_ = 0;
  Uuid device_;
  Uuid other_device_;
  // Stands for one connection. A fresh id in its place makes the same device appear on another
  // connection.
  Uuid session_ = new_id();
};

TEST_F(ProviderAccountsTest, AnApiKeyAccountIsStoredOnceAndListedAsTheDevicesOwn) {
  const Uuid id = new_id();
  const std::size_t before = account_count();
  const wire::ProviderAccountResponse added = answer(api_key(id));
  ASSERT_TRUE(added.added);
  EXPECT_EQ(added.desktop, desktop_);
  // The response lists the desktop's accounts, not just the new one, so the added id has to be
  // looked up.
  const auto mine = std::ranges::find(added.accounts, *added.added, &wire::SharedProviderAccount::id);
  ASSERT_NE(mine, added.accounts.end());
  EXPECT_TRUE(mine->yours);
  EXPECT_TRUE(mine->connected);
  EXPECT_EQ(mine->label, "Mine") << "the label is stored trimmed";
  EXPECT_EQ(mine->access, domain::AccountAccess::Api);

  const domain::AppState s = state();
  const auto stored = std::ranges::find(s.accounts, *added.added, &domain::Account::id);
  // The credential's name is derived from the account id, which lets the test read the secret back
  // and later check its removal without asking the store for it.
  const std::string reference = "secret:guest-account-" + added.added->to_string();
  EXPECT_EQ(stored->secret_ref, reference);
  EXPECT_EQ(s.provider_accounts.accounts.at(*added.added), (domain::ProviderAccountOwner{binding_.id, kUser}));
  EXPECT_EQ(owner::read_credential(reference).value(), R"({"env_var":"XAI_API_KEY","key":"xai-secret"})");

  // The same request again answers the same account and stores nothing.
  const wire::ProviderAccountResponse again = answer(api_key(id));
  // A device that lost the answer can repeat its request: same connection, same id and same
  // content lead to the first account, and the count stays at one more than before.
  EXPECT_EQ(again.added, added.added);
  EXPECT_EQ(account_count(), before + 1);

  // Anything changed under the same id is refused, even the key alone.
  EXPECT_EQ(generic_cause(call(api_key(id, "xai-other"))), "The request identifier was used for another request");
  // The request is compared as it was sent, not as stored: "  Mine  " and "Mine" end up as the
  // same label, yet the second is another request.
  EXPECT_EQ(generic_cause(call(api_key(id, "xai-secret", "Mine"))),
            "The request identifier was used for another request");
  EXPECT_EQ(account_count(), before + 1);

  // The same id on another connection is another setup.
  const wire::ProviderAccountResponse elsewhere = answer(caller(device_, new_id()), api_key(id));
  // Setups are keyed by session and request id, so a new session id makes this a new account
  // although device, id and content are equal.
  ASSERT_TRUE(elsewhere.added);
  EXPECT_NE(elsewhere.added, added.added);
  EXPECT_EQ(account_count(), before + 2);

  // A variable the provider does not take.
  Op wrong = api_key(new_id());
  // The request is otherwise valid and has an unused id, so the variable name alone causes the
  // refusal.
  std::get<Op::AddApiKey>(wrong.v).env_var = "OPENAI_API_KEY";
  EXPECT_EQ(generic_cause(call(wrong)), "The provider takes no API key in OPENAI_API_KEY");
  EXPECT_EQ(account_count(), before + 2);
}

TEST_F(ProviderAccountsTest, AStoreRefusalRemovesTheStoredKeyAgain) {
  // The account service vouches for the device once (its identity), then no more.
  std::atomic<int> checks{0};
  host_->account_guards.check_device = [&](const domain::Principal&, const domain::AppState&)
      -> std::expected<void, AppError> {
    // The post-increment lets the first check see 0 and pass; the second sees 1 and is refused.
    // The refusal thus arrives late enough to exercise the removal of a key already written.
    if (checks++ == 0) return {};
    return std::unexpected(AppError::from_text("Account authorization expired; reconnect"));
  };
  const std::size_t before = account_count();
  // A random key, so that a match in the credential directory can only come from this request and
  // not from another test in the process.
  const std::string key = "xai-" + new_id().to_string();
  auto r = call(api_key(new_id(), key));
  EXPECT_EQ(generic_cause(r), "Account authorization expired; reconnect");
  EXPECT_EQ(account_count(), before);
  const std::filesystem::path secrets = owner::credential_store().value()->directory();
  // Searches the file contents rather than a name, because the refused account's id is never
  // returned and its credential name is unknown here.
  for (const auto& entry : std::filesystem::directory_iterator(secrets)) {
    EXPECT_EQ(read_file(entry.path()).find(key), std::string::npos) << "no guest key is left behind";
  }
  EXPECT_TRUE(remote_->provider_setups.records.empty()) << "a failed setup keeps no record";
}

TEST_F(ProviderAccountsTest, DisconnectTakesOnlyTheDevicesOwnAccount) {
  const wire::ProviderAccountResponse added = answer(api_key(new_id()));
  const Uuid account = *added.added;
  // The owner's own account, shared with the desktop's spaces.
  const Uuid owners = new_id();
  // Added by the owner's command, so it has no device behind it and must show up as shared but not
  // as `yours`.
  run(commands::Action{commands::Action::UpsertAccount{
      domain::Account{owners, domain::Provider::Grok, "Owner", domain::AccountAccess::Native, std::nullopt}}});
  // Sharing is set per space, not per desktop, so the desktop's spaces have to be collected first.
  std::set<Uuid> spaces;
  for (const domain::Space& space : state().spaces) {
    if (space.desktop == desktop_) spaces.insert(space.id);
  }
  run(commands::Action{commands::Action::SetAccountSharing{owners, domain::AccountScope{domain::AccountScope::Spaces{spaces}}}});
  const wire::ProviderAccountResponse listing = answer(Op{Op::List{}});
  EXPECT_TRUE(listing.owner_accounts);
  const auto owner_entry = std::ranges::find(listing.accounts, owners, &wire::SharedProviderAccount::id);
  ASSERT_NE(owner_entry, listing.accounts.end());
  EXPECT_FALSE(owner_entry->yours);
  // An account of the owner, an unknown id and another device's account all give the same cause.
  // The last case uses the same session, which shows that being on the same connection gives no
  // claim to an account.
  EXPECT_EQ(generic_cause(call(Op{Op::Disconnect{owners}})), "The account is not this device's own");
  EXPECT_EQ(generic_cause(call(Op{Op::Disconnect{new_id()}})), "The account is not this device's own");
  EXPECT_EQ(generic_cause(call(caller(other_device_, session_), Op{Op::Disconnect{account}})),
            "The account is not this device's own");

  // No folder of the account exists: not an error.
  const wire::ProviderAccountResponse after = answer(Op{Op::Disconnect{account}});
  const auto entry = std::ranges::find(after.accounts, account, &wire::SharedProviderAccount::id);
  // Disconnecting keeps the account in the listing with `connected` false; what goes is the
  // credential, and the state remembers the id as disconnected.
  ASSERT_NE(entry, after.accounts.end());
  EXPECT_FALSE(entry->connected);
  EXPECT_TRUE(state().provider_accounts.disconnected.contains(account));
  EXPECT_FALSE(owner::read_credential("secret:guest-account-" + account.to_string()));
}

TEST_F(ProviderAccountsTest, DenialsComeBeforeTheRegistryAndTheSharedOnlyRuleSparesReading) {
  // A label of 257 characters is turned down as a malformed request, with kind Denied and a
  // message of its own instead of the generic failure.
  Op long_label = api_key(new_id(), "k", std::string(257, 'a'));
  const auto r = call(long_label);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reply.kind, remote::HostCallbackError::Kind::Denied);
  EXPECT_EQ(r.error().reply.message, "Invalid private provider account request");

  set_hosting(false);
  auto off = call(Op{Op::List{}});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().reply.kind, remote::HostCallbackError::Kind::Denied);
  EXPECT_EQ(off.error().reply.message, kHostingDisabled);
  set_hosting(true);

  // A device the directory never listed gets the same answer as one without the right to configure
  // agents.
  auto stranger = call(caller(new_id(), session_), Op{Op::List{}});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().reply.message, kSetupNeedsConfigure);
  EXPECT_EQ(stranger.error().reply.kind, remote::HostCallbackError::Kind::Denied);

  const Uuid sign_in = new_id();
  // Started before the rule changes, so that reading and cancelling have a real sign-in to act on
  // afterwards.
  answer(start(sign_in));
  admit({device_, other_device_}, /*shared_only=*/true);
  EXPECT_TRUE(call(Op{Op::List{}}));
  EXPECT_TRUE(call(read(sign_in)));
  EXPECT_TRUE(call(Op{Op::CancelLogin{sign_in}}));
  // These three operations would each create an account, and are refused up front under the
  // shared-only rule. Listing, reading and cancelling create nothing and still work.
  for (Op op : {api_key(new_id()), start(new_id()),
                Op{Op::Import{new_id(), domain::Provider::Grok, "Imported", R"({"xai::api_key":{"key":"k"}})"}}}) {
    auto denied = call(op);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().reply.kind, remote::HostCallbackError::Kind::Denied);
    EXPECT_EQ(denied.error().reply.message, kSharedAccountsOnly);
  }
}

TEST_F(ProviderAccountsTest, AnImportedDocumentBecomesAnAccountHome) {
  const Uuid id = new_id();
  const Op import{Op::Import{id, domain::Provider::Grok, "Imported", R"({"xai::api_key":{"key":"xai-imported"}})"}};
  const wire::ProviderAccountResponse added = answer(import);
  ASSERT_TRUE(added.added);
  // An imported login lives in a home folder named after the account id, unlike an API key, which
  // goes to the credential store.
  const std::filesystem::path home = host_->data_dir / "accounts" / added.added->to_string();
  EXPECT_NE(read_file(home / "auth.json").find("xai-imported"), std::string::npos);
  EXPECT_EQ(host::testing::mode_of(home / "auth.json"), 0600u);
  // Imports follow the same repeat rule as API keys: the identical request returns the first
  // account. No `guest-import-` folder may remain after success, nor after the failures below.
  EXPECT_EQ(answer(import).added, added.added);
  EXPECT_TRUE(data_entries("guest-import-").empty());

  const std::size_t before = account_count();
  EXPECT_EQ(generic_cause(call(Op{Op::Import{new_id(), domain::Provider::Grok, "Bad", "not json"}})),
            "credential document is invalid");
  EXPECT_EQ(account_count(), before);
  EXPECT_TRUE(data_entries("guest-import-").empty());

  // A destination that exists already: nothing is stored, the folder goes.
  std::filesystem::remove_all(host_->data_dir / "accounts");
  // The whole `accounts` directory becomes a link to a directory that does exist. Following it
  // would put the new home outside the data directory, so the import must fail on the link itself.
  // Removing the real directory beforehand takes only files; the stored account count is
  // unaffected.
  std::filesystem::create_directory_symlink(tmp_.path(), host_->data_dir / "accounts");
  EXPECT_EQ(generic_cause(call(Op{Op::Import{new_id(), domain::Provider::Grok, "Linked",
                                             R"({"xai::api_key":{"key":"k"}})"}})),
            kInvalidAccountDirectory);
  EXPECT_EQ(account_count(), before);
  EXPECT_TRUE(data_entries("guest-import-").empty());
}

TEST_F(ProviderAccountsTest, ASignInThroughTheProviderToolConnectsAnAccount) {
  const Uuid id = new_id();
  const wire::ProviderAccountResponse started = answer(start(id));
  ASSERT_TRUE(started.login);
  EXPECT_EQ(started.login->phase, LoginPhase::Waiting);
  // The view is built as the prompt, an empty line, then whatever the tool has printed; the screen
  // part may still be empty at this moment.
  EXPECT_TRUE(started.login->text.starts_with(std::string(kSignInPrompt) + "\n\n")) << started.login->text;
  ASSERT_EQ(data_entries("guest-login-").size(), 1u);
  // The folder's name is kept now because the test needs it after the record is gone, to see that
  // the folder went too.
  const std::filesystem::path folder = host_->data_dir / data_entries("guest-login-").front();
  EXPECT_TRUE(std::filesystem::is_directory(folder / "work"));
  // The tool runs in its own process and prints its code some time after the start is answered, so
  // the screen is polled before anything is typed.
  ASSERT_TRUE(eventually([&] { return answer(read(id)).login->text.find("WXYZ-1234") != std::string::npos; }));

  // Another device reading the same sign-in on the same connection.
  EXPECT_EQ(generic_cause(call(caller(other_device_, session_), read(id))),
            "The sign-in belongs to another device, desktop or identity");

  const wire::ProviderLoginView view = type_line(id, "approve", "Signed in.");
  // The tool's "Signed in." can be read while the phase is still Waiting, so only failure is ruled
  // out here and the following read checks for Connected.
  EXPECT_NE(view.phase, LoginPhase::Failed) << view.text;
  const wire::ProviderAccountResponse done = answer(read(id));
  ASSERT_EQ(done.login->phase, LoginPhase::Connected) << done.login->text;
  EXPECT_EQ(done.login->text, kGuestConnected);
  ASSERT_TRUE(done.added);
  EXPECT_EQ(done.login->account, done.added);
  const auto listed = std::ranges::find(done.accounts, *done.added, &wire::SharedProviderAccount::id);
  ASSERT_NE(listed, done.accounts.end());
  EXPECT_TRUE(listed->yours);
  EXPECT_EQ(listed->access, domain::AccountAccess::Native);
  // The login file is now in the account's permanent home, outside the temporary sign-in folder,
  // and so outlives that folder's removal.
  EXPECT_TRUE(std::filesystem::exists(host_->data_dir / "accounts" / done.added->to_string() / "auth.json"));

  // A cancel now changes nothing and still answers the view.
  const wire::ProviderAccountResponse cancelled = answer(Op{Op::CancelLogin{id}});
  EXPECT_EQ(cancelled.login->phase, LoginPhase::Connected);

  // The record goes with its connection, and with it the rest of the folder.
  connection_closed(*remote_, session_);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(generic_cause(call(read(id))), "The connection has closed");
}

TEST_F(ProviderAccountsTest, KeysTypedIntoTheSignInStayInsideItsSandbox) {
  // A file with a known marker in the data directory, which the sandboxed tool must be unable to
  // read.
  host::testing::write_file(host_->data_dir / "control.json", "CONTROL-TOKEN");
  const Uuid id = new_id();
  answer(start(id));
  ASSERT_TRUE(eventually([&] { return answer(read(id)).login->text.find("WXYZ-1234") != std::string::npos; }));
  const std::string control = (host_->data_dir / "control.json").native();
  // The fake tool runs the rest of a line beginning with "!" and prints its exit status. Status 1
  // shows that `cat` was run and failed; a missing marker alone would also fit a command that
  // never ran.
  wire::ProviderLoginView view = type_line(id, "!cat " + control, "status");
  EXPECT_EQ(view.text.find("CONTROL-TOKEN"), std::string::npos) << view.text;
  EXPECT_NE(view.text.find("status 1"), std::string::npos) << view.text;
  const std::filesystem::path outside = host_->data_dir / "planted";
  answer(Op{Op::ReadLogin{id}});
  // Checks writing after reading: the file must not appear on the host, and the failed attempts
  // must leave the sign-in waiting and not end it.
  view = type_line(id, "!touch " + outside.native() + " && echo wrote", "status");
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_EQ(view.phase, LoginPhase::Waiting);
}

TEST_F(ProviderAccountsTest, InputAfterTheToolExitedFailsTheSignInAndWritesNothing) {
  const Uuid id = new_id();
  answer(start(id));
  answer(text(id, "quit"));
  answer(enter(id));
  // Looked up while the sign-in's folder is the only one of its kind.
  const std::filesystem::path folder = host_->data_dir / data_entries("guest-login-").front();
  // Wait for the exit without stepping the sign-in.
  ASSERT_TRUE(eventually([&] {
    // Takes the registry's mutex first and the record's login mutex second; `phase_of` below uses
    // the same order, and a reversed order in one place could deadlock. A read request would not
    // do here, since it could notice the exit and fail the sign-in before the typed input arrives.
    std::lock_guard lock(remote_->provider_setups.mu);
    const SetupRecord& record = remote_->provider_setups.records.at({session_, id});
    std::lock_guard login(record.login->mu);
    return record.login->state.terminal->terminal_exit_status().has_value();
  }));
  // The request itself is answered, not refused: the failure is reported in the phase and text of
  // the view.
  const wire::ProviderAccountResponse r = answer(text(id, "approve"));
  ASSERT_TRUE(r.login);
  EXPECT_EQ(r.login->phase, LoginPhase::Failed);
  EXPECT_EQ(r.login->text, kProviderExited);
  EXPECT_FALSE(r.added);
  EXPECT_FALSE(std::filesystem::exists(folder / "accounts" / r.login->id.to_string() / "auth.json"));
  // Directories may remain, but any regular file would mean that "approve" had still been acted
  // on.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path() << ": the typed sign-in never reached the tool";
  }
}

TEST_F(ProviderAccountsTest, PendingSignInsAreBoundedPerDeviceAndPerHost) {
  std::vector<Uuid> devices{device_, other_device_};
  // Five devices in total, so that the host's limit can be reached without any device passing its
  // own limit of two.
  for (int i = 0; i < 3; ++i) devices.push_back(new_id());
  admit(devices);
  const Uuid first = new_id();
  answer(start(first));
  answer(start(new_id()));
  // Two are pending for this device, so the third is refused. Cancelling the first makes room for
  // exactly one more.
  EXPECT_EQ(generic_cause(call(start(new_id()))), "Too many pending sign-ins of this device");
  // A finished sign-in no longer counts.
  answer(Op{Op::CancelLogin{first}});
  answer(start(new_id()));
  // Devices 1 to 3 add two each: 2 + 6 = 8 pending. The fifth device has none of its own, so its
  // refusal can only come from the host's limit.
  for (std::size_t d = 1; d < 4; ++d) {
    answer(caller(devices[d], session_), start(new_id()));
    answer(caller(devices[d], session_), start(new_id()));
  }
  EXPECT_EQ(generic_cause(call(caller(devices[4], session_), start(new_id()))),
            "Too many pending sign-ins on this host");
  // Closing the remote state ends every sign-in and removes its folder.
  EXPECT_EQ(data_entries("guest-login-").size(), 9u);
  close_remote_state(*remote_);
  EXPECT_TRUE(remote_->provider_setups.records.empty());
  EXPECT_TRUE(data_entries("guest-login-").empty());
}

TEST_F(ProviderAccountsTest, TheWorkerEndsSignInsThatLostTheirAccessOrWereLeftAlone) {
  const Uuid lost = new_id();
  answer(start(lost));
  const Uuid left = new_id();
  answer(caller(other_device_, session_), start(left));
  // The device may no longer configure agents: its sign-in is cancelled.
  admit({device_, other_device_}, false, /*configure=*/false);
  // Reads the record directly, because a request through `call` would itself advance or remove
  // setups and hide what the worker does. `at` throws if the record has already been removed.
  auto phase_of = [&](const Uuid& id, std::string* text = nullptr) {
    std::lock_guard lock(remote_->provider_setups.mu);
    const SetupRecord& record = remote_->provider_setups.records.at({session_, id});
    std::lock_guard login(record.login->mu);
    if (text) *text = record.login->state.message;
    return record.login->state.phase;
  };
  std::string text;
  EXPECT_TRUE(eventually([&] { return phase_of(lost, &text) == LoginPhase::Cancelled; }));
  EXPECT_EQ(text, kSignInAbandoned);
  // The second device kept its right and no time has passed on the test clock, so the worker must
  // leave its sign-in alone.
  EXPECT_EQ(phase_of(left), LoginPhase::Waiting);

  // Ten minutes later the worker cancels the other, and the next call removes both.
  clock_seconds_ += 600;
  EXPECT_TRUE(eventually([&] { return phase_of(left, &text) == LoginPhase::Cancelled; }));
  EXPECT_EQ(text, kSignInAbandoned);
  // Cancelling leaves the records in place; it is this unrelated listing that clears them out.
  // Reading the old id then finds nothing, although the connection is still open.
  answer(caller(other_device_, session_), Op{Op::List{}});
  EXPECT_TRUE(remote_->provider_setups.records.empty());
  EXPECT_EQ(generic_cause(call(caller(other_device_, session_), read(left))),
            "No setup under this request identifier");
  // Polled, since the folders may outlast their records for a moment.
  EXPECT_TRUE(eventually([&] { return data_entries("guest-login-").empty(); }));
}

// A viewer on a real session over loopback QUIC, served by the host's own
// handler: the request server reads each request, the handler answers it.
class SessionProviderAccountsTest : public ProviderAccountsTest {
 protected:
  void SetUp() override {
    ProviderAccountsTest::SetUp();
    // Needs the admission done by the base SetUp: the session connects as `device_`.
    ASSERT_TRUE(session_.connect(remote_, device_));
  }
  void TearDown() override {
    // The connection is closed before the base class clears the setups, so no request arrives
    // during the clearing.
    session_.close();
    ProviderAccountsTest::TearDown();
  }

  // The answer of the host to one provider-account request on its own stream.
  wire::ProviderAccountResponse over_session(Op operation) {
    const auto answer =
        session_.exchange(wire::Request{wire::Request::ProviderAccounts{{desktop_, std::move(operation)}}});
    // Null both when no answer came and when the answer is of another kind; either fails the test
    // and yields an empty response.
    const auto* accounts = answer ? std::get_if<wire::Response::ProviderAccounts>(&answer->v) : nullptr;
    EXPECT_NE(accounts, nullptr) << testing::DeviceSession::said(answer);
    return accounts ? accounts->result : wire::ProviderAccountResponse{};
  }

  // Hides the base class's `session_`, which is a plain id. The inherited `caller()` still uses
  // that id, so tests of this class go through `over_session` to act on the real connection.
  testing::DeviceSession session_;
};

TEST_F(SessionProviderAccountsTest, ADeviceAddsSignsInAndDisconnectsItsAccounts) {
  const wire::ProviderAccountResponse listed = over_session(Op{Op::List{}});
  EXPECT_EQ(listed.desktop, desktop_);

  const wire::ProviderAccountResponse keyed = over_session(api_key(new_id()));
  ASSERT_TRUE(keyed.added);
  const auto api = std::ranges::find(keyed.accounts, *keyed.added, &wire::SharedProviderAccount::id);
  ASSERT_NE(api, keyed.accounts.end());
  EXPECT_TRUE(api->yours);

  const Uuid sign_in = new_id();
  ASSERT_TRUE(over_session(start(sign_in)).login);
  ASSERT_TRUE(eventually(
      [&] { return over_session(read(sign_in)).login->text.find("WXYZ-1234") != std::string::npos; }));
  // Sends one request per character, each on its own stream. Every answer is awaited before the
  // next request, which keeps the letters in order.
  for (char c : std::string("approve")) over_session(text(sign_in, std::string(1, c)));
  over_session(enter(sign_in));
  wire::ProviderAccountResponse connected;
  ASSERT_TRUE(eventually([&] {
    connected = over_session(read(sign_in));
    return connected.login && connected.login->phase != LoginPhase::Waiting;
  }));
  ASSERT_EQ(connected.login->phase, LoginPhase::Connected) << connected.login->text;
  ASSERT_TRUE(connected.added);

  const wire::ProviderAccountResponse after = over_session(Op{Op::Disconnect{*connected.added}});
  const auto gone = std::ranges::find(after.accounts, *connected.added, &wire::SharedProviderAccount::id);
  ASSERT_NE(gone, after.accounts.end());
  EXPECT_FALSE(gone->connected);
  // An account made by a sign-in has a home folder, and disconnecting deletes it while the entry
  // stays in the listing.
  EXPECT_FALSE(std::filesystem::exists(host_->data_dir / "accounts" / connected.added->to_string()));
}

TEST(PrivateFolders, AreRemovedWithoutFollowingTheLinksLeftInside) {
  TempDir tmp;
  const std::filesystem::path owners = tmp.path() / "owner-files";
  std::filesystem::create_directories(owners / "deep");
  host::testing::write_file(owners / "deep" / "keep.txt", "keep");
  std::filesystem::path made;
  {
    // The folder object owns the directory: leaving this block destroys it and removes the tree.
    // `made` is declared outside so that the path can be examined afterwards.
    auto folder = make_private_folder(tmp.path(), "guest-login-");
    ASSERT_TRUE(folder) << folder.error().report();
    made = folder->path();
    EXPECT_TRUE(made.filename().native().starts_with("guest-login-"));
    // The prefix is followed by six generated characters, 12 + 6 = 18 in this case.
    EXPECT_EQ(made.filename().native().size(), std::string("guest-login-").size() + 6);
    EXPECT_EQ(host::testing::mode_of(made), 0700u);
    std::filesystem::create_directories(made / "accounts" / "x");
    // One link to a directory and one to a file, at different depths. Removal has to delete the
    // links themselves; descending into the first would erase `keep.txt`.
    std::filesystem::create_directory_symlink(owners, made / "accounts" / "x" / "linked-dir");
    std::filesystem::create_symlink(owners / "deep" / "keep.txt", made / "work-file");
  }
  // `symlink_status` does not follow links, so even a dangling link left at this path would count
  // as existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(made)));
  EXPECT_EQ(read_file(owners / "deep" / "keep.txt"), "keep");

  // A link standing for the parent is not followed either.
  std::filesystem::create_directory_symlink(owners, tmp.path() / "accounts");
  // `accounts/deep` leads through the link to a real directory of the owner, so the removal must
  // report failure and touch nothing. A path that does not exist, in contrast, counts as removed.
  EXPECT_FALSE(remove_private_tree(tmp.path() / "accounts" / "deep"));
  EXPECT_TRUE(std::filesystem::exists(owners / "deep" / "keep.txt"));
  EXPECT_TRUE(remove_private_tree(tmp.path() / "never-made"));
}

TEST(LoginKeys, BytesWrittenForEachKey) {
  using K = wire::LoginKey;
  // Arrow keys are sent as the terminal sequence ESC, "[", and a letter: A for up, B for down.
  EXPECT_EQ(login_key_bytes(K{K::Up{}}), "\x1b\x5b\x41");
  EXPECT_EQ(login_key_bytes(K{K::Down{}}), "\x1b\x5b\x42");
  EXPECT_EQ(login_key_bytes(K{K::Backspace{}}), "\x7f");
  // Enter is a carriage return, as a terminal keyboard sends it, not a line feed.
  EXPECT_EQ(login_key_bytes(K{K::Enter{}}), "\r");
  EXPECT_EQ(login_key_bytes(K{K::Escape{}}), "\x1b");
  EXPECT_EQ(login_key_bytes(K{K::Tab{}}), "\t");
  // Text passes through as its UTF-8 bytes, so the five characters here give six bytes.
  EXPECT_EQ(login_key_bytes(K{K::Text{"héllo"}}), "héllo");
}

TEST(LoginScreenText, IsCutAtACharacterStart) {
  std::string fours;
  while (fours.size() < kScreenTextLimit + 100) fours += "\xF0\x9F\x98\x80";
  // The input is at least 100 bytes too long. The limit is a multiple of four, so four-byte
  // characters fill it exactly.
  EXPECT_EQ(screen_text_prefix(fours).size(), kScreenTextLimit);
  std::string threes;
  while (threes.size() < kScreenTextLimit + 100) threes += "\xE2\x82\xAC";
  // Here the limit falls one byte into a character, and that character is dropped whole. On a
  // small scale, a limit of 16 holds four characters of four bytes, but only five of three bytes,
  // which is 15.
  EXPECT_EQ(screen_text_prefix(threes).size(), kScreenTextLimit - 1);
  EXPECT_EQ(screen_text_prefix("short"), "short");

  SignInState login{"Message", PrivateFolder(), nullptr, LoginPhase::Waiting};
  const Uuid id = new_id();
  const Uuid account = new_id();
  // Without a terminal the text is the message alone. The account id is passed in both cases but
  // appears in the view only once the phase is Connected, so a device never learns of an account
  // that is not there yet.
  EXPECT_EQ(login_screen_text(id, account, login), (wire::ProviderLoginView{id, LoginPhase::Waiting, "Message", {}}));
  login.phase = LoginPhase::Connected;
  EXPECT_EQ(login_screen_text(id, account, login).account, account);
}

}  // namespace
}  // namespace zintu::remote_hosting::provider_account_setup_test
