// Window, document, profile and browser commands, through the store's commit.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "apply/desktops_fixture.h"

namespace zintu::apply::testing::window_actions_test {
namespace {

using A = commands::Action;
using commands::BrowserOperation;
using commands::Effect;
using domain::EntityId;
using domain::Principal;
using domain::Window;
using domain::WindowKind;

// Placement given to every window that add() and open() make. It differs from the 0, 0, 800, 600
// that OpenDocument assigns on its own, so a test can tell which source a placement came from.
constexpr domain::Placement kAt{.x = 10, .y = 20, .width = 640, .height = 480};
// Lower-case form on purpose: the refusal test for documents sends the same id in upper case and
// expects it to be rejected as a workspace reference.
const std::string kBinding = "0b0a3a52-3c1f-4d55-9a63-6a7d4c7e2f10";

// Desks with more windows: a note and a browser of the worker, a document of
// home, and a chat window on the second desktop.
struct Windows : Desks {
  // The first four are windows and the last is a browser profile. work_chat is not created here
  // but picked out of the windows that the base fixture already holds.
  Uuid note, browser, document, work_chat, worker_profile;

  // Writes straight into the state, so none of these windows passes through a command or its
  // checks. edit_back() reaches the newest window, so each call must directly follow the add()
  // whose window it completes.
  Windows() {
    // Set before the browser is added, because the browser's profile field is filled from it
    // below. The profile's owner is the worker, the same agent that owns the browser.
    worker_profile = new_id();
    state.profiles.push_back({.id = worker_profile, .desktop = home, .owner = worker, .name = "Research"});
    note = add(home, worker, WindowKind::Note);
    browser = add(home, worker, WindowKind::Browser);
    state.windows.edit_back().profile = worker_profile;
    state.windows.edit_back().url = "https://example.com/";
    document = add(home, home_main, WindowKind::Document);
    // The path matches none of those the OpenDocument tests ask for, so this pane is never
    // mistaken for the one they open.
    state.windows.edit_back().document = domain::DocumentReference{kBinding, "docs/plan.md"};
    // add() appends, so index 1 still refers to the second window of the base fixture, whatever
    // was added above.
    work_chat = state.windows.at(1).id;
  }

  // Appends a window without running a command, which lets a test reach states quickly, such as a
  // desktop filled to its limit. Fields that depend on the kind, such as url, profile or document,
  // stay unset; the caller fills them in afterwards.
  Uuid add(Uuid desktop, Uuid owner, WindowKind kind) {
    Window w{.id = new_id(), .desktop = desktop, .owner = owner, .kind = kind, .title = "Pane", .placement = kAt};
    state.windows.push_back(w);
    return w.id;
  }

