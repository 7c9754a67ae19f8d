// Account, connector, skill and device actions through the commit: the
// host-wide catalogues, what a changed account invalidates, the life of a
// paired device and the account host binding's generations.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <variant>

#include "apply/desktops_fixture.h"
#include "zintu/apply/state_validation.h"
#include "zintu/commands/action.h"

namespace zintu::apply::testing::account_actions_test {
namespace {

using commands::Action;
using commands::Effect;
using domain::Account;
using domain::AccountHostBinding;
using domain::AccountScope;
using domain::AgentStatus;
using domain::Connector;
using domain::Device;
using domain::Principal;
using domain::Provider;

// Each call makes a new id, so two calls give two different accounts. To change an account, copy
// the record and keep its id.
Account codex_account(std::string label = "Work key") {
  return Account{.id = new_id(), .provider = Provider::Codex, .label = std::move(label),
                 .access = domain::AccountAccess::Api, .secret_ref = "keychain:codex"};
}

// The result has a new id, no devices and the default revision, which is the form a new binding
// must have to be accepted. Two calls therefore also give two different generations.
AccountHostBinding fresh_binding(std::string user = "5c1e4b7e-9d2a-4f4e-8a55-0b7f3f0c2d11") {
  return AccountHostBinding{.id = new_id(), .user_id = std::move(user), .service = "https://accounts.example",
                            .host_id = "host-1"};
}

// The transport is always Stdio, which the test on secret references relies on when it reads that
// alternative with std::get.
Connector connector(Uuid desktop, std::string name, bool enabled) {
  return Connector{.id = new_id(), .desktop = desktop, .name = std::move(name),
                   .transport = {domain::ConnectorTransport::Stdio{.program = "mcp-server"}}, .enabled = enabled};
}

// Looks the host person up anew on each call, so checks after a command read the current record. A
// host person must exist, since the result is dereferenced unchecked.
const domain::Person& host_of(const Desks& d) { return *d.state.host_person(); }

// A command that must be refused: who issues it, and the exact message.
struct RefusalRow {
  const char* name;
  Principal who;
  AnyAction action;
  std::string want;
};

// Tests also write to the state directly, so this confirms that those edits and the commands
// together leave a state the validator accepts. The streamed report is evaluated only on failure,
// so error() is not read on a valid state.
void expect_valid(const Desks& d) {
  auto ok = apply::validate_state(d.state);
  EXPECT_TRUE(ok) << ok.error().report();
}

// There are two levels of right. Accounts, skills and the host binding are for the local user, and
// even a device with settings management is refused; connectors and devices also accept settings
// management.
TEST(AccountActions, EachActionChecksItsIssuerFirst) {
  Desks d;
  const Principal plain = Principal::device(d.controller);  // controls Home, no settings management
  const Principal agent = Principal::agent(d.worker);
  const std::string local = "requires local user";
  const std::string settings = "requires local user or Settings management permission";
  // Several targets are fresh ids that exist nowhere, yet the rows expect the issuer's refusal and
  // not a "missing" message. Likewise, removing the approver by an agent names the issuer, not the
  // rule that a device must be revoked first.
  const RefusalRow rows[] = {
      {"UpsertAccount by a settings device", Principal::device(d.manager), Action::UpsertAccount{codex_account()}, local},
      {"RemoveAccount by an agent", agent, Action::RemoveAccount{new_id()}, local},
      {"UpsertSkill by a device", plain, Action::UpsertSkill{{.id = new_id(), .name = "s"}}, local},
      {"RemoveSkill by an agent", agent, Action::RemoveSkill{new_id()}, local},
      {"SetAccountHostBinding by a settings device", Principal::device(d.manager),
       Action::SetAccountHostBinding{fresh_binding()}, local},
      {"UpsertConnector by a plain device", plain, Action::UpsertConnector{{.id = new_id(), .desktop = d.home}},
       settings},
      {"RemoveConnector by an agent", agent, Action::RemoveConnector{new_id()}, settings},
      {"UpsertDevice by a plain device", plain, Action::UpsertDevice{{.id = new_id(), .name = "new"}}, settings},
      {"RevokeDevice by a plain device", plain, Action::RevokeDevice{d.approver}, settings},
      {"RemoveDevice by an agent", agent, Action::RemoveDevice{d.approver}, settings},
      {"LinkDevice by a plain device", plain, Action::LinkDevice{d.controller, host_of(d).id}, settings},
  };
  for (const RefusalRow& row : rows) expect_refused(d, row.who, row.action, row.want, row.name);
}

// ----- provider accounts -----

TEST(AccountActions, ChangingAnAccountWaitsForItsAgentsAndEndsTheirSessions) {
  // An agent counts as using an account when its own config names it, or when it names none and
  // its space's default for the provider points there. Both kinds lose their thread and session
  // when the account changes.
  Desks d;
  Account account = codex_account();
  auto created = d.run(Principal::user(), Action::UpsertAccount{account});
  ASSERT_TRUE(created) << created.error().report();
  EXPECT_EQ(created->created, (std::vector{domain::EntityId::of(domain::EntityId::Kind::Account, account.id)}));
  // A new account is the host person's, for them alone.
  ASSERT_TRUE(d.state.account_sharing.contains(account.id));
  EXPECT_EQ(d.state.account_sharing.at(account.id),
            (domain::AccountSharing{.owner = host_of(d).id, .scope = {AccountScope::OnlyMe{}}}));

  // The worker names it; Work's main agent uses it as its space's default.
  d.agent(d.worker).config.account = account.id;
  d.state.spaces.at(1).default_accounts[Provider::Codex] = account.id;
  // The default was set by position, so this makes sure that position is Work's space. Otherwise
  // work_main would not be on the account and the later checks would test nothing.
  ASSERT_EQ(d.state.spaces.at(1).desktop, d.work);
  // Worker and work_main are on the account in the two different ways; home_main is the control
  // and must keep its thread.
  for (Uuid agent : {d.worker, d.work_main, d.home_main}) {
    d.agent(agent).thread = "thread";
    d.agent(agent).provider_session = "session";
  }
  d.agent(d.worker).status = AgentStatus::Running;
  d.agent(d.worker).run = new_id();

  // The same record again changes nothing and is allowed while it runs.
  ASSERT_TRUE(d.run(Principal::user(), Action::UpsertAccount{account}));
  // An identical record is recognised as no change. Without that, saving an account again
  // unaltered would be refused during a run or would cut off the conversation.
  EXPECT_EQ(d.agent(d.worker).thread, "thread");

  // The copy keeps the id, so it addresses the stored account. A new label alone already counts as
  // a change.
  Account relabelled = account;
  relabelled.label = "Renamed";
  expect_refused(d, Principal::user(), Action::UpsertAccount{relabelled}, "account is used by an active agent",
                 "label change while running");

  // Sharing changed meanwhile survives a re-upsert.
  d.state.account_sharing.at(account.id).scope = {AccountScope::Spaces{{d.state.spaces.at(0).id}}};
  // Status and run are reset together, as they were set, and the same command that was just
  // refused then passes.
  d.agent(d.worker).status = AgentStatus::Idle;
  d.agent(d.worker).run.reset();
  auto changed = d.run(Principal::user(), Action::UpsertAccount{relabelled});
  ASSERT_TRUE(changed) << changed.error().report();
  // The receipt lists an account as created only on its first upsert, not when the stored one is
  // replaced.
  EXPECT_TRUE(changed->created.empty());
  EXPECT_EQ(d.state.accounts.back().label, "Renamed");
  EXPECT_TRUE(std::holds_alternative<AccountScope::Spaces>(d.state.account_sharing.at(account.id).scope.v));
  for (Uuid agent : {d.worker, d.work_main}) {
    EXPECT_FALSE(d.agent(agent).thread) << "agent on the account keeps its thread";
    EXPECT_FALSE(d.agent(agent).provider_session);
  }
  EXPECT_EQ(d.agent(d.home_main).thread, "thread");  // Home's default space has no Codex default
  expect_valid(d);
}

TEST(AccountActions, RemovingAnAccountForgetsItsSharingUsageAndDefaults) {
  Desks d;
  Account account = codex_account();
  ASSERT_TRUE(d.run(Principal::user(), Action::UpsertAccount{account}));
  // Space 0 belongs to Home, so this puts home_main on the account although its config does not
  // name it.
  d.state.spaces.at(0).default_accounts[Provider::Codex] = account.id;
  // The usage entry gives the removal something to clear; without it the check for an empty list
  // would pass in any case.
  d.state.account_usage.push_back({.account = account.id, .person = host_of(d).id, .turns = 3, .last_revision = 1});

  expect_refused(d, Principal::user(), Action::RemoveAccount{new_id()}, "account missing", "unknown account");
  // Cancelling still counts as active, so the account is held until the run has ended.
  d.agent(d.home_main).status = AgentStatus::Cancelling;  // uses it through the space default
  d.agent(d.home_main).run = new_id();
  expect_refused(d, Principal::user(), Action::RemoveAccount{account.id}, "account is used by an active agent",
                 "in use");
  d.agent(d.home_main).status = AgentStatus::Idle;
  d.agent(d.home_main).run.reset();

  ASSERT_TRUE(d.run(Principal::user(), Action::RemoveAccount{account.id}));
  EXPECT_TRUE(d.state.accounts.empty());
  EXPECT_FALSE(d.state.account_sharing.contains(account.id));
  EXPECT_TRUE(d.state.account_usage.empty());
  // The map itself must be empty: the provider's entry is erased, not left behind pointing at an
  // account that is gone.
  EXPECT_TRUE(d.state.spaces.at(0).default_accounts.empty());
  expect_valid(d);
}

// ----- connectors and skills -----

TEST(AccountActions, ConnectorsAndSkillsAreUpsertedInPlaceAndRemovedById) {
  Desks d;
  Connector first = connector(d.home, "Docs", true);
  Connector second = connector(d.work, "Tickets", false);
  // A device with settings management may add connectors, unlike accounts and skills, which the
  // table of refusals reserves for the local user.
  auto made = d.run(Principal::device(d.manager), Action::UpsertConnector{first});
  ASSERT_TRUE(made) << made.error().report();
  EXPECT_EQ(made->created, (std::vector{domain::EntityId::of(domain::EntityId::Kind::Connector, first.id)}));
  ASSERT_TRUE(d.run(Principal::user(), Action::UpsertConnector{second}));
  first.name = "Wiki";
  auto replaced = d.run(Principal::user(), Action::UpsertConnector{first});
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->created.empty());
  // The comparison covers order as well. A replacement that erased and appended would give second,
  // first and fail here.
  EXPECT_EQ(d.state.connectors, (std::vector{first, second}));  // kept its place

