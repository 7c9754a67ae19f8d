// Invitation texts: the refusals in their order, the bounds at their edges,
// the round trip, and the expiry instant.
#include <gtest/gtest.h>

#include "zintu/invitation/invitation.h"
#include "zintu/json/message.h"
#include "zintu/os/base64.h"

namespace zintu::remote::invitation_test {
namespace {

// One generated key serves all payloads of a run, so the host part is valid and a refusal comes
// from the member a case changed.
const std::string kKey = identity::fmt_public_key(p2p::SecretKey::generate().public_key());

// The text of a payload whose members are given as JSON (any placeholder
// that is empty takes a valid value).
struct Payload {
  // Each value is pasted into the JSON as it stands, so strings carry their own quotes and numbers
  // have none. That lets a case write a number of any size.
  std::string version = "1";
  std::string host_name = "\"studio\"";
  std::string addrs = R"({"Ip":"127.0.0.1:4433"})";
  std::string expires_at = "1700000000";
  std::string secret = "\"" + std::string(64, 'a') + "\"";

  // addrs lands between the brackets of the array, so it holds a comma-separated list without
  // brackets of its own.
  std::string json() const {
    return R"({"version":)" + version + R"(,"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","host":{"key":")" + kKey +
           R"(","addrs":[)" + addrs + R"(]},"host_name":)" + host_name +
           R"(,"device":"67e55044-10b1-426f-9247-bb680e5fe0c9","expires_at":)" + expires_at +
           R"(,"secret":)" + secret + "}";
  }
  std::string text() const { return std::string(kInvitationPrefix) + os::encode_base64(json(), os::kBase64UrlUnpadded); }
};

// Gives "accepted" or the error text, so accepted and refused cases fit in one table.
std::string refusal(std::string_view text) {
  auto parsed = parse_invitation(text);
  return parsed ? std::string("accepted") : parsed.error().text();
}

std::string addresses(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"Ip":"10.0.0.1:)") + std::to_string(i + 1) + "\"}";
  return out;
}

TEST(Invitation, RefusalsNameTheFirstFault) {
  const std::string valid = Payload{}.text();
  const std::string json = Payload{}.json();
  // Every call starts from a fresh default Payload, so a row differs from a valid invitation only
  // in what its change sets.
  auto with = [](auto change) {
    Payload p;
    change(p);
    return p.text();
  };
  // White space around the text or after the JSON is accepted, other trailing characters are not.
  // The bare prefix decodes to an empty payload, which is malformed JSON, not a foreign text.
  // Bounds come in pairs: 256 and 257 bytes of host name, 32 and 33 addresses. Secrets of 62 and
  // 66 digits are whole bytes, 31 and 33, so only their length is wrong. The last pair is 2^63 - 1
  // and 2^63.
  const std::pair<std::string, std::string> cases[] = {
      {" \n" + valid + "\r\n\t", "accepted"},
      {"zintu-invite-1.", "invitation: invitation payload is malformed"},
      {valid + "=", "invitation: invitation is not valid base64url"},
      {"ZINTU-INVITE-1." + valid.substr(kInvitationPrefix.size()), "invitation: not a Zintu invitation"},
      {"zintu-invite", "invitation: not a Zintu invitation"},
      {std::string(kInvitationPrefix) + os::encode_base64(json + " x", os::kBase64UrlUnpadded),
       "invitation: invitation payload is malformed"},
      {std::string(kInvitationPrefix) + os::encode_base64(json + " \n", os::kBase64UrlUnpadded), "accepted"},
      {with([](Payload& p) { p.version = "2"; }), "invitation: unsupported invitation version 2"},
      {with([](Payload& p) { p.host_name = "\"" + std::string(256, 'h') + "\""; }), "accepted"},
      {with([](Payload& p) { p.host_name = "\"" + std::string(257, 'h') + "\""; }),
       "invitation: invitation payload exceeds bounds"},
      {with([](Payload& p) { p.addrs = addresses(32); }), "accepted"},
      {with([](Payload& p) { p.addrs = addresses(33); }), "invitation: invitation payload exceeds bounds"},
      {with([](Payload& p) { p.secret = "\"" + std::string(64, 'A') + "\""; }),
       "invitation: invitation secret is malformed"},
      {with([](Payload& p) { p.secret = "\"" + std::string(62, 'a') + "\""; }),
       "invitation: invitation secret is malformed"},
      {with([](Payload& p) { p.secret = "\"" + std::string(66, 'a') + "\""; }),
       "invitation: invitation secret is malformed"},
      // Beyond the largest point in time.
      {with([](Payload& p) { p.expires_at = "9223372036854775807"; }), "accepted"},
      {with([](Payload& p) { p.expires_at = "9223372036854775808"; }), "invitation: invitation payload is malformed"},
  };
  // The text is cut to 120 characters in a failure message, as the rows with many addresses run
  // far longer.
  for (const auto& [text, want] : cases) EXPECT_EQ(refusal(text), want) << text.substr(0, 120);

  // The seven values as an array in member order are read too.
  auto array = json::from_message<InvitationWire>(R"([1,"67e55044-10b1-426f-9247-bb680e5fe0c8",{"key":")" + kKey +
                                                  R"(","addrs":[]},"h","67e55044-10b1-426f-9247-bb680e5fe0c9",5,")" +
                                                  std::string(64, 'b') + "\"]");
  ASSERT_TRUE(array) << array.error().text();
  // 5 is the sixth value of the array, between the device and the secret.
  EXPECT_EQ(array->expires_at, 5u);
}

