/*
 * Runs the renewal of a stored Codex login against a loopback token endpoint, with real files in a
 * temporary directory, and then compares three things: the owner's auth.json, the journal beside
 * the broker's identities, and the number of requests sent. The fixture opens a broker whose clock
 * is a shared value, so a test moves time by assigning to it. Interrupted renewals are staged in
 * two ways, by writing the journal and the staged copy by hand or by damaging files from a hook
 * that runs right after the server's reply. Reading the credential afterwards must then either
 * finish the renewal or refuse it. The login settings are installed before the broker is opened
 * and before a request goes out.
 */
#include "zintu/identities/owner_renewal.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "identities/broker_fakes.h"
#include "identities/test_files.h"
#include "zintu/identities/login_settings.h"
#include "zintu/json/codec.h"
#include "zintu/test_support/https_fake.h"

namespace zintu::identities::owner_renewal_test {
namespace {

namespace fs = std::filesystem;

using testing::kNow;

// The same arguments give the same bytes, and the tests rely on that when they compare files and
// SHA-256 digests with a document built a second time. The values are pasted in without JSON
// escaping, so they must not contain quotes or backslashes.
std::string renewal_codex_doc(std::int64_t expires_at, const char* access = "at", const char* refresh = "rt") {
  return std::string(R"({"tokens":{"access_token":")") + access + R"(","refresh_token":")" + refresh +
         R"(","expires_at":)" + std::to_string(expires_at) + "}}";
}

// Calls the real transport, then runs `after` (which may damage the files).
class AfterReplyTransport final : public RefreshTransport {
 public:
  // An empty function is allowed and leaves a plain pass-through transport, which is what SetUp
  // gets.
  explicit AfterReplyTransport(std::function<void()> after) : after_(std::move(after)) {}
  RefreshResult refresh_token_request(const RefreshRequest& request) const override {
    // The server has already answered when the hook runs, but the broker has not yet seen the
    // result. Damage done here therefore hits the first write after the exchange, when the old
    // refresh token may already be spent.
    RefreshResult r = real_.refresh_token_request(request);
    if (after_) after_();
    return r;
  }

 private:
  HttpRefreshTransport real_{std::chrono::seconds(10)};
  std::function<void()> after_;
};

// One Codex account home renewed at the loopback token endpoint.
class OwnerRenewalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    // The endpoint has to be the fake's address before a refresh is tried, because the request
    // goes to whatever the installed settings name.
    LoginSettings s;
    s.codex_token_endpoint = fake_.http_url("/token");
    s.codex_client_id = "codex-client";
    install_login_settings(s);
    fs::create_directories(home());
    open_broker();
  }
  // Replaces the current broker with one on the same data directory. Files survive the change
  // while memory such as the pending table starts empty, so a second call stands for a restarted
  // process.
  void open_broker(std::function<void()> after_reply = {}) {
    // The clock shares now_ with the fixture, so a later assignment to *now_ is seen by a broker
    // that is already open.
    auto opened = IdentityBroker::open(tmp_.path("data"), std::make_unique<AfterReplyTransport>(std::move(after_reply)),
                                       std::make_unique<testing::SettableClock>(now_));
    ASSERT_TRUE(opened) << opened.error().message();
    broker_ = std::move(*opened);
  }
  std::string home() const { return tmp_.path("account"); }
  std::string owner() const { return home() + "/auth.json"; }
  // The flag is false for an account that Zintu holds in its own home. The user's own login is
  // passed with true and an empty home instead.
  CredentialLocation location() const { return {owner(), false, home()}; }
  JournalPaths paths() const { return journal_paths(broker_->identities_dir(), owner()); }
  // The refresh token in the reply is fixed at rt2, which tells it from the rt that the documents
  // start with.
  void reply_token(const std::string& access, int expires_in) const {
    fake_.answer("/token", 200,
                 R"({"access_token":")" + access + R"(","refresh_token":"rt2","expires_in":)" +
                     std::to_string(expires_in) + "}");
  }
  std::size_t requests() const { return fake_.request_count(); }
  // Success and failure both come back as text, so one comparison shows either the document or the
  // exact error message.
  std::string current() {
    auto r = current_owner_credential(*broker_, Provider::Codex, location());
    return r ? std::string(r->view()) : r.error().message();
  }
  // Passes the document the caller believes is current, together with the fixture's time, so the
  // clock has to be set before the call.
  std::string refresh(const std::string& document) {
    auto r = refresh_owner_credential(*broker_, Provider::Codex, location(), document, *now_);
    return r ? std::string(r->view()) : r.error().message();
  }
  // Unwraps twice, first the result of the read and then the optional record, so it fits only
  // where a journal must exist.
  Renewal journal() const { return read_journal(paths()).value().value(); }
  void put_journal(const Renewal& r) const { ASSERT_TRUE(write_journal(paths(), r)); }
  // Expects a login document that parses and holds tokens.access_token; neither is checked here.
  static std::string access_of(const std::string& document) {
    auto v = json::parse_value(document);
    return std::string(v->as_object().find("tokens")->as_object().find("access_token")->as_string());
  }

  // Members are destroyed in reverse order, so the fixture lets go of the broker before the
  // temporary directory and the server go away.
  test_support::HttpsFake fake_;
  testing::TempDir tmp_;
  std::shared_ptr<Time> now_ = std::make_shared<Time>(kNow);
  std::shared_ptr<IdentityBroker> broker_;
};

