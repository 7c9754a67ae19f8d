/*
 * Pins the JSON form of a device with its grants and access, and the rule that decides whether a
 * device may both control a desktop and approve permissions on it. Good input is read, changed and
 * written back as exact text. Bad input sits in tables of text and message, where the messages for
 * text reading carry a line and column and those for already parsed values do not. The last test
 * leaves JSON aside and hands device lists straight to device_can_control_and_approve.
 */
#include "zintu/domain/device.h"

#include <gtest/gtest.h>

#include "cases.h"

namespace zintu::domain::device_test {
namespace {

using testing::Case;

// Serves as the desktop id in the JSON texts, while kB is the device id there. The rights test
// reuses both as two different desktops.
const std::string kA = "00000000-0000-0000-0000-00000000000a";
const std::string kB = "00000000-0000-0000-0000-00000000000b";

// Dereferences the parse result without a check, so the text must be a well-formed id; the calls
// in this file pass fixed ones.
Uuid id(const std::string& text) { return *Uuid::parse(text); }

TEST(DeviceJson, AccessAndConfigureAgentsAreLeftOutAtTheirDefaults) {
  // The grant omits configure_agents and the device omits access, so the checks after the read
  // show that both absences become defaults.
  const std::string grant = R"({"desktop":")" + kA + R"(","control":true,"approve_permissions":false})";
  Device d = testing::read_both<Device>(R"({"id":")" + kB + R"(","name":"phone","revoked":false,"grants":[)" +
                                            grant + "]}",
                                        R"({"id":")" + kB + R"(","name":"phone","revoked":false,"grants":[)" +
                                            grant + "]}");
  EXPECT_TRUE(d.access.is_default());
  ASSERT_EQ(d.grants.size(), 1u);
  EXPECT_FALSE(d.grants[0].configure_agents);

  // Any non-default member brings the whole access object back.
  d.access.settings = SettingsAccess::View;
  // A true flag has to reappear in the written grant, between control and approve_permissions, not
  // at the end.
  d.grants[0].configure_agents = true;
  EXPECT_EQ(json::to_json(d), R"({"id":")" + kB + R"(","name":"phone","revoked":false,"grants":[{"desktop":")" + kA +
                                  R"(","control":true,"configure_agents":true,"approve_permissions":false}],)" +
                                  R"("access":{"all_desktops":false,"control":false,"approve_permissions":false,)" +
                                  R"("settings":"view"}})");
  auto back = json::from_text<Device>(json::to_json(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);

  // The array forms: a device of four elements and a grant of exactly four.
  Device short_form = testing::read_both<Device>(
      R"([")" + kB + R"(","p",true,[[")" + kA + R"(",false,true,true]]])",
      R"({"id":")" + kB + R"(","name":"p","revoked":true,"grants":[{"desktop":")" + kA +
          R"(","control":false,"configure_agents":true,"approve_permissions":true}]})");
  // The third array element is revoked, and in the grant the order is desktop, control,
  // configure_agents, approve_permissions. Access has no element here, so four elements are enough
  // for a device.
  EXPECT_TRUE(short_form.revoked);
}

