// The JSON forms of the account records: the private files refuse what they
// do not declare, the service's answers ignore it and keep the last of a
// repeated key, and the owner's status writes every key.
#include "account/records.h"

#include <gtest/gtest.h>

#include "zintu/json/codec.h"
#include "zintu/json/reader.h"

namespace zintu::account::records_test {
namespace {

// Leaves is_admin out on purpose: the cases built on it also show that the key may be missing.
constexpr std::string_view kUser = R"({"id":"u","email":"e","name":"n"})";

template <class T>
[[nodiscard]] std::expected<T, AppError> from_answer(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::from_value<T>(std::move(*value));
}

TEST(AccountRecords, SavedFileForms) {
  struct Case {
    std::string text;
    // Whether the text is expected to parse into a Saved.
    bool reads;
  };
  // A std::string copy, so that the raw literals can be joined to it with +.
  const std::string user(kUser);
  // The first three read: links may be missing, an undeclared key inside user is ignored, and an
  // array works by position. The rest each break one rule. A null is not the same as a missing key
  // for links or is_admin, an undeclared key is refused at the top level and inside a link, and
  // expires_at must be written as a plain non-negative integer, so even 1e3 fails although it
  // equals 1000.
  const Case cases[] = {
      {R"({"service":"s","user":)" + user + R"(,"access_token":"t","expires_at":0,"published":false})", true},
      {R"({"service":"s","user":{"id":"u","email":"e","name":"n","role":"x"},"access_token":"t","expires_at":1,"published":true,"links":[]})",
       true},
      {R"(["s",)" + user + R"(,"t",5,true,null,null])", true},
      {R"({"service":"s","user":)" + user + R"(,"access_token":"t","expires_at":1,"published":true,"links":null})",
       false},
      {R"({"service":"s","user":)" + user + R"(,"access_token":"t","expires_at":1,"published":true,"extra":1})",
       false},
      {R"({"service":"s","service":"s","user":)" + user + R"(,"access_token":"t","expires_at":1,"published":true})",
       false},
      {R"({"service":"s","user":{"id":"u","email":"e","name":"n","is_admin":null},"access_token":"t","expires_at":1,"published":true})",
       false},
      {R"({"service":"s","user":)" + user + R"(,"access_token":"t","expires_at":1.5,"published":true})", false},
      {R"({"service":"s","user":)" + user + R"(,"access_token":"t","expires_at":1e3,"published":true})", false},
      {R"({"service":"s","user":)" + user + R"(,"access_token":"t","expires_at":-1,"published":true})", false},
      {R"({"service":"s","user":)" + user + R"(,"access_token":"t","expires_at":"5","published":true})", false},
      {R"({"service":"s","user":)" + user + R"(,"access_token":"t","expires_at":1,"published":true,"links":[{"host_id":"h","host_key":"k","x":1}]})",
       false},
  };
  for (const Case& c : cases) {
    auto saved = json::from_text<Saved>(c.text);
    EXPECT_EQ(saved.has_value(), c.reads) << c.text << (saved ? "" : " — " + saved.error().message());
  }

  // One element fewer than the array that reads above. In the array form the two nulls for host_id
  // and host_key have to be present, and only links may be left off the end; the object form can
  // omit all three.
  auto six = json::from_text<Saved>(R"(["s",)" + user + R"(,"t",5,true,null])");
  ASSERT_FALSE(six);
  EXPECT_NE(six.error().message().find("invalid length 6"), std::string::npos) << six.error().message();

  // The shortest object form: is_admin falls back to false, links to an empty list, and the two
  // host fields to null.
  auto bare = json::from_text<Saved>(R"({"service":"s","user":)" + user +
                                     R"(,"access_token":"t","expires_at":7,"published":false})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->user.is_admin);
  EXPECT_TRUE(bare->links.empty());
  // Writing spells out the defaults, so a short file that is read and saved again comes back with
  // every key, in this fixed order.
  EXPECT_EQ(json::to_json(*bare),
            R"({"service":"s","user":{"id":"u","email":"e","name":"n","is_admin":false},"access_token":"t",)"
            R"("expires_at":7,"published":false,"host_id":null,"host_key":null,"links":[]})");
}

TEST(AccountRecords, IntelligenceFileForms) {
  // Filled by position: service, desktop_id, generation, access_token, expires_at. The two numbers
  // differ, so swapped fields would show in the text below.
  const CloudIntelligence access{"s", "d", 2, "t", 9};
  EXPECT_EQ(json::to_json(access), R"({"service":"s","desktop_id":"d","generation":2,"access_token":"t","expires_at":9})");
  EXPECT_EQ(json::from_text<CloudIntelligence>(json::to_json(access)).value(), access);
  // Nothing is optional in this record: a missing expires_at is refused in both forms, and so is a
  // sixth element or an undeclared key.
  for (const char* bad : {R"({"service":"s","desktop_id":"d","generation":2,"access_token":"t"})",
                          R"(["s","d",2,"t"])", R"(["s","d",2,"t",9,1])",
                          R"({"service":"s","desktop_id":"d","generation":2,"access_token":"t","expires_at":9,"x":1})"}) {
    EXPECT_FALSE(json::from_text<CloudIntelligence>(bad)) << bad;
  }
}

TEST(AccountRecords, AnswersIgnoreUndeclaredKeysAndKeepTheLastOfARepeatedOne) {
  // The undeclared key "new" is ignored here, where a private file would be refused for it. The
  // service can add keys without breaking this reader.
  auto login = from_answer<LoginResponse>(
      R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":600,"interval":5,"new":true})");
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->interval, 5u);
  // The tolerance ends at the declared keys: interval may not be missing, and expires_in may be
  // neither negative nor fractional.
  for (const char* bad : {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":600})",
                          R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":-1,"interval":5})",
                          R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1.5,"interval":5})"}) {
    EXPECT_FALSE(from_answer<LoginResponse>(bad)) << bad;
  }

