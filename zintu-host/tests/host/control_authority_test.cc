/*
 * Checks control tokens, the table of grants behind them, and the validation of a grant against
 * the host's state. The authority issues a token and authenticate turns it back into its grant;
 * validate_control_grant then compares that grant with the host as it is now. The validation tests
 * keep one grant and change the fake host around it, so that a grant that was valid meets the
 * expected refusal. Ids come from id(n), where equal numbers give equal ids.
 */
#include "host/control_authority.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <span>

#include "control/fake_host.h"

namespace zintu::control::authority_test {
namespace {

using testing::FakeHost;
using testing::id;

TEST(ControlToken, SixtyFourHexDigitsComparedAtFullLength) {
  const std::string a = host::make_control_token();
  const std::string b = host::make_control_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // Both halves are version-4 identifiers.
  EXPECT_EQ(a[12], '4');
  // The version digit of an identifier written without dashes is at index 12; in the second half
  // that is 32 + 12 = 44.
  EXPECT_EQ(a[44], '4');
  EXPECT_TRUE(host::tokens_equal(a, a));
  std::string last = a;
  // Changes the last digit only, so the comparison has to reach the end to see the difference.
  last.back() = last.back() == '0' ? '1' : '0';
  EXPECT_FALSE(host::tokens_equal(a, last));
  // Two equal strings of 63 digits still do not match: a token of the wrong length is refused even
  // against itself.
  EXPECT_FALSE(host::tokens_equal(a.substr(0, 63), a.substr(0, 63)));
}

TEST(ControlAuthorityTable, AuthenticatesIssuedTokensOnly) {
  host::ControlAuthority authority;
  // Issued with neither agent nor run, which is the form of a local user's grant.
  auto user = authority.issue(std::nullopt, std::nullopt);
  ASSERT_TRUE(user);
  auto grant = authority.authenticate(*user);
  ASSERT_TRUE(grant);
  EXPECT_FALSE(grant->agent);
  EXPECT_FALSE(grant->run);

  // One digit short, one too long, the right form but never issued, and empty: all four get the
  // same message.
  for (std::string presented : {user->substr(0, 63), *user + "0", std::string(64, '0'), std::string()}) {
    auto refused = authority.authenticate(presented);
    ASSERT_FALSE(refused) << presented;
    EXPECT_EQ(refused.error().message(), host::kAuthenticationFailed);
  }
}

TEST(ControlAuthorityTable, HoldsAtMost1024GrantsAndFreesRevokedOnes) {
  host::ControlAuthority authority;
  std::string last;
  for (std::size_t i = 0; i < host::kMaxGrants; ++i) {
    // All of these grants are bound to the same run, which lets a single call remove them later.
    auto token = authority.issue(id(1), id(2));
    ASSERT_TRUE(token) << i;
    last = *token;
  }
  auto refused = authority.issue(std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), host::kTooManyGrants);

  // Leaves 1023 grants, so one more can be issued and the next is refused again.
  authority.revoke(last);
  EXPECT_TRUE(authority.issue(std::nullopt, std::nullopt));
  EXPECT_FALSE(authority.issue(std::nullopt, std::nullopt));

  // Revoking the run removes every grant bound to it.
  authority.revoke_run_grants(id(2));
  EXPECT_TRUE(authority.issue(std::nullopt, std::nullopt));
}

TEST(ControlAuthorityTable, RunGrantsNeedTheEndpointAddress) {
  host::ControlAuthority authority;
  // A run grant carries the address of the endpoint, so none can be made before set_address.
  auto early = authority.issue_run_grant(id(1), id(2));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), host::kNotListening);
  ASSERT_TRUE(authority.set_address(*os::SocketAddress::parse("127.0.0.1:4100")));
  auto issued = authority.issue_run_grant(id(1), id(2));
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->address.to_string(), "127.0.0.1:4100");
  auto grant = authority.authenticate(issued->token);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->agent, id(1));
  EXPECT_EQ(grant->run, id(2));
}

// Starts from one agent, id(1), on desktop id(10) with run id(2), owned by the host. The tests
// change this state and validate a grant against it.
class GrantValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    domain::Agent agent;
    agent.id = id(1);
    agent.desktop = id(10);
    agent.run = id(2);
    agent.config.model = "m";
    host_.state.agents.push_back(agent);
    host_.owned.insert(id(1));
  }

  // Binds the grant to the agent's configuration at the moment of the call. Changes made before
  // the call are part of the binding; changes made after it count as a mismatch.
  host::ControlGrant terminal_grant() {
    host::TerminalBinding binding;
    binding.config = host_.state.agents[0].config;
    binding.desktop = id(10);
    return host::ControlGrant{std::move(binding), std::nullopt, id(1)};
  }

  // Turns the outcome into text, so one comparison covers both a valid grant and the exact
  // refusal.
  std::string validate(const host::ControlGrant& grant) {
    auto r = host::validate_control_grant(host_, host_.state, grant, false);
    return r ? "valid" : r.error().message();
  }

  // The desktop's default space, which the agent belongs to.
  domain::Space& add_default_space() {
    domain::Space space;
    space.id = id(30);
    space.desktop = id(10);
    space.default_ = true;
    return host_.state.spaces.emplace_back(std::move(space));
  }

  // One change of the host's state or ownership and the answer it brings.
  struct Change {
    const char* what;
    // A plain function pointer, so the lambdas in the tables can't capture anything and must work
    // on the host they are given.
    void (*apply)(FakeHost&);
    std::string_view want;
  };
  // Applies each change alone to the host as it is now.
  void expect_each(const host::ControlGrant& grant, std::span<const Change> changes) {
    for (const Change& c : changes) {
      // The state and the ownership are saved and put back around each change, so the changes do
      // not add up. `generations` is not restored, and a change in such a table must not touch it.
      const domain::AppState before = host_.state;
      const auto owned = host_.owned;
      c.apply(host_);
      EXPECT_EQ(validate(grant), c.want) << c.what;
      host_.state = before;
      host_.owned = owned;
    }
  }

  FakeHost host_;
};

