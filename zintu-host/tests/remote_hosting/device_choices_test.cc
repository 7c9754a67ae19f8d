// The launcher, agent account and cloud workspace answers a paired device
// gets, and the launch folder check behind the cloud folders: on a real host
// bound to an account, whose devices, people, spaces, agents and accounts are
// all committed through the store (the account's devices through its own
// synchronisation), with registered folders and real launch copies.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "device_session.h"
#include "executor/startup.h"
#include "host/execute.h"
#include "host/host.h"
#include "guest_accounts/guest_accounts.h"
#include "host/state.h"
#include "host_projects/bindings.h"
#include "host_projects/folders.h"
#include "host_projects/launch.h"
#include "host_projects/real_host.h"
#include "remote_hosting/agent_accounts.h"
#include "remote_hosting/cloud_workspace.h"
#include "remote_hosting/host_handler.h"
#include "remote_hosting/launcher.h"
#include "remote_hosting/launcher_choices.h"
#include "test_support.h"
#include "zintu/store/accounts.h"
#include "zintu/store/command_rules.h"

namespace zintu::remote_hosting::device_choices_test {

using remote_service::HostHandle;
using remote_service::RemoteState;
namespace {

using commands::Action;
using domain::Principal;
using host::testing::TempDir;
using remote::HostCallbackError;

// The host is bound to kOwner's account. A device whose user_id is kOwner counts as the owner's,
// and kGuest stands for any other signed-in person.
const std::string kOwner = "7f1c3b56-1d1e-4c4a-9b2a-0c8f2f6a9d10";
const std::string kGuest = "8e2d4c67-2e2f-4d5b-8c3b-1d9f3f7b0e21";
const std::string kService = "https://accounts.example";
const std::string kHostId = "2c4e6f80-1a3b-4c5d-8e7f-9a0b1c2d3e4f";

// "ok", or the kind and message of the refusal.
template <class T>
std::string outcome(const remote::HandlerResult<T>& r) {
  // A refusal becomes one string, so a single EXPECT_EQ checks both its kind and its exact text,
  // and a success shows up as a plain mismatch. Unsupported is reported without a message.
  if (r) return "ok";
  switch (r.error().kind) {
    case HostCallbackError::Kind::Denied:
      return "Denied: " + r.error().message;
    case HostCallbackError::Kind::Failed:
      return "Failed: " + r.error().message;
    case HostCallbackError::Kind::Unsupported:
      return "Unsupported";
  }
  return "?";
}

std::string message(const std::expected<void, AppError>& r) { return r ? "ok" : r.error().message(); }

// Each test gets a fresh host in its own temporary directory, with two desktops, four devices of
// the account directory and two paired locally. Tests change the store through commit, then call
// the operation under test as one of those devices and compare the whole answer or the refusal
// text.
class DeviceChoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The aliasing constructor with an empty owner makes a shared_ptr that never deletes. The
    // rules are a long-lived object that command_rules() returns by reference, so the host must
    // not free them.
    auto opened = executor::open_host(
        tmp_.path() / "data", std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()));
    ASSERT_TRUE(opened) << opened.error().report();
    service_ = std::move(*opened);
    host_ = service_.host;
    // The account devices below hold no lease of a running account service:
    // their access is what the store gives them.
    host_->account_guards = {};
    // Operations take this RemoteState, not the host, so the host handle has to be put in it,
    // under its mutex, before any of them can answer.
    remote_ = service_.remote->state;
    {
      std::lock_guard lock(remote_->host_mu);
      remote_->host = HostHandle{host_};
    }
    // Hosting has to be on, or the launcher, agent account and cloud folder operations all answer
    // "Hosting disabled".
    set_hosting(true);
    desktop_ = state().desktops.front().id;
    // state() returns a temporary that ends with the statement, so the id is copied out and no
    // pointer into the snapshot is kept.
    space_ = state().default_space(desktop_)->id;
    other_desktop_ = created(commit(Action{Action::CreateDesktop{"Work"}}), domain::EntityId::Kind::Desktop);

    // The binding is committed before the device synchronisation below, which names the same
    // binding id, user, service and host.
    domain::AccountHostBinding binding;
    binding.id = new_id();
    binding.user_id = kOwner;
    binding.service = kService;
    binding.host_id = kHostId;
    commit(Action{Action::SetAccountHostBinding{binding}});
    // By position, the third value lets the device configure agents and the fourth lets it
    // approve. owner_viewer_ gets false for the third, and none of the account devices may
    // approve.
    const domain::DeviceGrant configure{desktop_, true, true, false};
    std::vector<spaces::AccountDevice> devices{
        account_device(owner_, kOwner, {configure, domain::DeviceGrant{other_desktop_, true, true, false}}),
        account_device(second_owner_, kOwner, {configure}),
        account_device(owner_viewer_, kOwner, {domain::DeviceGrant{desktop_, true, false, false}}),
        account_device(guest_, kGuest, {configure}),
    };
    // back() is the guest, so the guest must stay last in the list above. This has to happen
    // before the list is moved into the synchronisation.
    devices.back().owner_accounts = {desktop_};
    ASSERT_EQ(message(host::commit_account_device_sync(
                  *host_, store::AccountBindingIdentity{binding.id, kOwner, kService, kHostId}, 1, std::move(devices),
                  std::nullopt)),
              "ok");