  // The undeclared key sits inside the nested user this time, and is_admin is given, so the value
  // is really read and not just defaulted.
  auto token = from_answer<Token>(R"({"access_token":"t","expires_in":60,"user":{"id":"u","email":"e","name":"n",)"
                                  R"("is_admin":true,"plan":"x"}})");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_TRUE(token->user.is_admin);

  auto pending = from_answer<PendingConnection>(
      R"({"id":"p","user_name":"first","user_name":"second","device_key":"k","device_name":"n",)"
      R"("requested_desktop_id":"any text","expires_at":3,"grants":[{"desktop_id":"d","access":"view","legacy_role":null}]})");
  ASSERT_TRUE(pending) << pending.error().message();
  // A repeated key does not fail an answer; the later value wins. In the saved file above the same
  // thing is an error.
  EXPECT_EQ(pending->user_name, "second");
  // Kept as plain text: the reader does not insist on an id here.
  EXPECT_EQ(pending->requested_desktop_id, "any text");
  ASSERT_EQ(pending->grants.size(), 1u);
  // The grant names only desktop_id, access and a null legacy_role, so the other flags show their
  // defaults: two start as true and two as false. Changing a default changes what every answer
  // that omits the key means.
  const WireGrant& grant = pending->grants[0];
  EXPECT_TRUE(grant.own_accounts);
  EXPECT_TRUE(grant.legacy_access);
  EXPECT_FALSE(grant.configure_agents);
  EXPECT_FALSE(grant.owner_accounts);
  EXPECT_FALSE(grant.legacy_role);
}

TEST(AccountRecords, HostSyncArrays) {
  // The two numbers that each case needs, without braces, so that the arrays under test can be
  // added behind them.
  const std::string tail = R"("lease_seconds":30,"revision":4)";
  struct Case {
    std::string text;
    bool reads;
    // Whether space_memberships is expected to hold a list at all, even an empty one.
    bool memberships;
  };
  // For space_memberships a null counts as missing, while [] is a present but empty list, and the
  // two must stay distinct. publications may be missing but not null; pending and authorizations
  // are required. A space_id has to be a UUID, though the form in braces is accepted.
  const Case cases[] = {
      {"{" + tail + R"(,"pending":[],"authorizations":[]})", true, false},
      {"{" + tail + R"(,"pending":[],"authorizations":[],"space_memberships":null})", true, false},
      {"{" + tail + R"(,"pending":[],"authorizations":[],"space_memberships":[]})", true, true},
      {"{" + tail + R"(,"pending":[],"authorizations":[],"publications":null})", false, false},
      {"{" + tail + R"(,"authorizations":[]})", false, false},
      {"{" + tail + R"(,"pending":[]})", false, false},
      {"{" + tail + R"(,"pending":[],"authorizations":[],"space_memberships":[{"user_id":"u","user_name":"n",)"
           R"("user_email":"e","space_id":"not a uuid","role":"Owner"}]})",
       false, false},
      {"{" + tail + R"(,"pending":[],"authorizations":[],"space_memberships":[{"user_id":"u","user_name":"n",)"
           R"("user_email":"e","space_id":"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}","role":"Editor"}]})",
       true, true},
  };
  for (const Case& c : cases) {
    auto sync = from_answer<HostSync>(c.text);
    ASSERT_EQ(sync.has_value(), c.reads) << c.text << (sync ? "" : " — " + sync.error().message());
    if (sync) {
      EXPECT_EQ(sync->space_memberships.has_value(), c.memberships) << c.text;
      // The cases that read all leave publications out, so it must have become an empty list.
      EXPECT_TRUE(sync->publications.empty()) << c.text;
    }
  }
  // These three keys alone do not make a HostPublication.
  EXPECT_FALSE(from_answer<HostPublication>(R"({"id":"i","desktop_id":"d","publication_allowed":true})"));
}