TEST(Invitation, LengthIsCheckedAfterTrimmingAndBeforeAnythingElse) {
  // The text is exactly kMaxInvitationText long. 16,369 is 4 * 4092 + 1, and a single left-over
  // base64 character holds 6 bits, too few for a byte.
  const std::string at_bound = "zintu-invite-1." + std::string(kMaxInvitationText - kInvitationPrefix.size(), 'A');
  // Examined (its 16,369 characters cannot be base64url), not refused for its length.
  EXPECT_EQ(refusal("  " + at_bound + "\n"), "invitation: invitation is not valid base64url");
  // One more "A" leaves two characters over, which is a possible base64url length, so only the
  // length check can refuse this text.
  EXPECT_EQ(refusal(at_bound + "A"), "invitation: invitation text is too long");
  // This text also lacks the prefix, yet the answer is about length, so the length check runs
  // before the prefix check.
  EXPECT_EQ(refusal(std::string(kMaxInvitationText + 1, '=')), "invitation: invitation text is too long");
}

TEST(Invitation, EncodeThenParseKeepsEveryFieldAndWholeSeconds) {
  Invitation sent;
  sent.id = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  sent.device = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c9").value();
  sent.host = json::from_message<HostAddress>(R"({"key":")" + kKey + R"(","addrs":[{"Relay":"https://relay.example/"}]})")
                  .value();
  sent.host_name = "Studio ü";
  // The largest nanosecond part tells cutting from rounding: the result must be second 123, not
  // 124.
  sent.expires_at = EpochTime{1'700'000'123, 999'999'999};
  // The bytes run 1, 8, 15 and so on, all different, so a swapped or lost byte would show.
  for (std::size_t i = 0; i < sent.secret.size(); ++i) sent.secret[i] = static_cast<std::uint8_t>(i * 7 + 1);

  const std::string text = encode_invitation(sent);
  ASSERT_TRUE(text.starts_with(kInvitationPrefix));
  // The search starts behind the prefix. "+" and "/" belong to the standard base64 alphabet and
  // "=" is padding; none may occur in the unpadded URL form.
  EXPECT_EQ(text.find_first_of("=+/", kInvitationPrefix.size()), std::string::npos);
  auto got = parse_invitation(text);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->id, sent.id);
  EXPECT_EQ(got->host, sent.host);
  EXPECT_EQ(got->host_name, sent.host_name);
  EXPECT_EQ(got->device, sent.device);
  EXPECT_EQ(got->secret, sent.secret);
  EXPECT_EQ(got->expires_at, (EpochTime{1'700'000'123, 0}));

  // An expiry before the epoch is written as 0.
  sent.expires_at = EpochTime{-5, 0};
  EXPECT_EQ(parse_invitation(encode_invitation(sent))->expires_at, (EpochTime{0, 0}));
}

TEST(Invitation, ExpiredFromTheExactInstant) {
  Invitation invitation;
  invitation.expires_at = EpochTime{1'000, 500};
  // The bound is inclusive: at the very instant of expiry the invitation has already expired, and
  // one nanosecond earlier it has not.
  EXPECT_TRUE(invitation_expired(invitation, EpochTime{1'000, 500}));
  EXPECT_FALSE(invitation_expired(invitation, EpochTime{1'000, 499}));
  EXPECT_TRUE(invitation_expired(invitation, EpochTime{1'001, 0}));
  // Seconds decide before nanoseconds: 999 s with the largest fraction still lies before 1000 s
  // and 500 ns.
  EXPECT_FALSE(invitation_expired(invitation, EpochTime{999, 999'999'999}));
  // On the wall clock.
  EXPECT_TRUE(invitation_expired(invitation));
  // An hour ahead leaves ample room for a slow run between reading the clock and the check.
  invitation.expires_at = EpochTime{EpochTime::now().secs + 3600, 0};
  EXPECT_FALSE(invitation_expired(invitation));
}

}  // namespace
}  // namespace zintu::remote::invitation_test