  expect_refused(d, Principal::user(), Action::RemoveConnector{new_id()}, "connector missing", "unknown connector");
  ASSERT_TRUE(d.run(Principal::device(d.manager), Action::RemoveConnector{first.id}));
  EXPECT_EQ(d.state.connectors, (std::vector{second}));

  domain::Skill skill{.id = new_id(), .name = "review", .source = {domain::SkillSource::Local{"/skills/review"}}};
  auto installed = d.run(Principal::user(), Action::UpsertSkill{skill});
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->created, (std::vector{domain::EntityId::of(domain::EntityId::Kind::Skill, skill.id)}));
  skill.enabled = true;
  ASSERT_TRUE(d.run(Principal::user(), Action::UpsertSkill{skill}));
  // One element after two upserts shows that the id decided: the second call replaced the skill
  // and did not add another.
  EXPECT_EQ(d.state.skills, (std::vector{skill}));
  expect_refused(d, Principal::user(), Action::RemoveSkill{new_id()}, "skill missing", "unknown skill");
  ASSERT_TRUE(d.run(Principal::user(), Action::RemoveSkill{skill.id}));
  EXPECT_TRUE(d.state.skills.empty());
  expect_valid(d);
}

// What a device sends back is the connector as its view shows it, without
// secret references; the stored ones survive. The user's upsert is taken whole.
TEST(AccountActions, ADeviceEditingAConnectorKeepsItsSecretReferences) {
  Desks d;
  Connector stored = connector(d.home, "Docs", true);
  std::get<domain::ConnectorTransport::Stdio>(stored.transport.v).env_refs = {{"API_KEY", "secret://docs"}};
  stored.oauth = domain::OAuthMetadata{.client_id = "docs", .token_ref = "secret://docs-token"};
  ASSERT_TRUE(d.run(Principal::user(), Action::UpsertConnector{stored}));

  // This stands for what a device sends back: both kinds of reference are gone, the client id is
  // still there, and one real edit is made to enabled.
  Connector seen = stored;
  std::get<domain::ConnectorTransport::Stdio>(seen.transport.v).env_refs.clear();
  seen.oauth->token_ref.reset();
  seen.enabled = false;
  ASSERT_TRUE(d.run(Principal::device(d.manager), Action::UpsertConnector{seen}));
  // The stored references are merged into the device's record while its own edit is kept. Taking
  // the record whole would wipe them whenever a device switches a connector on or off.
  Connector expected = stored;
  expected.enabled = false;
  EXPECT_EQ(d.state.connectors, (std::vector{expected}));

  // The very same record from the local user does remove the references, so for the user a missing
  // reference means it is to be dropped.
  ASSERT_TRUE(d.run(Principal::user(), Action::UpsertConnector{seen}));
  EXPECT_EQ(d.state.connectors, (std::vector{seen}));
  expect_valid(d);
}

