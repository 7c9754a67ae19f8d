// The typed params accessors: no conversion between JSON types.

#include <gtest/gtest.h>

#include "protocol/params.h"

namespace zintu::voice::protocol::params_test {
namespace {

using nlohmann::json;

// Reads one object of mixed values through the typed accessors and pins that a null, a missing
// key, a value of another type or params that are not an object give nullopt, while between number
// types an integer reads as a double and a fraction as an integer.
TEST(VoiceParamsTest, EachAccessorTakesOnlyItsType) {
  const json p = json::parse(R"({"s":"x","i":7,"f":-2.9,"big":1e19,"t":true,"one":1,"n":null,
                                 "a":["a","b"],"mixed":["a",1],"empty":[]})");
  EXPECT_EQ(param_string(p, "s"), "x");
  EXPECT_EQ(param_string(p, "i"), std::nullopt);
  EXPECT_EQ(param_string(p, "n"), std::nullopt);
  EXPECT_EQ(param_int(p, "i"), 7);
  // The fraction is cut toward zero; rounding down would give -3.
  EXPECT_EQ(param_int(p, "f"), -2);
  // 1e19 is above the largest signed 64-bit integer, about 9.22e18, and is neither clamped nor
  // wrapped.
  EXPECT_EQ(param_int(p, "big"), std::nullopt);
  EXPECT_EQ(param_int(p, "t"), std::nullopt);
  EXPECT_EQ(param_int(p, "s"), std::nullopt);
  EXPECT_EQ(param_double(p, "i"), 7.0);
  EXPECT_EQ(param_double(p, "f"), -2.9);
  EXPECT_EQ(param_double(p, "t"), std::nullopt);
  EXPECT_EQ(param_bool(p, "t"), true);
  EXPECT_EQ(param_bool(p, "one"), std::nullopt);
  EXPECT_EQ(param_string_array(p, "a"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(param_string_array(p, "empty"), std::vector<std::string>{});
  EXPECT_EQ(param_string_array(p, "mixed"), std::nullopt);
  EXPECT_EQ(param_string_array(p, "s"), std::nullopt);
  EXPECT_EQ(param_string(p, "missing"), std::nullopt);
  EXPECT_EQ(param_string(json::array(), "s"), std::nullopt);
}

}  // namespace
}  // namespace zintu::voice::protocol::params_test
