// Value kinds that host records share beyond the plain scalars: socket
// addresses, file-system paths, ordered sets, and records read back from an
// already-read value.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../domain/json_cases.h"
#include "zintu/json/codec.h"
#include "zintu/json/ops.h"
#include "zintu/json/socket_address.h"

namespace zintu::host_values_test {

// Both members are required to be described below in this order: in the array form the first
// element is the address and the second the token.
struct Listener {
  os::SocketAddress address;
  std::string token;
};

struct Place {
  std::string path;
};

struct Members {
  std::set<Uuid> devices;
};

// The tables are static, so the returned reference and the field array behind it stay valid after
// the call.
const json::Record& json_description(json::Tag<Listener>) {
  static constexpr json::Field kFields[] = {
      json::field<&Listener::address>("address"),
      json::field<&Listener::token>("token"),
  };
  // counting_sequence chooses the words for an overlong array taken from a parsed value: the
  // message then names the key count, here 2 elements, rather than the core's general wording.
  static constexpr json::Record kRecord = json::record("Listener", kFields).counting_sequence();
  return kRecord;
}

const json::Record& json_description(json::Tag<Place>) {
  // The member is a plain std::string. The kPathString attribute marks it as a path, whose
  // refusals say "path string" and whose bytes must be UTF-8 when written.
  static constexpr json::Field kFields[] = {json::field<&Place::path>("path").with(json::kPathString)};
  static constexpr json::Record kRecord = json::record("Place", kFields).counting_sequence();
  return kRecord;
}

const json::Record& json_description(json::Tag<Members>) {
  static constexpr json::Field kFields[] = {json::field<&Members::devices>("devices")};
  // No counting_sequence here, on purpose for the last test, which needs one record that falls
  // back to the core's wording.
  static constexpr json::Record kRecord = json::record("Members", kFields);
  return kRecord;
}

namespace {

using domain::testing::Case;
using domain::testing::expect_text_failures;
using domain::testing::expect_value_failures;

TEST(HostValues, SocketAddressesReadAndWriteTheirText) {
  // Each pair is the text read and the text written back. The rows cover both ends of the port
  // range, 0 and 65535, and an IPv6 address with a numeric scope, which must survive the round
  // trip.
  const std::pair<std::string, std::string> reads[] = {
      {"127.0.0.1:4000", "127.0.0.1:4000"},
      {"[::1]:65535", "[::1]:65535"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
      {"0.0.0.0:0", "0.0.0.0:0"},
  };
  for (const auto& [in, out] : reads) {
    const std::string text = R"({"address":")" + in + R"(","token":"t"})";
    auto l = json::from_text<Listener>(text);
    ASSERT_TRUE(l) << in << ": " << l.error().message();
    EXPECT_EQ(json::to_json(*l), R"({"address":")" + out + R"(","token":"t"})");
    auto v = json::parse_value(text);
    ASSERT_TRUE(v);
    // The parsed value is moved from, so v must not be used after this line. Both routes, text and
    // value, have to give the same address.
    auto from_value = json::from_value<Listener>(std::move(*v));
    ASSERT_TRUE(from_value) << in;
    EXPECT_EQ(from_value->address, l->address);
  }

  // A syntax failure is placed at the closing quote, once the whole string is read. The opening
  // quote of the address is column 12, so the 14 characters of localhost:4000 end at 26 and the
  // failure stands at 27.
  const Case text_cases[] = {
      {R"({"address":"localhost:4000","token":"t"})", "invalid socket address syntax at line 1 column 27"},
      {R"({"address":"127.0.0.1:65536","token":"t"})", "invalid socket address syntax at line 1 column 28"},
      {R"({"address":"127.0.0.1","token":"t"})", "invalid socket address syntax at line 1 column 22"},
      {R"({"address":"::1:80","token":"t"})", "invalid socket address syntax at line 1 column 19"},
      {R"({"address":4000,"token":"t"})", "invalid type: integer `4000`, expected socket address at line 1 column 15"},
      {R"({"address":null,"token":"t"})", "invalid type: null, expected socket address at line 1 column 15"},
      {R"({"address":"127.0.0.1:1","token":"t","port":1})",
       "unknown field `port`, expected `address` or `token` at line 1 column 43"},
  };
  expect_text_failures<Listener>(text_cases);
  // A parsed value keeps no line or column, so the same refusals come without the position suffix.
  const Case value_cases[] = {
      {R"({"address":"localhost:4000","token":"t"})", "invalid socket address syntax"},
      {R"({"address":4000,"token":"t"})", "invalid type: integer `4000`, expected socket address"},
  };
  expect_value_failures<Listener>(value_cases);
}

TEST(HostValues, PathsAreStringsAndMustBeUtf8ToBeWritten) {
  const Case cases[] = {
      {R"({"path":5})", "invalid type: integer `5`, expected path string at line 1 column 9"},
      {R"({"path":null})", "invalid type: null, expected path string at line 1 column 12"},
  };
  expect_text_failures<Place>(cases);
  const Case value_cases[] = {{R"({"path":[]})", "invalid type: sequence, expected path string"}};
  expect_value_failures<Place>(value_cases);

  // C3 A9 is the UTF-8 form of é and passes through unescaped. The byte FF cannot occur in UTF-8,
  // so the second path makes the checked writer return an error instead of text.
  auto fine = json::to_json_checked(Place{"/srv/caf\xC3\xA9"});
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, "{\"path\":\"/srv/caf\xC3\xA9\"}");
  auto bad = json::to_json_checked(Place{"/srv/\xFF"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
}

TEST(HostValues, OrderedSetsAreWrittenAscendingAndOnce) {
  const std::string a = "00000000-0000-0000-0000-0000000000aa";
  const std::string b = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The input order is b, a, b. The repeat is accepted rather than refused, and the set drops it
  // and sorts a first, since its leading byte 00 is below 67.
  auto m = json::from_text<Members>(R"({"devices":[")" + b + R"(",")" + a + R"(",")" + b + R"("]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(json::to_json(*m), R"({"devices":[")" + a + R"(",")" + b + R"("]})");
  EXPECT_EQ(json::to_json(Members{}), R"({"devices":[]})");
}

TEST(HostValues, AnArrayLongerThanItsRecord) {
  // From text the reader stops at the first extra value; from an already-read
  // value the whole array is counted, against the key count where the record
  // asks for it and the core's words otherwise.
  const Case text_cases[] = {
      {R"(["127.0.0.1:1","t","x"])", "trailing characters at line 1 column 20"},
  };
  // Column 20 is the opening quote of "x": two fields are filled, so the reader wants a closing
  // bracket there and does not read the third value.
  expect_text_failures<Listener>(text_cases);
  const Case value_cases[] = {
      {R"(["127.0.0.1:1","t","x"])", "invalid length 3, expected 2 elements in sequence"},
  };
  expect_value_failures<Listener>(value_cases);
  const Case one_key[] = {{R"(["/a","/b"])", "invalid length 2, expected 1 element in sequence"}};
  expect_value_failures<Place>(one_key);
  // Each inner [] would be a valid empty set, so the array's length is what gets refused.
  const Case core_words[] = {{R"([[],[]])", "invalid length 2, expected fewer elements in array"}};
  expect_value_failures<Members>(core_words);
}

}  // namespace
}  // namespace zintu::host_values_test