TEST(AccountActions, ConnectorCallsNeedAnEnabledConnectorOfTheAgentsDesktop) {
  Desks d;
  d.state.connectors = {connector(d.home, "Tools", true), connector(d.home, "Off", false),
                        connector(d.work, "Work tools", true)};
  // The ids are read by position from the list above: enabled on Home, disabled on Home, enabled
  // on Work. The worker is on Home, so only the first can be called.
  const Uuid home_tools = d.state.connectors[0].id, off = d.state.connectors[1].id,
             elsewhere = d.state.connectors[2].id;
  json::Object object;
  object.push_back("query", "zintu");
  const json::Value arguments{object};
  auto call = [&](Uuid connector, std::string tool, json::Value args) {
    return Action::CallConnector{d.worker, connector, std::move(tool), std::move(args)};
  };
  // {"v":[[…]]}: arguments `levels` deep.
  auto nested = [](std::size_t levels) {
    // The innermost empty array and the outer object are two levels, and the loop adds the rest.
    // For 3 levels it runs once and gives {"v":[[]]}; for 120 it runs 118 times. Below 2 the
    // result still has two levels.
    json::Value v{json::Array{}};
    for (std::size_t i = 2; i < levels; ++i) {
      json::Array outer;
      outer.push_back(std::move(v));
      v = json::Value(std::move(outer));
    }
    json::Object o;
    o.push_back("v", std::move(v));
    return json::Value(std::move(o));
  };

  // Both limits are tested from each side: here 257 bytes and 121 levels fail, while further down
  // 256 bytes and 120 levels pass. The depth limit holds for the local user and for the agent
  // itself.
  const RefusalRow rows[] = {
      {"missing agent", Principal::user(), Action::CallConnector{new_id(), home_tools, "search", arguments},
       "agent does not exist"},
      {"another agent", Principal::agent(d.home_main), call(home_tools, "search", arguments), "agent ownership denied"},
      // The commit's space rules answer before the reducer's device check.
      {"device without approval", Principal::device(d.controller), call(home_tools, "search", arguments),
       "Your access to \u201cMain\u201d does not allow you to approve permissions"},
      {"missing connector", Principal::user(), call(new_id(), "search", arguments), "connector missing"},
      {"disabled", Principal::user(), call(off, "search", arguments), "connector is not enabled for this desktop"},
      {"other desktop", Principal::user(), call(elsewhere, "search", arguments),
       "connector is not enabled for this desktop"},
      {"tool of 257 bytes", Principal::user(), call(home_tools, std::string(257, 't'), arguments),
       "text exceeds bounds or contains null bytes"},
      {"blank tool", Principal::user(), call(home_tools, " ", arguments), "required text is blank"},
      {"array arguments", Principal::user(), call(home_tools, "search", json::Value{json::Array{}}),
       "connector arguments must be an object"},
      {"string arguments", Principal::user(), call(home_tools, "search", json::Value{"q"}),
       "connector arguments must be an object"},
      {"null arguments", Principal::user(), call(home_tools, "search", json::Value{}),
       "connector arguments must be an object"},
      // The call's reply repeats them: deeper ones would reach no agent.
      {"121 levels", Principal::user(), call(home_tools, "search", nested(121)),
       "connector arguments nest 121 levels, more than the 120 a call may carry; the tool was not called"},
      {"122 levels", Principal::agent(d.worker), call(home_tools, "search", nested(122)),
       "connector arguments nest 122 levels, more than the 120 a call may carry; the tool was not called"},
  };
  for (const RefusalRow& row : rows) expect_refused(d, row.who, row.action, row.want, row.name);

  // Copies taken before the accepted calls, so that the comparison at the end can show that these
  // calls left connectors and agents untouched.
  const auto connectors = d.state.connectors;
  const auto agents = d.state.agents;
  // Two further issuers may call for the worker: the worker itself, and a device that may approve
  // permissions. The controller was refused above for lacking that right.
  for (Principal who : {Principal::agent(d.worker), Principal::device(d.approver)}) {
    auto receipt = d.run(who, call(home_tools, std::string(256, 't'), arguments));
    ASSERT_TRUE(receipt) << receipt.error().report();
    // The receipt carries the call as its one effect, with tool and arguments unchanged.
    EXPECT_EQ(receipt->effects,
              only(Effect::CallConnector{d.worker, home_tools, std::string(256, 't'), arguments}));
  }
  auto deepest = d.run(Principal::user(), call(home_tools, "search", nested(120)));
  ASSERT_TRUE(deepest) << deepest.error().report();
  // Measuring the arguments in the effect also checks the counting in nested(): if it built a
  // different depth, the limit rows above would prove nothing.
  EXPECT_EQ(json::nesting_depth(std::get<Effect::CallConnector>(deepest->effects.at(0).v).arguments), 120u);
  EXPECT_EQ(d.state.connectors, connectors);  // a call only asks the host
  EXPECT_EQ(d.state.agents, agents);
  expect_valid(d);
}