    // Two devices paired with the host itself, acting as its person.
    local_device(tablet_, false);
    // These two differ only in the approval flag, so a difference between their answers comes from
    // that flag. Neither has an account user, which is why the cloud folders refuse them.
    local_device(approver_, true);
  }

  // All account devices share one name, so tests tell them apart by id. The user id decides whose
  // device it is, and the grants decide what it may do.
  static spaces::AccountDevice account_device(const Uuid& id, const std::string& user,
                                              std::vector<domain::DeviceGrant> grants) {
    spaces::AccountDevice d;
    d.id = id;
    d.name = "Phone";
    d.grants = std::move(grants);
    d.user_id = user;
    return d;
  }
  // The device is stored first, because the link names it by id. Linking it to the host's person
  // is what makes it act as that person without an account.
  void local_device(const Uuid& id, bool approve) {
    domain::Device d{id, "Tablet", false, {domain::DeviceGrant{desktop_, true, true, approve}}, {}};
    commit(Action{Action::UpsertDevice{d}});
    commit(Action{Action::LinkDevice{id, state().host_person()->id}});
  }
  void set_hosting(bool on) {
    std::lock_guard lock(remote_->config_mu);
    remote_->config.enabled = on;
  }

  // Loads a new snapshot on each call, so one kept in a variable does not see later commits. A
  // failed load throws from value() and fails the test.
  domain::AppState state() { return host::load_app_state(*host_).value(); }
  // Returns the refusal to the caller, where commit treats one as a test failure. Every call wraps
  // the action in a new envelope.
  std::expected<commands::Receipt, AppError> run(const Principal& who, Action action) {
    return host::execute_command(*host_, who, commands::CommandEnvelope::create(std::move(action)));
  }
  // EXPECT is used because ASSERT cannot return from a function with a result. After a failure the
  // receipt is empty, so created() then reports a missing entity too.
  commands::Receipt commit(Action action, const Principal& who = Principal::user()) {
    auto receipt = run(who, std::move(action));
    EXPECT_TRUE(receipt) << receipt.error().report();
    return receipt ? std::move(*receipt) : commands::Receipt{};
  }
  // Takes the first created entity of the wanted kind, since a receipt can list entities of
  // several kinds. If there is none, the test fails and a default id is returned, so the end
  // iterator is never dereferenced.
  static Uuid created(const commands::Receipt& r, domain::EntityId::Kind kind) {
    auto found = std::ranges::find_if(r.created, [&](const domain::EntityId& e) { return e.kind() == kind; });
    EXPECT_NE(found, r.created.end());
    return found == r.created.end() ? Uuid{} : found->id();
  }
  // who matters to the cloud folder tests: a device may choose a folder only for an agent that it
  // created itself.
  Uuid create_agent(const Principal& who, std::string name, domain::Provider provider = domain::Provider::Codex) {
    domain::AgentConfig config;
    config.provider = provider;
    config.permission = domain::Permission::Workspace;
    return created(commit(Action{Action::CreateIndependentAgent{desktop_, std::move(name), config}}, who),
                   domain::EntityId::Kind::Agent);
  }
  Uuid add_account(std::string label, domain::Provider provider = domain::Provider::Codex) {
    const Uuid id = new_id();
    commit(Action{Action::UpsertAccount{domain::Account{id, provider, std::move(label), domain::AccountAccess::Api, {}}}});
    return id;
  }
  // The last id is new on every call, so two calls for one device have only the name and device id
  // in common. Nothing a test expects may depend on that last id staying the same.
  static remote::SessionCaller caller(const Uuid& device) { return {"Phone", device, {}, new_id()}; }

  // Declared first so that it is destroyed last, after the members below have let go of the host
  // whose data lies in this directory.
  TempDir tmp_;
  executor::Service service_;
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<RemoteState> remote_;
  Uuid desktop_;
  Uuid space_;
  Uuid other_desktop_;
  const Uuid owner_ = new_id();
  const Uuid second_owner_ = new_id();
  const Uuid owner_viewer_ = new_id();
  const Uuid guest_ = new_id();
  const Uuid tablet_ = new_id();
  const Uuid approver_ = new_id();
};

TEST_F(DeviceChoicesTest, FullAccessIsOfferedOnlyToADeviceThatMayApprove) {
  struct Case {
    domain::Permission configured;
    domain::Permission without_approval;
  };
  // Without approval, full access drops to Workspace. The other two stay as configured, so
  // ReadOnly is not raised to Workspace: the rule is a ceiling, not a replacement.
  constexpr Case kCases[] = {
      {domain::Permission::FullAccess, domain::Permission::Workspace},
      {domain::Permission::Workspace, domain::Permission::Workspace},
      {domain::Permission::ReadOnly, domain::Permission::ReadOnly},
  };
  for (const Case& c : kCases) {
    // The permission is saved in the host's settings because the launcher takes its suggested
    // configuration from there. No argument of the call carries it.
    domain::Settings settings = state().settings;
    settings.main_config.permission = c.configured;
    commit(Action{Action::UpdateSettings{settings}});
    // The device without approval asks through one launcher operation and the approving one
    // through the other, so the loop covers both.
    auto plain = launcher_options(*remote_, caller(tablet_), desktop_, std::nullopt);
    ASSERT_TRUE(plain) << outcome(plain);
    EXPECT_FALSE(plain->can_approve);
    EXPECT_EQ(plain->config.permission, c.without_approval) << static_cast<int>(c.configured);
    EXPECT_EQ(plain->desktop, desktop_);
    auto approving = desktop_launcher_options(*remote_, caller(approver_), desktop_, space_);
    ASSERT_TRUE(approving) << outcome(approving);
    EXPECT_TRUE(approving->can_approve);
    EXPECT_EQ(approving->config.permission, c.configured);
  }
  // The saved worker configuration comes before the main one.
  domain::Settings settings = state().settings;
  // Starts as a copy of main_config, so the worker is a complete configuration. Provider and
  // permission are then set by hand, and these are the fields checked below.
  domain::AgentConfig worker = settings.main_config;
  worker.provider = domain::Provider::Claude;
  worker.permission = domain::Permission::ReadOnly;
  settings.roles.worker = worker;
  commit(Action{Action::UpdateSettings{settings}});
  auto options = launcher_options(*remote_, caller(approver_), desktop_, std::nullopt);
  ASSERT_TRUE(options) << outcome(options);
  EXPECT_EQ(options->config.provider, domain::Provider::Claude);
  EXPECT_EQ(options->config.permission, domain::Permission::ReadOnly);
}

