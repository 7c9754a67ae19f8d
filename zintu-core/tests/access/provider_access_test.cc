/*
 * Checks who may run agents on which provider account, using a people world extended with an
 * account directory. Most tests build several variants of that world and pass tables of rows to
 * expect_rows, each row pairing a call with the error text it should give, or an empty text for
 * success. The tables go from single accounts to existing agents, then to commands before they are
 * applied. Later tests follow the owner record after a command is applied, the order of the
 * combined command checks, and the validation of the stored record.
 */
#include "zintu/access/provider_access.h"

#include "zintu/access/access.h"

#include <gtest/gtest.h>

#include "access/people_world.h"
#include "zintu/commands/envelope.h"
#include "zintu/domain/entity_id.h"

namespace zintu::access::provider_access_test {
namespace {

using commands::Action;
using commands::CommandEnvelope;
using domain::AccountAccess;
using domain::AccountScope;
using domain::EntityId;
using namespace testing;

// Directory users are text, unlike the Uuid ids of people. The text has to have the form of a
// UUID: the invariants test expects an owner such as "quinn" to be refused.
constexpr std::string_view kOwnerUser = "00000000-0000-0000-0000-00000000aaaa";
constexpr std::string_view kQuinnUser = "00000000-0000-0000-0000-00000000bbbb";
constexpr std::string_view kRuiUser = "00000000-0000-0000-0000-00000000cccc";

// Refusals that several rows share. Which of them a row expects shows which check stopped the
// call, so a changed order of checks shows up as a different text.
constexpr std::string_view kDisconnected = "This provider account was disconnected. Connect your account again";
constexpr std::string_view kNoLongerAuthorized = "The originating account connection is no longer authorized";
constexpr std::string_view kReconnect = "Reconnect before using provider accounts";
constexpr std::string_view kRevoked = "Provider account access was revoked";
constexpr std::string_view kChooseOwn = "Choose your own provider account";
constexpr std::string_view kNotShared = "The owner has not shared their provider accounts. Connect your own account";
constexpr std::string_view kSharedOnly = "This desktop uses the owner's shared accounts";
constexpr std::string_view kGuest = "This provider account belongs to a guest";

// The people world bound to an account directory. Hana (the host owner) uses
// hana_dev; Quinn and Rui are guests with their own directory users. Pat's
// device is bound but not described by the directory; Quinn's second device
// is bound and described but controls nothing; Rui's B-only device is not bound.
//
// Accounts: Hana's Max (local, no owner record), Team key (installed for the
// host owner), Quinn's key and Rui's key (each guest's own), Old key (installed
// under an earlier binding) and Gone key (disconnected).
struct DirectoryWorld : PeopleWorld {
  // The second argument of id() keeps the kinds of ids apart: binding_id and hana_max both start
  // from 1 but differ in 0xbb and 0xac. hana_dev uses 0x20 to stay clear of the device numbers 1
  // to 7 in the people world.
  Uuid binding_id = id(1, 0xbb);
  Uuid hana_dev = id(0x20, 0xde);
  Uuid hana_max = id(1, 0xac), team_key = id(2, 0xac), quinn_key = id(3, 0xac), rui_key = id(4, 0xac);
  Uuid old_key = id(5, 0xac), gone_key = id(6, 0xac);

  DirectoryWorld() {
    // The base constructor has already run, so this finds Hana and adds the device to her set. It
    // gets control but neither the approval nor the settings right.
    device(hana_dev, hana).access = {.all_desktops = true, .control = true};
    domain::AccountHostBinding b;
    b.id = binding_id;
    b.user_id = std::string(kOwnerUser);
    // pat_dev is listed here but gets no entry in `dir` below, which leaves it bound yet without a
    // directory user. rui_b_only is in neither place.
    b.devices = {hana_dev, quinn_dev, rui_dev, pat_dev, quinn_no_control};
    s.account_host = b;
    auto& dir = s.provider_accounts.devices;
    dir[hana_dev].user_id = std::string(kOwnerUser);
    dir[quinn_dev].user_id = std::string(kQuinnUser);
    // Same user as quinn_dev, so what sets the two devices apart is their access rights, not their
    // identity.
    dir[quinn_no_control].user_id = std::string(kQuinnUser);
    dir[rui_dev].user_id = std::string(kRuiUser);

    // The first entry spells out std::tuple to fix the element type; the bare braces after it
    // convert to that type.
    for (auto [account, label, access] : {std::tuple{hana_max, "Hana's Max", AccountAccess::Native},
                                          {team_key, "Team key", AccountAccess::Api},
                                          {quinn_key, "Quinn's key", AccountAccess::Api},
                                          {rui_key, "Rui's key", AccountAccess::Api},
                                          {old_key, "Old key", AccountAccess::Api},
                                          {gone_key, "Gone key", AccountAccess::Api}}) {
      s.accounts.push_back(domain::Account{.id = account, .label = label, .access = access});
    }
    // hana_max gets no entry here, and that absence is what makes it a local account in the
    // tables.
    auto& owners = s.provider_accounts.accounts;
    owners[team_key] = {.binding = binding_id, .user_id = std::string(kOwnerUser)};
    owners[quinn_key] = {.binding = binding_id, .user_id = std::string(kQuinnUser)};
    owners[rui_key] = {.binding = binding_id, .user_id = std::string(kRuiUser)};
    // The user is Quinn, but the binding is id(9, 0xbb) and not binding_id, so the account does
    // not count as his under the current binding.
    owners[old_key] = {.binding = id(9, 0xbb), .user_id = std::string(kQuinnUser)};
    owners[gone_key] = {.binding = binding_id, .user_id = std::string(kQuinnUser)};
    // The owner record of gone_key stays in place, because a disconnected account without one
    // fails validation.
    s.provider_accounts.disconnected = {gone_key};
    // Both guests own a sharing entry with an empty scope from the start, so a test widens the
    // scope without having to set the owner again.
    s.account_sharing[quinn_key] = {.owner = quinn, .scope = {}};
    s.account_sharing[rui_key] = {.owner = rui, .scope = {}};
  }