// ----- devices -----

TEST(AccountActions, DevicesGoFromActiveToRevokedToRemovedForGood) {
  Desks d;
  const Principal manager = Principal::device(d.manager);
  Device tablet{.id = new_id(), .name = "Tablet", .grants = {{.desktop = d.home, .control = true}}};
  auto paired = d.run(manager, Action::UpsertDevice{tablet});
  ASSERT_TRUE(paired) << paired.error().report();
  EXPECT_EQ(paired->created, (std::vector{domain::EntityId::of(domain::EntityId::Kind::Device, tablet.id)}));
  EXPECT_TRUE(host_of(d).devices.contains(tablet.id));  // nobody held it: the host person does

  // Removal takes two steps. An active device must be revoked first, so one command cannot make it
  // vanish while it still has access.
  expect_refused(d, manager, Action::RemoveDevice{tablet.id}, "revoke device access before removing it", "active");
  expect_refused(d, manager, Action::RevokeDevice{new_id()}, "device missing", "unknown revoke");
  expect_refused(d, manager, Action::RemoveDevice{new_id()}, "device missing", "unknown remove");
  ASSERT_TRUE(d.run(manager, Action::RevokeDevice{tablet.id}));
  EXPECT_TRUE(d.state.devices.back().revoked);
  // Revoking sets the flag and leaves the rest of the record, so the device can still be shown
  // with its owner until it is removed.
  EXPECT_EQ(d.state.devices.back().grants, tablet.grants);  // grants and person stay
  EXPECT_TRUE(host_of(d).devices.contains(tablet.id));

  // The local copy still has revoked false, so storing it would bring the device back. Revocation
  // cannot be undone under the same id.
  expect_refused(d, manager, Action::UpsertDevice{tablet}, "a revoked device must enroll with a new identity",
                 "unrevoke");
  Device renamed = tablet;
  // With the flag set in the copy too, the upsert no longer lifts the revocation, and other fields
  // such as the name may change.
  renamed.revoked = true;
  renamed.name = "Old tablet";
  ASSERT_TRUE(d.run(manager, Action::UpsertDevice{renamed}));
  EXPECT_EQ(d.state.devices.back(), renamed);

  ASSERT_TRUE(d.run(Principal::user(), Action::RemoveDevice{tablet.id}));
  // The id is remembered after the record is gone. Without this entry an upsert would find no such
  // device and create it anew.
  EXPECT_TRUE(d.state.removed_device_ids.contains(tablet.id));
  EXPECT_FALSE(std::ranges::any_of(d.state.devices, [&](const Device& x) { return x.id == tablet.id; }));
  EXPECT_FALSE(host_of(d).devices.contains(tablet.id));
  // Both copies are refused, one active and one revoked, so the remembered id decides and the flag
  // in the record does not matter.
  for (const Device& again : {tablet, renamed}) {
    expect_refused(d, Principal::user(), Action::UpsertDevice{again}, "a removed device must enroll with a new identity",
                   again.name);
  }
  expect_valid(d);
}