TEST_F(DeviceChoicesTest, AtMost128AccountsAreOffered) {
  std::vector<Uuid> accounts;
  // Fills the list exactly to the limit with accounts of one provider. Their ids are kept in the
  // order added, to check the order of the answer.
  for (int i = 0; i < 128; ++i) accounts.push_back(add_account(fmt::format("Team {}", i)));
  add_account("Claude team", domain::Provider::Claude);  // a 129th, of another provider

  auto desktop = desktop_launcher_options(*remote_, caller(approver_), desktop_, std::nullopt);
  // Going over the limit refuses the whole answer and does not cut the list to 128. The extra
  // account has another provider, so the limit counts all accounts together and not per provider.
  EXPECT_EQ(outcome(desktop), "Failed: Launcher choices exceed their display limits");

  // The last account in the state is the Claude one just added. Removing it leaves the 128 Codex
  // accounts, which the loop below confirms one by one.
  commit(Action{Action::RemoveAccount{state().accounts.back().id}});
  auto full = launcher_options(*remote_, caller(approver_), desktop_, std::nullopt);
  ASSERT_TRUE(full) << outcome(full);
  ASSERT_EQ(full->accounts.size(), 128u);
  // Compares by index, so the answer must keep the order in which the accounts were added as well
  // as their contents.
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    EXPECT_EQ(full->accounts[i], (wire::LauncherAccountChoice{accounts[i], domain::Provider::Codex,
                                                              fmt::format("Team {}", i), domain::AccountAccess::Api}))
        << i;
  }
  // A 129th account again, this time of the same provider and asked through the other launcher
  // operation.
  add_account("One too many");
  EXPECT_EQ(outcome(launcher_options(*remote_, caller(approver_), desktop_, std::nullopt)),
            "Failed: Launcher choices exceed their display limits");
}

TEST_F(DeviceChoicesTest, AGuestSeesOtherPeoplesAccountsLabelledAndCut) {
  // 139 + 10 + 1 makes 150 characters but 151 bytes, because the last one takes two bytes in
  // UTF-8.
  const std::string label = std::string(139, 'a') + std::string(10, 'e') + "\u00e9";  // 150 characters
  const Uuid id = add_account(label);
  domain::AppState s = state();
  // The reference points into s, so s must outlive it. The change to s.provider_accounts further
  // down leaves s.accounts alone and keeps the reference valid.
  const domain::Account& account = *std::ranges::find(s.accounts, id, &domain::Account::id);
  // The 100 characters are counted on the label alone, with the prefix added on top. Here they all
  // fall within the run of 139 a's.
  const std::string cut = "Shared \u00B7 " + std::string(100, 'a');
  EXPECT_EQ(account_choice_label(s, guest_, account), cut);
  EXPECT_EQ(account_choice_label(s, owner_, account), label) << "the host's own account user";
  EXPECT_EQ(account_choice_label(s, tablet_, account), label) << "a device outside the directory";
  // A guest account of the guest's own user.
  s.provider_accounts.accounts[id] = domain::ProviderAccountOwner{s.account_host->id, kGuest};
  EXPECT_EQ(account_choice_label(s, guest_, account), "Yours \u00B7 " + std::string(100, 'a'));

  // Cut by characters, not bytes.
  domain::Account wide = account;
  // 99 + 3 makes 102 characters, so the cut at 100 keeps the 99 b's and one accented letter. A cut
  // at 100 bytes would end in the middle of that letter and leave invalid UTF-8.
  wide.label = std::string(99, 'b') + "\u00e9\u00e9\u00e9";
  // This device may not configure agents and still gets the full label: the label depends on whose
  // device it is, not on its grants.
  EXPECT_EQ(account_choice_label(s, owner_viewer_, wide), wide.label);
  EXPECT_EQ(account_choice_label(state(), guest_, wide), "Shared \u00B7 " + std::string(99, 'b') + "\u00e9");

  // Asks the launcher itself, to show that the label it sends to the owner's device is the uncut
  // one.
  auto owners = launcher_options(*remote_, caller(owner_), desktop_, std::nullopt);
  ASSERT_TRUE(owners) << outcome(owners);
  ASSERT_EQ(owners->accounts.size(), 1u);
  EXPECT_EQ(owners->accounts[0].label, label);
}

TEST_F(DeviceChoicesTest, TheLauncherRefusesWhatTheDeviceMayNotConfigure) {
  const Uuid other_space = state().default_space(other_desktop_)->id;
  struct Case {
    const char* name;
    Uuid device;
    Uuid desktop;
    std::optional<Uuid> space;
    std::string want;
  };
  const std::string settings = "Denied: Choosing a provider and account requires Settings management on the host.";
  const std::string space = "Denied: Agent configuration is not allowed in this space.";
  // An unknown device, a missing grant and a desktop that does not exist all give the same text as
  // a lacking permission, so the answer does not tell whether the desktop exists. A wrong space
  // has its own text, the same for a foreign space as for an unknown one. The last case differs
  // from the first two only in its space, so it shows that the space caused those refusals.
  const std::vector<Case> cases{
      {"a space of another desktop", owner_, desktop_, other_space, space},
      {"a space that does not exist", owner_, desktop_, new_id(), space},
      {"a device without agent configuration", owner_viewer_, desktop_, std::nullopt, settings},
      {"an unknown device", new_id(), desktop_, std::nullopt, settings},
      {"a desktop without a grant", tablet_, other_desktop_, std::nullopt, settings},
      {"a desktop that does not exist", owner_, new_id(), std::nullopt, settings},
      {"the device's own space", owner_, desktop_, space_, "ok"},
  };
  for (const Case& c : cases) {
    // Both launcher operations must refuse alike, so each case goes through both. A check added to
    // only one of them fails here.
    EXPECT_EQ(outcome(launcher_options(*remote_, caller(c.device), c.desktop, c.space)), c.want) << c.name;
    EXPECT_EQ(outcome(desktop_launcher_options(*remote_, caller(c.device), c.desktop, c.space)), c.want) << c.name;
  }
  set_hosting(false);
  EXPECT_EQ(outcome(launcher_options(*remote_, caller(owner_), desktop_, std::nullopt)), "Denied: Hosting disabled");
  // The agent id is unknown, so this text also shows that hosting is checked before the agent is
  // looked up.
  EXPECT_EQ(outcome(agent_account_options(*remote_, caller(owner_), {desktop_, new_id()})), "Denied: Hosting disabled");
}

