// The owner's provider sign-ins on a real host: the fake provider tool signing
// in inside a real pty under bubblewrap, the table's limits and sweeps on a
// test clock, and the requests decoded and dispatched as the socket does.
#include "owner/provider_sign_in.h"

#include <fmt/format.h>

#include <atomic>

#include <gtest/gtest.h>

#include "executor/startup.h"
#include "executor/wiring.h"
#include "host/state.h"
#include "owner/process_store.h"
#include "owner/request.h"
#include "owner/router.h"
#include "test_support.h"
#include "zintu/json/reader.h"
#include "zintu/store/command_rules.h"
#include "zintu/terminal/grant.h"

namespace zintu::owner::provider_sign_in_test {
namespace {

using host::testing::eventually;
using host::testing::TempDir;
using remote_service::SetupInstant;
using wire::LoginPhase;

// Runs provider sign-ins on a host opened in a temporary directory, with a fake tool in the
// provider's place. A test starts a sign-in under an id of its own, which adds an entry to table_,
// then polls, types into or cancels it with step. Both calls take the same table_, so a test can
// also look at the entries directly. Age is counted on seconds_, which the table's clock reads, so
// a test makes sign-ins old by adding to it. The table is emptied in TearDown, while the host and
// its directory still exist.
class OwnerSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::RuntimeHooks hooks;
    // Must be set before open_host, which takes the hooks by move.
    hooks.provider_executables.of(domain::Provider::Grok) = std::string(ZINTU_HOST_FAKES) + "/sign_in/grok";
    // The rules pointer shares ownership with an empty pointer, so it points at the object
    // command_rules() refers to and never deletes it.
    auto opened = executor::open_host(
        tmp_.path() / "data", std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()),
        std::move(hooks));
    ASSERT_TRUE(opened) << opened.error().report();
    service_ = std::move(*opened);
    host_ = service_.host;
    terminal::protect_data_directory(host_->data_dir.native());
    // Reads seconds_ at each call, so one addition to it ages every entry in the table at once.
    table_->clock = [this] { return SetupInstant(std::chrono::seconds(seconds_.load())); };
    // Returns true at once, so code that waits through this hook spends no real time and the clock
    // alone decides what has expired.
    table_->sleep = [](std::chrono::seconds, const std::stop_token&) { return true; };
  }
  void TearDown() override {
    // Held until the function returns, so the entries are dropped under the table's lock.
    auto held = table_->mu.lock();
    table_->entries.clear();
  }

  // The defaults let a test give just an id; the repeat checks pass the same id with another label
  // or provider.
  std::expected<json::Value, AppError> start(const Uuid& id, std::string_view label = "Work",
                                             domain::Provider provider = domain::Provider::Grok) {
    return start_provider_login(*host_, service_.identities, table_, id, provider, label);
  }
  // With neither an input nor a cancel this is a plain poll that returns the current view.
  std::expected<json::Value, AppError> step(const Uuid& id, std::optional<wire::LoginKey> input = std::nullopt,
                                            bool cancel = false) {
    return provider_login(*host_, service_.identities, table_, id, input, cancel);
  }
  // A refused reply records a test failure and gives an empty view, so the test goes on. Some
  // calls drop the view and are made for that check alone.
  static wire::ProviderLoginView view_of(const std::expected<json::Value, AppError>& reply) {
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().text());
    if (!reply) return {};
    return json::from_value<wire::ProviderLoginView>(*reply->as_object().find("login")).value();
  }
  // An accepted reply becomes "answered", so a comparison with an expected message fails readably
  // and error() is not read on a success.
  static std::string refusal(const std::expected<json::Value, AppError>& reply) {
    return reply ? "answered" : reply.error().text();
  }
  static wire::LoginKey text(std::string t) { return wire::LoginKey{wire::LoginKey::Text{std::move(t)}}; }
  static wire::LoginKey enter() { return wire::LoginKey{wire::LoginKey::Enter{}}; }

  TempDir tmp_;
  executor::Service service_;
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<OwnerSignIns> table_ = std::make_shared<OwnerSignIns>();
  // Atomic because the clock can be read on another thread while a test moves the time.
  std::atomic<std::int64_t> seconds_{5000};
};