TEST(DeviceJson, Refusals) {
  // Leaves the object open after 83 characters, so a case can append members and its own closing
  // brace. With `,"access":null` added, null ends at column 83 + 10 + 4 = 97, the column expected
  // in the first case.
  const std::string head = R"({"id":")" + kB + R"(","name":"p","revoked":false,"grants":[])";
  // Leaving out access is fine but null is refused, and an access object that is present must be
  // complete. An unknown key is reported where the key ends, a missing member at the closing brace
  // of its object. An array of three is too short for a device, although the message speaks of
  // five elements.
  const Case text[] = {
      {head + R"(,"access":null})", "invalid type: null, expected struct DeviceAccess at line 1 column 97"},
      {head + R"(,"extra":1})",
       "unknown field `extra`, expected one of `id`, `name`, `revoked`, `grants`, `access` at line 1 column 91"},
      {head + R"(,"access":{"all_desktops":true,"control":true,"approve_permissions":true}})",
       "missing field `settings` at line 1 column 156"},
      {head + R"(,"access":{"all_desktops":true,"control":true,"approve_permissions":true,"settings":"Inherit"}})",
       "unknown variant `Inherit`, expected one of `inherit`, `hidden`, `view`, `manage` at line 1 column 176"},
      {R"({"id":")" + kB + R"(","name":"p","grants":[]})", "missing field `revoked` at line 1 column 68"},
      {R"([")" + kB + R"(","p",false])", "invalid length 3, expected struct Device with 5 elements at line 1 column 50"},
      {R"({"id":")" + kB + R"(","name":"p","revoked":false,"grants":[[")" + kA + R"(",true,true]]})",
       "invalid length 3, expected struct DeviceGrant with 4 elements at line 1 column 132"},
  };
  testing::expect_text_refusals<Device>(text);

  // In array form a grant needs exactly four elements. Only the object form may omit
  // configure_agents, since in an array the approval flag would slide into its place. Keys are
  // case-sensitive: `Control` is unknown even beside a valid `control`.
  const Case grants[] = {
      {R"([")" + kA + R"(",true])", "invalid length 3, expected struct DeviceGrant with 4 elements"},
      {R"([")" + kA + R"(",true,false])", "invalid length 3, expected struct DeviceGrant with 4 elements"},
      {R"([")" + kA + R"("])", "invalid length 1, expected struct DeviceGrant with 4 elements"},
      {"[]", "invalid length 0, expected struct DeviceGrant with 4 elements"},
      {R"([")" + kA + R"(",true,false,true,true])", "invalid length 5, expected fewer elements in array"},
      {R"({"desktop":")" + kA + R"(","control":true,"configure_agents":null,"approve_permissions":true})",
       "invalid type: unit value, expected a boolean"},
      {R"({"desktop":")" + kA + R"(","control":true,"Control":true,"approve_permissions":true})",
       "unknown field `Control`, expected one of `desktop`, `control`, `configure_agents`, `approve_permissions`"},
      {"\"x\"", "invalid type: string \"x\", expected struct DeviceGrant"},
  };
  testing::expect_value_failures<DeviceGrant>(grants);

  // This grant lacks both configure_agents and approve_permissions, yet only the latter is
  // reported, because the former has a default.
  const Case devices[] = {
      {R"({"id":")" + kB + R"(","name":"p","revoked":false,"grants":[{"desktop":")" + kA + R"(","control":true}]})",
       "missing field `approve_permissions`"},
      {R"({"id":")" + kB + R"(","name":"p","revoked":false,"grants":[],"access":null})",
       "invalid type: unit value, expected struct DeviceAccess"},
  };
  testing::expect_value_failures<Device>(devices);
}

TEST(DeviceRights, ControlAndApproveComeFromAccessOrFromGrants) {
  const Uuid desk = id(kA);
  const Uuid other = id(kB);
  const Uuid dev = id("00000000-0000-0000-0000-0000000000d1");
  // Builds devices that share one id, so a row's result depends on access, grants and the revoked
  // flag alone.
  auto device = [&](DeviceAccess access, std::vector<DeviceGrant> grants, bool revoked = false) {
    return Device{dev, "d", revoked, std::move(grants), access};
  };
  const DeviceAccess all{true, true, true, SettingsAccess::Inherit};
  // Differs from `all` only in the approval flag, the third value.
  const DeviceAccess all_control_only{true, true, false, SettingsAccess::Inherit};
  struct Row {
    const char* what;
    std::vector<Device> devices;
    bool want;
  };
  // Access to all desktops decides alone: without approval there, a grant holding both rights does
  // not help. Otherwise rights from several grants for the same desktop add up, so control from
  // one and approval from another give true. A revoked entry counts for nothing but must not end
  // the search, as a later entry with the same id may still qualify.
  const Row rows[] = {
      {"all-desktops access with both flags", {device(all, {})}, true},
      {"all-desktops access without approval ignores grants",
       {device(all_control_only, {{desk, true, false, true}})},
       false},
      {"one grant with both", {device({}, {{desk, true, false, true}})}, true},
      {"two grants for the desktop, one right each", {device({}, {{desk, true, false, false}, {desk, false, false, true}})},
       true},
      {"grants for another desktop", {device({}, {{other, true, true, true}})}, false},
      {"control only", {device({}, {{desk, true, true, false}})}, false},
      {"revoked", {device(all, {}, true)}, false},
      {"revoked first, usable later", {device(all, {}, true), device(all, {})}, true},
      {"no such device", {}, false},
  };
  for (const Row& r : rows) EXPECT_EQ(device_can_control_and_approve(r.devices, dev, desk), r.want) << r.what;
}

}  // namespace
}  // namespace zintu::domain::device_test