TEST_F(DeviceChoicesTest, TheDesktopLauncherListsTheSixProvidersWithTheCatalogue) {
  auto options = desktop_launcher_options(*remote_, caller(owner_), desktop_, std::nullopt);
  ASSERT_TRUE(options) << outcome(options);
  std::vector<std::pair<domain::Provider, std::string>> listed;
  // Copies out id and label in the order offered, so a provider that moved or was renamed shows up
  // directly in the failure output.
  for (const wire::DesktopLauncherProvider& p : options->providers) listed.emplace_back(p.id, p.label);
  EXPECT_EQ(listed, (std::vector<std::pair<domain::Provider, std::string>>{
                        {domain::Provider::Codex, "Codex"},
                        {domain::Provider::Claude, "Claude"},
                        {domain::Provider::Grok, "Grok"},
                        {domain::Provider::Antigravity, "Antigravity"},
                        {domain::Provider::OpenCode, "OpenCode"},
                        {domain::Provider::Cursor, "Cursor"},
                    }));
  // Compares the remaining fields too, such as the models, with the list that the launcher code
  // builds itself.
  EXPECT_EQ(options->providers, launcher_provider_choices());
  EXPECT_FALSE(options->providers[0].models.empty()) << "Codex's catalogue";
}

TEST_F(DeviceChoicesTest, AgentAccountOptions) {
  const Uuid codex = add_account("Codex team");
  add_account("Claude team", domain::Provider::Claude);
  const Uuid agent = create_agent(Principal::user(), "Builder");
  // Gives the agent an explicit account, which the answer must report as the current one.
  commit(Action{Action::SetAgentAccount{agent, domain::Provider::Codex, std::nullopt, codex}});

  auto options = agent_account_options(*remote_, caller(owner_), {desktop_, agent});
  ASSERT_TRUE(options) << outcome(options);
  // Only the Codex account is offered, because the agent runs on Codex; the Claude one is left
  // out. The second false, after the current account, is busy.
  EXPECT_EQ(*options, (wire::AgentAccountOptions{false, desktop_, agent, domain::Provider::Codex, codex, false,
                                                 {wire::AgentAccountChoice{codex, "Codex team",
                                                                           domain::AccountAccess::Api}}}));
  {
    // Idle in the state, but held in the run table.
    auto claim = host_->runs->claim(agent);
    // The first test is that the call worked, the second that the run was granted. The claim
    // object lives to the end of this block, which keeps the agent held during the request.
    ASSERT_TRUE(claim && *claim);
    auto held = agent_account_options(*remote_, caller(owner_), {desktop_, agent});
    ASSERT_TRUE(held) << outcome(held);
    // Checked to show that busy does not come from the stored status alone: the state says Idle
    // while the answer says busy.
    EXPECT_EQ(state().agent(agent)->status, domain::AgentStatus::Idle);
    EXPECT_TRUE(held->busy);
  }

  const Uuid archived = create_agent(Principal::user(), "Old");
  commit(Action{Action::SetAgentArchived{archived, true}});
  ASSERT_TRUE(state().agent(archived)) << "an archived agent stays in the state";
  const std::string gone = "Denied: This agent is no longer available in the desktop";
  EXPECT_EQ(outcome(agent_account_options(*remote_, caller(owner_), {desktop_, archived})), gone);
  // The owner's device may configure agents on other_desktop_ as well, so this refusal is about
  // where the agent belongs and not about a missing grant.
  EXPECT_EQ(outcome(agent_account_options(*remote_, caller(owner_), {other_desktop_, agent})), gone)
      << "an agent of another desktop";
  EXPECT_EQ(outcome(agent_account_options(*remote_, caller(owner_), {desktop_, new_id()})), gone);
  EXPECT_EQ(outcome(agent_account_options(*remote_, caller(owner_viewer_), {desktop_, agent})),
            "Denied: Changing provider accounts requires Settings management on the host.");
}

// Runs each handler method once with an answer or refusal typical of its operation, which would
// show a method wired to the wrong one. The rules themselves are tested with the operations.
TEST_F(DeviceChoicesTest, TheHostHandlerAnswersFromTheseOperations) {
  HostServiceHandler handler(remote_);
  const Uuid agent = create_agent(Principal::user(), "Builder");
  auto launcher = handler.launcher_options(caller(approver_), {desktop_});
  ASSERT_TRUE(launcher) << outcome(launcher);
  EXPECT_TRUE(launcher->can_approve);
  // A new id is a space that does not exist, so this refusal can only appear if the handler passes
  // the space on.
  EXPECT_EQ(outcome(handler.space_launcher_options(caller(owner_), {desktop_}, new_id())),
            "Denied: Agent configuration is not allowed in this space.");
  auto desktop = handler.desktop_launcher_options(caller(owner_), {desktop_});
  ASSERT_TRUE(desktop) << outcome(desktop);
  EXPECT_EQ(desktop->providers.size(), 6u);
  EXPECT_EQ(outcome(handler.space_desktop_launcher_options(caller(owner_), {desktop_}, space_)), "ok");
  auto accounts = handler.agent_account_options(caller(owner_), {desktop_, agent});
  ASSERT_TRUE(accounts) << outcome(accounts);
  EXPECT_EQ(accounts->agent, agent);
  // The guest's device has the same grant on this desktop as the owner's, so it is refused for its
  // user and not for its permission.
  EXPECT_EQ(outcome(handler.cloud_workspace(caller(guest_), {desktop_, {}})),
            "Denied: Cloud folders require the signed-in host owner and agent configuration permission.");
  EXPECT_EQ(outcome(handler.cloud_workspace(caller(owner_), {desktop_, {}})), "ok");
}