TEST_F(OwnerSignInTest, TheFakeToolsSignInBecomesANativeAccount) {
  const Uuid id = new_id();
  // The spaces around the label must be gone from the stored account, which is checked as "Work"
  // below.
  wire::ProviderLoginView view = view_of(start(id, "  Work  "));
  EXPECT_EQ(view.phase, LoginPhase::Waiting);
  EXPECT_EQ(view.id, id);
  // The tool is a process of its own, so its code shows up some time after the start has answered.
  // Waiting for it keeps the approval from being typed too early.
  ASSERT_TRUE(eventually([&] { return view_of(step(id)).text.find("WXYZ-1234") != std::string::npos; }));
  view_of(step(id, text("approve")));
  view_of(step(id, enter()));
  // Waits for any phase other than Waiting, so a failed sign-in ends the wait early and the next
  // assertion shows its text.
  ASSERT_TRUE(eventually([&] { return view_of(step(id)).phase != LoginPhase::Waiting; }));
  view = view_of(step(id));
  ASSERT_EQ(view.phase, LoginPhase::Connected) << view.text;
  EXPECT_EQ(view.text, remote_hosting::kOwnerConnected);
  ASSERT_TRUE(view.account);
  // Loaded from the host again, so the account is checked as recorded and not just as the view
  // reports it.
  const domain::AppState state = host::load_app_state(*host_).value();
  const auto account = std::ranges::find(state.accounts, *view.account, &domain::Account::id);
  ASSERT_NE(account, state.accounts.end());
  EXPECT_EQ(account->label, "Work");
  EXPECT_EQ(account->access, domain::AccountAccess::Native);
  EXPECT_EQ(account->provider, domain::Provider::Grok);
  EXPECT_TRUE(std::filesystem::exists(host_->data_dir / "accounts" / view.account->to_string() / "auth.json"));

  // A cancel of the finished sign-in leaves it connected.
  EXPECT_EQ(view_of(step(id, std::nullopt, true)).phase, LoginPhase::Connected);
}

TEST_F(OwnerSignInTest, RepeatsLimitsInputsAndExpiry) {
  const Uuid first = new_id();
  const wire::ProviderLoginView started = view_of(start(first, "Work"));
  // The label is compared after trimming, so this is the same request: it gets the sign-in already
  // running, and the table keeps one entry.
  EXPECT_EQ(view_of(start(first, "  Work ")).phase, started.phase) << "a repeat with other spaces";
  EXPECT_EQ(table_->entries.size(), 1u);
  // An id stays tied to its first provider and label; a changed repeat is refused and does not
  // alter the sign-in.
  EXPECT_EQ(refusal(start(first, "Work", domain::Provider::Codex)), kSignInRequestChanged);
  EXPECT_EQ(refusal(start(first, "Other")), kSignInRequestChanged);

  // The first and three more make four pending sign-ins, which is the limit the fifth start meets.
  std::vector<Uuid> ids{first};
  for (int i = 0; i < 3; ++i) {
    ids.push_back(new_id());
    view_of(start(ids.back()));
  }
  const Uuid fifth = new_id();
  EXPECT_EQ(refusal(start(fifth)), kFinishPendingSignIn);
  EXPECT_EQ(view_of(step(ids[1], std::nullopt, true)).phase, LoginPhase::Cancelled);
  // The cancelled entry still answers, yet the fifth start now succeeds: the limit counts pending
  // sign-ins, not entries.
  EXPECT_EQ(view_of(step(ids[1], std::nullopt, true)).text, remote_hosting::kSignInCancelled);
  EXPECT_EQ(view_of(start(fifth)).phase, LoginPhase::Waiting);

  // Text inputs: 4,096 bytes are typed; 4,097, empty or with a NUL are
  // refused before the table is looked at (an unknown id too).
  EXPECT_TRUE(step(first, text(std::string(4096, 'a'))));
  // The length 3 keeps the NUL inside the string; without it the literal would end there and give
  // the valid input "a".
  for (const std::string& bad : {std::string(4097, 'a'), std::string(), std::string("a\0b", 3)}) {
    EXPECT_EQ(refusal(step(first, text(bad))), kInvalidSignInInput);
    EXPECT_EQ(refusal(step(new_id(), text(bad))), kInvalidSignInInput);
  }
  EXPECT_EQ(refusal(step(new_id())), kSignInGone);

  // Ten minutes on, every sign-in is swept.
  seconds_ += 600;
  // The sign-ins began at 5000 and the clock now reads 5600, so an age of exactly 600 seconds
  // already counts as expired.
  EXPECT_EQ(refusal(step(first)), kSignInGone);
  EXPECT_TRUE(table_->entries.empty());
}