  // Copies the ids in stored order. That sequence is what SwapWindows changes and what CloseWindow
  // must otherwise preserve, so tests take a copy before the command and compare it afterwards.
  std::vector<Uuid> order() const {
    std::vector<Uuid> ids;
    for (const auto& w : state.windows) ids.push_back(w.id);
    return ids;
  }
};

// Builds an OpenWindow command with a fixed title and placement. Leaving the owner out is a case
// of its own: the command then chooses one, the calling agent itself or, for a user or device, the
// desktop's main agent.
AnyAction open(Uuid desktop, WindowKind kind, std::optional<Uuid> owner = std::nullopt,
               std::optional<Uuid> profile = std::nullopt) {
  return A::OpenWindow{desktop, kind, "New", kAt, owner, profile};
}

TEST(OpenDocument, OpensOnePanePerDocumentAndDesktop) {
  Windows d;
  // Ten characters longer than a title may be. The expected title is the first 60 characters of
  // the last path piece, with "src/deep/" dropped.
  const std::string name(70, 'n');
  domain::DocumentReference doc{kBinding, "src/deep/" + name};
  auto receipt = d.run(Principal::user(), A::OpenDocument{d.home, doc});
  ASSERT_TRUE(receipt) << receipt.error().text();
  // Taken by value, since the loop below appends more windows and the id is still needed after
  // that.
  const Window w = d.state.windows.back();
  EXPECT_EQ(receipt->created, std::vector<EntityId>{EntityId::of(EntityId::Kind::Window, w.id)});
  EXPECT_TRUE(receipt->effects.empty());
  EXPECT_EQ(w.kind, WindowKind::Document);
  EXPECT_EQ(w.owner, d.home_main);
  EXPECT_EQ(w.title, name.substr(0, 60));
  EXPECT_EQ(w.placement, (domain::Placement{0, 0, 800, 600}));
  EXPECT_EQ(w.document, doc);
  EXPECT_FALSE(w.profile || w.url);

  // Asking again answers with the open pane, even with every document slot taken.
  while (std::ranges::count_if(d.state.windows, [](const Window& x) { return x.kind == WindowKind::Document; }) < 8) {
    // The filler panes go on the other desktop, while at least two documents stay on the first.
    // The refusal at the end therefore shows that the limit of eight counts panes across desktops,
    // not per desktop.
    d.add(d.work, d.work_main, WindowKind::Document);
    // The size has already grown by the window just added, so every filler gets a different path
    // and none equals the document under test.
    d.state.windows.edit_back().document = domain::DocumentReference{kBinding, "more/" + std::to_string(d.state.windows.size())};
  }
  // Measured after the filling, so an unchanged size proves that the repeated request added
  // nothing.
  std::size_t count = d.state.windows.size();
  receipt = d.run(Principal::user(), A::OpenDocument{d.home, doc});
  ASSERT_TRUE(receipt) << receipt.error().text();
  // The receipt lists the existing pane under created although no window was made, so a caller
  // finds the pane the same way in both cases.
  EXPECT_EQ(receipt->created, std::vector<EntityId>{EntityId::of(EntityId::Kind::Window, w.id)});
  EXPECT_EQ(d.state.windows.size(), count);
  // The same document elsewhere needs a pane of its own, which the limit refuses.
  expect_refused(d, Principal::user(), A::OpenDocument{d.work, doc}, "close a document pane before opening another",
                 "ninth document");
}

TEST(OpenDocument, TitlesCountCharactersNotBytes) {
  Windows d;
  std::string greek;
  // Each letter takes two bytes, so 61 letters are 122 bytes. A title of 60 characters is then 120
  // bytes; a cut at 60 bytes would leave only 30 letters.
  for (int i = 0; i < 61; ++i) greek += "\xCE\xB1";  // α
  ASSERT_TRUE(d.run(Principal::user(), A::OpenDocument{d.work, {kBinding, greek}}));
  EXPECT_EQ(d.state.windows.back().title, greek.substr(0, 120));
  ASSERT_TRUE(d.run(Principal::user(), A::OpenDocument{d.work, {kBinding, "a/b/notes.md"}}));
  EXPECT_EQ(d.state.windows.back().title, "notes.md");
}

TEST(OpenDocument, Refusals) {
  Windows d;
  domain::DocumentReference doc{kBinding, "plan.md"};
  expect_refused(d, Principal::device(d.manager), A::OpenDocument{d.home, doc}, "requires local user", "device");
  expect_refused(d, Principal::agent(d.home_main), A::OpenDocument{d.home, doc}, "requires local user", "agent");
  // Same id as kBinding apart from letter case, so the case alone causes the refusal.
  expect_refused(d, Principal::user(), A::OpenDocument{d.home, {"0B0A3A52-3C1F-4D55-9A63-6A7D4C7E2F10", "plan.md"}},
                 "invalid workspace reference", "upper-case binding");
  // The doubled slash leaves an empty piece between "a" and "b", which a document path may not
  // contain.
  expect_refused(d, Principal::user(), A::OpenDocument{d.home, {kBinding, "a//b"}}, "invalid document path",
                 "empty piece");
  expect_refused(d, Principal::user(), A::OpenDocument{new_id(), doc}, "desktop missing", "unknown desktop");
}

// Runs accepted combinations of principal, kind and owner through one fixture. Windows pile up
// from row to row, which is harmless because each row looks only at the newest one.
TEST(OpenWindow, OwnerAndEffectByKindAndPrincipal) {
  struct Row {
    const char* name;
    Principal who;
    WindowKind kind;
    std::optional<Uuid> owner;
    Uuid want_owner;
    bool terminal;  // yields OpenTerminal for the owner
  };
  Windows d;
  // Declared after the fixture because the rows copy agent and device ids out of it.
  const Row rows[] = {
      {"agent without owner owns it", Principal::agent(d.worker), WindowKind::Terminal, std::nullopt, d.worker, true},
      {"user without owner gives the main agent", Principal::user(), WindowKind::Note, std::nullopt, d.home_main,
       false},
      {"device without owner gives the main agent", Principal::device(d.controller), WindowKind::ProviderTerminal,
       std::nullopt, d.home_main, true},
      {"user names the worker", Principal::user(), WindowKind::Terminal, d.worker, d.worker, true},
      {"agent names itself", Principal::agent(d.worker), WindowKind::Chat, d.worker, d.worker, false},
      {"user opens files", Principal::user(), WindowKind::Files, std::nullopt, d.home_main, false},
  };
  for (const Row& row : rows) {
    auto receipt = d.run(row.who, open(d.home, row.kind, row.owner));
    ASSERT_TRUE(receipt) << row.name << ": " << receipt.error().text();
    // A reference is enough here: nothing is appended until the next row, which binds a new one.
    const Window& w = d.state.windows.back();
    EXPECT_EQ(receipt->created, std::vector<EntityId>{EntityId::of(EntityId::Kind::Window, w.id)}) << row.name;
    EXPECT_EQ(w.owner, row.want_owner) << row.name;
    EXPECT_EQ(w.kind, row.kind) << row.name;
    EXPECT_EQ(w.title, "New") << row.name;
    EXPECT_EQ(w.placement, kAt) << row.name;
    EXPECT_TRUE(w.note.empty() && !w.profile && !w.url && !w.document) << row.name;
    // Stays empty for kinds that are not terminals, so the comparison below also fails if such a
    // window yields an unexpected effect.
    std::vector<Effect> want;
    if (row.terminal) want.push_back({Effect::OpenTerminal{.window = w.id, .agent = row.want_owner}});
    EXPECT_EQ(receipt->effects, want) << row.name;
  }
}

TEST(OpenWindow, BrowsersOpenWithAProfileOfTheirOwner) {
  Windows d;
  // No owner is named, so the window falls to the calling worker, who also owns the profile. That
  // match is what makes the profile acceptable; the refusals below show the same profile rejected
  // for the main agent.
  auto receipt = d.run(Principal::agent(d.worker), open(d.home, WindowKind::Browser, std::nullopt, d.worker_profile));
  ASSERT_TRUE(receipt) << receipt.error().text();
  const Window& w = d.state.windows.back();
  EXPECT_EQ(w.profile, d.worker_profile);
  EXPECT_EQ(receipt->effects, only(Effect::OpenBrowser{w.id, d.worker_profile}));
}

TEST(OpenWindow, Refusals) {
  Windows d;
  struct Row {
    const char* name;
    Principal who;
    AnyAction action;
    std::string message;
  };
  // Each row is otherwise plausible and breaks a particular rule. The messages separate related
  // cases: an owner that does not exist, one that lives on another desktop, and one that the
  // calling agent may not name.
  const Row rows[] = {
      {"agent on another desktop", Principal::agent(d.work_main), open(d.home, WindowKind::Chat),
       "cross-desktop access denied"},
      {"documents open through OpenDocument", Principal::user(), open(d.home, WindowKind::Document),
       "document panes require a workspace reference"},
      {"agent opens files", Principal::agent(d.worker), open(d.home, WindowKind::Files), "requires local user"},
      {"device opens remote", Principal::device(d.manager), open(d.home, WindowKind::Remote), "requires local user"},
      {"agent opens a provider terminal", Principal::agent(d.worker), open(d.home, WindowKind::ProviderTerminal),
       "requires user or authorized device"},
      {"agent names another owner", Principal::agent(d.worker), open(d.home, WindowKind::Chat, d.home_main),
       "agent ownership denied"},
      {"owner on another desktop", Principal::user(), open(d.home, WindowKind::Chat, d.work_main),
       "cross-desktop owner"},
      {"unknown owner", Principal::user(), open(d.home, WindowKind::Chat, new_id()), "agent does not exist"},
      {"browser without profile", Principal::user(), open(d.home, WindowKind::Browser),
       "browser requires an existing profile"},
      {"browser with unknown profile", Principal::user(), open(d.home, WindowKind::Browser, d.worker, new_id()),
       "browser requires an existing profile"},
      {"browser with another owner's profile", Principal::user(),
       open(d.home, WindowKind::Browser, d.home_main, d.worker_profile), "browser profile ownership denied"},
      {"chat with a profile", Principal::user(), open(d.home, WindowKind::Chat, d.worker, d.worker_profile),
       "profile requires browser window"},
  };
  // All rows share one fixture, which works because none of these commands is expected to be
  // accepted and add a window.
  for (const Row& row : rows) expect_refused(d, row.who, row.action, row.message, row.name);
}

TEST(OpenWindow, FullAccessProviderTerminalsNeedPermissionApproval) {
  Windows d;
  // Full access on the owning agent is what brings in the approval rule. The same controlling
  // device opens a provider terminal for the main agent in the table test above, where no
  // permission is changed.
  d.agent(d.worker).config.permission = domain::Permission::FullAccess;
  expect_refused(d, Principal::device(d.controller), open(d.home, WindowKind::ProviderTerminal, d.worker),
                 "device cannot approve permissions", "controlling device");
  // Approval can come from a device that holds that right or from the user directly; both succeed
  // with the same command that was just refused.
  EXPECT_TRUE(d.run(Principal::device(d.approver), open(d.home, WindowKind::ProviderTerminal, d.worker)));
  EXPECT_TRUE(d.run(Principal::user(), open(d.home, WindowKind::ProviderTerminal, d.worker)));
  // A plain terminal of the same agent needs no approval.
  EXPECT_TRUE(d.run(Principal::device(d.controller), open(d.home, WindowKind::Terminal, d.worker)));
}

TEST(OpenWindow, WindowLimits) {
  Windows d;
  // Counts what the desktop already holds, so the loop tops it up to exactly 64 and does not
  // depend on how many windows the fixture starts with.
  while (std::ranges::count_if(d.state.windows, [&](const Window& w) { return w.desktop == d.home; }) < 64) {
    d.add(d.home, d.worker, WindowKind::Chat);
  }
  expect_refused(d, Principal::user(), open(d.home, WindowKind::Chat), "this desktop has reached its window limit",
                 "64 windows on the desktop");
  // The other desktop still accepts a window, which shows that this limit is kept per desktop,
  // unlike the one for document panes.
  EXPECT_TRUE(d.run(Principal::user(), open(d.work, WindowKind::Chat)));
}

TEST(OpenWindow, TerminalsWaitForTheirProvider) {
  Windows d;
  // Put directly into the state to imitate an update in progress. It holds back windows that start
  // the provider, while a plain shell for the same agent opens as usual.
  d.state.provider_updates.push_back({.provider = domain::Provider::Codex,
                                      .request = new_id(),
                                      .status = domain::ProviderUpdateStatus::Updating,
                                      .message = "Updating provider\xE2\x80\xA6"});
  expect_refused(d, Principal::user(), open(d.home, WindowKind::ProviderTerminal, d.worker),
                 "This provider is updating; wait for it to finish before starting work", "provider terminal");
  // A shell needs no provider.
  EXPECT_TRUE(d.run(Principal::user(), open(d.home, WindowKind::Terminal, d.worker)));
}

TEST(OpenWindow, TerminalsOpenOnlyWhileTheOwnersWorkTakesStarts) {
  Windows d;
  // The refusal expected below speaks of cancelled work, which is the phase inside work, not the
  // Completed status of the task around it.
  domain::Task task{.id = new_id(),
                    .desktop = d.home,
                    .goal = "Investigate",
                    .status = domain::TaskStatus::Completed,
                    .assigned_agent = d.worker,
                    .work = domain::TaskWork{.source = {domain::WorkSource::Fresh{}},
                                             .phase = {domain::WorkPhase::Cancelled{}}}};
  d.state.tasks.push_back(task);
  // The link is set in both directions: the task names the agent and the agent names the task.
  d.agent(d.worker).task = task.id;
  // Copied after the setup, so the later comparison covers only what the refused command might
  // have changed.
  domain::AppState before = d.state;
  // Run directly instead of through expect_refused because the error has two layers: text() gives
  // the general context, and the first cause holds the actual reason.
  auto result = d.run(Principal::user(), open(d.home, WindowKind::Terminal, d.worker));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "terminal access");
  EXPECT_EQ(result.error().causes().at(0), "work is cancelled and accepts no new starts");
  EXPECT_EQ(d.state, before);
  // Other windows of the agent are not starts.
  EXPECT_TRUE(d.run(Principal::user(), open(d.home, WindowKind::Note, d.worker)));
}

TEST(WindowActions, OwnerAndDocumentGuards) {
  Windows d;
  struct Row {
    const char* name;
    Principal who;
    AnyAction action;
    std::string message;
  };
  // The size rows sit one byte past their limits: 257 against 256 for a title, 65537 against 65536
  // for a note. The document rows show that owning the window is not enough for an agent, nor is
  // managing the desktop for a device.
  const Row rows[] = {
      {"unknown window", Principal::user(), A::CloseWindow{new_id()}, "window missing"},
      {"agent closes another agent's window", Principal::agent(d.home_main), A::CloseWindow{d.note},
       "agent ownership denied"},
      {"parent renames its child's window", Principal::agent(d.home_main), A::RenameWindow{d.note, "x"},
       "agent ownership denied"},
      // The commit's space rules answer these two before the desktop access check.
      {"agent of another desktop", Principal::agent(d.work_main), A::ArrangeWindow{d.note, kAt},
       "Agents can act only inside their own space"},
      {"device without control", Principal::device(d.controller), A::CloseWindow{d.work_chat},
       "You are not a member of \u201cMain\u201d"},
      {"device closes a document", Principal::device(d.manager), A::CloseWindow{d.document}, "requires local user"},
      {"owner agent arranges its document", Principal::agent(d.home_main), A::ArrangeWindow{d.document, kAt},
       "requires local user"},
      {"blank title", Principal::agent(d.worker), A::RenameWindow{d.note, "  "}, "required text is blank"},
      {"title over 256 bytes", Principal::user(), A::RenameWindow{d.note, std::string(257, 't')},
       "text exceeds bounds or contains null bytes"},
      {"note text on a browser", Principal::user(), A::UpdateNote{d.browser, "hi"}, "window is not a note"},
      {"note over 64 KiB", Principal::user(), A::UpdateNote{d.note, std::string(65537, 'n')},
       "text exceeds bounds or contains null bytes"},
  };
  for (const Row& row : rows) expect_refused(d, row.who, row.action, row.message, row.name);
}

TEST(WindowActions, ChangesTheWindowItNames) {
  Windows d;
  ASSERT_TRUE(d.run(Principal::agent(d.worker), A::RenameWindow{d.note, "Plan"}));
  EXPECT_EQ(d.window(d.note)->title, "Plan");
  ASSERT_TRUE(d.run(Principal::device(d.controller), A::UpdateNote{d.note, "- buy milk\n"}));
  EXPECT_EQ(d.window(d.note)->note, "- buy milk\n");
  // Empty text is a valid note and clears it, whereas a blank title is refused in the guards
  // above.
  ASSERT_TRUE(d.run(Principal::user(), A::UpdateNote{d.note, ""}));
  EXPECT_EQ(d.window(d.note)->note, "");
  // Far to the left of the origin, very wide and one unit high: unusual values that must be stored
  // exactly as given, not clamped. The window is a document, which the user may arrange although
  // its owner agent may not.
  domain::Placement moved{-1000000, 5, 32768, 1};
  ASSERT_TRUE(d.run(Principal::user(), A::ArrangeWindow{d.document, moved}));
  EXPECT_EQ(d.window(d.document)->placement, moved);

  // Snapshot from before the close. Erasing the closed id from it gives the expected result, so
  // the remaining windows must keep their relative order.
  std::vector<Uuid> order = d.order();
  auto receipt = d.run(Principal::agent(d.worker), A::CloseWindow{d.browser});
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->effects, only(Effect::CloseWindow{d.browser}));
  std::erase(order, d.browser);
  EXPECT_EQ(d.order(), order);
}

