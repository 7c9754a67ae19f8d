// The bounds of what an agent hands the intelligence tools: its context
// records and its query.
#include <gtest/gtest.h>

#include <vector>

#include "intelligence/tool_request.h"
#include "test_support.h"

namespace zintu::intelligence::request_checks_test {
namespace {

using host::testing::outcome_message;

const std::string kIdMessage = "Context record IDs must be unique, 1\u201364 ASCII letters, digits, underscores or hyphens";
const std::string kTextMessage = "Each original context record must contain 1\u20131024 UTF-8 bytes without NUL";

TEST(ContextRecords, IdentifiersAndTextsWithinTheirBounds) {
  using Records = std::vector<ContextRecord>;
  struct Case {
    std::string name;
    Records records;
    std::string want;
  };
  auto ellipses = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "\u2026";
    return text;
  };
  const std::string nul_first = std::string(1, '\0') + "x";
  const std::string nul_last = std::string("x") + '\0';
  const Case cases[] = {
      {"none", {}, "ok"},
      {"seventeen bad ones", Records(17, ContextRecord{"", ""}), "Provide at most 16 context records"},
      {"an id of 64", {{std::string(64, 'a'), "t"}}, "ok"},
      {"an id of 65", {{std::string(65, 'a'), "t"}}, kIdMessage},
      {"an empty id", {{"", "t"}}, kIdMessage},
      {"an id with a dot", {{"a.b", "t"}}, kIdMessage},
      {"an id with a space", {{"a b", "t"}}, kIdMessage},
      {"a non-ASCII letter", {{"caf\u00e9", "t"}}, kIdMessage},
      {"letters of either case, digits, _ and -", {{"aZ09_-", "t"}, {"A", "t"}, {"a", "t"}}, "ok"},
      {"a repeat before its bad text", {{"x", "t"}, {"x", ""}}, kIdMessage},
      {"a text of 1024", {{"x", std::string(1024, 't')}}, "ok"},
      {"a text of 1025", {{"x", std::string(1025, 't')}}, kTextMessage},
      // Three bytes each: 341 of them fit, 342 do not.
      {"341 ellipses", {{"x", ellipses(341)}}, "ok"},
      {"342 ellipses", {{"x", ellipses(342)}}, kTextMessage},
      {"an empty text", {{"x", ""}}, kTextMessage},
      {"a text of spaces", {{"x", "   "}}, "ok"},
      {"a NUL first", {{"x", nul_first}}, kTextMessage},
      {"a NUL last", {{"x", nul_last}}, kTextMessage},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_message(validate_context_records(c.records)), c.want) << c.name;
  // 16 records pass the count.
  Records sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back({"r" + std::to_string(i), "t"});
  EXPECT_EQ(outcome_message(validate_context_records(sixteen)), "ok");
}

TEST(QueryText, NotEmptyWithinFourKibibytes) {
  const std::string bad = "Provide a nonempty query of at most 4096 UTF-8 bytes";
  struct Case {
    std::string query;
    std::string want;
  };
  const Case cases[] = {
      {std::string(4096, 'q'), "ok"},
      {std::string(4097, 'q'), bad},
      // Spaces count towards the length.
      {" " + std::string(4095, 'q') + " ", bad},
      {"", bad},
      {" \n\t\r\n ", bad},
      {"\u3000\u00a0", bad},
      {" x ", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_message(check_query_text(c.query)), c.want) << c.query.size();
}

}  // namespace
}  // namespace zintu::intelligence::request_checks_test
