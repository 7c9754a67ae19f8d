/*
 * Pins down the capability rules of space members and the JSON forms of the people types: which
 * fields may be left out, which defaults they take, how repeats are settled and what a refusal
 * says. The JSON tests hand `read_both` an input text and the text expected when the value is
 * written back, then check the returned value where the text would not show enough. Refusals are
 * tables of input and full message, run through the shared helpers from cases.h. Ids are spelled
 * with the constants below, so values and expected texts both rest on the order of those
 * constants.
 */
#include "zintu/domain/people.h"

#include <gtest/gtest.h>

#include "cases.h"

namespace zintu::domain::people_test {
namespace {

using testing::Case;
using C = SpaceCapability;

// The ids differ in their last digits and sort kA, kB, kM. Several tests feed kB before kA, so a
// text that comes back with kA first shows that the container orders its ids.
const std::string kA = "00000000-0000-0000-0000-00000000000a";
const std::string kB = "00000000-0000-0000-0000-00000000000b";
const std::string kM = "00000000-0000-0000-0000-0000000000aa";

// Writes one digit per capability in flag order, so that a single comparison covers the whole set
// and a failed one shows which position differs.
std::string caps(const SpaceMember& m) {
  std::string out;
  for (bool f : m.capabilities().flags) out.push_back(f ? '1' : '0');
  return out;
}

// The role sets the starting capabilities, then an override replaces a single one in either
// direction. Without ControlAgents the other capabilities drop to false, except ManageSharing. An
// owner who loses control therefore goes from 111111 to 000100, and a viewer granted
// ConfigureAgents and LocalComputer still ends at 000000.
TEST(SpaceMember, CapabilitiesFollowTheRoleTheOverridesAndControl) {
  struct Row {
    SpaceRole role;
    std::map<SpaceCapability, bool> overrides;
    // Positions are ControlAgents, ConfigureAgents, ApprovePermissions, ManageSharing,
    // UseSubscriptions, LocalComputer, so an editor's 110010 means control, configuration and
    // subscriptions.
    const char* want;  // ControlAgents … LocalComputer
  };
  const Row rows[] = {
      {SpaceRole::Owner, {}, "111111"},
      {SpaceRole::Editor, {}, "110010"},
      {SpaceRole::Operator, {}, "100010"},
      {SpaceRole::Viewer, {}, "000000"},
      {SpaceRole::Operator, {{C::ConfigureAgents, true}}, "110010"},
      {SpaceRole::Viewer, {{C::ConfigureAgents, true}, {C::LocalComputer, true}}, "000000"},
      {SpaceRole::Viewer, {{C::ControlAgents, true}, {C::ApprovePermissions, true}}, "101000"},
      {SpaceRole::Viewer, {{C::ManageSharing, true}}, "000100"},
      {SpaceRole::Editor, {{C::ControlAgents, false}}, "000000"},
      {SpaceRole::Owner, {{C::ControlAgents, false}}, "000100"},
      {SpaceRole::Owner, {{C::UseSubscriptions, false}}, "111101"},
  };
  for (const Row& r : rows) {
    // Prints the role number and the override count, since the rows carry no name of their own.
    EXPECT_EQ(caps(SpaceMember{r.role, r.overrides}), r.want) << static_cast<int>(r.role) << " " << r.overrides.size();
  }
}

TEST(PeopleJson, PersonDefaultsAndOmissions) {
  // The input lacks `color` and puts `name` first. What is written back starts with `id` and
  // spells out Mint, while `host`, `account_user`, `devices` and `desktops` stay out as long as
  // they hold their defaults.
  Person p = testing::read_both<Person>(R"({"name":"Ann","id":")" + kA + R"("})",
                                        R"({"id":")" + kA + R"(","name":"Ann","color":"Mint"})");
  EXPECT_FALSE(p.host);
  EXPECT_FALSE(p.account_user);
  p.host = true;
  p.account_user = "u";
  // Both containers are filled with kB first, yet the expected text lists kA first. The membership
  // of kB has `create_spaces` false, which is why its object shows the role alone.
  p.devices = {*Uuid::parse(kB), *Uuid::parse(kA)};
  p.desktops[*Uuid::parse(kB)] = {DesktopRole::Member, false};
  p.desktops[*Uuid::parse(kA)] = {DesktopRole::Admin, true};
  const std::string full = R"({"id":")" + kA + R"(","name":"Ann","color":"Mint","host":true,"account_user":"u",)" +
                           R"("devices":[")" + kA + R"(",")" + kB + R"("],"desktops":{")" + kA +
                           R"(":{"role":"Admin","create_spaces":true},")" + kB + R"(":{"role":"Member"}}})";
  EXPECT_EQ(json::to_json(p), full);
  // Repeats: a device named twice is held once, a desktop named twice keeps the later membership.
  Person again = testing::read_both<Person>(
      R"([")" + kA + R"(","Ann","Mint",true,"u",[")" + kB + R"(",")" + kA + R"(",")" + kB + R"("],{")" + kB +
          R"(":["Admin"],")" + kA + R"(":{"role":"Admin","create_spaces":true},")" + kB + R"(":{"role":"Member"}}])",
      full);
  // The array form takes the fields in the order in which the object form writes them. For kB the
  // later Member entry replaces the earlier Admin one entirely, so the result equals `p`.
  EXPECT_EQ(again, p);

  testing::read_both<DesktopMembership>(R"({"role":"Admin"})", R"({"role":"Admin"})");
  // One element is enough here because `create_spaces` has a default.
  testing::read_both<DesktopMembership>(R"(["Member"])", R"({"role":"Member"})");

  // A present null is not the same as an absent field: `host` may be left out but may not be null.
  // Keys of `desktops` must parse as UUIDs, and an unknown field is refused rather than skipped.
  const Case text[] = {
      {R"({"id":")" + kA + R"("})", "missing field `name`"},
      {R"({"id":")" + kA + R"(","name":"A","host":null})", "invalid type: null, expected a boolean"},
      {R"({"id":")" + kA + R"(","name":"A","devices":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":")" + kA + R"(","name":"A","desktops":[]})", "invalid type: sequence, expected a map"},
      {R"({"id":")" + kA + R"(","name":"A","desktops":{"x":{"role":"Admin"}}})",
       "UUID parsing failed: invalid character: found `x` at 0"},
      {R"({"id":")" + kA + R"(","name":"A","hosted":true})",
       "unknown field `hosted`, expected one of `id`, `name`, `color`, `host`, `account_user`, `devices`, `desktops`"},
      {R"([")" + kA + R"("])", "invalid length 1, expected struct Person with 7 elements"},
  };
  testing::expect_text_refusals<Person>(text);
  const Case membership[] = {
      {R"({"role":"Admin","x":1})", "unknown field `x`, expected `role` or `create_spaces`"},
      {R"({"role":"Owner"})", "unknown variant `Owner`, expected `Admin` or `Member`"},
  };
  testing::expect_text_refusals<DesktopMembership>(membership);
}

