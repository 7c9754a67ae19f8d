#include "intelligence/tool_request.h"

#include <gtest/gtest.h>

#include <string>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::intelligence::tool_request_test {
namespace {

TEST(IntelligenceRequestForm, OperationNamesAreExact) {
  auto recall = json::from_text<IntelligenceRequest>(R"({"operation":"recall","query":"q"})");
  ASSERT_TRUE(recall) << recall.error().message();
  EXPECT_EQ(*recall, (IntelligenceRequest{IntelligenceRequest::Recall{"q"}}));
  EXPECT_EQ(json::to_json(*recall), R"({"operation":"recall","query":"q"})");

  for (std::string_view name : {"Recall", "RECALL", "recall_"}) {
    const std::string text = R"({"operation":")" + std::string(name) + R"(","query":"q"})";
    auto r = json::from_text<IntelligenceRequest>(text);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().message().starts_with(
        "unknown variant `" + std::string(name) +
        "`, expected one of `recommend_workflow`, `recall`, `select_context`, `computer`"))
        << r.error().message();
  }
}

TEST(IntelligenceRequestForm, ReadsWhatTheSchemaAllowsAndRefusesTheRest) {
  struct Case {
    std::string text;
    // What it is written back as, or the refusal's message.
    std::string want;
    // Read from text only: a value holds each key once, and names null a
    // unit value.
    bool text_only = false;
  };
  const std::string recall = R"({"operation":"recall","query":"q"})";
  const std::string computer = R"({"operation":"computer","goal":"g","pid":4294967295,"window_id":18446744073709551615})";
  const Case cases[] = {
      {R"({"query":"q","operation":"recall"})", recall},
      {R"({"operation":"recall","query":"q","records":[]})", "unknown field `records`, expected `query`"},
      {R"({"operation":"select_context","query":"q","records":[]})",
       R"({"operation":"select_context","query":"q","records":[]})"},
      {R"({"operation":"select_context","query":"q"})", R"({"operation":"select_context","query":"q","records":[]})"},
      {R"({"operation":"select_context","query":"q","note":1})", "unknown field `note`, expected `query` or `records`"},
      {R"({"operation":"select_context","query":"q","records":[{"id":"a"}]})", "missing field `text`"},
      {R"({"operation":"computer","goal":"g","pid":4294967295,"window_id":18446744073709551615})", computer},
      {R"({"operation":"computer","goal":"g","pid":1})", "missing field `window_id`"},
      {R"({"operation":"computer","goal":"g","pid":1,"id":2})",
       "unknown field `id`, expected one of `goal`, `pid`, `window_id`"},
      {R"({"operation":"computer","goal":"g","pid":4294967296,"window_id":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"operation":"computer","goal":"g","pid":-1,"window_id":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"operation":"computer","goal":"g","pid":1.5,"window_id":1})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"operation":"computer","goal":"g","pid":"1","window_id":1})", R"(invalid type: string "1", expected u32)"},
      {R"({"operation":"recall","query":null})", "invalid type: null, expected a string", true},
      {R"({"operation":"recall","query":"q","query":"r"})", "duplicate field `query`", true},
      {R"({"operation":"recall","operation":"recall","query":"q"})", "duplicate field `operation`", true},
      {R"({"operation":7,"query":"q"})", "invalid type: integer `7`, expected variant identifier"},
      {"{}", "missing field `operation`"},
      {"[]", "missing field `operation`"},
      {R"("recall")", R"(invalid type: string "recall", expected internally tagged enum IntelligenceRequest)"},
      {R"(["recall","q"])", recall},
      // Lengths count the fields' values, after the operation.
      {R"(["recall"])", "invalid length 0, expected struct variant IntelligenceRequest::Recall with 1 element"},
      {R"(["recall","q","r"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["recommend_workflow"])",
       "invalid length 0, expected struct variant IntelligenceRequest::RecommendWorkflow with 1 element"},
      {R"(["select_context","q"])", R"({"operation":"select_context","query":"q","records":[]})"},
      {R"(["select_context"])",
       "invalid length 0, expected struct variant IntelligenceRequest::SelectContext with 2 elements"},
      {R"(["select_context","q",[],1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["computer","g",1])", "invalid length 2, expected struct variant IntelligenceRequest::Computer with 3 elements"},
  };
  for (const Case& c : cases) {
    // From text, as the control endpoint reads it, and from a value, as the
    // tool bridge reads the tool's arguments: the same outcome.
    for (bool from_value : {false, true}) {
      if (from_value && c.text_only) continue;
      std::expected<IntelligenceRequest, AppError> read;
      if (from_value) {
        auto value = json::parse_value(c.text);
        ASSERT_TRUE(value) << c.text;
        read = json::from_value<IntelligenceRequest>(*value);
      } else {
        read = json::from_text<IntelligenceRequest>(c.text);
      }
      const std::string got = read ? json::to_json(*read) : read.error().message();
      EXPECT_TRUE(got.starts_with(c.want)) << c.text << (from_value ? " as a value" : "") << "\n got: " << got;
    }
  }
}

TEST(AdviceRouteForm, WorkflowsInByteOrderAndAMemberOrNull) {
  const Uuid member = *Uuid::parse("0b8f3c2e-6a4d-4f7e-9a1b-2c3d4e5f6a7b");
  AdviceRoute route{{domain::WorkflowRole::Feature, std::nullopt}, "Builds features", {"b", "a", "b"}};
  EXPECT_EQ(json::to_json(advice_route_to_value(route)),
            R"({"selection":{"role":"feature","member":null},"description":"Builds features","workflows":["a","b"]})");
  route.selection.member = member;
  EXPECT_EQ(json::to_json(*advice_route_to_value(route).as_object().find("selection")->as_object().find("member")),
            "\"0b8f3c2e-6a4d-4f7e-9a1b-2c3d4e5f6a7b\"");
}

}  // namespace
}  // namespace zintu::intelligence::tool_request_test