TEST(AccountActions, ADeviceManagesOtherDevicesButCannotRaiseItsOwnAccess) {
  Desks d;
  const Principal manager = Principal::device(d.manager);
  // A copy of the manager as the fixture made it. The next line makes sure that position 1 really
  // is that device.
  const Device self = d.state.devices.at(1);
  ASSERT_EQ(self.id, d.manager);

  // Changes start from this first copy, not from the current state. That is why the second
  // accepted upsert has to repeat the new name: left out, it would rename the device back.
  auto with = [&](auto change) {
    Device next = self;
    change(next);
    return next;
  };
  const Device raises[] = {
      with([](Device& x) { x.access.approve_permissions = true; }),
      // Leaving all-desktops access for a grant that approves on Home.
      with([&](Device& x) {
        // Giving up all desktops does not pay for a new right. The device could not approve on
        // Home before and could do so with this grant, so it is a raise although its reach
        // shrinks.
        x.access.all_desktops = false;
        x.grants.push_back({.desktop = d.home, .control = true, .approve_permissions = true});
      }),
  };
  for (const Device& next : raises) {
    expect_refused(d, manager, Action::UpsertDevice{next}, "a device cannot raise its own access", "self raise");
  }
  // Renaming itself, or giving up rights, is its own business.
  ASSERT_TRUE(d.run(manager, Action::UpsertDevice{with([](Device& x) { x.name = "My laptop"; })}));
  ASSERT_TRUE(d.run(manager, Action::UpsertDevice{with([](Device& x) {
                      x.name = "My laptop";
                      // Lowering settings access is accepted, but the right is read from the
                      // stored state, so this is the last upsert the device can issue.
                      x.access.settings = domain::SettingsAccess::Hidden;
                    })}));
  // Having given up settings management, it can no longer manage devices at all.
  expect_refused(d, manager, Action::UpsertDevice{with([](Device& x) { x.name = "Back"; })},
                 "requires local user or Settings management permission", "after giving up");

  // A manager may give another device rights, even ones it does not hold.
  Desks e;
  // A new fixture is needed here because the manager in d has just lost its settings management.
  Device phone = e.state.devices.at(0);
  ASSERT_EQ(phone.id, e.controller);
  // The grant includes approving permissions, which the manager was refused for itself above. The
  // limit is on self raises, not on what a manager hands out.
  phone.grants.push_back({.desktop = e.work, .control = true, .configure_agents = true, .approve_permissions = true});
  ASSERT_TRUE(e.run(Principal::device(e.manager), Action::UpsertDevice{phone}));
  EXPECT_EQ(e.state.devices.at(0), phone);
  // The user may raise any device, the manager itself included.
  Device raised = e.state.devices.at(1);
  // This is the same change that was refused when the manager asked for it; the issuer makes the
  // difference.
  raised.access.approve_permissions = true;
  ASSERT_TRUE(e.run(Principal::user(), Action::UpsertDevice{raised}));
  EXPECT_TRUE(e.state.devices.at(1).access.approve_permissions);
  expect_valid(e);
}

