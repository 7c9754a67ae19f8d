// The account component as the host opens it: the origin check, the private
// file reader, the saved session and intelligence access it starts from, and
// the credential the intelligence features get.
#include "account/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include "zintu/json/codec.h"

namespace zintu::account::service_test {
namespace {

namespace fs = std::filesystem;
using test_support::EnvVar;
using host::testing::TempDir;
using host::testing::write_file;

// Also used as the host id in the link cases below, where any well-formed UUID will do.
const std::string kUser = "7f1c3b56-1d1e-4c4a-9b2a-0c8f2f6a9d10";

// Forty-six bytes in all, as the 45-byte and 47-byte cases below show by removing or adding one.
std::string token(char fill = 'a') { return std::string(kIntelligenceTokenPrefix) + std::string(43, fill); }

CloudIntelligence access_for(std::string service, std::uint64_t expires_at) {
  return CloudIntelligence{std::move(service), "desk-1", 1, token(), expires_at};
}

// Doubled braces are fmt's escape for single ones. extra lands just before the closing brace and
// must bring its own leading comma, as in ,"extra":1. The user carries an undeclared "role", so
// each session that opens also shows that it is ignored.
std::string session_json(std::string_view service, std::uint64_t expires_at, std::string_view extra = "") {
  return fmt::format(R"({{"service":"{}","user":{{"id":"{}","email":"a@b.c","name":"Ada","role":"x"}},)"
                     R"("access_token":"session-token","expires_at":{},"published":true{}}})",
                     service, kUser, expires_at, extra);
}

TEST(AccountOrigin, AcceptsOnlyBareHttpsOriginsAndExplicitLoopback) {
  // A trailing slash and a port are allowed. Plain http passes only for the loopback hosts written
  // out here.
  for (const char* ok : {"https://accounts.example.com", "https://accounts.example.com/",
                         "https://accounts.example.com:8443", "http://localhost", "http://127.0.0.1:8080/",
                         "http://[::1]:9000"}) {
    EXPECT_TRUE(check_account_origin(ok)) << ok;
  }
  // The scheme is fine in all of these; a path, a user, a query or a fragment makes them more than
  // an origin.
  for (const char* bad : {"https://a.example.com/v1", "https://u@a.example.com", "https://a.example.com/?q=1",
                          "https://a.example.com/#f"}) {
    auto r = check_account_origin(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), kNotAnOrigin) << bad;
  }
  for (const char* bad : {"http://127.0.0.2", "http://0.0.0.0", "http://example.com", "ftp://example.com"}) {
    auto r = check_account_origin(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), kNeedsHttps) << bad;
  }
  // Only the refusal is checked here, not which message comes with it.
  EXPECT_FALSE(check_account_origin(""));
}

TEST(AccountFiles, ReadsOnlyPrivateRegularFilesWithinTheLimit) {
  TempDir dir;
  const fs::path file = dir.path() / "f.json";
  // Exactly at the limit still reads; the next write, one byte longer, does not.
  write_file(file, std::string(kAccountFileLimit, 'x'));
  auto whole = read_private_account_file(file);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->size(), kAccountFileLimit);

  write_file(file, std::string(kAccountFileLimit + 1, 'x'));
  EXPECT_EQ(read_private_account_file(file).error().message(), kInvalidAccountFile);
  // Read permission for the group is enough to have the file refused.
  write_file(file, "{}", 0640);
  EXPECT_EQ(read_private_account_file(file).error().message(), kAccountFileNotPrivate);
  write_file(file, "{}");
  // The target is written again with the default mode, which the first read accepted, so the link
  // itself is the reason for the refusal.
  fs::create_symlink(file, dir.path() / "link.json");
  EXPECT_EQ(read_private_account_file(dir.path() / "link.json").error().message(), kInvalidAccountFile);
  EXPECT_FALSE(read_private_account_file(dir.path() / "missing.json"));
}

