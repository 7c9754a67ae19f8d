/*
 * Checks how a BrowserOperation is read from JSON text and from a parsed value, with the focus on
 * variants without fields, 32-bit bounds and exact refusal messages. Variants without fields are
 * written as a bare string, and those with fields as an object with one key. No ids occur in these
 * inputs, so the tables go to the helpers as they stand and the columns can be counted straight
 * from each row.
 */
#include "zintu/commands/browser_operation.h"

#include <gtest/gtest.h>

#include "samples.h"
#include "zintu/json/codec.h"

namespace zintu::commands_test::browser_operation_test {
namespace {

using commands::BrowserOperation;

constexpr std::string_view kNames =
    "`Navigate`, `Back`, `Forward`, `Reload`, `Stop`, `Snapshot`, `Click`, `Type`, `Scroll`, `Evaluate`";

TEST(BrowserOperation, EveryVariantRoundTrips) { expect_every_variant_round_trips<BrowserOperation>(); }

// A variant without fields may be given as its name or as an object that maps the name to null,
// and both are written back as the bare name. An empty object is no substitute for null, as the
// Back row in TextRefusals shows.
TEST(BrowserOperation, UnitVariantsReadAsStringOrNullObject) {
  for (const char* text : {R"("Reload")", R"({"Reload":null})", R"( { "Reload" : null } )"}) {
    auto op = json::from_text<BrowserOperation>(text);
    ASSERT_TRUE(op) << text << ": " << op.error().message();
    // Reload is the fourth name in kNames, so its zero-based index is 3.
    EXPECT_EQ(op->v.index(), 3u) << text;
    EXPECT_EQ(json::to_json(*op), R"("Reload")");
  }
  auto op = json::from_value<BrowserOperation>(json::parse_value(R"({"Back":null})").value());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->v.index(), 1u);
}

// The array form fills x and then y, so [0,600] must equal the object with x 0 and y 600. It works
// in text only; the value reader refuses a sequence as the body of a variant.
TEST(BrowserOperation, ScrollFormsAndBounds) {
  auto object = json::from_text<BrowserOperation>(R"({"Scroll":{"x":0,"y":600}})");
  auto array = json::from_text<BrowserOperation>(R"({"Scroll":[0,600]})");
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, *array);
  EXPECT_EQ(*object, (BrowserOperation{BrowserOperation::Scroll{0, 600}}));

  // Both ends of the signed 32-bit range are still accepted. TextRefusals holds the neighbours one
  // step outside, 2147483648 and -2147483649.
  auto extremes = json::from_text<BrowserOperation>(R"({"Scroll":{"x":-2147483648,"y":2147483647}})");
  ASSERT_TRUE(extremes);
  EXPECT_EQ(*extremes, (BrowserOperation{BrowserOperation::Scroll{INT32_MIN, INT32_MAX}}));
}

TEST(BrowserOperation, TextRefusals) {
  // A number that is too large is an invalid value, while 1.0 and true are invalid types. For x
  // 2147483648 the ten digits fill columns 16 to 25, and the error points at the last one. A third
  // Scroll element is refused at column 18, where it begins.
  const Case cases[] = {
      {R"("Navigate")", "invalid type: unit variant, expected struct variant at line 1 column 10"},
      {R"("navigate")", "unknown variant `navigate`, expected one of " + std::string(kNames) + " at line 1 column 10"},
      {R"({"Back":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {R"({"Navigate":null})", "invalid type: null, expected struct variant BrowserOperation::Navigate at line 1 column 16"},
      {R"({"Navigate":"https://x"})",
       "invalid type: string \"https://x\", expected struct variant BrowserOperation::Navigate at line 1 column 23"},
      {R"({"Navigate":{"url":"a","url":"a"}})", "duplicate field `url` at line 1 column 28"},
      {R"({"Navigate":{"url":"a","title":"t"}})", "unknown field `title`, expected `url` at line 1 column 30"},
      {R"({"Type":{"selector":"#q"}})", "missing field `text` at line 1 column 25"},
      {R"({"Type":["#q"]})", "invalid length 1, expected struct variant BrowserOperation::Type with 2 elements at line 1 column 14"},
      {R"({"Scroll":{"x":2147483648,"y":0}})", "invalid value: integer `2147483648`, expected i32 at line 1 column 25"},
      {R"({"Scroll":{"x":0,"y":-2147483649}})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 32"},
      {R"({"Scroll":{"x":1.0,"y":0}})", "invalid type: floating point `1.0`, expected i32 at line 1 column 18"},
      {R"({"Scroll":{"x":true,"y":0}})", "invalid type: boolean `true`, expected i32 at line 1 column 19"},
      {R"({"Scroll":{"X":1,"y":0}})", "unknown field `X`, expected `x` or `y` at line 1 column 14"},
      {R"({"Scroll":[0,600,5]})", "trailing characters at line 1 column 18"},
      {R"({"Back":null,"Stop":null})", "expected value at line 1 column 13"},
  };
  expect_text_failures<BrowserOperation>(cases);
}

TEST(BrowserOperation, ValueRefusals) {
  // A quoted number is not converted, so "1" fails for x. A bare 5 names the two shapes a variant
  // can take, a string or a map.
  const Case cases[] = {
      {R"("Navigate")", "invalid type: unit variant, expected struct variant"},
      {R"({"Navigate":["https://x"]})", "invalid type: sequence, expected struct variant"},
      {R"({"Navigate":null})", "invalid type: unit value, expected struct variant"},
      {R"({"Navigate":{"url":"a","title":"t"}})", "unknown field `title`, expected `url`"},
      {R"({"Scroll":{"x":0,"y":2147483648}})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"Scroll":{"x":"1","y":0}})", "invalid type: string \"1\", expected i32"},
      {R"({"Type":{"text":"t"}})", "missing field `selector`"},
      {"5", "invalid type: integer `5`, expected string or map"},
  };
  expect_value_failures<BrowserOperation>(cases);
}

TEST(BrowserOperation, VariantNames) {
  // Evaluate is the last of ten names, so this check moves with any variant added before it. The
  // lookup is case-sensitive, as the lower-case spelling shows.
  EXPECT_EQ(commands::browser_operation_variant_from_str("Evaluate").value(), 9u);
  auto unknown = commands::browser_operation_variant_from_str("evaluate");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown variant `evaluate`, expected one of " + std::string(kNames));
}

}  // namespace
}  // namespace zintu::commands_test::browser_operation_test