TEST_F(OwnerRenewalTest, RefreshInstallsTheNewLoginAndRecordsIt) {
  const std::string old_doc = renewal_codex_doc(kNow.secs + 600);
  testing::put_file(owner(), old_doc);
  reply_token("at2", 3600);
  const std::string renewed = refresh(old_doc);
  EXPECT_EQ(access_of(renewed), "at2");
  EXPECT_EQ(testing::file_text(owner()), renewed);
  // The staged copy exists only between the exchange and the install, so a leftover one would mean
  // an unfinished renewal.
  EXPECT_FALSE(fs::exists(paths().next));
  const Renewal r = journal();
  // The digest is taken over the installed bytes, which ties the journal to this exact version of
  // the owner's file.
  EXPECT_EQ(r.revision.digest, sha256_hex(renewed));
  EXPECT_TRUE(std::holds_alternative<Phase::Ready>(r.phase.v));
  // Due a fifth of the hour (12 minutes) before the new expiry.
  EXPECT_EQ(r.next_refresh, (Time{kNow.secs + 3600 - 720, 0}));
  EXPECT_EQ(requests(), 1u);
  EXPECT_NE(fake_.log().find("refresh_token=rt"), std::string::npos);
  EXPECT_EQ(current(), renewed) << "a finished renewal reads back unchanged";
}

TEST_F(OwnerRenewalTest, StopAfterTheReplyLeavesTheLoginNeedingASignIn) {
  // The process died after the server answered, before anything was written.
  const std::string old_doc = renewal_codex_doc(kNow.secs + 600);
  testing::put_file(owner(), old_doc);
  // The journal describes the old document, which is still the one in the owner's file.
  Renewal r = fresh_renewal(current_revision(home(), old_doc));
  // Exchanging without a digest means that a request may have gone out and no successor is known.
  // The refresh token may be spent, so the broker can neither send it again nor install anything,
  // and a new sign-in is the way left.
  r.phase = Phase{Phase::Exchanging{}};
  put_journal(r);
  open_broker();  // a new process: no pending table entry
  EXPECT_EQ(current(), "the selected codex account needs a new login before agents can use it");
  EXPECT_EQ(testing::file_text(owner()), old_doc);
}

TEST_F(OwnerRenewalTest, StopAfterStagingInstallsTheStagedLoginOnNextUse) {
  const std::string old_doc = renewal_codex_doc(kNow.secs + 600);
  const std::string new_doc = renewal_codex_doc(kNow.secs + 3600, "at2", "rt2");
  testing::put_file(owner(), old_doc);
  Renewal r = fresh_renewal(current_revision(home(), old_doc));
  // Here the journal already names its successor by digest, which lets the next reader check the
  // staged file before it trusts it.
  r.phase = Phase{Phase::Exchanging{sha256_hex(new_doc)}};
  put_journal(r);
  ASSERT_TRUE(write_rotated_credential(paths(), new_doc));
  open_broker();
  // Reading the credential completes the renewal: the staged document replaces the owner's file,
  // the staged copy disappears and the journal returns to Ready under the new digest.
  EXPECT_EQ(current(), new_doc);
  EXPECT_EQ(testing::file_text(owner()), new_doc);
  EXPECT_FALSE(fs::exists(paths().next));
  EXPECT_EQ(journal().revision.digest, sha256_hex(new_doc));
  EXPECT_TRUE(std::holds_alternative<Phase::Ready>(journal().phase.v));

  // A staged copy that is not the journal's successor is refused.
  Renewal foreign = fresh_renewal(current_revision(home(), new_doc));
  foreign.phase = Phase{Phase::Exchanging{sha256_hex("other")}};
  put_journal(foreign);
  ASSERT_TRUE(write_rotated_credential(paths(), "damaged"));
  EXPECT_EQ(current(), "invalid path: rotated credential does not match its journal");
  // The check comes before the install, so a mismatch leaves the working login in place.
  EXPECT_EQ(testing::file_text(owner()), new_doc);
}