TEST(WindowActions, SwapExchangesPlacesInTheWindowOrder) {
  Windows d;
  std::vector<Uuid> order = d.order();
  // Finds an id's index in the local copy, captured by reference. Both indexes are worked out
  // before std::swap runs, so neither lookup sees a half-changed order.
  auto at = [&](Uuid id) { return std::ranges::find(order, id) - order.begin(); };
  ASSERT_TRUE(d.run(Principal::device(d.controller), A::SwapWindows{d.note, d.home_chat}));
  std::swap(order[at(d.note)], order[at(d.home_chat)]);
  EXPECT_EQ(d.order(), order);
  EXPECT_EQ(d.window(d.note)->placement, kAt);  // each keeps its own placement
  domain::AppState before = d.state;
  // Swapping a window with itself is accepted and changes no window; it is not treated as an
  // error.
  auto same = d.run(Principal::user(), A::SwapWindows{d.note, d.note});
  ASSERT_TRUE(same);
  EXPECT_EQ(d.state.windows, before.windows);
  // The user may swap a document pane. The refusal below has a device try the same pair with the
  // document as the target, so the guard must look at both windows, not just the first.
  ASSERT_TRUE(d.run(Principal::user(), A::SwapWindows{d.document, d.note}));

  expect_refused(d, Principal::user(), A::SwapWindows{new_id(), d.note}, "window missing", "unknown window");
  // The second id has its own message, so the caller can tell which of the two was not found.
  expect_refused(d, Principal::user(), A::SwapWindows{d.note, new_id()}, "target window missing", "unknown target");
  expect_refused(d, Principal::device(d.manager), A::SwapWindows{d.note, d.document}, "requires local user",
                 "document target from a device");
  // Both windows belong to this agent, so the refusal concerns the kind of principal and not
  // ownership.
  expect_refused(d, Principal::agent(d.worker), A::SwapWindows{d.note, d.browser},
                 "requires user or authorized device", "agent");
  // Windows of two desktops are in two spaces: the commit's space rules answer.
  expect_refused(d, Principal::user(), A::SwapWindows{d.note, d.work_chat},
                 "Windows in different spaces cannot swap places", "two desktops");
}

