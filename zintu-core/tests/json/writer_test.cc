/*
 * Checks the JSON text the writer appends for floats, integers, strings and identifiers, and that
 * whole values survive the way through text and back. Expected texts are written out in tables or
 * taken from internal::append_float_json, the reference for write_f64. The write functions append
 * to a string the caller owns, so one string can gather several results. parse_value then reads
 * the text again to show that the number or value is the same.
 */
#include "zintu/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "json/forms.h"

#include "zintu/json/reader.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::json::writer_test {
namespace {

TEST(Writer, FloatsTakeTheShortestFormWithAFractionOrExponent) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The rows sit where the form changes: 1e15 is still written out but 1e16 takes an exponent, and
  // 0.00001 is written out but 0.000001 becomes 1e-6. NaN and the infinities have no JSON number,
  // so they become null.
  const Case cases[] = {
      {3, "3.0"},
      {0.1, "0.1"},
      {0.25, "0.25"},
      {1e15, "1000000000000000.0"},
      {9007199254740991.0, "9007199254740991.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {-1920, "-1920.0"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {2.5e300, "2.5e+300"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    write_f64(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Writer, FloatsTakeTheGeneralFormWhateverWayTheyAreWritten) {
  // Fractions of every size the fixed form covers, whole numbers around 2^53,
  // and random bit patterns: the writer's text is the general form's.
  std::vector<double> values;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // The remainder is 0 to 23, so the scale runs from 1e-8 to 1e15. The cast comes before the
    // subtraction because an unsigned remainder below 8 would wrap.
    const double scale = std::pow(10.0, static_cast<int>(rng() % 24) - 8);
    values.push_back(static_cast<double>(rng() % 100000) / 7.0 * scale);
    values.push_back(-static_cast<double>(rng() % 1000) / 1000.0 * scale);
    values.push_back(std::ldexp(1.0, 53) + static_cast<double>(rng() % 64) - 32);
    const std::uint64_t bits = rng();
    double random;
    std::memcpy(&random, &bits, sizeof random);
    if (std::isfinite(random)) values.push_back(random);
  }
  for (double d : values) {
    std::string written;
    write_f64(written, d);
    std::string general;
    internal::append_float_json(general, d);
    ASSERT_EQ(written, general) << d;
    auto back = parse_value(written);
    // A whole number written without its fraction would read back as an integer, so the kind is
    // checked before the value.
    ASSERT_TRUE(back && back->if_f64()) << written;
    EXPECT_EQ(back->as_f64(), d) << written;
  }
}

TEST(Writer, ScalarsAndStrings) {
  std::string out;
  write_u64(out, 18446744073709551615ull);
  out.push_back(' ');
  write_i64(out, -2147483648);
  out.push_back(' ');
  write_string(out, "q\"b\\t\tc\x01/\xC3\xA9\x7F\x1F\b\f\n\r");
  out.push_back(' ');
  write_uuid(out, *Uuid::parse("67E5504410B1426F9247BB680E5FE0C8"));
  EXPECT_EQ(out,
            "18446744073709551615 -2147483648 \"q\\\"b\\\\t\\tc\\u0001/\xC3\xA9\x7F\\u001f\\b\\f\\n\\r\" "
            "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"");

  // Escapes before, across and after the 16-byte blocks the writer checks at once.
  const std::pair<std::string_view, std::string_view> strings[] = {
      {"", R"("")"},
      {"a plain text longer than one block", R"("a plain text longer than one block")"},
      {"sixteen bytes ok\"", R"("sixteen bytes ok\"")"},
      {"\n0123456789abcdef0123456789abcdef\t", R"("\n0123456789abcdef0123456789abcdef\t")"},
  };
  for (const auto& [in, want] : strings) {
    std::string written = "[";
    // Starting from a string that holds a byte already shows that write_string appends.
    write_string(written, in);
    EXPECT_EQ(written, "[" + std::string(want)) << in;
  }
}

TEST(Writer, RoundTripsValues) {
  const char* docs[] = {
      R"({"b":[1,-2,3.5,1e+16,"x\ny",true,false,null,{}],"a":{"z":[],"y":-0.0}})",
      R"([18446744073709551615,-9223372036854775808,5e-324,"\u0000\u001f\"\\"])",
      R"("é/\u007f")",
  };
  for (const char* doc : docs) {
    auto v = parse_value(doc);
    ASSERT_TRUE(v) << doc;
    std::string once = to_text(*v);
    auto again = parse_value(once);
    ASSERT_TRUE(again) << once;
    EXPECT_EQ(*again, *v) << doc;
    // Values compare equal whatever their key order, so it takes the text to show that the order
    // is kept.
    EXPECT_EQ(to_text(*again), once) << doc;
  }
  auto v = parse_value(" { \"a\" : [ 1 , 2.50 ] } ");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_text(*v), R"({"a":[1,2.5]})");
}

}  // namespace
}  // namespace zintu::json::writer_test
