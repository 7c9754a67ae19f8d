#include "zintu/json/value.h"

#include <gtest/gtest.h>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::json::value_test {
namespace {

Value parsed(std::string_view text) {
  auto v = parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

TEST(Value, EqualityTellsNumberKindsApartAndIgnoresKeyOrder) {
  EXPECT_NE(parsed("1"), parsed("1.0"));
  EXPECT_NE(parsed("1"), parsed("-1"));
  EXPECT_EQ(parsed("-0.0"), parsed("0.0"));
  EXPECT_EQ(Value(5), parsed("5"));
  EXPECT_EQ(Value(-5), parsed("-5"));
  EXPECT_EQ(parsed(R"({"a":1,"b":[true,null]})"), parsed(R"({"b":[true,null],"a":1})"));
  EXPECT_NE(parsed(R"({"a":1})"), parsed(R"({"a":1,"b":2})"));
  EXPECT_NE(parsed(R"({"a":1,"b":2})"), parsed(R"({"a":1,"c":2})"));
  EXPECT_NE(parsed("[1,2]"), parsed("[2,1]"));
  EXPECT_NE(parsed(R"("1")"), parsed("1"));

  std::string big_a = "{", big_b = "{";
  for (int i = 0; i < 40; ++i) {
    big_a += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
    big_b += (i ? "," : "") + ("\"k" + std::to_string(39 - i) + "\":" + std::to_string(39 - i));
  }
  EXPECT_EQ(parsed(big_a + "}"), parsed(big_b + "}"));
  EXPECT_NE(parsed(big_a + ",\"x\":1}"), parsed(big_b + ",\"x\":2}"));
}

TEST(Value, ObjectSetKeepsFirstPlace) {
  Object o;
  o.insert_or_assign("b", 1);
  o.insert_or_assign("a", 2);
  o.insert_or_assign("b", 3);
  EXPECT_EQ(to_text(Value(std::move(o))), R"({"b":3,"a":2})");
}

// Values built in code may nest beyond what the reader accepts: comparing,
// writing and dropping them must not recurse.
TEST(Value, DeepValuesDoNotExhaustTheStack) {
  constexpr int kDepth = 100000;
  auto build = [] {
    Value v = Array{};
    for (int i = 0; i < kDepth; ++i) {
      Array outer;
      outer.push_back(std::move(v));
      v = Value(std::move(outer));
    }
    return v;
  };
  Value a = build();
  Value b = build();
  EXPECT_EQ(a, b);
  std::string text = to_text(a);
  EXPECT_EQ(text.size(), 2u * (kDepth + 1));
}

}  // namespace
}  // namespace zintu::json::value_test