TEST(AccountRecords, DirectoryDesktopDefaultsAndEnumerations) {
  // Has no braces, so each case can add its own keys. It is also the head of the expected output
  // further down, so its keys must stay in the order in which the record is written.
  const std::string base =
      R"("id":"i","host_id":"h","desktop_id":"d","name":"n","host_name":"hn","kind":"local","owner_id":"o")";
  auto plain = from_answer<DirectoryDesktop>("{" + base + R"(,"online":true,"access":"view","provider_account_policy":null})");
  ASSERT_TRUE(plain) << plain.error().message();
  // With the key missing, agent_configuration becomes Owner. A null provider_account_policy is
  // accepted and means none.
  EXPECT_EQ(plain->agent_configuration, AgentConfiguration::Owner);
  EXPECT_FALSE(plain->published);
  EXPECT_FALSE(plain->provider_account_policy);

  struct Case {
    std::string extra;
    bool reads;
  };
  // The two enumerations have separate words: "own" fits provider_account_policy but not
  // agent_configuration, and "owner" is refused the other way round. A null agent_configuration
  // fails although a missing one does not, and both online and access are required.
  const Case cases[] = {
      {R"(,"online":true,"access":"view","agent_configuration":"disabled","provider_account_policy":"own")", true},
      {R"(,"online":true,"access":"view","agent_configuration":"controllers")", true},
      {R"(,"online":true,"access":"view","agent_configuration":null)", false},
      {R"(,"online":true,"access":"view","agent_configuration":"own")", false},
      {R"(,"online":true,"access":"view","provider_account_policy":"owner")", false},
      {R"(,"access":"view")", false},
      {R"(,"online":true)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_answer<DirectoryDesktop>("{" + base + c.extra + "}").has_value(), c.reads) << c.extra;
  }
  // The record was read from a few keys but is written with all of them, the defaults included.
  EXPECT_EQ(json::to_json(*plain),
            "{" + base +
                R"(,"online":true,"access":"view","org_id":null,"published":false,"publication_allowed":false,)"
                R"("agent_configuration":"owner","owner_provider_accounts":false,"provider_account_policy":null,)"
                R"("can_manage":false,"provider_accounts":false,"space_sharing":false,"host_key":null})");
}

TEST(AccountRecords, SignedOutStatus) {
  // A status with nothing in it still has every key, as null, false, 0 or an empty list. A reader
  // of the status can rely on the keys being there.
  EXPECT_EQ(json::to_json(AccountStatus{}),
            R"({"user":null,"login":null,"desktops":[],"published":false,"publications":[],"busy":false,)"
            R"("error":null,"connection_error":null,"revision":0})");
}

}  // namespace
}  // namespace zintu::account::records_test