TEST_F(GrantValidation, LocalUserAndSupervisedRuns) {
  EXPECT_EQ(validate(host::ControlGrant{}), "valid");
  // The local user's grant is also valid against an empty state, as it names nothing that could
  // have gone.
  domain::AppState empty;
  EXPECT_TRUE(host::validate_control_grant(host_, empty, host::ControlGrant{}, false));

  // A supervised run's grant has no terminal binding; it holds only as long as the agent's current
  // run is the one it names.
  const host::ControlGrant run{std::nullopt, id(2), id(1)};
  EXPECT_EQ(validate(run), "valid");
  host_.state.agents.edit(0).run = id(3);
  EXPECT_EQ(validate(run), host::kRunGrantExpired);
  // An agent with no run at all is refused in the same way as one with a different run.
  host_.state.agents.edit(0).run.reset();
  EXPECT_EQ(validate(run), host::kRunGrantExpired);
  host_.state.agents.clear();
  EXPECT_EQ(validate(run), host::kAgentGone);
}

TEST_F(GrantValidation, ProviderTerminalsStayBoundToWhatTheyWereOpenedWith) {
  const host::ControlGrant grant = terminal_grant();
  EXPECT_EQ(validate(grant), "valid");

  const Change changes[] = {
      {"model", [](FakeHost& h) { h.state.agents.edit(0).config.model.reset(); }, host::kTerminalGrantExpired},
      {"effort", [](FakeHost& h) { h.state.agents.edit(0).config.effort = domain::Effort::High; },
       host::kTerminalGrantExpired},
      {"desktop", [](FakeHost& h) { h.state.agents.edit(0).desktop = id(11); }, host::kTerminalGrantExpired},
      {"archived", [](FakeHost& h) { h.state.archived_agent_ids.insert(id(1)); }, host::kTerminalGrantExpired},
      {"ownership", [](FakeHost& h) { h.owned.clear(); }, host::kTerminalGrantExpired},
      {"account",
       [](FakeHost& h) {
         // The account is added first so that the agent's new configuration names one that exists;
         // the refusal then comes from the changed binding.
         h.state.accounts.push_back(domain::Account{id(20)});
         h.state.agents.edit(0).config.account = id(20);
       },
       host::kTerminalGrantExpired},
  };
  expect_each(grant, changes);
}

TEST_F(GrantValidation, AnAccountThatChangesUnderTheSameConfigurationIsRefused) {
  // The space's default account is the one in use when the agent names none.
  add_default_space();
  host_.state.accounts.push_back(domain::Account{id(20)});
  const host::ControlGrant grant = terminal_grant();
  EXPECT_EQ(validate(grant), "valid");
  // The agent's configuration stays the same and still names no account. The account in use goes
  // from none to id(20), which is why the message differs from that of a changed configuration.
  host_.state.spaces[0].default_accounts[domain::Provider::Codex] = id(20);
  EXPECT_EQ(validate(grant), host::kTerminalAccountChanged);
}

TEST_F(GrantValidation, ANewSignInOfTheAccountIsRefused) {
  host_.state.accounts.push_back(domain::Account{id(20)});
  host_.state.agents.edit(0).config.account = id(20);
  host_.generations[id(20)] = "g1";
  host::ControlGrant grant = terminal_grant();
  // terminal_grant leaves the account and its sign-in marker empty, so they are filled in by hand
  // here.
  grant.terminal->account = host_.state.accounts[0];
  grant.terminal->login_generation = "g1";
  EXPECT_EQ(validate(grant), "valid");
  host_.generations[id(20)] = "g2";
  EXPECT_EQ(validate(grant), host::kTerminalSignInChanged);
  host_.generations.erase(id(20));
  EXPECT_EQ(validate(grant), host::kTerminalSignInChanged) << "a marker that went away";
}