TEST(AccountIntelligence, AccessChecks) {
  // Read once and handed to the cases, so that "now" and "368 days ahead" are measured from the
  // same moment.
  const std::uint64_t now = unix_time_secs();
  // The starting point has to be valid; otherwise every spoiled copy would be refused and the
  // cases would prove nothing.
  const CloudIntelligence good = access_for("s", now + 3600);
  EXPECT_TRUE(validate_intelligence_access(good));
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table must not capture anything; that is why
    // now is a parameter.
    void (*spoil)(CloudIntelligence&, std::uint64_t now);
  };
  // Each case breaks one field. A generation runs from 1 to below 2^53, which is 9007199254740992.
  // An expiry equal to now is already too late, and 368 * 86400 = 31795200 seconds ahead is too
  // far.
  const Case cases[] = {
      {"45-byte token", [](CloudIntelligence& a, std::uint64_t) { a.access_token.pop_back(); }},
      {"47-byte token", [](CloudIntelligence& a, std::uint64_t) { a.access_token.push_back('a'); }},
      {"other prefix", [](CloudIntelligence& a, std::uint64_t) { a.access_token[0] = 'x'; }},
      {"dot in token", [](CloudIntelligence& a, std::uint64_t) { a.access_token[10] = '.'; }},
      {"generation 0", [](CloudIntelligence& a, std::uint64_t) { a.generation = 0; }},
      {"generation 2^53", [](CloudIntelligence& a, std::uint64_t) { a.generation = 9007199254740992ULL; }},
      {"empty desktop", [](CloudIntelligence& a, std::uint64_t) { a.desktop_id.clear(); }},
      {"desktop with a slash", [](CloudIntelligence& a, std::uint64_t) { a.desktop_id = "a/b"; }},
      {"expired now", [](CloudIntelligence& a, std::uint64_t now) { a.expires_at = now; }},
      {"368 days ahead", [](CloudIntelligence& a, std::uint64_t now) { a.expires_at = now + 368 * 86400; }},
  };
  for (const Case& c : cases) {
    // A fresh copy each time, so one case's fault does not carry over into the next.
    CloudIntelligence spoiled = good;
    c.spoil(spoiled, now);
    EXPECT_FALSE(validate_intelligence_access(spoiled)) << c.what;
  }
}

// The files are read while the service opens, so each test first lays them out with put() and then
// calls open(). Opening again on the same folder acts as a restart.
class AccountOpening : public ::testing::Test {
 protected:
  fs::path account() { return dir_.path() / "account"; }
  // Creates the account folder when needed and replaces a file of the same name, so one test can
  // go through several contents.
  void put(const char* name, std::string_view content) {
    fs::create_directories(account());
    write_file(account() / name, content);
  }
  // Returns null after reporting a failure, so a caller that keeps the service should check it
  // before use.
  std::shared_ptr<AccountService> open() {
    auto opened = open_account_service(dir_.path());
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? *opened : nullptr;
  }
  AccountState state(AccountService& service) { return service.lock()->state; }

  TempDir dir_;
  EnvVar origin_{"ZINTU_ACCOUNT_URL", "https://accounts.example.com"};
};

TEST_F(AccountOpening, ABadOriginStopsTheHost) {
  // Takes the place of the fixture's good origin. A bad origin makes opening fail, whereas the
  // unusable session files below only leave the host signed out.
  EnvVar bad("ZINTU_ACCOUNT_URL", "https://accounts.example.com/v1");
  auto opened = open_account_service(dir_.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), kNotAnOrigin);
}

TEST_F(AccountOpening, ASavedSessionIsTheCredentialUntilAnAccessIsInstalled) {
  const std::uint64_t now = unix_time_secs();
  put("session.json", session_json("https://accounts.example.com", now + 3600));
  auto service = open();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->origin(), "https://accounts.example.com");
  const AccountState s = state(*service);
  ASSERT_TRUE(s.user);
  EXPECT_EQ(s.user->name, "Ada");
  // Comes from the file: session_json writes "published":true.
  EXPECT_TRUE(s.published);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(intelligence_access_token(*service), "session-token");

  put("intelligence.json", json::to_json(access_for("https://accounts.example.com", now + 3600)));
  // Both files are present now, and the installed access wins over the session token. The
  // temporary service lives until the end of the full expression, so *open() is valid for the
  // call.
  EXPECT_EQ(intelligence_access_token(*open()), token());
  // An access issued for another origin is not installed.
  put("intelligence.json", json::to_json(access_for("https://other.example.com", now + 3600)));
  // The foreign access is passed over without harming the session, whose token becomes the
  // credential again.
  EXPECT_EQ(intelligence_access_token(*open()), "session-token");
}

