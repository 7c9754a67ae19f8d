#include "intelligence/request.h"

#include <gtest/gtest.h>

#include <string>

namespace zintu::intelligence::request_test {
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

}  // namespace
}  // namespace zintu::intelligence::request_test
