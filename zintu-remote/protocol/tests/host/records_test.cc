// The JSON forms of host addresses, enrollment records and messages, and
// invitation payloads.
#include <gtest/gtest.h>

#include <new>

#include "zintu/host/address.h"
#include "zintu/json/message.h"
#include "zintu/wire/enroll.h"

namespace zintu::remote::records_test {
namespace {

using wire::EnrollRequest;
using wire::EnrollResponse;

// Generated anew in each run and shared by the tests below, so no expected text may spell the key
// out; each is built from kKey.
const std::string kKey = identity::fmt_public_key(p2p::SecretKey::generate().public_key());

// Turns a read into one comparable string: "accepted", with the value thrown away, or the error's
// text.
template <class T>
std::string refusal(std::string_view text) {
  auto read = json::from_message<T>(text);
  return read ? std::string("accepted") : read.error().text();
}

// `addrs` is pasted in as raw JSON between the brackets, so a case can pass malformed entries, and
// an empty string gives an empty list.
std::string address(std::string_view addrs) { return R"({"key":")" + kKey + R"(","addrs":[)" + std::string(addrs) + "]}"; }

TEST(HostAddresses, ReadAndWriteEachKindOfTransportAddress) {
  // The text is in exactly the form the writer produces, with its member order, its number array
  // and no white space, because the test ends by comparing the written JSON with it byte for byte.
  const std::string text =
      address(R"({"Relay":"https://relay.example/"},{"Ip":"127.0.0.1:4433"},{"Ip":"[fe80::1%2]:9"},)"
              R"({"Custom":{"id":7,"data":[1,2]}})");
  auto read = json::from_message<HostAddress>(text);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->addrs.size(), 4u);
  EXPECT_EQ(std::get<PeerAddress::Ip>(read->addrs[1].v).address.to_string(), "127.0.0.1:4433");
  // The zone after `%` in `[fe80::1%2]:9` is kept as the scope id and has to survive the way back
  // to text.
  EXPECT_EQ(std::get<PeerAddress::Ip>(read->addrs[2].v).address.scope_id, 2u);
  EXPECT_EQ(json::to_json(*read), text);

  // A custom address skips members it does not know and takes data from a string.
  auto custom = json::from_message<HostAddress>(address(R"({"Custom":{"id":1,"x":{"y":[1]},"data":"ab"}})"));
  ASSERT_TRUE(custom) << custom.error().text();
  // The string "ab" is read as its bytes, 97 and 98. Writing gives the number array again, so the
  // string form is understood on reading but not preserved.
  EXPECT_EQ(std::get<PeerAddress::Custom>(custom->addrs[0].v).locator.data, (std::vector<std::uint8_t>{97, 98}));
  EXPECT_EQ(json::to_json(*custom), address(R"({"Custom":{"id":1,"data":[97,98]}})"));