TEST(PeopleJson, SpaceAndMemberForms) {
  // Ends with a comma, so whatever is appended has to supply at least one more field.
  const std::string head = R"({"id":")" + kA + R"(","desktop":")" + kB + R"(","name":"Main",)";
  // `members` is required and is written even when empty, whereas empty `default_accounts` and
  // unset `default` and `personal` leave no trace in the text.
  Space s = testing::read_both<Space>(
      head + R"("main_agent":")" + kM + R"(","layout":"Grid","members":{}})",
      head + R"("color":"Mint","main_agent":")" + kM + R"(","layout":"Grid","members":{}})");
  EXPECT_FALSE(s.default_);
  EXPECT_FALSE(s.personal);
  s.default_ = true;
  s.personal = *Uuid::parse(kA);
  // Overrides and default accounts are entered in reverse, LocalComputer before ControlAgents and
  // Cursor before Codex. The expected text has them in the order of the variant lists in the
  // messages below.
  s.members[*Uuid::parse(kA)] = SpaceMember{SpaceRole::Owner, {{C::LocalComputer, false}, {C::ControlAgents, true}}};
  s.default_accounts[Provider::Cursor] = *Uuid::parse(kA);
  s.default_accounts[Provider::Codex] = *Uuid::parse(kB);
  EXPECT_EQ(json::to_json(s), head + R"("color":"Mint","default":true,"personal":")" + kA + R"(","main_agent":")" +
                                  kM + R"(","layout":"Grid","members":{")" + kA +
                                  R"(":{"role":"Owner","overrides":{"ControlAgents":true,"LocalComputer":false}}},)" +
                                  R"("default_accounts":{"Codex":")" + kB + R"(","Cursor":")" + kA + R"("}})");
  // Nine elements: default_accounts takes its default.
  testing::read_both<Space>(
      R"([")" + kA + R"(",")" + kB + R"(","Main","Blue",false,null,")" + kM + R"(","Tiled",{}])",
      head + R"("color":"Blue","main_agent":")" + kM + R"(","layout":"Tiled","members":{}})");

  testing::read_both<SpaceMember>(R"({"role":"Viewer"})", R"({"role":"Viewer"})");
  // When an override key is repeated, the later value wins, so the viewer ends up with
  // ManageSharing, which does not depend on ControlAgents.
  SpaceMember m = testing::read_both<SpaceMember>(R"({"role":"Viewer","overrides":{"ManageSharing":false,"ManageSharing":true}})",
                                                  R"({"role":"Viewer","overrides":{"ManageSharing":true}})");
  EXPECT_TRUE(m.capabilities().has(C::ManageSharing));

  // The length in the array error is the index of the first element that is absent and has no
  // default, not the number given. With three elements, `color`, `default` and `personal` take
  // defaults and `main_agent` at index 6 fails, hence length 6. Variant names are matched with
  // their case, so `codex` is refused.
  const Case text[] = {
      {head + R"("main_agent":")" + kM + R"(","layout":"Grid"})", "missing field `members`"},
      {R"([")" + kA + R"(",")" + kB + R"(","Main"])", "invalid length 6, expected struct Space with 10 elements"},
      {head + R"("main_agent":")" + kM + R"(","layout":"Grid","members":{},"default_accounts":{"codex":")" + kA +
           R"("}})",
       "unknown variant `codex`, expected one of `Codex`, `Claude`, `Grok`, `Antigravity`, `OpenCode`, `Cursor`"},
  };
  testing::expect_text_refusals<Space>(text);
  const Case member[] = {
      {R"({"role":"Owner","overrides":{"controlAgents":true}})",
       "unknown variant `controlAgents`, expected one of `ControlAgents`, `ConfigureAgents`, `ApprovePermissions`, "
       "`ManageSharing`, `UseSubscriptions`, `LocalComputer`"},
      {R"({"role":"Admin"})", "unknown variant `Admin`, expected one of `Owner`, `Editor`, `Operator`, `Viewer`"},
      {R"({"role":"Owner","note":1})", "unknown field `note`, expected `role` or `overrides`"},
  };
  testing::expect_text_refusals<SpaceMember>(member);
}