// ----- who may choose launch folders, and the cloud folders -----

class CloudFoldersTest : public DeviceChoicesTest {
 protected:
  host_projects::FolderRecord register_folder(const std::filesystem::path& path, const Uuid& desktop) {
    auto record = host_projects::testing::register_test_folder(*service_.projects, desktop, path);
    // The tests read this file back from a launch copy, to show that the copy was really made from
    // this folder.
    host::testing::write_file(path / "a.txt", "one\n", 0644);
    return record;
  }
  // Calls the check behind the cloud folders directly. Its own texts are visible here, while
  // cloud_workspace replaces them with fixed ones.
  std::string check(const Principal& who, std::optional<Uuid> agent = std::nullopt) {
    return message(host_projects::check_launch_folder_choice(*host_, who, desktop_, agent));
  }
  // An empty operation lists the desktop's folders; prepare() below builds the one that gives a
  // folder to an agent.
  remote::HandlerResult<wire::CloudWorkspaceResponse> workspace(const Uuid& device, const Uuid& desktop,
                                                                wire::CloudWorkspaceOperation operation = {}) {
    return cloud_workspace(*remote_, caller(device), wire::CloudWorkspaceRequest{desktop, std::move(operation)});
  }
  // With direct true the agent works in the registered folder itself. With false it gets a launch
  // copy, recorded as a binding.
  static wire::CloudWorkspaceOperation prepare(const Uuid& agent, const Uuid& folder, bool direct) {
    return {wire::CloudWorkspaceOperation::Prepare{agent, folder, direct}};
  }
  // A read error throws from value(), so an empty result means that the agent has no direct
  // folder. The guard takes the folders' lock until the function returns.
  std::optional<Uuid> direct_folder(const Uuid& agent) {
    auto locked = service_.projects->lock();
    return host_projects::direct_folder_of_agent(locked->db(), agent).value();
  }
  // The counterpart for launch copies. A prepared agent has either a direct folder or a binding,
  // and the tests check that the other one stays empty.
  std::optional<host_projects::ProjectBinding> binding(const Uuid& agent) {
    auto locked = service_.projects->lock();
    return host_projects::current_binding_of_agent(locked->db(), agent).value();
  }
};

TEST_F(CloudFoldersTest, OnlyTheOwnersConfiguringDeviceChoosesForItsOwnAgents) {
  const Uuid mine = create_agent(Principal::device(owner_), "Mine");
  const Uuid users = create_agent(Principal::user(), "The user's");
  EXPECT_EQ(check(Principal::user()), "ok");
  EXPECT_EQ(check(Principal::user(), users), "ok");
  // The agent was created by the owner's own device and is refused all the same: the right to
  // choose does not pass on to the agents a device creates.
  EXPECT_EQ(check(Principal::agent(mine)), "Only the cloud desktop owner may choose launch folders");
  EXPECT_EQ(check(Principal::device(guest_)), "Only the cloud desktop owner may choose launch folders");
  EXPECT_EQ(check(Principal::device(owner_viewer_)), "Agent configuration is not allowed on this desktop");
  EXPECT_EQ(check(Principal::device(tablet_)), "This device has no account identity");
  EXPECT_EQ(check(Principal::device(owner_)), "ok");
  EXPECT_EQ(check(Principal::device(owner_), mine), "ok");
  // second_owner_ belongs to the same user and has the same grant on this desktop. It is refused
  // because another device created the agent, so "connection" here means the device.
  EXPECT_EQ(check(Principal::device(second_owner_), mine), "Choose a folder for an agent created by this connection");
  EXPECT_EQ(check(Principal::device(owner_), users), "Choose a folder for an agent created by this connection");
  // An unknown agent gets the same text as somebody else's, so the answer does not reveal whether
  // the id exists.
  EXPECT_EQ(check(Principal::device(owner_), new_id()), "Choose a folder for an agent created by this connection");

  // The owner's person without agent configuration in the default space.
  commit(Action{Action::ShareSpace{space_, state().host_person()->id, domain::SpaceRole::Owner,
                                   {{domain::SpaceCapability::ConfigureAgents, false}}}});
  EXPECT_EQ(check(Principal::device(owner_)), "Agent configuration is not allowed in this space");

  // The account's authorization comes first.
  host_->account_guards.check_device = [](const Principal&, const domain::AppState&) -> std::expected<void, AppError> {
    return std::unexpected(AppError::from_text("Account authorization expired; reconnect to continue"));
  };
  EXPECT_EQ(check(Principal::device(owner_)), "Account authorization expired; reconnect to continue");
  // The person at the host is not subject to the account guard, nor to the capability withdrawn
  // above.
  EXPECT_EQ(check(Principal::user()), "ok");
}