TEST(AccountActions, LinkingMovesADeviceBetweenPeople) {
  Desks d;
  d.state.people.at(0).devices.erase(d.controller);  // a device belongs to one person
  // Ada starts as the holder of the controller, so linking it to the host later has to take it
  // from someone.
  d.state.people.push_back({.id = new_id(), .name = "Ada", .devices = {d.controller}, .desktops = {}});
  const Uuid ada = d.state.people.back().id;
  expect_refused(d, Principal::user(), Action::LinkDevice{new_id(), ada}, "Device is unavailable", "unknown device");
  expect_refused(d, Principal::user(), Action::LinkDevice{d.controller, new_id()}, "Person is unavailable",
                 "unknown person");
  // A manager links other devices, never itself to someone else.
  expect_refused(d, Principal::device(d.manager), Action::LinkDevice{d.manager, ada},
                 "A device cannot move itself to another person", "manager moves itself");
  // Linking itself to the host person passes while linking to Ada was refused, so the rule
  // concerns a change of person and not the mere naming of itself.
  ASSERT_TRUE(d.run(Principal::device(d.manager), Action::LinkDevice{d.manager, host_of(d).id}));
  ASSERT_TRUE(d.run(Principal::device(d.manager), Action::LinkDevice{d.controller, host_of(d).id}));
  EXPECT_TRUE(host_of(d).devices.contains(d.controller));
  // The link is a move: the device is added to the new person and taken from the old one, so it is
  // never held twice.
  EXPECT_TRUE(d.state.person(ada)->devices.empty());
  // A revoked device can still be linked.
  d.state.devices.at(2).revoked = true;
  ASSERT_TRUE(d.run(Principal::user(), Action::LinkDevice{d.approver, ada}));
  // The exact set also confirms that the controller did not stay behind with Ada.
  EXPECT_EQ(d.state.person(ada)->devices, (std::set{d.approver}));
  expect_valid(d);
}