TEST_F(GrantValidation, ADeviceOpenerMustKeepItsSpaceAndItsRightsOnTheDesktop) {
  // The device belongs to a person who is a member of the agent's space and
  // may control the desktop.
  add_default_space().members[id(40)] = domain::SpaceMember{};
  domain::Person person;
  person.id = id(40);
  // Joins the chain that the validation follows: device id(50) belongs to person id(40), who is a
  // member of the agent's space.
  person.devices.insert(id(50));
  host_.state.people.push_back(person);
  host_.state.desktops.push_back({.id = id(10), .name = "Home"});
  host_.state.devices.push_back({.id = id(50), .name = "Phone", .grants = {{.desktop = id(10), .control = true}}});
  host::ControlGrant grant = terminal_grant();
  grant.terminal->opener = domain::Principal::device(id(50));
  EXPECT_EQ(validate(grant), "valid");

  // Leaving the space has a message of its own; the three ways of losing the right to the desktop
  // share one.
  const Change changes[] = {
      {"left the space", [](FakeHost& h) { h.state.spaces[0].members.clear(); }, host::kTerminalSpaceChanged},
      {"revoked", [](FakeHost& h) { h.state.devices[0].revoked = true; },
       "The device no longer has permission for this action"},
      {"control withdrawn", [](FakeHost& h) { h.state.devices[0].grants[0].control = false; },
       "The device no longer has permission for this action"},
      {"desktop gone", [](FakeHost& h) { h.state.desktops.clear(); },
       "The device no longer has permission for this action"},
  };
  expect_each(grant, changes);

  // A full-access agent needs the opener's approval right as well.
  host_.state.agents.edit(0).config.permission = domain::Permission::FullAccess;
  // Agent and binding are changed together, so the configurations still agree and only the
  // opener's missing right can cause the refusal.
  grant.terminal->config.permission = domain::Permission::FullAccess;
  EXPECT_EQ(validate(grant), "The device no longer has permission for this action");
  host_.state.devices[0].grants[0].approve_permissions = true;
  EXPECT_EQ(validate(grant), "valid");
}

TEST(TerminalGrants, AreBoundAtIssueAndRevokedWithTheirGuard) {
  auto host = std::make_shared<FakeHost>();
  domain::Agent agent;
  agent.id = id(1);
  agent.desktop = id(10);
  host->state.agents.push_back(agent);
  host->state.revision = 42;
  domain::Task task;
  task.id = id(50);
  task.work.emplace();
  task.work->phase.v = domain::WorkPhase::Cancelled{};
  host->state.tasks.push_back(task);
  domain::WorkflowJob job;
  job.command = id(70);
  job.parent = id(1);
  job.task = id(50);
  job.terminal = true;
  host->state.workflow_jobs.push_back(job);
  // The account's current sign-in is recorded with the grant.
  host->state.accounts.push_back(domain::Account{id(20)});
  // `agent` is a copy of what the state holds, so the account has to be set in both for them to
  // agree.
  agent.config.account = id(20);
  host->state.agents.edit(0).config.account = id(20);
  host->generations[id(20)] = "g7";

  // Ownership is checked before the address: neither is in place here, and the error is the one
  // about ownership.
  auto not_owned = host::issue_terminal_grant(host, agent, domain::Principal::user());
  ASSERT_FALSE(not_owned);
  EXPECT_EQ(not_owned.error().message(), host::kTerminalNotOwner);

  host->owned.insert(id(1));
  auto listening = host::issue_terminal_grant(host, agent, domain::Principal::user());
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error().message(), host::kNotListening);

  ASSERT_TRUE(host->authority().set_address(*os::SocketAddress::parse("127.0.0.1:4100")));
  std::optional<host::TerminalGrant> issued;
  {
    auto r = host::issue_terminal_grant(host, agent, domain::Principal::user());
    ASSERT_TRUE(r) << r.error().message();
    // Moved out of the block so that `issued` alone holds the guard and decides when the grant
    // ends.
    issued.emplace(std::move(*r));
  }
  auto grant = host->authority().authenticate(issued->token);
  ASSERT_TRUE(grant);
  ASSERT_TRUE(grant->terminal);
  // The inbox starts at the state's revision, 42, and the job that had already ended counts as
  // announced. The terminal is therefore not told of things that happened before it opened.
  EXPECT_EQ(grant->terminal->inbox->state.cursor, 42u);
  EXPECT_EQ(grant->terminal->inbox->state.announced_results, std::set<Uuid>{id(70)});
  EXPECT_EQ(grant->terminal->login_generation, "g7");
  EXPECT_TRUE(host::validate_control_grant(*host, host->state, *grant, false));

  // Copied first, because the token goes away together with the grant it is stored in.
  const std::string token = issued->token;
  issued.reset();
  EXPECT_EQ(host->authority().authenticate(token).error().message(), host::kAuthenticationFailed);

  // A guard that outlives the host does nothing.
  auto again = host::issue_terminal_grant(host, agent, domain::Principal::user());
  ASSERT_TRUE(again);
  std::weak_ptr<FakeHost> weak = host;
  // Gives up the test's own reference while the second grant still exists. The grant is dropped
  // after that, and the weak pointer shows that nothing else kept the host alive.
  host.reset();
  { host::TerminalGrant dropped = std::move(*again); }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zintu::control::authority_test
