// The forms peers exchange: narrow numbers, 32-bit floats, byte strings and
// the peer document reader, on small records shaped like the remote ones.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zintu/json/bytes.h"
#include "zintu/json/codec.h"
#include "zintu/json/message.h"
#include "zintu/json/numbers.h"

namespace zintu::peer_forms_test {
namespace {

// The protocol has to be present, while name may be left out or null because it is optional.
struct Hello {
  std::uint32_t protocol = 0;
  std::optional<std::string> name;
};

// The order of the alternatives is part of the description: the variant table below refers to them
// by index.
struct Request {
  struct Ping {};
  struct Command {
    Uuid id;
  };
  std::variant<Ping, Hello, Command> v;
};

struct Sample {
  std::uint32_t count = 0;
  std::uint8_t small = 0;
  float scale = 0;
  Uuid id;
  std::array<std::uint8_t, 4> key{};
  std::vector<std::uint8_t> data;
};

const json::Record& json_description(json::Tag<Hello>) {
  static constexpr json::Field kFields[] = {
      json::field<&Hello::protocol>("protocol"),
      json::field<&Hello::name>("name"),
  };
  // The name given here is quoted in length refusals, as in "expected struct variant
  // Request::Hello with 2 elements", so renaming it changes the expected texts.
  static constexpr json::Record kRecord = json::struct_variant_record("Request::Hello", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Request::Command>) {
  static constexpr json::Field kFields[] = {json::field<&Request::Command::id>("id")};
  static constexpr json::Record kRecord = json::struct_variant_record("Request::Command", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<Request>) {
  // The indexes must follow the order of the std::variant: 0 is Ping, 1 Hello, 2 Command. The
  // order of the rows also shows in the unknown-variant message, which lists the names as they
  // stand here.
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&Request::v, 0>("Ping"),
      json::struct_variant<&Request::v, 1>("Hello"),
      json::struct_variant<&Request::v, 2>("Command"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&Request::v>("Request", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<Sample>) {
  // This order fixes both the order in which members are written and the position each one takes
  // in the array form. Moving a row would break the object and array texts compared further down.
  static constexpr json::Field kFields[] = {
      json::field<&Sample::count>("count"), json::field<&Sample::small>("small"),
      json::field<&Sample::scale>("scale"), json::field<&Sample::id>("id"),
      json::field<&Sample::key>("key"),     json::field<&Sample::data>("data"),
  };
  static constexpr json::Record kRecord = json::record("Sample", kFields);
  return kRecord;
}

// EXPECT_EQ needs this to compare two samples. The scale is compared exactly, so a sample holding
// NaN would not equal itself.
bool operator==(const Sample& a, const Sample& b) {
  return a.count == b.count && a.small == b.small && a.scale == b.scale && a.id == b.id && a.key == b.key &&
         a.data == b.data;
}

// Gives one string for either outcome, so that a table can mix good and bad inputs. The read value
// is dropped, and T has to be named by the caller because no argument mentions it.
template <class T>
std::string refusal(std::string_view text) {
  auto read = json::from_message<T>(text);
  return read ? std::string("accepted") : read.error().text();
}

TEST(PeerForms, RefusalsCarryTheConventionTexts) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // Positions point at the last character consumed for a bad value and at the offending one for
  // bad syntax. The value of protocol begins at column 22, so the ten digits of 4294967296, one
  // past the u32 maximum, end at 31. In the two-key case the comma at column 24 is refused because
  // a variant object holds a single key.
  const Case cases[] = {
      {R"( {"Ping":null} )", "accepted"},
      {" \"Ping\"\t\r\n", "accepted"},
      {R"("Ping" x)", "trailing characters at line 1 column 8"},
      {R"({"Hello":{"protocol":4294967295,"name":null}})", "accepted"},
      {R"({"Hello":{"protocol":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {R"({"Hello":{"protocol":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {R"({"Hello":{"protocol":1.0}})", "invalid type: floating point `1.0`, expected u32 at line 1 column 24"},
      {R"({"Hello":{}})", "missing field `protocol` at line 1 column 11"},
      {R"({"Hello":{"protocol":1,"x":2}})",
       "unknown field `x`, expected `protocol` or `name` at line 1 column 26"},
      {R"({"Hello":[1]})", "invalid length 1, expected struct variant Request::Hello with 2 elements at line 1 column 12"},
      {R"({"Command":[]})",
       "invalid length 0, expected struct variant Request::Command with 1 element at line 1 column 13"},
      // A bare name where data is expected reaches the peer without a position.
      {R"("Hello")", "invalid type: unit variant, expected struct variant"},
      {R"({"Hello":{"protocol":1},"Ping":null})", "expected value at line 1 column 24"},
      {R"("Pong")", "unknown variant `Pong`, expected one of `Ping`, `Hello`, `Command` at line 1 column 6"},
      {"7", "expected value at line 1 column 1"},
      {R"({"Command":{"id":"nope"}})",
       "UUID parsing failed: invalid character: found `n` at 0 at line 1 column 23"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal<Request>(c.text), c.expected) << c.text;
}

TEST(PeerForms, NestingStopsAtTheRecursionLimit) {
  // Builds depth opening brackets and as many closing ones, so nested(3) is [[[]]]. The text is
  // well formed at any depth, which leaves the limit as the sole cause of a refusal.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::from_message<json::Value>(nested(127)));
  auto deep = json::from_message<json::Value>(nested(128));
  ASSERT_FALSE(deep);
  // Only the start of the message is compared, so the column is left open here.
  EXPECT_TRUE(deep.error().text().starts_with("recursion limit exceeded at line 1")) << deep.error().text();
}

TEST(PeerForms, ArrayFormEqualsObjectFormInAnyKeyOrder) {
  // This text lists the keys in the order of the field table, which lets it double as the expected
  // output when the sample is written again.
  const std::string object =
      R"({"count":7,"small":255,"scale":0.5,"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","key":[1,2,3,4],"data":[9]})";
  const std::string shuffled =
      R"({"data":[9],"key":[1,2,3,4],"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","scale":0.5,"small":255,"count":7})";
  const std::string array = R"([7,255,0.5,"67e55044-10b1-426f-9247-bb680e5fe0c8",[1,2,3,4],[9]])";
  auto a = json::from_message<Sample>(object);
  auto b = json::from_message<Sample>(shuffled);
  auto c = json::from_message<Sample>(array);
  // All three reads are checked before any is dereferenced below.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(json::to_json(*a), object);
  // Going through a value must keep the member order and the number text too. 0.5 is exact in
  // binary, so widening the float cannot add digits.
  auto value = json::to_value(*a);
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_text(*value), object);
}

TEST(PeerForms, IdentifiersReadInFourFormsAndWriteOneForm) {
  const std::string_view forms[] = {
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  // The doubled braces are fmt's escape for a literal one and {} takes the identifier. The form
  // that has braces of its own is passed as an argument, so fmt does not interpret them.
  for (std::string_view form : forms) {
    auto read = json::from_message<Request>(fmt::format(R"({{"Command":{{"id":"{}"}}}})", form));
    ASSERT_TRUE(read) << form << ": " << read.error().text();
    // Whatever form came in, the output is lower case with hyphens and without braces or prefix.
    EXPECT_EQ(json::to_json(*read), R"({"Command":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})");
  }
}

TEST(PeerForms, NarrowIntegersKeepTheirWidths) {
  EXPECT_EQ(refusal<std::uint8_t>("255"), "accepted");
  EXPECT_EQ(refusal<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(refusal<std::uint32_t>("\"1\""), "invalid type: string \"1\", expected u32 at line 1 column 3");
  // An empty optional standing alone has no key to leave out, so it is written as null.
  std::optional<std::uint32_t> none;
  EXPECT_EQ(json::to_json(none), "null");
}

TEST(PeerForms, FloatsTakeTheShortest32BitForm) {
  struct Case {
    float value;
    std::string_view text;
  };
  // The digits are the fewest that read back to the same float: 0.1f gives 0.1, not the longer
  // digits of its double value. Whole numbers keep a .0, positive exponents carry a plus sign, and
  // NaN and infinity become null because JSON has no number for them.
  const Case cases[] = {
      {0.1f, "0.1"}, {1.0f, "1.0"},         {-2.5f, "-2.5"},
      {1e20f, "1e+20"}, {1.5e-7f, "1.5e-7"}, {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_json(c.value), c.text);
    // Once written as null, NaN and infinity can no longer be told apart, so just the finite
    // values are read back.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(json::from_message<float>(c.text).value(), c.value) << c.text;
    }
  }
  // Any number reads, rounded to the nearest 32-bit value; beyond the range an infinity.
  EXPECT_EQ(json::from_message<float>("3").value(), 3.0f);
  EXPECT_EQ(json::from_message<float>("0.1000000000000000055511151231257827").value(), 0.1f);
  // 1e39 fits a double but lies beyond the largest float, about 3.4028235e38, so it becomes an
  // infinity and not an error.
  EXPECT_EQ(json::from_message<float>("1e39").value(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(json::from_message<float>("-1e39").value(), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(json::from_message<float>("3.4028235e38").value(), std::numeric_limits<float>::max());
  EXPECT_EQ(refusal<float>("true"), "invalid type: boolean `true`, expected f32 at line 1 column 4");
}

TEST(PeerForms, FixedByteStringsHoldExactlyTheirLength) {
  using Key = std::array<std::uint8_t, 4>;
  EXPECT_EQ(json::from_message<Key>("[0,1,2,255]").value(), (Key{0, 1, 2, 255}));
  // A short array is noticed at its closing bracket, column 7.
  EXPECT_EQ(refusal<Key>("[1,2,3]"), "invalid length 3, expected an array of length 4 at line 1 column 7");
  // A long one is refused at the first surplus value, the 5 at column 10, with the reader's
  // general trailing-characters text instead of a length.
  EXPECT_EQ(refusal<Key>("[1,2,3,4,5]"), "trailing characters at line 1 column 10");
  EXPECT_EQ(refusal<Key>("[1,2,3,256]"), "invalid value: integer `256`, expected u8 at line 1 column 10");
  // Four characters match the length, yet a string is still no substitute for the array of
  // numbers.
  EXPECT_EQ(refusal<Key>("\"abcd\""), "invalid type: string \"abcd\", expected an array of length 4 at line 1 column 6");
  EXPECT_EQ(json::to_json(Key{1, 2, 3, 4}), "[1,2,3,4]");
  // Builds the value for [1] by hand, without parsing. The refusal therefore counts one element
  // and has no position to report.
  auto short_value = json::from_value<Key>(json::Value(json::Array{json::Value(std::uint64_t{1})}));
  ASSERT_FALSE(short_value);
  EXPECT_EQ(short_value.error().text(), "invalid length 1, expected an array of length 4");
}

}  // namespace
}  // namespace zintu::peer_forms_test