TEST(BrowserWindows, SwitchingProfilesClearsThePageOnlyOnChange) {
  Windows d;
  // Choosing the profile already in use succeeds but does nothing: no effect is sent and the page
  // address stays.
  auto same = d.run(Principal::agent(d.worker), A::SetBrowserProfile{d.browser, d.worker_profile});
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_TRUE(same->effects.empty());
  EXPECT_EQ(d.window(d.browser)->url, "https://example.com/");

  Uuid second = new_id();
  // Owned by the worker because a browser accepts only profiles of its own owner. With the main
  // agent as owner, the switch below would be refused.
  d.state.profiles.push_back({.id = second, .desktop = d.home, .owner = d.worker, .name = "Shopping"});
  auto changed = d.run(Principal::user(), A::SetBrowserProfile{d.browser, second});
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(d.window(d.browser)->profile, second);
  // The old address belonged to the previous profile's page, so a real switch clears it.
  EXPECT_FALSE(d.window(d.browser)->url);
  EXPECT_EQ(changed->effects, only(Effect::SwitchBrowserProfile{d.browser, second}));

  expect_refused(d, Principal::user(), A::SetBrowserProfile{d.note, second}, "window is not a browser", "note");
  expect_refused(d, Principal::user(), A::SetBrowserProfile{d.browser, new_id()}, "profile missing",
                 "unknown profile");
  // Even the user cannot pair a browser with another agent's profile. The same command from the
  // worker gets a different message, because an agent is first held to what it owns itself.
  expect_refused(d, Principal::user(), A::SetBrowserProfile{d.browser, d.home_profile},
                 "browser profile ownership mismatch", "profile of the main agent");
  expect_refused(d, Principal::agent(d.worker), A::SetBrowserProfile{d.browser, d.home_profile},
                 "agent ownership denied", "agent picks a profile it does not own");
}