  // Replaces the scope and leaves the owner alone. It expects an entry for the account; for
  // another one, operator[] would add a sharing entry whose owner was never set.
  void share_with_team(Uuid account) { s.account_sharing[account].scope.v = AccountScope::Spaces{{team}}; }
};

// The row keeps a reference to the state and copies of the other arguments. The world must
// therefore outlive the expect_rows call, and a change made to it before the row runs is seen by
// the check.
Row access_row(std::string_view name, const domain::AppState& s, domain::Principal p, Uuid desktop,
               std::optional<Uuid> account, std::string_view want) {
  return {name, [&s, p, desktop, account] { return check_provider_account_access(s, p, desktop, account); }, want};
}

// The user, and devices outside the current binding, are judged without a directory identity. A
// local account is open to them, and so is one recorded for the host owner while the binding
// exists. A guest's account is refused unless a space shares it with them.
TEST(ProviderAccountAccess, UserAndUnboundPrincipals) {
  DirectoryWorld w;
  DirectoryWorld shared;
  // Hana is a member of Team, so this share reaches the user on desk_a. Desktop B has no space, so
  // there the same share gives nothing and the row expects kGuest.
  shared.share_with_team(shared.quinn_key);
  DirectoryWorld unbound;
  // Removes the binding but keeps the owner records. team_key then has a record with no binding to
  // match it against, which turns the host owner's own key into a guest account for the user.
  unbound.s.account_host.reset();
  const auto& s = w.s;
  Uuid a = w.desk_a;
  expect_rows({
      access_row("disconnected comes first", s, user(), a, w.gone_key, kDisconnected),
      access_row("no account", s, user(), a, std::nullopt, ""),
      access_row("local account", s, user(), a, w.hana_max, ""),
      access_row("local account, no binding", unbound.s, user(), a, w.hana_max, ""),
      access_row("host owner's guest record", s, user(), a, w.team_key, ""),
      access_row("a guest's account", s, user(), a, w.quinn_key, kGuest),
      access_row("a guest's account shared with the user", shared.s, user(), a, shared.quinn_key, ""),
      access_row("shared, but on a desktop without that space", shared.s, user(), w.desk_b, shared.quinn_key, kGuest),
      access_row("an earlier binding's account", s, user(), a, w.old_key, kGuest),
      access_row("guest account, no binding", unbound.s, user(), a, w.quinn_key, kGuest),
      access_row("host owner's record, no binding", unbound.s, user(), a, w.team_key, kGuest),
      access_row("unbound device, local", s, device(w.rui_b_only), w.desk_b, w.hana_max, ""),
      access_row("unbound device, guest account", s, device(w.rui_b_only), w.desk_b, w.quinn_key, kGuest),
      access_row("unbound device, its own user's account", s, device(w.rui_b_only), w.desk_b, w.rui_key, kGuest),
      access_row("bound device, no binding any more", unbound.s, device(w.quinn_dev), a, w.quinn_key, kGuest),
  });
}

// A device with a directory user is judged as that user. The first four rows pin the early checks:
// disconnected account, missing directory entry, no control, and earlier binding. The rest cover
// sharing of the owner's accounts and of a guest's.
TEST(ProviderAccountAccess, DirectoryDevices) {
  DirectoryWorld w;
  DirectoryWorld open;  // Quinn may use the owner's accounts on desktop A
  // The permission is a set of desktops, so desk_b stays closed to Quinn in this world as well.
  open.s.provider_accounts.devices[open.quinn_dev].owner_accounts = {open.desk_a};
  DirectoryWorld limited;  // ... and only those
  limited.s.provider_accounts.devices[limited.quinn_dev].owner_accounts = {limited.desk_a};
  // shared_only has to be a subset of owner_accounts, which is why the line above opens desk_a
  // first.
  limited.s.provider_accounts.devices[limited.quinn_dev].shared_only = {limited.desk_a};
  DirectoryWorld shared;  // Rui shares his key with Team, where Quinn operates
  shared.share_with_team(shared.rui_key);
  // The copy is taken after the share, so it carries Rui's scope along; the two copies below build
  // on each other in the same way.
  DirectoryWorld shared_open = shared;
  shared_open.s.provider_accounts.devices[shared_open.quinn_dev].owner_accounts = {shared_open.desk_a};
  DirectoryWorld shared_limited = shared_open;
  shared_limited.s.provider_accounts.devices[shared_limited.quinn_dev].shared_only = {shared_limited.desk_a};

  Uuid a = w.desk_a;
  // Every world is built from the same constant ids, so this principal and the ids of `w` also
  // name the right records in the other worlds.
  auto quinn = device(w.quinn_dev);
  // rui_key shows how the conditions combine for Quinn. Shared with Team alone it gives
  // kChooseOwn, with the owner's accounts also open on desk_a it passes, and with shared_only
  // added it gives kSharedOnly. His own quinn_key passes until shared_only closes it. hana_dev
  // carries the owner's user, so it needs no owner_accounts entry, even on desk_b.
  expect_rows({
      access_row("disconnected first", w.s, quinn, a, w.gone_key, kDisconnected),
      access_row("bound, not in the directory", w.s, device(w.pat_dev), a, std::nullopt, kReconnect),
      access_row("controls nothing", w.s, device(w.quinn_no_control), a, w.quinn_key, kRevoked),
      access_row("earlier binding, before sharing", open.s, quinn, a, w.old_key, kChooseOwn),

      access_row("no account, not shared", w.s, quinn, a, std::nullopt, kNotShared),
      access_row("no account, shared", open.s, quinn, a, std::nullopt, ""),
      access_row("no account, other desktop", open.s, quinn, w.desk_b, std::nullopt, kNotShared),
      access_row("local account, not shared", w.s, quinn, a, w.hana_max, kNotShared),
      access_row("local account, shared", open.s, quinn, a, w.hana_max, ""),
      access_row("owner's record, not shared", w.s, quinn, a, w.team_key, kNotShared),
      access_row("owner's record, shared", open.s, quinn, a, w.team_key, ""),
      access_row("owner's record, shared only", limited.s, quinn, a, w.team_key, ""),
      access_row("the host owner's own device", w.s, device(w.hana_dev), a, std::nullopt, ""),
      access_row("the host owner's own device, owner record", w.s, device(w.hana_dev), w.desk_b, w.team_key, ""),

      access_row("own account", w.s, quinn, a, w.quinn_key, ""),
      access_row("own account, shared only", limited.s, quinn, a, w.quinn_key, kSharedOnly),
      access_row("other guest's account", w.s, quinn, a, w.rui_key, kChooseOwn),
      access_row("other guest's account shared, owner's not open", shared.s, quinn, a, w.rui_key, kChooseOwn),
      access_row("other guest's account shared and open", shared_open.s, quinn, a, w.rui_key, ""),
      access_row("other guest's account shared, shared only", shared_limited.s, quinn, a, w.rui_key, kSharedOnly),
      access_row("the owner's device, a guest's account", w.s, device(w.hana_dev), a, w.quinn_key, kChooseOwn),
  });
}

// An agent with an entry in provider_accounts.agents is judged as the device named there. The
// entry alone is not enough: the device must still be both in the binding and in the directory at
// the time of the check.
TEST(ProviderAccountAccess, AgentsActForTheirExecutionOwner) {
  DirectoryWorld w;
  w.s.provider_accounts.agents[w.team_agent] = w.quinn_dev;
  w.s.provider_accounts.agents[w.pat_agent] = w.rui_b_only;  // never bound
  // The three copies start after both agent entries are set, so each has the same owners and lacks
  // just one thing.
  DirectoryWorld left = w;  // Quinn's device left the binding
  // The directory still describes the device here, while the next world does the reverse, so the
  // two rows test the two conditions separately.
  left.s.account_host->devices.erase(left.quinn_dev);
  DirectoryWorld undescribed = w;  // ... or the directory
  undescribed.s.provider_accounts.devices.erase(undescribed.quinn_dev);
  DirectoryWorld unbound = w;
  unbound.s.account_host.reset();
  Uuid a = w.desk_a;
  // main_agent has no entry and falls back to the user's rules: team_key passes and quinn_key is a
  // guest's account. The gone_key row uses the world where the owner has left, so two refusals
  // apply and the disconnected one must win.
  expect_rows({
      access_row("as its owner: own account", w.s, agent(w.team_agent), a, w.quinn_key, ""),
      access_row("as its owner: owner's accounts not shared", w.s, agent(w.team_agent), a, std::nullopt, kNotShared),
      access_row("owner left the binding", left.s, agent(w.team_agent), a, std::nullopt, kNoLongerAuthorized),
      access_row("owner left the directory", undescribed.s, agent(w.team_agent), a, std::nullopt,
                 kNoLongerAuthorized),
      access_row("no binding", unbound.s, agent(w.team_agent), a, std::nullopt, kNoLongerAuthorized),
      access_row("owner never bound", w.s, agent(w.pat_agent), a, std::nullopt, kNoLongerAuthorized),
      access_row("disconnected before the owner", left.s, agent(w.team_agent), a, w.gone_key, kDisconnected),
      access_row("no owner: as the user", w.s, agent(w.main_agent), a, w.team_key, ""),
      access_row("no owner: a guest's account", w.s, agent(w.main_agent), a, w.quinn_key, kGuest),
  });
}

TEST(ProviderAccountAccess, IdentityOfABoundDevice) {
  DirectoryWorld w;
  DirectoryWorld unbound;
  unbound.s.account_host.reset();
  // Rows share one result type without a value, so this adapter drops the identity and passes on
  // the error alone. The identity itself is compared after the table.
  auto identity = [](const domain::AppState& s, Uuid device, Uuid desktop) {
    return [&s, device, desktop]() -> std::expected<void, AppError> {
      auto r = account_identity_for_device(s, device, desktop);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  // The rows follow the order of the checks. quinn_no_control is bound and described, so its
  // missing settings right is what stops it. pat_dev has full rights, passes that point, and fails
  // for want of a directory entry.
  expect_rows({
      {"no binding", identity(unbound.s, w.quinn_dev, w.desk_a), "Account sharing is unavailable"},
      {"unbound device", identity(w.s, w.rui_b_only, w.desk_b), "This device has no account identity"},
      {"cannot configure", identity(w.s, w.quinn_no_control, w.desk_a),
       "Agent configuration is not allowed on this desktop"},
      {"not in the directory", identity(w.s, w.pat_dev, w.desk_a), "Reconnect to use your provider account"},
      {"directory device", identity(w.s, w.quinn_dev, w.desk_a), ""},
  });
  auto r = account_identity_for_device(w.s, w.quinn_dev, w.desk_a);
  ASSERT_TRUE(r);
  // The identity pairs the user with the current binding, the same two values that an owner record
  // of an account holds.
  EXPECT_EQ(*r, (domain::ProviderAccountOwner{.binding = w.binding_id, .user_id = std::string(kQuinnUser)}));
}

// Here the caller names an agent, and the check finds the account through it: the one in the
// agent's configuration, or else the default of its space.
TEST(ProviderAccountAccess, AccountsOfExistingAgents) {
  DirectoryWorld w;
  w.agent_ref(w.team_agent2).config.account = w.quinn_key;
  w.agent_ref(w.team_agent).config.account = w.hana_max;
  w.s.provider_accounts.agents[w.pat_agent] = w.quinn_dev;
  // Opens local accounts to Quinn on desk_a. Without it the "agent for its owner" row would stop
  // at kNotShared and never reach the space rule it is meant to show.
  w.s.provider_accounts.devices[w.quinn_dev].owner_accounts = {w.desk_a};
  DirectoryWorld defaulted;  // Team's agents default to Quinn's key
  // A fresh world, so team_agent names no account of its own and the default of Team decides. With
  // quinn_key as that default, the user is refused.
  defaulted.s.space(defaulted.team)->default_accounts[domain::Provider::Codex] = defaulted.quinn_key;
  auto check = [](const domain::AppState& s, domain::Principal p, Uuid agent) {
    return [&s, p, agent] { return check_agent_account_access(s, p, agent); };
  };
  // team_agent runs on hana_max. The user passes because the sign-in is Hana's own, and so does
  // team_agent2, which has no owner entry and is judged as the user. The same account is refused
  // for pat_agent, which acts for Quinn.
  expect_rows({
      {"missing agent", check(w.s, user(), id(0x70)), "Agent is unavailable"},
      {"guest account", check(w.s, user(), w.team_agent2), kGuest},
      {"space's default account", check(defaulted.s, user(), defaulted.team_agent), kGuest},
      {"space gone", check(w.s, user(), w.ghost), "The agent's space is unavailable"},
      {"user, personal sign-in of the user", check(w.s, user(), w.team_agent), ""},
      // The agent passes the directory rules as Quinn's device, then the space
      // rules judge Quinn, not the agent.
      {"agent for its owner", check(w.s, agent(w.pat_agent), w.team_agent),
       "Hana's Max is Hana's personal sign-in, so only Hana can run this agent. Choose another account, or ask "
       "Hana to share this account with “Team”"},
      {"agent without owner", check(w.s, agent(w.team_agent2), w.team_agent), ""},
  });
}

// Wraps the action in an envelope with a fixed id. The action is copied into the row, so the
// temporaries in the table may go away, but the state is held by reference.
Row command_row(std::string_view name, const domain::AppState& s, domain::Principal p, Action action,
                std::string_view want) {
  return {name,
          [&s, p, action] {
            return authorize_provider_access(s, p, CommandEnvelope{.id = id(0xcc), .action = action});
          },
          want};
}

// Before a command is applied, the check works out which account it would put to use and judges
// that one. The account may come from the command, the agent, the space default or the saved
// settings, depending on the action.
TEST(ProviderAccountAccess, CommandsBeforeApply) {
  DirectoryWorld w;
  // Both the message row and the terminal row without an owner end up at main_agent, so this one
  // setting makes both of them expect kGuest.
  w.agent_ref(w.main_agent).config.account = w.quinn_key;
  // Reached by rows whose command and agent name no account, such as SetAgentConfig with `none` on
  // team_agent.
  w.s.space(w.team)->default_accounts[domain::Provider::Codex] = w.quinn_key;
  DirectoryWorld defaults;  // the New agent defaults name Rui's key
  defaults.s.settings.main_config.account = defaults.rui_key;
  DirectoryWorld worker = defaults;  // a saved worker configuration takes over
  // An empty worker configuration still takes precedence over main_config. It names no account, so
  // the user passes, whereas rui_key from main_config would be a guest's account to the user.
  worker.s.settings.roles.worker = domain::AgentConfig{};

  auto quinn = device(w.quinn_dev);
  // Each configuration differs in its account alone, so a row's outcome depends on the account,
  // the caller and the target.
  domain::AgentConfig own;
  own.account = w.quinn_key;
  domain::AgentConfig ruis;
  ruis.account = w.rui_key;
  domain::AgentConfig hanas;
  hanas.account = w.hana_max;
  domain::AgentConfig none;
  // Two stages show in the texts. hanas on pat_agent passes the account rules, as a local account
  // used by the user, and then fails the space rules because Hana is not in Pat. CreateSpaceAgent
  // in Main passes although the defaults name rui_key, since that command does not read them.
  // Renaming main_agent and opening a plain terminal pass too, even though main_agent runs on
  // quinn_key.
  expect_rows({
      command_row("config: missing agent", w.s, user(), Action{Action::SetAgentConfig{.agent = id(0x70)}},
                  "Agent is unavailable"),
      command_row("config: other guest's account", w.s, quinn,
                  Action{Action::SetAgentConfig{.agent = w.team_agent, .config = ruis}}, kChooseOwn),
      command_row("config: space default is a guest's", w.s, user(),
                  Action{Action::SetAgentConfig{.agent = w.team_agent, .config = none}}, kGuest),
      command_row("config: the space rules follow", w.s, user(),
                  Action{Action::SetAgentConfig{.agent = w.pat_agent, .config = hanas}},
                  "Hana's Max is Hana's personal sign-in, and Hana is not in “Pat”. Choose an available account"),
      command_row("account: disconnected", w.s, user(),
                  Action{Action::SetAgentAccount{.agent = w.team_agent, .account = w.gone_key}}, kDisconnected),
      command_row("account: missing agent", w.s, user(), Action{Action::SetAgentAccount{.agent = id(0x70)}},
                  "Agent is unavailable"),
      command_row("account: space default", w.s, user(), Action{Action::SetAgentAccount{.agent = w.team_agent}},
                  kGuest),
      command_row("independent: guest's account", w.s, user(),
                  Action{Action::CreateIndependentAgent{.desktop = w.desk_a, .config = own}}, kGuest),
      // The directory lets Quinn use his key; the space rules then judge Main, where he is no member.
      command_row("desktop agent: own account", w.s, quinn,
                  Action{Action::CreateDesktopAgent{.desktop = w.desk_a, .config = own}},
                  "Quinn has not shared Quinn's key with “Main”. Choose another account"),
      command_row("from defaults: main configuration", defaults.s, quinn,
                  Action{Action::CreateIndependentAgentFromDefaults{.desktop = w.desk_a}}, kChooseOwn),
      command_row("from defaults: worker configuration", worker.s, user(),
                  Action{Action::CreateIndependentAgentFromDefaults{.desktop = w.desk_a}}, ""),
      command_row("space agent: missing space", w.s, user(), Action{Action::CreateSpaceAgent{.space = id(0x70)}},
                  "Space is unavailable"),
      command_row("space agent: space default", w.s, user(), Action{Action::CreateSpaceAgent{.space = w.team}},
                  kGuest),
      command_row("space agent: defaults' account is not taken", defaults.s, user(),
                  Action{Action::CreateSpaceAgent{.space = w.main}}, ""),
      command_row("space agent: given account", w.s, quinn,
                  Action{Action::CreateSpaceAgent{.space = w.team, .config = own}}, ""),
      command_row("message: missing agent", w.s, user(), Action{Action::SendMessage{.agent = id(0x70)}},
                  "Agent is unavailable"),
      command_row("message: agent on a guest's account", w.s, user(),
                  Action{Action::SendMessage{.agent = w.main_agent}}, kGuest),
      command_row("terminal: missing desktop", w.s, user(),
                  Action{Action::OpenWindow{.desktop = id(0x99), .kind = domain::WindowKind::ProviderTerminal}},
                  "Desktop is unavailable"),
      command_row("terminal: the desktop's main agent", w.s, user(),
                  Action{Action::OpenWindow{.desktop = w.desk_a, .kind = domain::WindowKind::ProviderTerminal}},
                  kGuest),
      command_row("terminal: named owner", w.s, user(),
                  Action{Action::OpenWindow{.desktop = w.desk_a,
                                            .kind = domain::WindowKind::ProviderTerminal,
                                            .owner = w.pat_agent}},
                  "This computer's provider sign-in is Hana's personal sign-in, and Hana is not in “Pat”. Choose an "
                  "available account"),
      command_row("other window", w.s, user(),
                  Action{Action::OpenWindow{.desktop = w.desk_a, .kind = domain::WindowKind::Terminal}}, ""),
      command_row("other action", w.s, user(), Action{Action::RenameAgent{.agent = w.main_agent}}, ""),
  });
}

// Calls the step that follows a command's application, hence the mutable state. `created` lists
// the entities the command is said to have made; nothing is created here, so tests pass agents
// that the world already holds.
[[nodiscard]] std::expected<void, AppError> resolve(domain::AppState& s, domain::Principal p, Action action,
                                      std::vector<EntityId> created = {}) {
  return resolve_agent_accounts(s, p, CommandEnvelope{.id = id(0xcc), .action = action}, created);
}

EntityId agent_id(Uuid a) { return EntityId{EntityId::Agent{a}}; }

// The steps share one world and depend on their order: each starts from the owners that the
// previous resolve left behind.
TEST(ProviderAccountAccess, ExecutionOwnersAfterApply) {
  DirectoryWorld w;
  // Everyone involved may use Quinn's key: it is his, and shared with Main and Team.
  w.s.account_sharing[w.quinn_key].scope.v = AccountScope::Spaces{{w.main, w.team}};
  for (Uuid a : {w.main_agent, w.team_agent, w.team_agent2}) w.agent_ref(a).config.account = w.quinn_key;
  // Turns rui_dev into an unbound device. Its directory entry stays, so it is the binding that
  // decides in the message step below.
  w.s.account_host->devices.erase(w.rui_dev);
  // A reference to the live map, so each expectation reads the state after the latest call.
  auto& owners = w.s.provider_accounts.agents;

  // A bound device's new agent runs on its behalf.
  ASSERT_TRUE(resolve(w.s, device(w.quinn_dev), Action{Action::CreateAgent{}}, {agent_id(w.team_agent)}));
  // The next step needs this entry: team_agent can pass on an owner only once it has one.
  EXPECT_EQ(owners.at(w.team_agent), w.quinn_dev);
  // An agent passes its owner on to what it creates.
  auto child = resolve(w.s, agent(w.team_agent), Action{Action::CreateAgent{}}, {agent_id(w.team_agent2)});
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(owners.at(w.team_agent2), w.quinn_dev);
  // The user's change clears it; so does a message from an unbound device.
  ASSERT_TRUE(resolve(w.s, user(), Action{Action::SetAgentConfig{.agent = w.team_agent}}));
  EXPECT_FALSE(owners.contains(w.team_agent));
  // Rui may send this although he is unbound, because quinn_key is shared with Team and he is a
  // member there.
  auto message = resolve(w.s, device(w.rui_dev), Action{Action::SendMessage{.agent = w.team_agent2}});
  ASSERT_TRUE(message) << message.error().text();
  // team_agent2 had quinn_dev from the step before, so this shows an entry being removed and not
  // one that was never set.
  EXPECT_FALSE(owners.contains(w.team_agent2));
  // A provider terminal without an owner is the desktop's main agent's.
  ASSERT_TRUE(resolve(w.s, device(w.quinn_dev),
                      Action{Action::OpenWindow{.desktop = w.desk_a, .kind = domain::WindowKind::ProviderTerminal}}));
  // main_agent is the main agent set on desk_a, found through the desktop alone since the action
  // names no owner.
  EXPECT_EQ(owners.at(w.main_agent), w.quinn_dev);
  EXPECT_EQ(resolve(w.s, user(), Action{Action::OpenWindow{.desktop = id(0x99),
                                                           .kind = domain::WindowKind::ProviderTerminal}})
                .error()
                .text(),
            "Desktop is unavailable");
}

// When an agent delegates, the child must run on an account of the same kind and owner as the
// parent: both local, or both recorded for the same user under the same binding.
TEST(ProviderAccountAccess, ChildrenStayOnTheSameUsersAccounts) {
  constexpr std::string_view kSameUser =
      "This workflow needs an account owned by the same user. Choose its provider account explicitly";
  // The accounts are pointers to members because every case builds its own world; they are applied
  // to that world inside the loop.
  struct Case {
    std::string_view name;
    Uuid DirectoryWorld::*parent_account;
    Uuid DirectoryWorld::*child_account;
    std::string_view want;
  };
  // quinn_key and old_key both name Quinn, but their bindings are id(1, 0xbb) and id(9, 0xbb), so
  // the pair is refused. With rui_key as the child's account, Quinn's device would also be refused
  // by kChooseOwn; the table expects kSameUser, so that message takes precedence.
  const Case cases[] = {
      {"both local", &DirectoryWorld::hana_max, &DirectoryWorld::hana_max, ""},
      {"guest parent, local child", &DirectoryWorld::quinn_key, &DirectoryWorld::hana_max, kSameUser},
      {"local parent, guest child", &DirectoryWorld::hana_max, &DirectoryWorld::quinn_key, kSameUser},
      {"same guest", &DirectoryWorld::quinn_key, &DirectoryWorld::quinn_key, ""},
      {"another guest", &DirectoryWorld::quinn_key, &DirectoryWorld::rui_key, kSameUser},
      {"same user, earlier binding", &DirectoryWorld::quinn_key, &DirectoryWorld::old_key, kSameUser},
  };
  for (const Case& c : cases) {
    DirectoryWorld w;
    // Makes the parent act for Quinn; as an agent without an owner it would be judged as the user,
    // to whom quinn_key is closed.
    w.s.provider_accounts.agents[w.team_agent] = w.quinn_dev;
    // Together with the share below, this lets Quinn use hana_max. The directory rules need the
    // desktop opened, the space rules need the share, and the "both local" case fails without
    // either.
    w.s.provider_accounts.devices[w.quinn_dev].owner_accounts = {w.desk_a};
    // Hana shares her sign-in with Team, so that Quinn may run it there.
    w.s.account_sharing[w.hana_max] = {.owner = w.hana, .scope = {AccountScope::Spaces{{w.team}}}};
    w.agent_ref(w.team_agent).config.account = w.*c.parent_account;
    w.agent_ref(w.team_agent2).config.account = w.*c.child_account;
    // The principal is the parent and the created agent is the child; the Delegate action itself
    // carries no ids here.
    auto r = resolve(w.s, agent(w.team_agent), Action{Action::Delegate{}}, {agent_id(w.team_agent2)});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
  DirectoryWorld w;
  // The parent is looked up through the principal, and no agent has the id 0x70.
  EXPECT_EQ(resolve(w.s, agent(id(0x70)), Action{Action::Delegate{}}, {agent_id(w.team_agent)}).error().text(),
            "Parent is unavailable");
  // Now the parent exists and the child is the missing one, which gives a different text.
  EXPECT_EQ(resolve(w.s, agent(w.team_agent), Action{Action::Delegate{}}, {agent_id(id(0x70))}).error().text(),
            "Agent is unavailable");
}

TEST(ProviderAccountAccess, NewSpaceMainAgentIsNotCheckedAndRecordIsPruned) {
  DirectoryWorld w;
  // Team's main agent runs on a guest's account the user may not use; created
  // with Team by this command, it is not checked. Main's main agent is.
  w.agent_ref(w.team_agent).config.account = w.quinn_key;
  w.agent_ref(w.main_agent).config.account = w.quinn_key;
  // team_agent names Team as its space and is that space's main agent. main_agent in the next line
  // has no space of its own, so the exemption does not cover it.
  EXPECT_TRUE(resolve(w.s, user(), Action{Action::CreateSpace{}}, {agent_id(w.team_agent)}));
  EXPECT_EQ(resolve(w.s, user(), Action{Action::CreateSpace{}}, {agent_id(w.main_agent)}).error().text(), kGuest);
  // The same agent and account as in the accepted call, under another action: the exemption
  // belongs to CreateSpace and not to the agent.
  EXPECT_EQ(resolve(w.s, user(), Action{Action::SetAgentConfig{.agent = w.team_agent}}).error().text(), kGuest);

  // The second half fills the record with entries for things the state does not hold, next to
  // valid ones, and expects the next resolve to drop just the stale entries.
  DirectoryWorld p;
  auto& record = p.s.provider_accounts;
  record.agents[id(0x70)] = p.quinn_dev;
  record.agents[p.team_agent] = p.quinn_dev;
  // This id never enters s.accounts, so both its owner record and its disconnected mark are stale.
  Uuid removed_account = id(0x70, 0xac);
  record.accounts[removed_account] = {.binding = p.binding_id, .user_id = std::string(kQuinnUser)};
  record.disconnected.insert(removed_account);
  // Refers to the entry inside the record, so the expectations at the end see what resolve
  // changed.
  auto& quinn = record.devices[p.quinn_dev];
  Uuid removed_desktop = id(0x99);
  quinn.owner_accounts = {p.desk_a, removed_desktop};
  quinn.shared_only = {removed_desktop};
  // Mixes a missing desktop with desk_b, which exists although it has no space; being a known
  // desktop is enough to stay.
  quinn.space_only = {removed_desktop, p.desk_b};
  quinn.legacy_roles = {{removed_desktop, domain::SpaceRole::Editor}};
  // Renaming puts no account to use and the action names no agent, yet the record is still pruned.
  ASSERT_TRUE(resolve(p.s, user(), Action{Action::RenameAgent{}}));
  EXPECT_EQ(record.agents, (std::map<Uuid, Uuid>{{p.team_agent, p.quinn_dev}}));
  EXPECT_FALSE(record.accounts.contains(removed_account));
  // gone_key remains because its account still exists; being disconnected is no reason to forget
  // it.
  EXPECT_EQ(record.disconnected, std::set<Uuid>{p.gone_key});
  EXPECT_EQ(quinn.owner_accounts, std::set<Uuid>{p.desk_a});
  EXPECT_TRUE(quinn.shared_only.empty());
  EXPECT_EQ(quinn.space_only, std::set<Uuid>{p.desk_b});
  EXPECT_TRUE(quinn.legacy_roles.empty());
}

// authorize_command runs all checks on a command, and the first refusal is returned. Several rows
// break more than one rule, so the text they expect shows which check comes earlier.
TEST(CommitChecks, RunInOrder) {
  DirectoryWorld w;
  // Marks the device as a browser one. It also lacks the settings right, and the row expects the
  // browser text.
  w.s.account_host->browser_devices = {w.quinn_no_control};
  // quinn_key is not shared, so among the guests who control Team's agents it is open to Quinn and
  // closed to Rui.
  w.agent_ref(w.team_agent2).config.account = w.quinn_key;
  auto check = [&](domain::Principal p, Action a) {
    return [&w, p, a] { return authorize_command(w.s, p, CommandEnvelope{.id = id(0xcc), .action = a}); };
  };
  // pat_revoked also names a missing agent, but authentication answers first. pat_dev is a viewer
  // in Team and has no directory entry, so the space refusal must come before any provider text.
  // For SaveSharedMemory, the action with notes is refused to the user, while the one without them
  // passes.
  expect_rows({
      {"authentication first", check(device(w.pat_revoked), Action{Action::SetAgentConfig{.agent = id(0x70)}}),
       "device is revoked"},
      {"unknown agent", check(agent(id(0x70)), Action{Action::RenameAgent{.agent = id(0x70)}}),
       "unknown authenticated agent"},
      {"browser configuration before spaces",
       check(device(w.quinn_no_control), Action{Action::SetAgentConfig{.agent = w.team_agent}}),
       "browser cannot configure agents on this desktop"},
      {"spaces before provider accounts", check(device(w.pat_dev), Action{Action::SendMessage{.agent = w.team_agent2}}),
       "Your access to “Team” does not allow you to control its agents"},
      {"provider accounts", check(device(w.quinn_dev), Action{Action::SendMessage{.agent = w.team_agent2}}), ""},
      {"provider accounts refuse", check(device(w.rui_dev), Action{Action::SendMessage{.agent = w.team_agent2}}),
       kChooseOwn},
      {"ownership last", check(user(), Action{Action::SaveSharedMemory{.agent = w.team_agent, .notes = "x"}}),
       "only the owning agent may publish shared notes"},
      {"all pass", check(user(), Action{Action::SaveSharedMemory{.agent = w.team_agent}}), ""},
  });
}

// Each case makes one change to a valid world and expects the text of the rule it breaks. Where a
// rule has a limit, a second case sits on the other side of it.
TEST(ProviderAccountRecord, Invariants) {
  using Mutate = std::function<void(DirectoryWorld&)>;
  // The return type is spelled out as a reference; plain deduction would return a copy and the
  // changes made by the cases would be lost.
  auto quinn = [](DirectoryWorld& w) -> domain::DirectoryProviderAccess& {
    return w.s.provider_accounts.devices[w.quinn_dev];
  };
  // `n` is the total wanted. The world already describes four devices, hana_dev, quinn_dev,
  // quinn_no_control and rui_dev, so 512 adds 508 and 513 adds 509.
  auto many_devices = [](int n) {
    return [n](DirectoryWorld& w) {
      for (int i = 0; i < n - 4; ++i) {
        // The two arguments together keep the ids distinct past one byte: i = 249 gives (249,
        // 0x40) and i = 250 gives (0, 0x41).
        Uuid d = id(static_cast<std::uint8_t>(i % 250), static_cast<std::uint8_t>(0x40 + i / 250));
        w.s.provider_accounts.devices[d].user_id = std::string(kRuiUser);
        // Each identity must also be in the binding, otherwise the case would fail for that reason
        // and not for the count.
        w.s.account_host->devices.insert(d);
      }
    };
  };
  // Adds real desktops and returns their ids, so that a set of 129 breaks the size limit and not
  // the rule that desktops must exist. The ids come from one byte, so `n` must not exceed 256.
  auto many_desktops = [](DirectoryWorld& w, int n) {
    std::set<Uuid> out;
    for (int i = 0; i < n; ++i) {
      domain::Desktop d;
      d.id = id(static_cast<std::uint8_t>(i), 0xd5);
      w.s.desktops.push_back(d);
      out.insert(d.id);
    }
    return out;
  };
  struct Case {
    std::string_view name;
    Mutate mutate;
    std::string_view want;
  };
  // "as built" shows that the base world is valid, including its disconnected key and the key of
  // an earlier binding. The limits are tested in pairs: 256 and 257 bytes for a name, 512 and 513
  // identities. The name with a NUL passes its length of 3, since building the string from the
  // literal alone would stop at "a". The blank name holds a plain and an ideographic space.
  const Case cases[] = {
      {"as built", [](DirectoryWorld&) {}, ""},
      {"disconnected without owner",
       [](DirectoryWorld& w) { w.s.provider_accounts.disconnected.insert(w.hana_max); },
       "Disconnected provider account has no guest owner"},
      {"512 identities", many_devices(512), ""},
      {"513 identities", many_devices(513), "Too many provider account identities"},
      {"long person name", [&](DirectoryWorld& w) { quinn(w).person_name = std::string(257, 'x'); },
       "text exceeds bounds or contains null bytes"},
      {"256-byte person name", [&](DirectoryWorld& w) { quinn(w).person_name = std::string(256, 'x'); }, ""},
      {"person name with NUL", [&](DirectoryWorld& w) { quinn(w).person_name = std::string("a\0b", 3); },
       "text exceeds bounds or contains null bytes"},
      {"blank person name", [&](DirectoryWorld& w) { quinn(w).person_name = " \u3000"; }, "required text is blank"},
      {"space-only desktop gone", [&](DirectoryWorld& w) { quinn(w).space_only = {id(0x99)}; },
       "Invalid directory space desktops"},
      {"129 legacy roles",
       [&](DirectoryWorld& w) {
         for (Uuid d : many_desktops(w, 129)) quinn(w).legacy_roles[d] = domain::SpaceRole::Viewer;
       },
       "Invalid directory space desktops"},
      {"128 legacy roles",
       [&](DirectoryWorld& w) {
         // 128 is the largest number accepted; the case above differs by a single desktop.
         for (Uuid d : many_desktops(w, 128)) quinn(w).legacy_roles[d] = domain::SpaceRole::Viewer;
       },
       ""},
      {"identity of an unbound device",
       [](DirectoryWorld& w) { w.s.account_host->devices.erase(w.quinn_dev); },
       "Provider identity has no directory binding"},
      {"identity without binding", [](DirectoryWorld& w) { w.s.account_host.reset(); },
       "Provider identity has no directory binding"},
      {"owner not a UUID", [&](DirectoryWorld& w) { quinn(w).user_id = "quinn"; }, "Invalid provider account owner"},
      {"owner in braces", [&](DirectoryWorld& w) { quinn(w).user_id = "{" + std::string(kQuinnUser) + "}"; }, ""},
      {"owner accounts desktop gone", [&](DirectoryWorld& w) { quinn(w).owner_accounts = {id(0x99)}; },
       "Invalid provider sharing desktops"},
      {"shared only beyond owner accounts",
       [&](DirectoryWorld& w) {
         // Both desktops exist, so the case fails only because desk_b is not among the owner
         // accounts.
         quinn(w).owner_accounts = {w.desk_a};
         quinn(w).shared_only = {w.desk_b};
       },
       "Invalid provider sharing desktops"},
      {"129 owner accounts", [&](DirectoryWorld& w) { quinn(w).owner_accounts = many_desktops(w, 129); },
       "Invalid provider sharing desktops"},
      {"base without memberships",
       [](DirectoryWorld& w) { w.s.provider_accounts.space_bases[w.team]["u"] = std::nullopt; },
       "Directory share base has no space"},
      {"base of another space",
       [](DirectoryWorld& w) {
         // The membership is in Main and the base in Team, so having memberships in some other
         // space does not help.
         w.s.provider_accounts.space_memberships[w.main]["u"] = {};
         w.s.provider_accounts.space_bases[w.team]["u"] = std::nullopt;
       },
       "Directory share base has no space"},
      {"base of another member",
       [](DirectoryWorld& w) {
         // Team has memberships this time, which moves the failure from the space to the member:
         // "u" is listed, "v" is not.
         w.s.provider_accounts.space_memberships[w.team]["u"] = {};
         w.s.provider_accounts.space_bases[w.team]["v"] = std::nullopt;
       },
       "Directory share base has no member"},
      {"base of a member",
       [](DirectoryWorld& w) {
         w.s.provider_accounts.space_memberships[w.team]["u"] = {};
         w.s.provider_accounts.space_bases[w.team]["u"] = domain::SpaceMember{};
       },
       ""},
      {"grant holders", [](DirectoryWorld& w) {
         // A holder is either a directory user, written as the bare id, or a device id after the
         // prefix "device:". The cases below break the prefix and the desktop in turn.
         w.s.provider_accounts.directory_grants[std::string(kRuiUser)][w.desk_a] = {true, false, true};
         w.s.provider_accounts.directory_grants["device:" + w.rui_dev.to_string()][w.desk_b] = {};
       },
       ""},
      {"grant holder with another prefix",
       [](DirectoryWorld& w) { w.s.provider_accounts.directory_grants["agent:" + w.rui_dev.to_string()] = {}; },
       "Invalid directory grant fingerprint"},
      {"grant on a desktop that is gone",
       [](DirectoryWorld& w) { w.s.provider_accounts.directory_grants[std::string(kRuiUser)][id(0x99)] = {}; },
       "Invalid directory grant fingerprint"},
      {"guest account not listed",
       [](DirectoryWorld& w) {
         // The binding and user are valid; what is missing is an account with this id in
         // s.accounts.
         w.s.provider_accounts.accounts[id(0x70, 0xac)] = {.binding = w.binding_id,
                                                            .user_id = std::string(kRuiUser)};
       },
       "Invalid guest provider account"},
      {"guest account with nil binding",
       [](DirectoryWorld& w) { w.s.provider_accounts.accounts[w.rui_key].binding = Uuid{}; },
       "Invalid guest provider account"},
      {"guest account owner not a UUID",
       [](DirectoryWorld& w) { w.s.provider_accounts.accounts[w.rui_key].user_id = "rui"; },
       "Invalid guest provider account"},
      {"execution owner of a missing agent",
       [](DirectoryWorld& w) { w.s.provider_accounts.agents[id(0x70)] = w.quinn_dev; },
       "Invalid provider execution owner"},
      {"nil execution owner", [](DirectoryWorld& w) { w.s.provider_accounts.agents[w.team_agent] = Uuid{}; },
       "Invalid provider execution owner"},
      // The first failure in check order wins.
      {"two faults",
       [&](DirectoryWorld& w) {
         // Written first but expected to lose: the device identities are checked before the
         // agents' owners, so the order of the edits does not matter.
         w.s.provider_accounts.agents[id(0x70)] = w.quinn_dev;
         quinn(w).user_id = "quinn";
       },
       "Invalid provider account owner"},
  };
  for (const Case& c : cases) {
    // A new world for each case, so that one case's damage cannot reach the next.
    DirectoryWorld w;
    c.mutate(w);
    auto r = validate_provider_accounts(w.s);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace zintu::access::provider_access_test