TEST(PeopleJson, SharingAndUsage) {
  // A variant without content may also come as a map with a null value; it is written back as the
  // plain string.
  testing::read_both<AccountSharing>(R"({"owner":")" + kA + R"(","scope":{"OnlyMe":null}})",
                                     R"({"owner":")" + kA + R"(","scope":"OnlyMe"})");
  // The input names kB twice among three ids. Two are held, with kA first.
  AccountSharing s = testing::read_both<AccountSharing>(
      R"({"scope":{"Spaces":[")" + kB + R"(",")" + kA + R"(",")" + kB + R"("]},"owner":")" + kA + R"("})",
      R"({"owner":")" + kA + R"(","scope":{"Spaces":[")" + kA + R"(",")" + kB + R"("]}})");
  EXPECT_EQ(std::get<AccountScope::Spaces>(s.scope.v).ids.size(), 2u);
  testing::read_both<AccountSharing>(R"([")" + kA + R"(",{"People":[]}])",
                                     R"({"owner":")" + kA + R"(","scope":{"People":[]}})");

  // `person` may be absent from an object, but unlike the optional fields of Person and Space it
  // is written as an explicit null. The revision is the largest unsigned 64-bit value and has to
  // come through without loss.
  AccountUsage u = testing::read_both<AccountUsage>(
      R"({"account":")" + kA + R"(","turns":3,"last_revision":18446744073709551615})",
      R"({"account":")" + kA + R"(","person":null,"turns":3,"last_revision":18446744073709551615})");
  EXPECT_FALSE(u.person);

  // `Spaces` carries a list, so its bare name is refused, with a message other than the one for an
  // unknown variant.
  const Case sharing[] = {
      {R"({"owner":")" + kA + R"("})", "missing field `scope`"},
      {R"({"owner":")" + kA + R"(","scope":"Spaces"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"owner":")" + kA + R"(","scope":"Nobody"})",
       "unknown variant `Nobody`, expected one of `OnlyMe`, `Spaces`, `People`"},
      {R"({"owner":")" + kA + R"(","scope":"OnlyMe","x":1})", "unknown field `x`, expected `owner` or `scope`"},
  };
  testing::expect_text_refusals<AccountSharing>(sharing);
  // In the array form `person` has to be present, if just as null: a lone account fails at length
  // 1, and three elements fail at length 3 because `last_revision` has no default.
  const Case usage[] = {
      {R"([")" + kA + R"("])", "invalid length 1, expected struct AccountUsage with 4 elements"},
      {R"([")" + kA + R"(",null,3])", "invalid length 3, expected struct AccountUsage with 4 elements"},
      {R"({"account":")" + kA + R"(","turns":-1,"last_revision":0})", "invalid value: integer `-1`, expected u64"},
  };
  testing::expect_text_refusals<AccountUsage>(usage);

  // Buffered reads of the spaces enums name "string or map".
  const Case buffered[] = {
      {R"({"owner":")" + kA + R"(","scope":5})", "invalid type: integer `5`, expected string or map"},
  };
  testing::expect_value_failures<AccountSharing>(buffered);
}

}  // namespace
}  // namespace zintu::domain::people_test