TEST_F(OwnerRenewalTest, FailedJournalWriteAfterTheExchangeFinishesThroughThePendingEntry) {
  const std::string old_doc = renewal_codex_doc(kNow.secs + 600);
  testing::put_file(owner(), old_doc);
  reply_token("at2", 3600);
  std::string saved;
  // After the reply: the journal (Exchanging, no successor) cannot be replaced.
  open_broker([&] {
    saved = testing::file_text(paths().journal);
    fs::remove(paths().journal);
    // A directory under the journal's name makes replacing the file fail with error 21, and it
    // also stays in place until the test removes it.
    fs::create_directory(paths().journal);
  });
  EXPECT_EQ(refresh(old_doc), "Is a directory (os error 21)");
  // The owner's file is not touched while the journal cannot name the successor; otherwise a crash
  // would leave a login that the journal does not know.
  EXPECT_EQ(testing::file_text(owner()), old_doc);
  // The new login now lives in the broker's memory alone. Opening another broker at this point
  // would lose it and end in the sign-in case tested above.
  ASSERT_TRUE(broker_->pending_rotation(owner()).value().has_value());

  fs::remove(paths().journal);
  // Puts back the record that was on disk when the reply came, so the pending entry meets the
  // journal state it belongs to.
  testing::put_file(paths().journal, saved);
  const std::string renewed = current();
  EXPECT_EQ(access_of(renewed), "at2");
  EXPECT_EQ(testing::file_text(owner()), renewed);
  // The entry is dropped once the login is on disk, and the next read works from the files again.
  EXPECT_FALSE(broker_->pending_rotation(owner()).value().has_value());
  EXPECT_EQ(journal().revision.digest, sha256_hex(renewed));
  EXPECT_EQ(requests(), 1u) << "the spent refresh token is not sent again";
}

TEST_F(OwnerRenewalTest, FailuresAreRecordedAndBackedOff) {
  const std::string doc = renewal_codex_doc(kNow.secs + 600);
  testing::put_file(owner(), doc);

  // A scheduled retry sends nothing.
  Renewal waiting = fresh_renewal(current_revision(home(), doc));
  // The retry is due at second 30 and the clock is set to second 10, so the refresh is refused
  // before a request is made.
  waiting.retry_at = Time{kNow.secs + 30, 0};
  waiting.failures = 1;
  put_journal(waiting);
  *now_ = Time{kNow.secs + 10, 0};
  EXPECT_EQ(refresh(doc), "refreshing the codex login failed (transient): refresh retry is scheduled");
  EXPECT_EQ(requests(), 0u);

  // A transient answer: recorded with its retry time.
  *now_ = Time{kNow.secs + 40, 0};
  // Second 40 is past the retry time of 30, so this attempt does reach the server.
  fake_.answer("/token", 503, "{}");
  EXPECT_EQ(refresh(doc), "refreshing the codex login failed (transient): token endpoint returned HTTP 503");
  EXPECT_EQ(journal().failures, 2u);
  // The wait counts from the moment of the failure: the second failure at second 40 waits 60
  // seconds, until second 100. The next step therefore moves to second 200.
  EXPECT_EQ(journal().retry_at, (Time{kNow.secs + 40 + 60, 0}));
  EXPECT_FALSE(journal().terminal);

  // A terminal answer: the marker names the refused document.
  *now_ = Time{kNow.secs + 200, 0};
  fake_.answer("/token", 400, R"({"error":"invalid_grant"})");
  EXPECT_EQ(refresh(doc), "refreshing the codex login failed (terminal): token endpoint returned HTTP 400 (invalid_grant)");
  EXPECT_TRUE(journal().terminal);
  // The time is kNow plus 200 seconds, 22:13:20 plus 3:20. The digest is that of the old document,
  // since a refused refresh leaves the owner's file as it was.
  const std::string marker = "{\"failed_at\":\"2023-11-14T22:16:40.000Z\",\"reason\":\"token endpoint returned HTTP "
                             "400 (invalid_grant)\",\"owner_sha256\":\"" + sha256_hex(doc) + "\"}";
  EXPECT_EQ(testing::file_text(home() + "/.zintu-oauth-invalid"), marker);
  EXPECT_EQ(current(), "the selected codex account needs a new login before agents can use it");
  EXPECT_EQ(refresh(doc), "the selected codex account needs a new login before agents can use it");
  // The 503 and the 400 are the two requests. Once the journal is terminal, reading and refreshing
  // both stop before the network.
  EXPECT_EQ(requests(), 2u);
}