TEST_F(AccountOpening, UnusableSessionsStartSignedOutWithTheOwnersMessage) {
  const std::uint64_t now = unix_time_secs();
  std::string links;
  // The same well-formed pair 129 times over; the first gets no comma in front.
  for (int i = 0; i < 129; ++i) {
    links += fmt::format(R"({}{{"host_id":"{}","host_key":"{}"}})", i == 0 ? "" : ",", kUser, std::string(64, 'a'));
  }
  // A token saved by an older host that could never be sent as a header.
  std::string unsendable = session_json("https://accounts.example.com", now + 3600);
  // In a raw string \r\n stays as JSON escapes, so the file parses and the token then contains a
  // real line break. That makes it an invalid sign-in and not an unreadable file. 13 is the length
  // of "session-token".
  unsendable.replace(unsendable.find("session-token"), 13, R"(session\r\ntoken)");
  struct Case {
    std::string content;
    std::optional<std::string_view> error;
  };
  // The message tells how far the file got. Text that does not parse, or has an undeclared key, is
  // unavailable; a well-formed record with a bad token, too many links or a host key in capitals
  // is invalid; a sound one that has expired or belongs to another origin asks for a new sign-in.
  // The third case is expired as well, which shows that the form is checked first.
  const Case cases[] = {
      {"{", kSavedSignInUnavailable},
      {unsendable, kSavedSignInInvalid},
      {session_json("https://accounts.example.com", now, R"(,"extra":1)"), kSavedSignInUnavailable},
      {session_json("https://accounts.example.com", now), kSignInToReconnect},
      {session_json("https://other.example.com", now + 3600), kSignInToReconnect},
      {session_json("https://accounts.example.com", now + 3600, R"(,"links":[)" + links + "]"), kSavedSignInInvalid},
      {session_json("https://accounts.example.com", now + 3600,
                    fmt::format(R"(,"links":[{{"host_id":"{}","host_key":"{}"}}])", kUser, std::string(64, 'A'))),
       kSavedSignInInvalid},
  };
  for (const Case& c : cases) {
    // Each pass overwrites the previous content and opens a new service on it.
    put("session.json", c.content);
    auto service = open();
    ASSERT_TRUE(service);
    const AccountState s = state(*service);
    EXPECT_FALSE(s.session) << c.content.substr(0, 80);
    EXPECT_EQ(s.error, c.error) << c.content.substr(0, 80);
    EXPECT_EQ(intelligence_access_token(*service), std::nullopt);
  }
  // A link named session.json is not read, and one that leads nowhere is no session at all.
  fs::remove(account() / "session.json");
  // The target does not exist. This counts as having no saved session, so no error is shown.
  fs::create_symlink(account() / "nowhere.json", account() / "session.json");
  EXPECT_EQ(state(*open()).error, std::nullopt);
  put("real.json", session_json("https://accounts.example.com", now + 3600));
  // Removes the link and not a target. The new link leads to a session that would open by itself,
  // so being a link is the only reason it is refused.
  fs::remove(account() / "session.json");
  fs::create_symlink(account() / "real.json", account() / "session.json");
  EXPECT_EQ(state(*open()).error, std::string(kSavedSignInUnavailable));
}

TEST_F(AccountOpening, APendingSignOutIgnoresTheSavedSession) {
  // This session would sign the owner in by itself, so the empty state below is the work of
  // logout.json. It is the same marker, with the same content, that request_sign_out writes.
  put("session.json", session_json("https://accounts.example.com", unix_time_secs() + 3600));
  put("logout.json", "true");
  auto service = open();
  ASSERT_TRUE(service);
  const AccountState s = state(*service);
  EXPECT_TRUE(s.sign_out_pending);
  EXPECT_FALSE(s.session);
  // A pending sign-out is what the owner asked for, so it is not reported as an error.
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(intelligence_access_token(*service), std::nullopt);
}

}  // namespace
}  // namespace zintu::account::service_test
