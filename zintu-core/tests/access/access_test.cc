/*
 * Tests the authorization rules for the user, agents and devices acting on desktops, agents,
 * settings and replayed commands. Most tests build a World, adjust its state where a case needs
 * it, and give expect_rows a table of names, calls and expected messages. The calls hold the state
 * by reference, so the World must outlive the table. Because the expected value is a message, the
 * tables also fix the order of checks: where a case breaks two rules, the message shows which is
 * tested first.
 */
#include "zintu/access/access.h"

#include <gtest/gtest.h>

#include "access/world.h"
#include "zintu/commands/envelope.h"

namespace zintu::access::access_test {
namespace {

using commands::Action;
using commands::CommandEnvelope;
using domain::AgentConfig;
using domain::Permission;
using namespace testing;

// The identifier is parsed from capitals and expected back in lower case, so the text form does
// not depend on how it was entered. A nil device identifier is still written out in full after its
// prefix.
TEST(PrincipalText, ThreeForms) {
  Uuid u = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  EXPECT_EQ(principal_to_string(user()), "user");
  EXPECT_EQ(principal_to_string(agent(u)), "agent:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(principal_to_string(device(u)), "device:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(principal_to_string(device(Uuid{})), "device:00000000-0000-0000-0000-000000000000");
}

// Authentication asks whether a principal is known and not revoked, not what it may do. That is
// why the device without control rights is expected to pass here, although desktop access refuses
// it in the next test.
TEST(Authenticate, KnownAgentsAndLiveDevices) {
  World w;
  // A revoked entry listed first decides, even when a live one follows.
  w.s.devices.push_back(domain::Device{.id = w.revoked, .name = "again"});
  // Taken after the second entry is appended. push_back places that live entry behind the revoked
  // one, which is the arrangement the last device rows depend on.
  const auto& s = w.s;
  expect_rows({
      {"user", [&] { return authenticate_principal(s, user()); }, ""},
      {"agent", [&] { return authenticate_principal(s, agent(w.child)); }, ""},
      {"unknown agent", [&] { return authenticate_principal(s, agent(id(0x70))); }, "unknown authenticated agent"},
      {"device", [&] { return authenticate_principal(s, device(w.grant_a)); }, ""},
      {"device without rights", [&] { return authenticate_principal(s, device(w.all_no_control)); }, ""},
      {"unknown device", [&] { return authenticate_principal(s, device(w.unknown_device)); },
       "unknown authenticated device"},
      {"revoked device", [&] { return authenticate_principal(s, device(w.revoked)); }, "device is revoked"},
      // The device identifier space is not the agent one.
      {"agent id as device", [&] { return authenticate_principal(s, device(w.root)); }, "unknown authenticated device"},
  });
}

TEST(DesktopAccess, PerPrincipal) {
  World w;
  const auto& s = w.s;
  // The inner closure copies the principal and the desktop, since both are parameters that end
  // when check returns; the state is held by reference and belongs to the World.
  auto check = [&](domain::Principal p, Uuid desk) { return [&s, p, desk] { return authorize_desktop_access(s, p, desk); }; };
  // The first row names an unknown agent and an unknown desktop together, so its message proves
  // that the desktop is looked up first. The device rows separate reach from control: grant_a has
  // control on desktop A and is refused on B, while all_no_control is refused even on A. Revoked
  // and unknown devices share one message here, unlike in authentication.
  expect_rows({
      {"missing desktop before principal", check(agent(id(0x70)), id(0x99)), "desktop does not exist"},
      {"user", check(user(), w.desk_b), ""},
      {"agent on its desktop", check(agent(w.child), w.desk_a), ""},
      {"agent elsewhere", check(agent(w.child), w.desk_b), "cross-desktop access denied"},
      {"missing agent", check(agent(id(0x70)), w.desk_a), "agent missing"},
      {"all desktops with control", check(device(w.all_control), w.desk_b), ""},
      {"all desktops without control", check(device(w.all_no_control), w.desk_a),
       "device has no desktop control grant"},
      {"grant on A, desktop A", check(device(w.grant_a), w.desk_a), ""},
      {"grant on A, desktop B", check(device(w.grant_a), w.desk_b), "device has no desktop control grant"},
      {"grant without control", check(device(w.grant_a_no_control), w.desk_a),
       "device has no desktop control grant"},
      {"revoked device", check(device(w.revoked), w.desk_a), "device unavailable"},
      {"unknown device", check(device(w.unknown_device), w.desk_a), "device unavailable"},
  });
}

// Compares three gates of rising strictness on the same principals: authorize_user_or_device,
// require_settings_management and require_local_user.
TEST(DesktopAccess, UserOrDeviceLocalUserAndSettings) {
  World w;
  const auto& s = w.s;
  // An agent is refused by the first gate in both places, but with different messages: on its own
  // desktop for being an agent, elsewhere for crossing desktops. Desktop access is therefore
  // checked before the kind of principal. The device settings_manage passes the settings gate and
  // still fails the local one, so managing settings does not make a device equal to the user.
  expect_rows({
      {"user or device: agent", [&] { return authorize_user_or_device(s, agent(w.root), w.desk_a); },
       "requires user or authorized device"},
      {"user or device: agent elsewhere", [&] { return authorize_user_or_device(s, agent(w.root), w.desk_b); },
       "cross-desktop access denied"},
      {"user or device: device", [&] { return authorize_user_or_device(s, device(w.grant_a), w.desk_a); }, ""},
      {"user or device: device B", [&] { return authorize_user_or_device(s, device(w.grant_a), w.desk_b); },
       "device has no desktop control grant"},
      {"user or device: user", [&] { return authorize_user_or_device(s, user(), w.desk_a); }, ""},
      {"local: user", [&] { return require_local_user(s, user()); }, ""},
      {"local: agent", [&] { return require_local_user(s, agent(w.root)); }, "requires local user"},
      {"local: device", [&] { return require_local_user(s, device(w.settings_manage)); }, "requires local user"},
      {"settings: user", [&] { return require_settings_management(s, user()); }, ""},
      {"settings: manage", [&] { return require_settings_management(s, device(w.settings_manage)); }, ""},
      {"settings: view", [&] { return require_settings_management(s, device(w.settings_view)); },
       "requires local user or Settings management permission"},
      {"settings: revoked manage", [&] { return require_settings_management(s, device(w.revoked)); },
       "requires local user or Settings management permission"},
      {"settings: agent", [&] { return require_settings_management(s, agent(w.root)); },
       "requires local user or Settings management permission"},
  });
}

TEST(DeviceRights, SettingsManagementNeedsAllDesktopsControlAndManage) {
  domain::Device d;
  // The starting device meets every condition at once. Each copy below changes a single flag, so a
  // failure points at the one condition that is no longer enforced.
  d.access = {.all_desktops = true, .control = true, .settings = domain::SettingsAccess::Manage};
  EXPECT_TRUE(device_can_manage_settings(d));
  domain::Device no_all = d;
  no_all.access.all_desktops = false;
  domain::Device no_control = d;
  no_control.access.control = false;
  domain::Device revoked = d;
  revoked.revoked = true;
  // The first pair fixes the element type of the list, which lets the later ones be written as
  // bare braces. The name is streamed into the failure message to tell the copies apart.
  for (const auto& [name, dev] : {std::pair{"no all", no_all}, {"no control", no_control}, {"revoked", revoked}}) {
    EXPECT_FALSE(device_can_manage_settings(dev)) << name;
  }
}

// allow_child widens an agent's reach from itself to its direct children and no further: root
// reaches child with the flag, but not grandchild.
TEST(AgentAccess, OwnChildAndOthers) {
  World w;
  const auto& s = w.s;
  auto check = [&](domain::Principal p, Uuid target, bool allow_child) {
    return [&s, p, target, allow_child] { return authorize_agent_access(s, p, target, allow_child); };
  };
  // The user's row with an unknown target shows that existence is checked even for a principal
  // with full reach. For root and far the desktop message is expected, not the ownership one, so
  // the desktop is compared first. The ownership rule binds agents alone: grant_a reaches
  // grandchild without the flag because its grant covers that desktop.
  expect_rows({
      {"missing agent", check(user(), id(0x70), true), "agent does not exist"},
      {"self, no child flag", check(agent(w.child), w.child, false), ""},
      {"self, child flag", check(agent(w.child), w.child, true), ""},
      {"child with flag", check(agent(w.root), w.child, true), ""},
      {"child without flag", check(agent(w.root), w.child, false), "agent ownership denied"},
      {"grandchild", check(agent(w.root), w.grandchild, true), "agent ownership denied"},
      {"parent", check(agent(w.child), w.root, true), "agent ownership denied"},
      {"sibling", check(agent(w.root), w.sibling, true), "agent ownership denied"},
      {"other desktop", check(agent(w.root), w.far, true), "cross-desktop access denied"},
      {"user", check(user(), w.far, false), ""},
      {"device", check(device(w.grant_a), w.grandchild, false), ""},
      {"device without grant there", check(device(w.grant_a), w.far, false), "device has no desktop control grant"},
  });
}

// Group creation adds two demands for an agent: it has to be in the list itself, and the other
// members have to be its direct children.
TEST(GroupMembers, CreatorMustBeMemberAndOwnTheOthers) {
  World w;
  const auto& s = w.s;
  auto check = [&](domain::Principal p, std::vector<Uuid> members) {
    // members is copied into the closure because the vector is a parameter of check. The World is
    // captured as well, since the desktop is read when the row runs.
    return [&s, &w, p, members] { return authorize_group_members(s, p, w.desk_a, members); };
  };
  // For the user and for devices the members are not examined at all: far sits on another desktop
  // and 0x70 does not exist, yet neither is reported. Checking the list itself is the task of
  // other code, such as validate_members. The grandchild row puts root last, so membership is not
  // tied to the first place. In the row with a missing member and a sibling, the missing one
  // decides the message.
  expect_rows({
      {"user, any members", check(user(), {w.far, id(0x70)}), ""},
      {"device", check(device(w.grant_a), {w.far}), ""},
      {"device without control", check(device(w.grant_a_no_control), {}), "device has no desktop control grant"},
      {"agent not in list", check(agent(w.root), {w.child}), "creator must be a group member"},
      {"agent with its child", check(agent(w.root), {w.root, w.child}), ""},
      {"agent with a sibling", check(agent(w.root), {w.root, w.sibling}), "agent ownership denied"},
      {"agent with a grandchild", check(agent(w.root), {w.grandchild, w.root}), "agent ownership denied"},
      {"missing member first", check(agent(w.root), {w.root, id(0x70), w.sibling}), "agent does not exist"},
      {"member on another desktop", check(agent(w.root), {w.root, w.far}), "cross-desktop access denied"},
      {"agent on another desktop", check(agent(w.far), {w.far}), "cross-desktop access denied"},
  });
}

TEST(AgentSettings, DirectoryDevicesAndSettingsManagement) {
  World w;
  // grant_a_config may configure agents on A; as a directory device that is enough.
  w.s.provider_accounts.devices[w.grant_a_config].user_id = "u1";
  // Both worlds hold the same device with the same grant on desktop A. The directory entry is the
  // single difference between the two configuring rows, so it alone accounts for their different
  // results.
  World plain;  // the same device without a directory entry
  // An agent may not change settings even for itself; the row with root as both principal and
  // target shows this. A device outside the directory needs Settings management, and all_control
  // lacks it despite controlling each desktop. For all_no_control the desktop message is expected,
  // so access to the desktop is checked before any settings right.
  expect_rows({
      {"missing agent", [&] { return authorize_agent_settings(w.s, user(), id(0x70)); }, "agent missing"},
      {"user", [&] { return authorize_agent_settings(w.s, user(), w.far); }, ""},
      {"agent itself", [&] { return authorize_agent_settings(w.s, agent(w.root), w.root); },
       "requires user or authorized device"},
      {"agent elsewhere", [&] { return authorize_agent_settings(w.s, agent(w.root), w.far); },
       "cross-desktop access denied"},
      {"directory device configuring", [&] { return authorize_agent_settings(w.s, device(w.grant_a_config), w.child); },
       ""},
      {"plain device configuring",
       [&] { return authorize_agent_settings(plain.s, device(plain.grant_a_config), plain.child); },
       "requires local user or Settings management permission"},
      {"settings manager", [&] { return authorize_agent_settings(w.s, device(w.settings_manage), w.far); }, ""},
      {"controller only", [&] { return authorize_agent_settings(w.s, device(w.all_control), w.far); },
       "requires local user or Settings management permission"},
      {"no control", [&] { return authorize_agent_settings(w.s, device(w.all_no_control), w.far); },
       "device has no desktop control grant"},
  });
}

TEST(AgentOwnership, OnlyTheOwningAgentPublishes) {
  World w;
  // The sibling later acts on its own notes, so ownership is satisfied and the archive rule is the
  // one thing left to refuse it.
  w.s.archived_agent_ids.insert(w.sibling);
  const auto& s = w.s;
  auto check = [&](domain::Principal p, Uuid target, std::string notes) {
    return [&s, p, target, notes] { return authorize_agent_ownership(s, p, target, notes); };
  };
  // The same call covers two acts: empty notes clear what was shared, and other text publishes.
  // The user and a settings manager may clear on behalf of an agent, but publishing stays with the
  // agent itself, and not even its parent may do it. Unlike the manager, all_control is refused
  // when clearing, because control of the desktop does not include managing settings.
  expect_rows({
      {"missing agent", check(agent(w.root), id(0x70), "n"), "agent does not exist"},
      {"own notes", check(agent(w.root), w.root, "n"), ""},
      {"child's notes", check(agent(w.root), w.child, "n"), "agent ownership denied"},
      {"other desktop", check(agent(w.root), w.far, ""), "cross-desktop access denied"},
      {"archived owner", check(agent(w.sibling), w.sibling, "n"), "agent is archived"},
      {"user clears", check(user(), w.root, ""), ""},
      {"user publishes", check(user(), w.root, "n"), "only the owning agent may publish shared notes"},
      {"manager clears", check(device(w.settings_manage), w.root, ""), ""},
      {"manager publishes", check(device(w.settings_manage), w.root, "x"),
       "only the owning agent may publish shared notes"},
      {"controller clears", check(device(w.all_control), w.root, ""),
       "requires local user or Settings management permission"},
      {"device without control", check(device(w.all_no_control), w.root, ""), "device has no desktop control grant"},
  });
}

TEST(AgentConfiguration, DevicesNeedConfigureAndApproveForFullAccess) {
  World w;
  // The second grant gives control on desktop B without the right to configure. The row for B then
  // gets past desktop access and is refused for configuring, which a device without any grant on B
  // could not show.
  w.device(w.grant_a_config).grants.push_back({.desktop = w.desk_b, .control = true});
  w.device(w.all_approve).access.settings = domain::SettingsAccess::Manage;  // may also configure
  World dir;  // the same devices, listed in the account directory
  // These entries affect authorize_settings_or_configuration, where a directory device may rely on
  // its configure right and another device needs Settings management.
  for (Uuid d : {dir.grant_a_config, dir.all_control, dir.settings_manage}) {
    dir.s.provider_accounts.devices[d].user_id = "u";
  }
  AgentConfig work;
  AgentConfig full;
  full.permission = Permission::FullAccess;
  // The configuration and the World are captured by reference, so rows have to pass named objects
  // that live to the end of the test, as work, full, w and dir do. A temporary would be gone
  // before the row runs.
  auto config = [&](const World& x, domain::Principal p, Uuid desk, const AgentConfig& c) {
    return [&x, p, desk, &c] { return authorize_agent_configuration(x.s, p, desk, c); };
  };
  auto settings_or = [&](const World& x, domain::Principal p, Uuid desk, const AgentConfig& c) {
    return [&x, p, desk, &c] { return authorize_settings_or_configuration(x.s, p, desk, c); };
  };
  // FullAccess asks for the approve right on top of the right to configure: grant_a_config may set
  // work on desktop A but not full, and the same split appears for settings_manage. The two groups
  // run similar cases through both functions. Their results differ for grant_a_config outside the
  // directory, which the first function accepts and the second refuses; listing it in dir removes
  // the difference.
  expect_rows({
      {"config: user full", config(w, user(), w.desk_a, full), ""},
      {"config: agent", config(w, agent(w.root), w.desk_a, work), "requires user or authorized device"},
      {"config: missing desktop", config(w, user(), id(0x99), work), "desktop does not exist"},
      {"config: configurer", config(w, device(w.grant_a_config), w.desk_a, work), ""},
      {"config: configurer full", config(w, device(w.grant_a_config), w.desk_a, full),
       "device cannot approve permissions"},
      {"config: control only on B", config(w, device(w.grant_a_config), w.desk_b, work),
       "device cannot configure agents on this desktop"},
      {"config: controller", config(w, device(w.all_control), w.desk_a, work),
       "device cannot configure agents on this desktop"},
      {"config: manager", config(w, device(w.settings_manage), w.desk_b, work), ""},
      {"config: manager approving full", config(w, device(w.all_approve), w.desk_b, full), ""},
      {"config: no control", config(w, device(w.grant_a_no_control), w.desk_a, work),
       "device has no desktop control grant"},

      {"settings: user full", settings_or(w, user(), w.desk_a, full), ""},
      {"settings: agent", settings_or(w, agent(w.root), w.desk_a, work), "requires user or authorized device"},
      {"settings: configurer without directory", settings_or(w, device(w.grant_a_config), w.desk_a, work),
       "requires local user or Settings management permission"},
      {"settings: manager", settings_or(w, device(w.settings_manage), w.desk_a, work), ""},
      {"settings: manager full", settings_or(w, device(w.settings_manage), w.desk_a, full),
       "device cannot approve permissions"},
      {"settings: manager approving full", settings_or(w, device(w.all_approve), w.desk_a, full), ""},
      {"settings: directory configurer", settings_or(dir, device(dir.grant_a_config), dir.desk_a, work), ""},
      {"settings: directory controller", settings_or(dir, device(dir.all_control), dir.desk_a, work),
       "device cannot configure agents on this desktop"},
      {"settings: directory configurer full", settings_or(dir, device(dir.grant_a_config), dir.desk_a, full),
       "device cannot approve permissions"},
  });
}

TEST(PermissionApproval, ControlAndApproveOnTheDesktop) {
  World w;
  // A revoked first entry with a live second one: desktop access finds the
  // live entry, approval looks at the first.
  World twin;
  // Inserting at the front matters. Placed at the back, the revoked entry would come after the
  // live one and both lookups would find the live entry first.
  twin.s.devices.insert(twin.s.devices.begin(),
                        domain::Device{.id = twin.all_approve, .name = "old", .revoked = true});
  const auto& s = w.s;
  auto check = [&](domain::Principal p, Uuid desk) {
    return [&s, p, desk] { return authorize_permission_approval(s, p, desk); };
  };
  // Approval needs control as well as approve: grant_a has the first without the second, and
  // grant_a_no_control fails earlier, at desktop access. The plainly revoked device is stopped
  // there too, as unavailable. The twin passes that stage through its live entry and is then
  // refused for lacking approval, so its message differs.
  expect_rows({
      {"user", check(user(), w.desk_a), ""},
      {"agent", check(agent(w.root), w.desk_a), "requires user or authorized device"},
      {"agent elsewhere", check(agent(w.root), w.desk_b), "cross-desktop access denied"},
      {"all approve", check(device(w.all_approve), w.desk_b), ""},
      {"grants control + approve", check(device(w.grant_a_approve), w.desk_a), ""},
      {"control only", check(device(w.grant_a), w.desk_a), "device cannot approve permissions"},
      {"approve without control", check(device(w.grant_a_no_control), w.desk_a),
       "device has no desktop control grant"},
      {"revoked", check(device(w.revoked), w.desk_a), "device unavailable"},
      {"revoked first entry", [&] { return authorize_permission_approval(twin.s, device(twin.all_approve), twin.desk_a); },
       "device cannot approve permissions"},
  });
}

TEST(BrowserConfiguration, OnlyExplicitConfigurationsOfBrowserDevices) {
  World w;
  domain::AccountHostBinding binding;
  // Devices in this list are the ones the check restricts. all_control is left out on purpose to
  // show that other devices pass through it untouched.
  binding.browser_devices = {w.grant_a, w.grant_a_config};
  w.s.account_host = binding;
  const auto& s = w.s;
  auto check = [&](domain::Principal p, Action a) {
    // The envelope is built afresh when the row runs, from the closure's own copy of the action.
    return [&s, p, a] { return authorize_browser_agent_configuration(s, p, CommandEnvelope{.id = id(0xcc), .action = a}); };
  };
  // A default configuration is enough, because these rows turn on whether a configuration is given
  // and not on what it contains.
  AgentConfig c;
  // The check judges configuration alone: grant_a may create an agent on desktop B without a
  // configuration here, although its grant covers A, since desktop access is decided elsewhere.
  // The desktop comes from the action or from the agent it names, so StartWork under far is judged
  // on B and under child on A. Without a configuration Delegate does not even look up its parent,
  // while SetAgentConfig counts as configuring by its nature.
  expect_rows({
      {"create without config", check(device(w.grant_a), Action{Action::CreateAgent{.desktop = w.desk_b}}), ""},
      {"create with config", check(device(w.grant_a), Action{Action::CreateAgent{.desktop = w.desk_a, .config = c}}),
       "browser cannot configure agents on this desktop"},
      {"configurer creates with config",
       check(device(w.grant_a_config), Action{Action::CreateAgent{.desktop = w.desk_a, .config = c}}), ""},
      {"configurer on another desktop",
       check(device(w.grant_a_config), Action{Action::CreateAgent{.desktop = w.desk_b, .config = c}}),
       "browser cannot configure agents on this desktop"},
      {"set config", check(device(w.grant_a), Action{Action::SetAgentConfig{.agent = w.root}}),
       "browser cannot configure agents on this desktop"},
      {"set config, configurer", check(device(w.grant_a_config), Action{Action::SetAgentConfig{.agent = w.root}}), ""},
      {"set config, missing agent", check(device(w.grant_a), Action{Action::SetAgentConfig{.agent = id(0x70)}}),
       "agent missing"},
      {"delegate with config, missing parent",
       check(device(w.grant_a), Action{Action::Delegate{.parent = id(0x70), .config = c}}), "parent missing"},
      {"delegate without config, missing parent", check(device(w.grant_a), Action{Action::Delegate{.parent = id(0x70)}}),
       ""},
      {"start work on B", check(device(w.grant_a_config), Action{Action::StartWork{.parent = w.far, .config = c}}),
       "browser cannot configure agents on this desktop"},
      {"start work on A", check(device(w.grant_a_config), Action{Action::StartWork{.parent = w.child, .config = c}}),
       ""},
      {"other action", check(device(w.grant_a), Action{Action::RenameAgent{.agent = w.root}}), ""},
      {"not a browser device",
       check(device(w.all_control), Action{Action::CreateAgent{.desktop = w.desk_a, .config = c}}), ""},
      {"user", check(user(), Action{Action::SetAgentConfig{.agent = id(0x70)}}), ""},
  });
}

TEST(SettingsActions, ExactlyTheTwelve) {
  int count = 0;
  std::vector<std::string_view> names;
  // emplace takes its index at compile time, so the fold below expands over every index and acts
  // on the one equal to i. Going through kActionCount this way brings new actions into the count
  // without a change here.
  for (std::size_t i = 0; i < commands::kActionCount; ++i) {
    Action a;
    // Default-construct variant alternative i.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == i ? (a.v.emplace<I>(), 0) : 0), ...);
    }(std::make_index_sequence<commands::kActionCount>{});
    if (is_settings_action(a)) ++count;
  }
  // The total catches an action that enters or leaves the group, but not one swapped for another.
  // The named checks below pin some members and some close neighbours that have to stay outside.
  EXPECT_EQ(count, 12);
  EXPECT_TRUE(is_settings_action(Action{Action::SetAgentAccount{}}));
  EXPECT_TRUE(is_settings_action(Action{Action::LinkDevice{}}));
  EXPECT_FALSE(is_settings_action(Action{Action::SetAccountSharing{}}));
  EXPECT_FALSE(is_settings_action(Action{Action::RenamePerson{}}));
  EXPECT_FALSE(is_settings_action(Action{Action::UpsertAccount{}}));
}

// A replayed command is authorized again by the rights a device has now, so a grant withdrawn or a
// device revoked since the first run takes effect. Users and agents are not checked again here:
// both pass without a scope.
TEST(Replay, DevicesAreCheckedAgain) {
  World w;
  const auto& s = w.s;
  auto check = [&](domain::Principal p, Action a, std::optional<Uuid> scope) {
    return [&s, p, a, scope] { return authorize_replay(s, p, a, scope); };
  };
  AgentConfig c;
  // A device normally needs the desktop scope recorded with the command and current access to it;
  // RenameAgent without a scope is refused even for all_control. Settings actions need Settings
  // management instead, and SetAccountSharing and RenamePerson pass without scope or control.
  // Creating an independent agent is held to Settings management, while creating a desktop agent
  // is satisfied by the configure right on A. ApprovePermission asks for the approve right again,
  // beyond mere access to the desktop.
  expect_rows({
      {"user without scope", check(user(), Action{Action::RenameAgent{}}, std::nullopt), ""},
      {"agent without scope", check(agent(w.root), Action{Action::RenameAgent{}}, std::nullopt), ""},
      {"set account", check(device(w.all_control), Action{Action::SetAgentAccount{.agent = w.root}}, w.desk_a),
       "requires local user or Settings management permission"},
      {"create independent",
       check(device(w.grant_a_config), Action{Action::CreateIndependentAgent{.desktop = w.desk_a, .config = c}},
             w.desk_a),
       "requires local user or Settings management permission"},
      {"create desktop agent",
       check(device(w.grant_a_config), Action{Action::CreateDesktopAgent{.desktop = w.desk_a, .config = c}},
             w.desk_a),
       ""},
      {"settings action", check(device(w.all_control), Action{Action::UpdateSettings{}}, std::nullopt),
       "requires local user or Settings management permission"},
      {"settings action, manager", check(device(w.settings_manage), Action{Action::RevokeDevice{}}, std::nullopt), ""},
      {"account sharing", check(device(w.all_no_control), Action{Action::SetAccountSharing{}}, std::nullopt), ""},
      {"rename person", check(device(w.all_no_control), Action{Action::RenamePerson{}}, std::nullopt), ""},
      {"no scope", check(device(w.all_control), Action{Action::RenameAgent{}}, std::nullopt),
       "receipt has no device scope"},
      {"scope lost", check(device(w.grant_a), Action{Action::RenameAgent{}}, w.desk_b),
       "device has no desktop control grant"},
      {"scope kept", check(device(w.grant_a), Action{Action::RenameAgent{}}, w.desk_a), ""},
      {"approve lost", check(device(w.grant_a), Action{Action::ApprovePermission{}}, w.desk_a),
       "device cannot approve permissions"},
      {"approve kept", check(device(w.grant_a_approve), Action{Action::ApprovePermission{}}, w.desk_a), ""},
      {"revoked since", check(device(w.revoked), Action{Action::RenameAgent{}}, w.desk_a), "device unavailable"},
  });
}

}  // namespace
}  // namespace zintu::access::access_test