// ----- the account host binding -----

TEST(AccountActions, ANewBindingNeedsAFreshIdentityAndAValidText) {
  Desks d;
  // Starting from a valid binding and altering one field ties the expected message to that field.
  auto variant = [](auto change) {
    AccountHostBinding b = fresh_binding();
    change(b);
    return b;
  };
  struct Row {
    const char* name;
    AccountHostBinding binding;
    std::string want;
  };
  const std::string fresh = "new account binding must have a fresh identity and no devices";
  const std::string bounds = "text exceeds bounds or contains null bytes";
  // The first four rows share one message: a new binding must arrive with an id, without a
  // revision count and with both device lists empty. The others test the text limits, such as 257
  // bytes for the user.
  const Row rows[] = {
      {"nil id", variant([](AccountHostBinding& b) { b.id = Uuid{}; }), fresh},
      {"revision 1", variant([](AccountHostBinding& b) { b.revision = 1; }), fresh},
      {"a device listed", variant([&](AccountHostBinding& b) { b.devices = {d.controller}; }), fresh},
      {"a browser device listed", variant([&](AccountHostBinding& b) { b.browser_devices = {d.controller}; }), fresh},
      {"user of 257 bytes", variant([](AccountHostBinding& b) { b.user_id = std::string(257, 'u'); }), bounds},
      {"blank host", variant([](AccountHostBinding& b) { b.host_id = "  "; }), "required text is blank"},
      {"service of 2049 bytes", variant([](AccountHostBinding& b) { b.service = std::string(2049, 's'); }), bounds},
  };
  for (const Row& row : rows) {
    expect_refused(d, Principal::user(), Action::SetAccountHostBinding{row.binding}, row.want, row.name);
  }
  AccountHostBinding first = fresh_binding();
  // 2048 bytes is the longest service accepted, one less than the refused row. The text need not
  // look like a web address here.
  first.service = std::string(2048, 's');
  ASSERT_TRUE(d.run(Principal::user(), Action::SetAccountHostBinding{first}));
  EXPECT_EQ(d.state.account_host, first);
  // Sending the stored binding again is an error, unlike an unchanged account, which is accepted.
  // A binding is replaced only under a new id.
  expect_refused(d, Principal::user(), Action::SetAccountHostBinding{first}, "account binding generation must change",
                 "same generation");
}

// Devices of an account binding hold no local rights beyond its ceiling.
void bind_devices(Desks& d, AccountHostBinding& binding, std::set<Uuid> devices) {
  // Brings the listed devices down to what a bound device may hold and then enters them in the
  // binding. The caller still has to store the binding in the state.
  for (Device& device : d.state.devices) {
    if (!devices.contains(device.id)) continue;
    // The whole access record is replaced, so rights not named here fall back to their defaults.
    // Grants keep their desktop and control but lose approval.
    device.access = {.settings = domain::SettingsAccess::Hidden};
    for (domain::DeviceGrant& grant : device.grants) grant.approve_permissions = false;
  }
  // The set is moved last because the loop above still looks devices up in it.
  binding.devices = std::move(devices);
}