TEST_F(CloudFoldersTest, TheOwnersDeviceListsTheDesktopsFolders) {
  auto none = workspace(owner_, other_desktop_);
  ASSERT_TRUE(none) << outcome(none);
  // A desktop without folders is answered with an empty list, not with a refusal.
  EXPECT_EQ(*none, (wire::CloudWorkspaceResponse{other_desktop_, {}, std::nullopt}));

  const auto first = register_folder(tmp_.path() / "first", desktop_);
  const auto second = register_folder(tmp_.path() / "second folder", desktop_);
  const auto elsewhere = register_folder(tmp_.path() / "elsewhere", other_desktop_);
  const wire::CloudWorkspaceRequest list{desktop_, {}};
  auto listed = cloud_workspace(*remote_, caller(owner_), list);
  ASSERT_TRUE(listed) << outcome(listed);
  EXPECT_EQ(listed->desktop, desktop_);
  EXPECT_FALSE(listed->prepared);
  // The third folder belongs to the other desktop and must not appear. The two checks that follow
  // also fix the order, which is that of registration.
  ASSERT_EQ(listed->folders.size(), 2u);
  EXPECT_EQ(listed->folders[0], (wire::CloudFolderChoice{first.id, first.name, first.path}));
  EXPECT_EQ(listed->folders[1], (wire::CloudFolderChoice{second.id, second.name, second.path}));
  // The wire's own check of an answer against its request has to accept what the host produced.
  EXPECT_TRUE(wire::validate_cloud_workspace_response(*listed, list));

  auto other = workspace(owner_, other_desktop_);
  ASSERT_TRUE(other) << outcome(other);
  ASSERT_EQ(other->folders.size(), 1u);
  EXPECT_EQ(other->folders[0].id, elsewhere.id);
}

TEST_F(CloudFoldersTest, RefusedCallersAndFoldersPrepareNothing) {
  const auto folder = register_folder(tmp_.path() / "src", desktop_);
  const Uuid agent = create_agent(Principal::device(owner_), "Worker");
  const std::string owner_only =
      "Denied: Cloud folders require the signed-in host owner and agent configuration permission.";
  // Each device fails for a different reason: another user, no agent configuration, no account.
  // All get the same text, and since agent and folder are valid here, the caller is the only
  // cause.
  for (const Uuid& device : {guest_, owner_viewer_, tablet_}) {
    EXPECT_EQ(outcome(workspace(device, desktop_)), owner_only);
    EXPECT_EQ(outcome(workspace(device, desktop_, prepare(agent, folder.id, true))), owner_only);
    EXPECT_EQ(outcome(workspace(device, desktop_, prepare(agent, folder.id, false))), owner_only);
  }
  const auto elsewhere = register_folder(tmp_.path() / "elsewhere", other_desktop_);
  // A folder registered on another desktop is treated like one that does not exist, although the
  // owner's device may configure agents there too.
  for (const Uuid& id : {new_id(), elsewhere.id}) {
    for (bool direct : {true, false}) {
      EXPECT_EQ(outcome(workspace(owner_, desktop_, prepare(agent, id, direct))),
                "Denied: Choose a registered folder in this cloud desktop.");
    }
  }
  // A refusal must leave nothing behind: after all the attempts above the agent has neither a
  // direct folder nor a copy.
  EXPECT_FALSE(direct_folder(agent));
  EXPECT_FALSE(binding(agent));

  // What the folders refuse (here: the agent is starting) shows only the fixed text.
  const std::string not_prepared =
      "Failed: The cloud folder could not be prepared. Check Files & history in the Zintu app before retrying this "
      "agent.";
  {
    // Holding the run makes the agent count as starting, so both ways to prepare are refused
    // although caller, agent and folder are all acceptable.
    auto claim = host_->runs->claim(agent);
    ASSERT_TRUE(claim && *claim);
    EXPECT_EQ(outcome(workspace(owner_, desktop_, prepare(agent, folder.id, true))), not_prepared);
    EXPECT_EQ(outcome(workspace(owner_, desktop_, prepare(agent, folder.id, false))), not_prepared);
  }
  const Uuid users = create_agent(Principal::user(), "The user's");
  // The check has a text of its own for this case, about agents created by this connection. The
  // device gets the general one instead.
  EXPECT_EQ(outcome(workspace(owner_, desktop_, prepare(users, folder.id, true))), not_prepared)
      << "an agent this connection did not create";
  EXPECT_FALSE(direct_folder(agent));
  EXPECT_FALSE(binding(agent));
  EXPECT_FALSE(direct_folder(users));
}

TEST_F(CloudFoldersTest, APreparedFolderAnswersTheAgent) {
  const auto folder = register_folder(tmp_.path() / "src", desktop_);
  // Created as the owner's device, not as the user, since the device may prepare folders only for
  // its own agents.
  const Uuid direct = create_agent(Principal::device(owner_), "Direct");
  const Uuid copied = create_agent(Principal::device(owner_), "Copied");

  const wire::CloudWorkspaceRequest request{desktop_, prepare(direct, folder.id, true)};
  auto answer = cloud_workspace(*remote_, caller(owner_), request);
  ASSERT_TRUE(answer) << outcome(answer);
  // After a prepare the folder list stays empty and the last field names the agent, so one answer
  // never carries both.
  EXPECT_EQ(*answer, (wire::CloudWorkspaceResponse{desktop_, {}, direct}));
  EXPECT_TRUE(wire::validate_cloud_workspace_response(*answer, request));
  EXPECT_EQ(direct_folder(direct), folder.id);
  EXPECT_FALSE(binding(direct));

  auto copy = workspace(owner_, desktop_, prepare(copied, folder.id, false));
  ASSERT_TRUE(copy) << outcome(copy);
  EXPECT_EQ(*copy, (wire::CloudWorkspaceResponse{desktop_, {}, copied}));
  auto made = binding(copied);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->folder, folder.id);
  // Reads through the path stored in the binding, which shows that the copy exists on disk and
  // holds the folder's content.
  EXPECT_EQ(host::testing::read_file(std::filesystem::path(made->workspace) / "a.txt"), "one\n");
  EXPECT_FALSE(direct_folder(copied));
}

