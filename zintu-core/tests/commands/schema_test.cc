// The JSON Schema of the command vocabulary, as agents read it in the input
// schema of their command tool.
#include "zintu/json/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands/samples.h"
#include "json/schema_check.h"
#include "zintu/commands/browser_operation.h"
#include "zintu/json/writer.h"

namespace zintu::commands_test {
namespace {

using commands::BrowserOperation;

template <class T>
std::string own_schema() {
  json::SchemaGenerator g;
  return json::to_text(json::schema_to_json_value(g.full_schema(json::kOps<T>)));
}

// A data variant's branch: the single-key object around the variant's members.
std::string branch(std::string_view name, const std::string& members, std::string_view required) {
  return R"({"type":"object","properties":{")" + std::string(name) + R"(":{"type":"object","properties":{)" + members +
         R"(},"additionalProperties":false,"required":[)" + std::string(required) + R"(]}},"required":[")" +
         std::string(name) + R"("],"additionalProperties":false})";
}

TEST(CommandSchema, BrowserOperationListsUnitOperationsFirst) {
  const std::string text = R"({"type":"string"})";
  const std::string i32 = R"({"type":"integer","format":"int32"})";
  EXPECT_EQ(own_schema<BrowserOperation>(),
            R"({"oneOf":[{"type":"string","enum":["Back","Forward","Reload","Stop","Snapshot"]},)" +
                branch("Navigate", R"("url":)" + text, R"("url")") + "," +
                branch("Click", R"("selector":)" + text, R"("selector")") + "," +
                branch("Type", R"("selector":)" + text + R"(,"text":)" + text, R"("selector","text")") + "," +
                branch("Scroll", R"("x":)" + i32 + R"(,"y":)" + i32, R"("x","y")") + "," +
                branch("Evaluate", R"("script":)" + text, R"("script")") + "]}");
}

TEST(CommandSchema, AnIndependentValidatorAcceptsTheBrowserOperationsTheCodecsWrite) {
  const json::Enum& e = json_description(json::Tag<BrowserOperation>{});
  std::vector<std::string> valid;
  for (std::size_t i = 0; i < e.variants.size(); ++i) valid.push_back(variant_sample_text(e, i, 0));
  std::vector<std::string> invalid = {
      R"({"Snapshot":{}})",    R"({"Snapshot":null})",
      R"("Navigate")",         R"({"Scroll":{"x":0,"y":1.5}})",
      R"({"Scroll":{"x":0}})", R"({"Click":{"selector":"a"},"Back":null})",
      R"("Forwards")",
  };
  std::vector<json_test::SchemaCheck> checks = {{json::json_schema<BrowserOperation>(), valid, invalid}};
  EXPECT_EQ(json_test::independent_check(checks), "");
}

}  // namespace
}  // namespace zintu::commands_test