TEST_F(OwnerSignInTest, NamesAreTrimmedAndShort) {
  // 101 characters is one over the limit. The tab and U+0085, written as the bytes C2 85, are
  // control characters inside the name, where trimming does not reach them.
  for (const std::string& bad : {std::string(), std::string("   "), std::string(101, 'n'), std::string("Work\tTwo"),
                                 std::string("Work\xC2\x85Two")}) {
    EXPECT_EQ(refusal(start(new_id(), bad)), remote_hosting::kShortAccountName) << bad;
  }
  EXPECT_TRUE(start(new_id(), std::string(100, 'n')));
  // The five refused names left no entry behind.
  EXPECT_TRUE(table_->entries.size() == 1);
  EXPECT_EQ(table_->entries.begin()->second.account.label, std::string(100, 'n'));
}

TEST_F(OwnerSignInTest, EachTimerSweepsOnceAndSparesYoungerSignIns) {
  const Uuid older = new_id();
  view_of(start(older));
  seconds_ += 11;
  const Uuid younger = new_id();
  view_of(start(younger));
  // The older sign-in's timer fires 601 seconds after its start.
  seconds_ += 590;
  // Called directly on this thread. The clock reads 5601, so the older sign-in is 601 seconds old
  // and the younger, started at 5011, is 590.
  sign_in_expiry_worker(table_);
  EXPECT_FALSE(table_->entries.contains(older));
  // Stops the test if the entry is gone, since at() would throw.
  ASSERT_TRUE(table_->entries.contains(younger));
  EXPECT_EQ(table_->entries.at(younger).login.phase, LoginPhase::Waiting) << "590 seconds old";
  // The younger one's own timer expires it.
  seconds_ += 11;
  // One call sweeps once, so the younger sign-in needs this second call, at 5612, when it is 601
  // seconds old.
  sign_in_expiry_worker(table_);
  EXPECT_TRUE(table_->entries.empty());
}

TEST_F(OwnerSignInTest, TheOwnerSocketServesBothOperations) {
  const Uuid id = new_id();
  auto request = decode_owner_request(
      fmt::format(R"({{"operation":"start_provider_login","id":"{}","provider":"Grok","label":"Desk"}})", id.to_string()));
  ASSERT_TRUE(request) << request.error().report();
  auto reply = dispatch_owner_request(executor::owner_components(service_), *request);
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_EQ(reply->as_object().find("login")->as_object().find("phase")->as_string(), "Waiting");
  // Carries a key and a cancel together; the reply shows that the cancel decides the outcome.
  request = decode_owner_request(
      fmt::format(R"({{"operation":"provider_login","id":"{}","input":"Enter","cancel":true}})", id.to_string()));
  ASSERT_TRUE(request) << request.error().report();
  reply = dispatch_owner_request(executor::owner_components(service_), *request);
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_EQ(reply->as_object().find("login")->as_object().find("phase")->as_string(), "Cancelled");
  // An unknown id is still a well-formed request, so it decodes and the refusal comes from the
  // dispatch.
  request = decode_owner_request(fmt::format(R"({{"operation":"provider_login","id":"{}"}})", new_id().to_string()));
  ASSERT_TRUE(request);
  EXPECT_EQ(dispatch_owner_request(executor::owner_components(service_), *request).error().text(), kSignInGone);
}

}  // namespace
}  // namespace zintu::owner::provider_sign_in_test
