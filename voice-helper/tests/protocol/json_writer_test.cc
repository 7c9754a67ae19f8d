// The output form: compact, keys sorted at every depth, "\/", and values that
// cannot be written refused.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "protocol/constants.h"
#include "protocol/json_writer.h"

namespace zintu::voice::protocol::json_writer_test {
namespace {

using nlohmann::json;

// Checks the exact text produced by write_json, and that it returns no text for a value it
// refuses. Accepted values are compared byte for byte, which pins key order, escapes and number
// forms. Refused ones cover the top-level type, non-finite numbers, binary data and nesting depth.
TEST(VoiceJsonWriterTest, WritesCompactSortedEscaped) {
  struct Case {
    json value;
    std::string_view want;
  };
  // 5.0 is written as 5, and the byte 0x7f is left as it is while 0x01 and 0x1f are escaped. An
  // invalid UTF-8 byte is replaced by U+FFFD, not refused.
  const Case cases[] = {
      {json::object(), "{}"},
      {json{{"b", 1}, {"a", json{{"d", json::array({2, json{{"z", 1}, {"y", 2}}})}, {"c", nullptr}}}},
       R"({"a":{"c":null,"d":[2,{"y":2,"z":1}]},"b":1})"},
      {json{{"s", "a/b\"c\\d\n\t\r\b\f\x01\x1f\x7f é ☃"}}, "{\"s\":\"a\\/b\\\"c\\\\d\\n\\t\\r\\b\\f\\u0001\\u001f\x7f é ☃\"}"},
      {json{{"i", -5}, {"u", 18446744073709551615ull}, {"f", 0.5}, {"g", 5.0}, {"h", 1e300}, {"t", true}},
       R"({"f":0.5,"g":5,"h":1e+300,"i":-5,"t":true,"u":18446744073709551615})"},
      {json{{"bad", "a\xff" "b"}}, "{\"bad\":\"a\xEF\xBF\xBD" "b\"}"},
  };
  for (const Case& c : cases) {
    const auto text = write_json(c.value);
    ASSERT_TRUE(text) << c.want;
    EXPECT_EQ(*text, c.want);
  }
}

TEST(VoiceJsonWriterTest, RefusesWhatCannotBeWritten) {
  json deep = json::object();
  json* at = &deep;
  // Starts at 1 because the outermost object is already one level: a bound of 3 would add two
  // more.
  for (std::size_t i = 1; i < kMaxJsonDepth; ++i) at = &((*at)["k"] = json::object());
  json deepest = deep;  // one level more than the bound allows
  // The copy has its own nodes, so the walk to its innermost object starts again here; "at" still
  // points into deep.
  json* tip = &deepest;
  while (!tip->empty()) tip = &(*tip)["k"];
  (*tip)["k"] = json::array();
  // Only an object is accepted at the top level, so even a plain array or string is refused.
  const json cases[] = {
      json::array(),
      json("text"),
      json{{"v", std::numeric_limits<double>::quiet_NaN()}},
      json{{"v", json::array({std::numeric_limits<double>::infinity()})}},
      json{{"v", json::binary({1, 2})}},
      deepest,
  };
  for (const json& c : cases) EXPECT_FALSE(write_json(c)) << c.type_name();
  EXPECT_TRUE(write_json(deep));
}

}  // namespace
}  // namespace zintu::voice::protocol::json_writer_test