TEST(BrowserWindows, OperationsGoToTheHostAndReadOnlyAgentsOnlyLook) {
  Windows d;
  // The worker owns the browser, so ownership is settled and only the permission can decide
  // between the rows.
  d.agent(d.worker).config.permission = domain::Permission::ReadOnly;
  struct Row {
    const char* name;
    BrowserOperation operation;
    // True for operations that a read-only agent may not perform. Navigating counts as looking,
    // while clicking, typing and evaluating a script count as changing.
    bool mutates;
  };
  const Row rows[] = {
      {"navigate", {BrowserOperation::Navigate{"https://example.org/a?b=c"}}, false},
      {"scroll", {BrowserOperation::Scroll{0, -400}}, false},
      {"snapshot", {BrowserOperation::Snapshot{}}, false},
      {"back", {BrowserOperation::Back{}}, false},
      {"click", {BrowserOperation::Click{"#buy"}}, true},
      {"type", {BrowserOperation::Type{"#q", "zintu"}}, true},
      {"evaluate", {BrowserOperation::Evaluate{"1+1"}}, true},
  };
  for (const Row& row : rows) {
    domain::AppState before = d.state;
    auto result = d.run(Principal::agent(d.worker), A::BrowserOperation{d.browser, row.operation});
    if (row.mutates) {
      ASSERT_FALSE(result) << row.name;
      EXPECT_EQ(result.error().text(), "browser mutation requires Workspace permission") << row.name;
      // The user is not bound by the agent's permission.
      result = d.run(Principal::user(), A::BrowserOperation{d.browser, row.operation});
    }
    ASSERT_TRUE(result) << row.name << ": " << result.error().text();
    EXPECT_EQ(result->effects, only(Effect::BrowserOperation{d.browser, row.operation}))
        << row.name;
    // The operation is only handed on as an effect. Even after a navigate, the stored window keeps
    // its earlier address, since the command itself edits neither windows nor profiles.
    EXPECT_EQ(d.state.windows, before.windows) << row.name;
    EXPECT_EQ(d.state.profiles, before.profiles) << row.name;
  }
  // The table above scrolls by a negative amount without trouble, so it is the size that is
  // refused here, not the direction.
  expect_refused(d, Principal::user(), A::BrowserOperation{d.browser, {BrowserOperation::Scroll{1000001, 0}}},
                 "scroll exceeds bounds", "scroll too far");
  expect_refused(d, Principal::user(), A::BrowserOperation{d.browser, {BrowserOperation::Navigate{"ftp://x/"}}},
                 "expected HTTP(S) URL", "ftp");
  expect_refused(d, Principal::user(), A::BrowserOperation{d.note, {BrowserOperation::Reload{}}},
                 "window is not a browser", "note");
}