TEST(AccountActions, ReplacingOrDroppingTheBindingRevokesItsDevicesAndEndsTheDirectory) {
  // Replacing and unbinding must clean up in the same way; they differ in the binding stored and
  // in the user the host person ends up with.
  for (bool unbind : {false, true}) {
    SCOPED_TRACE(unbind ? "unbinding" : "replacing");
    Desks d;
    AccountHostBinding old = fresh_binding("0b5f0a52-34a1-4c1e-9a1e-8f8ad1a0a001");
    // Controller and approver are at positions 0 and 2. The manager at position 1 stays unbound
    // and shows that other devices are left alone.
    bind_devices(d, old, {d.controller, d.approver});
    d.state.account_host = old;
    d.state.people.front().account_user = old.user_id;
    // A directory person shared into the host's Main space, who was a viewer before.
    const std::string guest = "9a3c1c1e-7c44-4a0e-b0d6-3f1b1b9f2c02";
    domain::Person person{.id = new_id(), .name = "Guest", .account_user = guest, .devices = {},
                          .desktops = {{d.home, {domain::DesktopRole::Member, false}}}};
    d.state.people.push_back(person);
    domain::Space& main = d.state.spaces.at(0);
    main.members[person.id] = {domain::SpaceRole::Editor, {}};
    auto& directory = d.state.provider_accounts;
    directory.space_memberships[main.id][guest] = {domain::SpaceRole::Editor, {}};
    // The base keeps the role from before the directory made this person an Editor. It is what the
    // space returns to when the directory ends.
    directory.space_bases[main.id][guest] = domain::SpaceMember{domain::SpaceRole::Viewer, {}};
    directory.directory_grants[guest] = {{d.home, {true, false, false}}};
    directory.devices[d.controller] = {.user_id = guest};

    std::optional<AccountHostBinding> next;
    if (!unbind) next = fresh_binding("1c2d3e4f-0000-4000-8000-000000000003");
    auto r = d.run(Principal::user(), Action::SetAccountHostBinding{next});
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(d.state.devices.at(0).revoked);
    EXPECT_TRUE(d.state.devices.at(2).revoked);
    EXPECT_FALSE(d.state.devices.at(1).revoked);  // not bound
    EXPECT_EQ(d.state.account_host, next);
    // Memberships, bases, grants and device entries of the old directory go together, so the next
    // binding starts with none of them.
    EXPECT_TRUE(d.state.provider_accounts.empty());
    // The guest is neither removed nor left as Editor but falls back to the recorded Viewer role.
    EXPECT_EQ(d.state.spaces.at(0).members.at(person.id), (domain::SpaceMember{domain::SpaceRole::Viewer, {}}));
    // The host person follows the binding: the new user id after a replacement, none after
    // unbinding.
    EXPECT_EQ(host_of(d).account_user, next ? std::optional(next->user_id) : std::nullopt);
    expect_valid(d);
  }
}

TEST(AccountActions, BoundDevicesAreManagedByTheAccountDirectory) {
  Desks d;
  AccountHostBinding binding = fresh_binding();
  // Fill the device list before the next line, which copies the binding into the state; a device
  // added to the local binding afterwards would not count as bound.
  bind_devices(d, binding, {d.controller});
  d.state.account_host = binding;
  Device renamed = d.state.devices.at(0);
  // Even a new name is refused, and even to the local user, who may edit unbound devices freely in
  // the tests above.
  renamed.name = "Renamed";
  expect_refused(d, Principal::user(), Action::UpsertDevice{renamed},
                 "account-managed access must be changed in the account directory", "upsert bound");
  expect_refused(d, Principal::user(), Action::LinkDevice{d.controller, host_of(d).id},
                 "Account devices keep the identity from the account directory", "link bound");
}

}  // namespace
}  // namespace zintu::apply::testing::account_actions_test