  struct Case {
    std::string addrs;
    std::string_view starts;
  };
  // Each case breaks one thing: a bare variant name, an unknown variant, an IP address without its
  // port, a relay without a scheme, a repeated member and an absent one. Just the beginning of the
  // message is compared, so whatever the reader adds after it does not matter.
  const Case cases[] = {
      {R"("Relay")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Dns":"x"})", "unknown variant `Dns`, expected one of `Relay`, `Ip`, `Custom`"},
      {R"({"Ip":"127.0.0.1"})", "invalid socket address syntax"},
      {R"({"Relay":"relay.example"})", "relay URL is not a valid absolute URL"},
      {R"({"Custom":{"id":1,"data":[],"data":[]}})", "duplicate field `data`"},
      {R"({"Custom":{"data":[]}})", "missing field `id`"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(refusal<HostAddress>(address(c.addrs)).starts_with(c.starts)) << refusal<HostAddress>(address(c.addrs));
  }
}

TEST(HostAddresses, KeysAreLowerCaseTextOfCurvePoints) {
  EXPECT_EQ(refusal<HostAddress>(address("")), "accepted");
  std::string upper = kKey;
  // Puts an upper-case hex digit in front whatever the random key starts with. A letter is raised,
  // so "c0..." becomes "C0...", and a digit is replaced, so "30..." becomes "A0...". The length
  // stays 64, which leaves the letter case as the reason for the refusal.
  upper[0] = upper[0] >= 'a' ? static_cast<char>(upper[0] - 'a' + 'A') : 'A';
  struct Case {
    std::string key;
    std::string_view starts;
  };
  const Case cases[] = {
      {upper, "expected lowercase hex"},
      {kKey.substr(1), "expected 64 hex characters"},
      {kKey + "0", "expected 64 hex characters"},
      {"", "expected 64 hex characters"},
  };
  for (const Case& c : cases) {
    // Built by hand, since address() always puts kKey in.
    const std::string text = R"({"key":")" + c.key + R"(","addrs":[]})";
    EXPECT_TRUE(refusal<HostAddress>(text).starts_with(c.starts)) << refusal<HostAddress>(text);
  }
}

TEST(HostAddresses, TheEndpointAddressMergesDuplicates) {
  auto read = json::from_message<HostAddress>(
      address(R"({"Relay":"https://relay.example"},{"Ip":"10.0.0.1:1"},{"Relay":"https://relay.example/"})"));
  ASSERT_TRUE(read) << read.error().text();
  const p2p::PeerAddress peer = host_address_to_endpoint(*read);
  EXPECT_EQ(identity::fmt_public_key(peer.key), kKey);
  EXPECT_EQ(peer.addresses.size(), 2u);
  EXPECT_EQ(peer.relays().size(), 1u);
}

TEST(Invitations, APayloadWithAnExtraMemberIsRefused) {
  // The closing brace is left off on purpose, so that the same payload can be closed as it is or
  // after one more member.
  const std::string payload = R"({"version":1,"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","host":)" + address("") +
                              R"(,"host_name":"h","device":"67e55044-10b1-426f-9247-bb680e5fe0c9","expires_at":5,)"
                              R"("secret":")" + std::string(64, 'a') + "\"";
  EXPECT_EQ(refusal<InvitationWire>(payload + "}"), "accepted");
  EXPECT_TRUE(refusal<InvitationWire>(payload + R"(,"extra":1})").starts_with("unknown field `extra`"));
}

TEST(Enrollment, NullIsNoneAndAnEmptyObjectNamesTheHost) {
  // There are two layers here: the outer result says that reading worked, the inner optional
  // whether there is an enrollment. `null` gives a successful read of an empty optional, while
  // `{}` is taken as an enrollment and fails for its first absent member.
  auto none = json::from_message<std::optional<Enrollment>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(refusal<std::optional<Enrollment>>("{}").starts_with("missing field `host`"));
  const std::string text =
      R"({"host":)" + address("") + R"(,"host_name":"h","device":"67e55044-10b1-426f-9247-bb680e5fe0c8"})";
  auto some = json::from_message<std::optional<Enrollment>>(text);
  ASSERT_TRUE(some && *some);
  EXPECT_EQ(json::to_json(**some), text);
}

// Writes the numbers 0 to n-1 as a JSON array, so secret_of(3) is "[0,1,2]". The bytes all differ,
// so a swapped or shifted secret would show in a comparison.
std::string secret_of(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i);
  return out + "]";
}

// `protocol` and `secret` are raw JSON, which lets a case pass a number of the wrong type or an
// array of the wrong length. The invitation id is in upper case here, although it is written back
// in lower case.
std::string request(std::string_view protocol, std::string_view secret) {
  return R"({"protocol":)" + std::string(protocol) + R"(,"invitation":"67E55044-10B1-426F-9247-BB680E5FE0C8","secret":)" +
         std::string(secret) + R"(,"device_name":"phone"})";
}

TEST(EnrollMessages, RequestsKeepTheirWidthsAndTheSecretItsLength) {
  auto object = json::from_message<EnrollRequest>(request("4294967295", secret_of(32)));
  ASSERT_TRUE(object) << object.error().text();
  // A request may also come as an array of its values in member order. This one has the id in
  // lower case and the object has it in upper case, so their equality also shows that the case of
  // an id does not matter on reading.
  auto array = json::from_message<EnrollRequest>(
      R"([4294967295,"67e55044-10b1-426f-9247-bb680e5fe0c8",)" + secret_of(32) + R"(,"phone"])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(*object, *array);
  EXPECT_EQ(json::to_json(*object), R"({"protocol":4294967295,"invitation":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                                    R"("secret":)" + secret_of(32) + R"(,"device_name":"phone"})");
  struct Case {
    std::string text;
    std::string_view starts;
  };
  // The byte case cuts the leading "[0" off the 32-number array and puts "[256" there, so the
  // length is right and just the first value is too large for a u8. Too short and too long fail
  // differently: 31 numbers are reported as a length, whereas a 33rd is found after the 32 wanted
  // ones have been taken, as trailing characters.
  const Case cases[] = {
      {request("1.0", secret_of(32)), "invalid type: floating point `1.0`, expected u32"},
      {request("-1", secret_of(32)), "invalid value: integer `-1`, expected u32"},
      {request("4294967296", secret_of(32)), "invalid value: integer `4294967296`, expected u32"},
      {request("1", secret_of(31)), "invalid length 31, expected an array of length 32"},
      {request("1", secret_of(33)), "trailing characters"},
      {request("1", "[256" + secret_of(32).substr(2)), "invalid value: integer `256`, expected u8"},
      {request("1", R"("secret")"), "invalid type: string \"secret\", expected an array of length 32"},
      {R"({"protocol":1,"color":"red"})",
       "unknown field `color`, expected one of `protocol`, `invitation`, `secret`, `device_name`"},
      {R"({"protocol":1,"invitation":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", "missing field `secret`"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(refusal<EnrollRequest>(c.text).starts_with(c.starts)) << c.text << "\n" << refusal<EnrollRequest>(c.text);
  }
}

TEST(EnrollMessages, ResponsesAreStructVariants) {
  const std::string accepted = R"({"Accepted":{"device":"67e55044-10b1-426f-9247-bb680e5fe0c8","host_name":"h"}})";
  auto read = json::from_message<EnrollResponse>(accepted);
  ASSERT_TRUE(read);
  EXPECT_EQ(json::to_json(*read), accepted);
  EXPECT_EQ(json::to_json(EnrollResponse{EnrollResponse::Rejected{wire::ErrorCode::Expired, "invitation expired"}}),
            R"({"Rejected":{"code":"Expired","message":"invitation expired"}})");
  EXPECT_EQ(refusal<EnrollResponse>(R"("Accepted")"), "invalid type: unit variant, expected struct variant");
  // Both members are valid variants on their own. The refusal comes from there being two, since a
  // response is an object with exactly one member, named after its variant.
  EXPECT_TRUE(refusal<EnrollResponse>(
                  R"({"Rejected":{"code":"Busy","message":"m"},"Accepted":{"device":"67e55044-10b1-426f-9247-bb680e5fe0c8","host_name":"h"}})")
                  .starts_with("expected value"));
  EXPECT_TRUE(refusal<EnrollResponse>(R"({"Rejected":{"code":"Nope","message":"m"}})").starts_with("unknown variant `Nope`"));
  EXPECT_TRUE(refusal<EnrollResponse>(R"({"Gone":{}})").starts_with("unknown variant `Gone`, expected `Accepted` or `Rejected`"));
}

TEST(EnrollMessages, ADroppedRequestLeavesNoCopyOfItsSecret) {
  // The request is built in this array so that its bytes can still be looked at after its
  // destructor has run; the array outlives the object.
  alignas(EnrollRequest) unsigned char memory[sizeof(EnrollRequest)];
  auto* held = new (memory) EnrollRequest(json::from_message<EnrollRequest>(request("1", secret_of(32))).value());
  // Worked out while the object is alive, because `held` may not be used to reach the member once
  // it has been destroyed.
  const auto offset = reinterpret_cast<unsigned char*>(held->secret.data()) - memory;
  // Shows that the secret really was in this memory: byte 31 holds 31, so a zero found there later
  // comes from the destructor.
  ASSERT_EQ(held->secret[31], 31);
  // Called by hand, as placement new has no matching delete here; the storage belongs to the
  // test's stack.
  held->~EnrollRequest();
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(memory[offset + i], 0) << i;
}

}  // namespace
}  // namespace zintu::remote::records_test