TEST(Profiles, CreateRenameDelete) {
  Windows d;
  auto created = d.run(Principal::agent(d.worker), A::CreateProfile{d.home, "Banking", std::nullopt});
  ASSERT_TRUE(created) << created.error().text();
  // Copied because another profile is appended next, while this one's id is needed until the end
  // of the test.
  const domain::Profile profile = d.state.profiles.back();
  EXPECT_EQ(created->created, std::vector<EntityId>{EntityId::of(EntityId::Kind::Profile, profile.id)});
  EXPECT_EQ(profile.owner, d.worker);
  EXPECT_EQ(profile.desktop, d.home);
  EXPECT_EQ(profile.name, "Banking");
  ASSERT_TRUE(d.run(Principal::device(d.controller), A::CreateProfile{d.home, "Main's", std::nullopt}));
  EXPECT_EQ(d.state.profiles.back().owner, d.home_main);

  ASSERT_TRUE(d.run(Principal::user(), A::RenameProfile{profile.id, "Bank"}));
  // The profile made by the device was appended last, so the renamed one is second from the end.
  // Finding it there also shows that renaming keeps its position.
  EXPECT_EQ(d.state.profiles[d.state.profiles.size() - 2].name, "Bank");

  expect_refused(d, Principal::agent(d.worker), A::CreateProfile{d.home, "X", d.home_main}, "agent ownership denied",
                 "agent names another owner");
  // The main agent has no say over the worker's profile, just as it may not rename the worker's
  // windows.
  expect_refused(d, Principal::agent(d.home_main), A::RenameProfile{profile.id, "Y"}, "agent ownership denied",
                 "rename another agent's profile");
  expect_refused(d, Principal::user(), A::RenameProfile{new_id(), "Y"}, "profile missing", "unknown profile");
  // The fixture's browser still shows this profile, and that blocks deletion even for the user.
  // The profile created above appears in no window, so its owner can delete it below.
  expect_refused(d, Principal::user(), A::DeleteProfile{d.worker_profile}, "profile is in use", "shown in a browser");

  std::size_t count = d.state.profiles.size();
  ASSERT_TRUE(d.run(Principal::agent(d.worker), A::DeleteProfile{profile.id}));
  EXPECT_EQ(d.state.profiles.size(), count - 1);
  // Together with the count, which drops by exactly one, this shows that the named profile went
  // and no other did.
  EXPECT_TRUE(std::ranges::none_of(d.state.profiles, [&](const auto& p) { return p.id == profile.id; }));
}

}  // namespace
}  // namespace zintu::apply::testing::window_actions_test