TEST_F(OwnerRenewalTest, AnAlreadyExpiredReplyIsInstalledAndFails) {
  const std::string doc = renewal_codex_doc(kNow.secs + 600);
  testing::put_file(owner(), doc);
  reply_token("at2", 0);
  EXPECT_EQ(refresh(doc), "refreshing the codex login failed (transient): token endpoint returned an expired access token");
  // The reply is installed although its access token is useless, because it also carries rt2, and
  // the exchange may have made the old refresh token worthless.
  EXPECT_EQ(access_of(testing::file_text(owner())), "at2");
  EXPECT_EQ(journal().failures, 1u);
  EXPECT_EQ(journal().revision.digest, sha256_hex(testing::file_text(owner())));
}

TEST_F(OwnerRenewalTest, UnknownOutcomeLeavesTheExchangeOpen) {
  const std::string doc = renewal_codex_doc(kNow.secs + 600);
  testing::put_file(owner(), doc);
  // A success status without an access token leaves it unclear whether the refresh token was
  // spent. The journal stays in Exchanging, so the token is not tried again.
  fake_.answer("/token", 200, R"({"token_type":"bearer"})");
  EXPECT_EQ(refresh(doc), "refreshing the codex login failed (terminal): token endpoint reply had no usable access token");
  EXPECT_TRUE(std::holds_alternative<Phase::Exchanging>(journal().phase.v));
  EXPECT_EQ(current(), "the selected codex account needs a new login before agents can use it");
}

TEST_F(OwnerRenewalTest, TheUsersOwnLoginNeverTouchesTheJournal) {
  const char* old_home = std::getenv("HOME");
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", tmp_.path("user").c_str(), 1);
  fs::create_directories(tmp_.path("user/.codex"));
  const std::string native = tmp_.path("user/.codex/auth.json");
  testing::put_file(native, renewal_codex_doc(kNow.secs - 10));
  // The login expired ten seconds ago and is still returned byte for byte: for the user's own
  // login the broker reads and does not renew.
  auto r = current_owner_credential(*broker_, Provider::Codex, CredentialLocation{native, true, {}});
  ::setenv("HOME", saved_home.c_str(), 1);
  // HOME is put back before this line because a failing ASSERT leaves the test at once, and later
  // tests would inherit the temporary HOME.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->view(), renewal_codex_doc(kNow.secs - 10));
  EXPECT_FALSE(fs::exists(broker_->identities_dir() + "/.owners"));

  // The renewal rule of the user's own login: 15 minutes before expiry.
  const CredentialLocation mine{native, true, {}};
  // The limit is inclusive: 900 seconds left counts as due and 901 does not. A login without an
  // expiry time is not due at all.
  const Time at_lead{kNow.secs + 900, 0};
  const Time past_lead{kNow.secs + 901, 0};
  EXPECT_TRUE(needs_refresh(*broker_, mine, "{}", at_lead, kNow).value());
  EXPECT_FALSE(needs_refresh(*broker_, mine, "{}", past_lead, kNow).value());
  EXPECT_FALSE(needs_refresh(*broker_, mine, "{}", std::nullopt, kNow).value());
}

TEST_F(OwnerRenewalTest, PoisonedPendingTable) {
  testing::put_file(owner(), renewal_codex_doc(kNow.secs + 600));
  // The owner's file and the journal agree, so the poisoned table is the one possible cause of the
  // error. The read must fail here instead of falling back to the file, since a pending login
  // could be hidden behind it.
  put_journal(fresh_renewal(current_revision(home(), renewal_codex_doc(kNow.secs + 600))));
  broker_->poison_pending_for_test();
  EXPECT_EQ(current(), "invalid path: pending table poisoned");
}

}  // namespace
}  // namespace zintu::identities::owner_renewal_test