TEST_F(CloudFoldersTest, HostingOffAnswersBeforeTheFoldersAreTouched) {
  const auto folder = register_folder(tmp_.path() / "src", desktop_);
  set_hosting(false);
  // The folders stay locked by another thread until the answers are in: an
  // answer that waited for them would never come.
  std::mutex mu;
  std::condition_variable cv;
  bool locked = false;
  bool answered = false;
  std::thread holder([&] {
    // Takes the folders' lock before reporting it, so once locked is true the main thread knows
    // that the folders are really held.
    auto guard = service_.projects->lock();
    std::unique_lock lock(mu);
    locked = true;
    cv.notify_all();
    // The predicate guards against spurious wake-ups, and against the answer having come before
    // this wait began. Waiting releases mu but keeps the folders' lock.
    cv.wait(lock, [&] { return answered; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return locked; });
  }
  // The checks are EXPECT on purpose of flow: an ASSERT would return here with the thread still
  // joinable, and its destructor would end the whole test program.
  EXPECT_EQ(outcome(workspace(owner_, desktop_)), "Denied: Hosting disabled");
  EXPECT_EQ(outcome(workspace(owner_, desktop_, prepare(new_id(), folder.id, true))), "Denied: Hosting disabled");
  {
    // The flag is set under mu, so the holder cannot test it and then miss the notification that
    // follows.
    std::lock_guard lock(mu);
    answered = true;
  }
  cv.notify_all();
  holder.join();
}

// ----- the same answers asked over a real session -----

// Devices on real sessions over loopback QUIC, served by the host's own
// handler: each request is the wire's, each answer read from its stream.
class SessionChoicesTest : public CloudFoldersTest {
 protected:
  // The base class has to run first: a session can only be opened once the devices are in the
  // store and remote_ has its host.
  void SetUp() override {
    CloudFoldersTest::SetUp();
    ASSERT_TRUE(owner_session_.connect(remote_, owner_));
    ASSERT_TRUE(guest_session_.connect(remote_, guest_));
  }
  void TearDown() override {
    // Sessions are closed while the host and its remote state still exist, since both are used to
    // serve them.
    owner_session_.close();
    guest_session_.close();
    CloudFoldersTest::TearDown();
  }
  template <class Answer>
  static const Answer* answer_as(const std::optional<wire::Response>& answer) {
    const Answer* got = answer ? std::get_if<Answer>(&answer->v) : nullptr;
    EXPECT_NE(got, nullptr) << testing::DeviceSession::said(answer);
    return got;
  }
  using Request = wire::Request;
  static std::string said(const std::optional<wire::Response>& answer) { return testing::DeviceSession::said(answer); }
  std::optional<wire::Response> owners(Request request) { return owner_session_.exchange(request); }
  // Always asks about desktop_. An empty result means that something other than a folder answer
  // came back; its text is then in refusal, if the caller passed one.
  std::optional<wire::CloudWorkspaceResponse> folders(testing::DeviceSession& session,
                                                      wire::CloudWorkspaceOperation operation = {},
                                                      std::string* refusal = nullptr) {
    const auto answer = session.exchange(Request{Request::CloudWorkspace{{desktop_, std::move(operation)}}});
    if (refusal) *refusal = said(answer);
    const auto* got = answer ? std::get_if<wire::Response::CloudWorkspace>(&answer->v) : nullptr;
    if (!got) return std::nullopt;
    return got->result;
  }

  testing::DeviceSession owner_session_;
  testing::DeviceSession guest_session_;
};

TEST_F(SessionChoicesTest, LauncherAndAgentAccountAnswersTravelToTheDevice) {
  const std::string label = std::string(150, 'w');
  const Uuid account = add_account(label);
  domain::Settings settings = state().settings;
  // The owner's device may not approve, so full access on the host has to reach it as Workspace
  // below.
  settings.main_config.permission = domain::Permission::FullAccess;
  commit(Action{Action::UpdateSettings{settings}});
  // The guest's own account, as the guest's device connects it.
  const domain::Account guests_own{new_id(), domain::Provider::Codex, std::string(150, 'g'),
                                   domain::AccountAccess::Api, {}};
  // Committed on behalf of the guest's device, unlike add_account, which acts as the host's user.
  // That makes the guest its owner and gives it the "Yours" prefix.
  ASSERT_EQ(message(guest_accounts::commit_provider_account(*host_, guest_, desktop_, guests_own)), "ok");
  // An account that is absent gives a text no label has, so the comparison fails with a readable
  // message instead of dereferencing the end.
  const auto label_of = [](const wire::LauncherOptions& options, const Uuid& id) {
    auto found = std::ranges::find(options.accounts, id, &wire::LauncherAccountChoice::id);
    return found == options.accounts.end() ? std::string("(not offered)") : found->label;
  };

  // Slots 5 to 8: the launcher, in a space, on the desktop, in a space of it.
  const auto plain = owners(Request{Request::LauncherOptions{{desktop_}}});
  if (const auto* got = answer_as<wire::Response::LauncherOptions>(plain)) {
    EXPECT_EQ(got->options.desktop, desktop_);
    EXPECT_FALSE(got->options.can_approve);
    EXPECT_EQ(got->options.config.permission, domain::Permission::Workspace);
    EXPECT_EQ(label_of(got->options, account), label) << "the owner's own device";
  }
  const auto guests = guest_session_.exchange(Request{Request::LauncherOptions{{desktop_}}});
  if (const auto* got = answer_as<wire::Response::LauncherOptions>(guests)) {
    // The guest's label has 150 characters and is cut to 100 after the prefix, while the owner's
    // device above gets all 150 of its own.
    EXPECT_EQ(label_of(got->options, guests_own.id), "Yours \u00B7 " + std::string(100, 'g'));
  }
  const Uuid other_space = state().default_space(other_desktop_)->id;
  EXPECT_EQ(said(owners(Request{Request::SpaceLauncherOptions{{desktop_}, other_space}})),
            "Denied: Agent configuration is not allowed in this space.");
  EXPECT_EQ(said(owners(Request{Request::SpaceLauncherOptions{{desktop_}, space_}})), "LauncherOptions");
  const auto desktop = owners(Request{Request::DesktopLauncherOptions{{desktop_}}});
  if (const auto* got = answer_as<wire::Response::DesktopLauncherOptions>(desktop)) {
    EXPECT_EQ(got->options.providers, launcher_provider_choices());
    // Stops the test if the size is wrong, because the next two lines index the first and the last
    // provider.
    ASSERT_EQ(got->options.providers.size(), 6u);
    EXPECT_EQ(got->options.providers[0].label, "Codex");
    EXPECT_EQ(got->options.providers[5].label, "Cursor");
  }
  EXPECT_EQ(said(owners(Request{Request::SpaceDesktopLauncherOptions{{desktop_}, space_}})), "DesktopLauncherOptions");
  EXPECT_EQ(said(owners(Request{Request::SpaceDesktopLauncherOptions{{desktop_}, other_space}})),
            "Denied: Agent configuration is not allowed in this space.");

  // Slot 10: an agent's accounts, busy while the run table holds it.
  const Uuid agent = create_agent(Principal::user(), "Builder");
  commit(Action{Action::SetAgentAccount{agent, domain::Provider::Codex, std::nullopt, account}});
  {
    auto claim = host_->runs->claim(agent);
    ASSERT_TRUE(claim && *claim);
    const auto held = owners(Request{Request::AgentAccountOptions{{desktop_, agent}}});
    if (const auto* got = answer_as<wire::Response::AgentAccountOptions>(held)) {
      // The true after the account is busy. This list carries the full label of 150 characters for
      // the owner's device.
      EXPECT_EQ(got->options, (wire::AgentAccountOptions{false, desktop_, agent, domain::Provider::Codex, account, true,
                                                         {wire::AgentAccountChoice{account, label,
                                                                                   domain::AccountAccess::Api}}}));
    }
  }
  commit(Action{Action::SetAgentArchived{agent, true}});
  EXPECT_EQ(said(owners(Request{Request::AgentAccountOptions{{desktop_, agent}}})),
            "Denied: This agent is no longer available in the desktop");

  // The sessions stay open when hosting goes off, so the refusals show that it is checked for each
  // request and not just on connecting.
  set_hosting(false);
  EXPECT_EQ(said(owners(Request{Request::LauncherOptions{{desktop_}}})), "Denied: Hosting disabled");
  EXPECT_EQ(said(owners(Request{Request::AgentAccountOptions{{desktop_, agent}}})), "Denied: Hosting disabled");
}

TEST_F(SessionChoicesTest, TheOwnersDeviceListsAndPreparesCloudFolders) {
  const auto folder = register_folder(tmp_.path() / "src", desktop_);
  const Uuid direct = create_agent(Principal::device(owner_), "Direct");
  const Uuid copied = create_agent(Principal::device(owner_), "Copied");

  // Slot 9 without an operation lists; prepared stays absent.
  const auto listed = folders(owner_session_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (wire::CloudWorkspaceResponse{desktop_, {{folder.id, folder.name, folder.path}}, std::nullopt}));

  std::string refusal;
  // The folder id is unknown. The refusal must leave the agent free, which the successful prepare
  // with a real folder right after depends on.
  EXPECT_FALSE(folders(owner_session_, prepare(direct, new_id(), true), &refusal));
  EXPECT_EQ(refusal, "Denied: Choose a registered folder in this cloud desktop.");
  EXPECT_FALSE(direct_folder(direct));

  EXPECT_EQ(folders(owner_session_, prepare(direct, folder.id, true)),
            (wire::CloudWorkspaceResponse{desktop_, {}, direct}));
  EXPECT_EQ(direct_folder(direct), folder.id);
  EXPECT_EQ(folders(owner_session_, prepare(copied, folder.id, false)),
            (wire::CloudWorkspaceResponse{desktop_, {}, copied}));
  auto made = binding(copied);
  ASSERT_TRUE(made);
  EXPECT_EQ(host::testing::read_file(std::filesystem::path(made->workspace) / "a.txt"), "one\n");

  // An agent that already has its folder: the device sees only the fixed text.
  EXPECT_FALSE(folders(owner_session_, prepare(direct, folder.id, false), &refusal));
  EXPECT_EQ(refusal,
            "Failed: The cloud folder could not be prepared. Check Files & history in the Zintu app before retrying "
            "this agent.");
  EXPECT_FALSE(binding(direct));

  // Another person's device may neither list nor prepare.
  const std::string owner_only =
      "Denied: Cloud folders require the signed-in host owner and agent configuration permission.";
  EXPECT_FALSE(folders(guest_session_, {}, &refusal));
  EXPECT_EQ(refusal, owner_only);
  // copied already has its launch copy, so the check that follows is on the direct folder: the
  // guest's request must not have given it one.
  EXPECT_FALSE(folders(guest_session_, prepare(copied, folder.id, true), &refusal));
  EXPECT_EQ(refusal, owner_only);
  EXPECT_FALSE(direct_folder(copied));

  set_hosting(false);
  // An empty operation would list the folders if hosting were on, and the owner's session listed
  // them earlier in this test.
  EXPECT_FALSE(folders(owner_session_, {}, &refusal));
  EXPECT_EQ(refusal, "Denied: Hosting disabled");
}

}  // namespace
}  // namespace zintu::remote_hosting::device_choices_test
