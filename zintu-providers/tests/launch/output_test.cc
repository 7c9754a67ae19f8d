#include "zintu/launch/output.h"

#include <gtest/gtest.h>

#include <set>

#include "zintu/json/reader.h"
#include "zintu/json/uuid.h"
#include "zintu/json/writer.h"
#include "zintu/launch/conversions.h"

namespace zintu::providers::output_test {
namespace {

json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

TEST(OutputTest, ContentToText) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  const Case cases[] = {
      {"null", ""},
      {R"("plain")", "plain"},
      {R"(["a",{"text":"b"},3])", "a\nb\n3"},
      {R"([null,[1],{"type":"x"}])", "null\n[1]\n{\"type\":\"x\"}"},
      {"[]", ""},
      {R"({"type":"image"})", R"({"type":"image"})"},
      {R"({"text":"t","type":"text"})", "t"},
      {R"({"text":5})", R"({"text":5})"},
      {"true", "true"},
      {"2.5", "2.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_to_text(parse(c.json)), c.want) << c.json;
}

TEST(OutputTest, FirstFields) {
  const json::Value v = parse(R"({"sessionId":5,"session_id":"s1","neg":-1,"frac":2.5,"exp":3.0,"n":7,"big":1e3})");
  EXPECT_EQ(first_string_field(v, {"sessionId", "session_id"}), "s1");
  EXPECT_EQ(first_string_field(v, {"missing"}), std::nullopt);
  EXPECT_EQ(first_string_field(parse(R"(["s1"])"), {"0"}), std::nullopt);
  EXPECT_EQ(first_u64_field(v, {"neg", "frac", "exp", "big", "n"}), 7u);
  EXPECT_EQ(first_u64_field(v, {"sessionId"}), 5u);
  EXPECT_EQ(first_u64_field(v, {"session_id"}), std::nullopt);
  EXPECT_EQ(first_f64_field(v, {"session_id", "neg"}), -1.0);
  EXPECT_EQ(first_f64_field(v, {"frac"}), 2.5);
  EXPECT_EQ(first_f64_field(v, {"n"}), 7.0);
  EXPECT_EQ(first_f64_field(parse("3"), {"n"}), std::nullopt);
}

TEST(OutputTest, TruncateForDisplay) {
  const std::string twenty(20, 'x');
  EXPECT_EQ(truncate_for_display(twenty, 20), twenty);
  EXPECT_EQ(truncate_for_display(twenty, 10), "xxxxxxxxxx… [truncated 10 bytes]");
  // A three-byte character at offset 9 is not split.
  const std::string text = "123456789€abcdefgh";
  EXPECT_EQ(truncate_for_display(text, 10), "123456789… [truncated 11 bytes]");
  EXPECT_EQ(truncate_for_display(text, 0), "… [truncated 20 bytes]");
  EXPECT_EQ(truncate_for_display("", 0), "");
}

TEST(OutputTest, NewUuidText) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string id = new_uuid_text();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id, Uuid::parse(id).value().to_string());
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(ConversionsTest, Reshapings) {
  EXPECT_EQ(collect_mode_ids(parse(R"([{"id":"agent"},{"id":5},"x",{"id":"ask"}])").as_array()),
            (std::vector<std::string>{"agent", "ask"}));
  EXPECT_EQ(json::Value(env_map_to_name_value_list({})), parse("[]"));
  EXPECT_EQ(json::to_text(env_map_to_name_value_list({{"a", "1"}, {"B", "2"}})),
            R"([{"name":"B","value":"2"},{"name":"a","value":"1"}])");
  EXPECT_EQ(mcp_tool_labels("zintu", {"send", "read"}), (std::vector<std::string>{"mcp(zintu/send)", "mcp(zintu/read)"}));
  EXPECT_EQ(header_lines({{"b", "2"}, {"a", "1"}}), (std::vector<std::string>{"a: 1", "b: 2"}));

  EXPECT_EQ(message_or_errors_text("m", parse(R"({"errors":["e"]})")), "m");
  EXPECT_EQ(message_or_errors_text(std::nullopt, parse(R"({"errors":["e1","e2"]})")), "e1\ne2");
  EXPECT_EQ(message_or_errors_text(std::nullopt, parse(R"({"errors":null})")), "");
  EXPECT_EQ(message_or_errors_text(std::nullopt, parse(R"({"error":"x"})")), std::nullopt);

  json::Value rules = parse(R"j(["mcp(zintu/a)",1,"Bash","mcp(zintu/b)","mcp(other/a)"])j");
  remove_prefixed_strings(rules.as_array(), "mcp(zintu/");
  EXPECT_EQ(json::to_text(rules), R"j([1,"Bash","mcp(other/a)"])j");

  struct Named {
    std::string name;
    int n;
  };
  std::vector<Named> entries = {{"a", 1}, {"b", 2}, {"a", 3}, {"ab", 4}};
  remove_named_entries(entries, "a", [](const Named& e) { return e.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].n, 2);
  EXPECT_EQ(entries[1].n, 4);
}

}  // namespace
}  // namespace zintu::providers::output_test
