/*
 * Pins the JSON form of an entity id, an object whose single key names the kind and whose value is
 * the UUID. The loop runs through the kinds and compares what was read with an id built by
 * EntityId::of.
 */
#include "zintu/domain/entity_id.h"

#include <gtest/gtest.h>

#include "cases.h"

namespace zintu::domain::entity_id_test {
namespace {

using testing::Case;

const std::string kA = "00000000-0000-0000-0000-00000000000a";

TEST(EntityIdJson, EveryKindIsAOneKeyObject) {
  // Order matters: the index of a name must equal the numeric value of its Kind. A kind inserted
  // in the middle shifts those after it, and the loop bound of 15 must grow with the list.
  const char* kinds[] = {"Desktop", "Agent",   "Task", "Window",    "Profile", "Channel", "Team",  "Account",
                         "Device",  "Message", "Form", "Connector", "Skill",   "Space",   "Person"};
  for (int i = 0; i < 15; ++i) {
    std::string text = std::string(R"({")") + kinds[i] + R"(":")" + kA + R"("})";
    EntityId e = testing::read_both<EntityId>(text, text);
    EXPECT_EQ(static_cast<int>(e.kind()), i) << text;
    EXPECT_EQ(e.id().to_string(), kA);
    EXPECT_EQ(e, EntityId::of(static_cast<EntityId::Kind>(i), *Uuid::parse(kA)));
  }
  // A bare kind name is refused because it carries no id, and null cannot stand in for one.
  const Case text[] = {
      {R"("Agent")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Workflow":")" + kA + R"("})",
       "unknown variant `Workflow`, expected one of `Desktop`, `Agent`, `Task`, `Window`, `Profile`, `Channel`, "
       "`Team`, `Account`, `Device`, `Message`, `Form`, `Connector`, `Skill`, `Space`, `Person`"},
      {R"({"Agent":null})", "invalid type: null, expected a formatted UUID string"},
  };
  testing::expect_text_refusals<EntityId>(text);
}

}  // namespace
}  // namespace zintu::domain::entity_id_test
