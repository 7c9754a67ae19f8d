#include "zintu/store/store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/stored_text.h"
#include "store/checkpoints.h"
#include "store/snapshot_pieces.h"
#include "store/state_change.h"
#include "store_fixture.h"
#include "zintu/json/codec.h"
#include "zintu/json/pretty.h"
#include "zintu/store/receipts.h"

namespace zintu::store::store_test {
namespace {

using commands::Action;
using commands::CommandEnvelope;
using commands::RuntimeEvent;
using domain::Principal;
using testing::FakeRules;

CommandEnvelope rename(std::string name, Uuid id = new_id()) {
  return CommandEnvelope{id, Action{Action::RenameDesktop{FakeRules::desktop_id(), std::move(name)}}};
}
CommandEnvelope send(std::string body, Uuid id = new_id()) {
  return CommandEnvelope{id, Action{Action::SendMessage{FakeRules::agent_id(), std::move(body)}}};
}

using StoreTest = testing::StoreFixture;

TEST_F(StoreTest, NewStoreHoldsTheInitialStateAndOpensAgainUnchanged) {
  EXPECT_EQ(read_pragma(db(), "user_version").value(), 1);
  EXPECT_EQ(read_pragma(db(), "application_id").value(), 1515082819);
  EXPECT_EQ(read_pragma(db(), "synchronous").value(), 2);
  EXPECT_EQ(read_pragma(db(), "foreign_keys").value(), 1);
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text("SELECT format || ':' || typeof(body) FROM snapshot"), "1:blob");
  EXPECT_EQ(text("SELECT revision || ':' || kind || ':' || typeof(body) || ':' || body FROM events"),
            "0:bootstrap:blob:{}");
  auto state = load_state(store());
  ASSERT_TRUE(state) << state.error().report();
  EXPECT_EQ(*state, rules_->initial_state());

  reopen();
  reopen();
  EXPECT_EQ(journal(), "bootstrap");
  EXPECT_EQ(scalar("SELECT count(*) FROM receipts"), 0);
}

// A database keeps the page size and the page map it was set up with: one
// of the 64 KiB pages without a page map that databases were set up with
// before opens, reads and commits as one of this store's own.
TEST_F(StoreTest, ADatabaseOfAnotherPageSizeOpensAndCommits) {
  EXPECT_EQ(read_pragma(db(), "page_size").value(), kPageBytes);
  EXPECT_EQ(read_pragma(db(), "auto_vacuum").value(), 2);  // incremental: a page map, no moves at commit
  const std::string path = dir_.path("earlier.sqlite3");
  {
    auto earlier = open(path, rules_);
    ASSERT_TRUE(earlier) << earlier.error().report();
    ASSERT_TRUE(commit_command(*earlier, Principal::user(), rename("Before")));
  }
  {
    auto conn = open_database(path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(run_script(
        *conn, "PRAGMA journal_mode = DELETE; PRAGMA page_size = 65536; PRAGMA auto_vacuum = NONE; VACUUM;"));
  }
  std::string stored = "Before";
  for (const char* name : {"After", "Again"}) {
    auto earlier = open(path, rules_);
    ASSERT_TRUE(earlier) << earlier.error().report();
    EXPECT_EQ(read_pragma(earlier->connection(), "page_size").value(), 65536);
    EXPECT_EQ(read_pragma(earlier->connection(), "auto_vacuum").value(), 0);
    EXPECT_EQ(load_state(*earlier).value().desktops[0].name, stored);
    ASSERT_TRUE(commit_command(*earlier, Principal::user(), rename(name)));
    stored = name;
    EXPECT_TRUE(without_room(read_snapshot_body(earlier->connection()).value()) == json::to_json(load_state(*earlier).value()));
  }
}

TEST_F(StoreTest, CommitRunsTheRulesInOrderAndRecordsTheCommand) {
  rules_->calls.clear();
  const CommandEnvelope envelope = rename("Work");
  auto receipt = commit_command(store(), Principal::user(), envelope);
  ASSERT_TRUE(receipt) << receipt.error().report();
  EXPECT_EQ(receipt->id, envelope.id);
  EXPECT_EQ(receipt->revision, 1u);
  EXPECT_FALSE(receipt->replayed);
  const std::vector<std::string> order = {"check_fields",         "authorize",           "apply_action",
                                          "resolve_agent_accounts", "record_account_usage", "sync_agent_memories",
                                          "validate_state"};
  // The state the opening read and checked is still the stored one: it is
  // not read or checked again, and the changed state is checked once.
  EXPECT_EQ(rules_->calls, order);

  auto state = load_state(store());
  EXPECT_EQ(state->desktops[0].name, "Work");
  EXPECT_EQ(state->revision, 1u);
  std::string payload;
  commands::envelope_to_json(envelope, payload);
  EXPECT_EQ(text("SELECT CAST(body AS TEXT) FROM events WHERE revision = 1"),
            R"({"principal":"user","envelope":)" + payload + "}");
  const std::string id = envelope.id.to_string();
  EXPECT_EQ(text("SELECT principal || '|' || desktop || '|' || typeof(payload) || '|' || typeof(body) FROM receipts"),
            "user|" + FakeRules::desktop_id().to_string() + "|blob|blob");
  EXPECT_EQ(text("SELECT CAST(body AS TEXT) FROM receipts"),
            R"({"id":")" + id + R"(","revision":1,"created":[],"effects":[],"replayed":false})");
  EXPECT_EQ(scalar("SELECT count(*) FROM effect_outcomes"), 0);  // no effects, no outcome row

  auto created = commit_command(store(), Principal::agent(FakeRules::agent_id()),
                                CommandEnvelope{new_id(), Action{Action::CreateDesktop{"Lab"}}});
  ASSERT_TRUE(created);
  ASSERT_EQ(created->created.size(), 1u);
  EXPECT_EQ(text("SELECT principal || '|' || ifnull(desktop, 'NULL') FROM receipts WHERE id = '" +
                 created->id.to_string() + "'"),
            "agent:" + FakeRules::agent_id().to_string() + "|NULL");
  reopen();  // the verification accepts what the commits wrote
  EXPECT_EQ(journal(), "bootstrap command command");
}

// A repeated identifier is a replay only when the payload is the same value,
// member by member: an absent text is not an empty one, and lists keep order.
TEST_F(StoreTest, ReplaysNeedEqualPayloads) {
  domain::Account account{new_id(), domain::Provider::Claude, "Work", domain::AccountAccess::Api, "keychain:a"};
  domain::Connector connector;
  connector.id = new_id();
  connector.desktop = FakeRules::desktop_id();
  connector.name = "docs";
  connector.transport.v = domain::ConnectorTransport::Http{"https://mcp.example/"};
  connector.oauth = domain::OAuthMetadata{"client", std::nullopt, {"read", "write"}};
  domain::Device device;
  device.id = new_id();
  device.name = "phone";
  device.grants = {{FakeRules::desktop_id(), true, false, false}, {new_id(), false, true, false}};
  const auto browse = [](commands::BrowserOperation op) {
    return Action{Action::BrowserOperation{FakeRules::desktop_id(), std::move(op)}};
  };
  using B = commands::BrowserOperation;

  struct Case {
    std::string_view name;
    Action first;
    Action second;
    bool replay;
  };
  const auto changed_account = [&](auto change) {
    domain::Account a = account;
    change(a);
    return Action{Action::UpsertAccount{a}};
  };
  domain::Connector reordered = connector;
  reordered.oauth->scopes = {"write", "read"};
  domain::Device regranted = device;
  std::swap(regranted.grants[0], regranted.grants[1]);
  const Case cases[] = {
      {"same account", Action{Action::UpsertAccount{account}}, Action{Action::UpsertAccount{account}}, true},
      {"account id", Action{Action::UpsertAccount{account}}, changed_account([](auto& a) { a.id = new_id(); }), false},
      {"provider", Action{Action::UpsertAccount{account}},
       changed_account([](auto& a) { a.provider = domain::Provider::Codex; }), false},
      {"label", Action{Action::UpsertAccount{account}}, changed_account([](auto& a) { a.label = "work"; }), false},
      {"access", Action{Action::UpsertAccount{account}},
       changed_account([](auto& a) { a.access = domain::AccountAccess::Native; }), false},
      {"secret", Action{Action::UpsertAccount{account}},
       changed_account([](auto& a) { a.secret_ref = "keychain:b"; }), false},
      {"absent against empty secret", changed_account([](auto& a) { a.secret_ref.reset(); }),
       changed_account([](auto& a) { a.secret_ref = ""; }), false},
      {"scopes in another order", Action{Action::UpsertConnector{connector}}, Action{Action::UpsertConnector{reordered}},
       false},
      {"grants in another order", Action{Action::UpsertDevice{device}}, Action{Action::UpsertDevice{regranted}}, false},
      {"scroll", browse(B{B::Scroll{0, 10}}), browse(B{B::Scroll{10, 0}}), false},
      {"reload", browse(B{B::Reload{}}), browse(B{B::Reload{}}), true},
  };
  for (const Case& c : cases) {
    const Uuid id = new_id();
    auto first = commit_command(store(), Principal::user(), CommandEnvelope{id, c.first});
    ASSERT_TRUE(first) << c.name << ": " << first.error().report();
    auto again = commit_command(store(), Principal::user(), CommandEnvelope{id, c.second});
    if (c.replay) {
      ASSERT_TRUE(again) << c.name << ": " << again.error().report();
      EXPECT_TRUE(again->replayed) << c.name;
    } else {
      ASSERT_FALSE(again) << c.name;
      EXPECT_EQ(again.error().text(), "command ID reused with conflicting principal or payload") << c.name;
    }
  }
}

TEST_F(StoreTest, RepeatedCommandReturnsItsReceiptWithoutEffects) {
  const CommandEnvelope envelope = send("hello");
  auto first = commit_command(store(), Principal::user(), envelope);
  ASSERT_TRUE(first) << first.error().report();
  ASSERT_EQ(first->effects.size(), 1u);
  EXPECT_EQ(status(envelope.id), EffectStatus::Pending);

  auto again = commit_command(store(), Principal::user(), envelope);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_TRUE(again->replayed);
  EXPECT_TRUE(again->effects.empty());
  EXPECT_EQ(again->revision, first->revision);
  EXPECT_EQ(again->created, first->created);
  EXPECT_EQ(revision(), 1u);
  EXPECT_EQ(journal(), "bootstrap command");
  EXPECT_EQ(status(envelope.id), EffectStatus::Pending);
  EXPECT_FALSE(db().in_transaction());

  // The stored payload is compared as a value: spacing does not matter.
  ASSERT_TRUE(execute(db(), "UPDATE receipts SET payload = CAST(' ' || CAST(payload AS TEXT) || ' ' AS BLOB)"));
  EXPECT_TRUE(commit_command(store(), Principal::user(), envelope));

  struct Case {
    std::string_view name;
    Principal principal;
    CommandEnvelope envelope;
  };
  const Case conflicts[] = {
      {"other principal", Principal::agent(FakeRules::agent_id()), envelope},
      {"other action", Principal::user(), send("hello!", envelope.id)},
  };
  for (const Case& c : conflicts) {
    auto r = commit_command(store(), c.principal, c.envelope);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "command ID reused with conflicting principal or payload") << c.name;
  }

  // A principal who lost the right meets the authorisation error first.
  rules_->denied = true;
  auto denied = commit_command(store(), Principal::user(), envelope);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "access denied");
  rules_->denied = false;
}

TEST_F(StoreTest, RepeatChecksTheStoredReceipt) {
  const CommandEnvelope envelope = rename("Work");
  ASSERT_TRUE(commit_command(store(), Principal::user(), envelope));
  const std::string id = envelope.id.to_string();
  struct Case {
    std::string body;
    std::string_view want;
  };
  const Case cases[] = {
      {"{", "corrupt receipt"},
      {R"({"id":")" + id + R"(","revision":1,"created":[],"effects":[],"replayed":true})",
       "corrupt receipt identity or revision"},
      {R"({"id":")" + FakeRules::agent_id().to_string() + R"(","revision":1,"created":[],"effects":[],"replayed":false})",
       "corrupt receipt identity or revision"},
      {R"({"id":")" + id + R"(","revision":2,"created":[],"effects":[],"replayed":false})",
       "corrupt receipt identity or revision"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(execute(db(), "UPDATE receipts SET body = ?1", {Blob{c.body}}));
    auto r = commit_command(store(), Principal::user(), envelope);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), c.want) << c.body;
  }
}

TEST_F(StoreTest, DeviceRepeatIsAuthorisedAgainOnItsDesktop) {
  const Principal device = Principal::device(FakeRules::device_id());
  const CommandEnvelope envelope = rename("Work");
  ASSERT_TRUE(commit_command(store(), device, envelope));
  auto again = commit_command(store(), device, envelope);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(rules_->replay_desktop, FakeRules::desktop_id());

  rules_->device_replay_denied = true;
  auto denied = commit_command(store(), device, envelope);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "Device is not allowed on this desktop");
  rules_->device_replay_denied = false;

  ASSERT_TRUE(execute(db(), "UPDATE receipts SET desktop = NULL"));
  auto unscoped = commit_command(store(), device, envelope);
  ASSERT_FALSE(unscoped);
  EXPECT_EQ(unscoped.error().text(), "receipt has no device scope");
  ASSERT_TRUE(execute(db(), "UPDATE receipts SET desktop = 'desk'"));
  auto bad = commit_command(store(), device, envelope);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "UUID parsing failed: invalid character: found `s` at 2");
}

TEST_F(StoreTest, PayloadBoundIsOneMebibyte) {
  std::string empty;
  commands::envelope_to_json(rename(""), empty);
  const std::size_t room = kMaxBodyBytes - empty.size();

  auto exact = commit_command(store(), Principal::user(), rename(std::string(room, 'n')));
  ASSERT_TRUE(exact) << exact.error().report();
  EXPECT_EQ(scalar("SELECT length(payload) FROM receipts"), 1048576);

  auto over = commit_command(store(), Principal::user(), rename(std::string(room + 1, 'n')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "command exceeds 1 MiB");
  EXPECT_EQ(revision(), 1u);
}

TEST_F(StoreTest, RefusedCommandsWriteNothing) {
  const Principal device = Principal::device(FakeRules::device_id());
  struct Case {
    std::string_view name;
    Principal principal;
    CommandEnvelope envelope;
    std::string_view want;
    std::string_view cause;
  };
  const Case cases[] = {
      {"nil id first", Principal::user(), rename("bad field", Uuid()), "nil command ID", ""},
      {"field check", Principal::user(), rename("bad field"), "text exceeds bounds or contains null bytes", ""},
      {"unknown agent", Principal::agent(new_id()), rename("x"), "unknown principal", ""},
      {"reducer", Principal::user(),
       CommandEnvelope{new_id(), Action{Action::RenameDesktop{new_id(), "x"}}}, "Desktop is unavailable", ""},
      {"whole state", Principal::user(), rename("invalid"), "command validation failed", "desktop name is invalid"},
      {"device without scope", device,
       CommandEnvelope{new_id(), Action{Action::DeleteAgent{FakeRules::agent_id()}}},
       "device command lacks desktop scope", ""},
      {"pre-apply check", Principal::user(), rename("veto"), "Workflow lead changed before archiving", ""},
  };
  const PreApplyCheck veto = [](const domain::AppState&,
                                const CommandEnvelope& e) -> std::expected<void, AppError> {
    const auto* r = std::get_if<Action::RenameDesktop>(&e.action.v);
    if (r != nullptr && r->name == "veto") {
      return std::unexpected(AppError::from_text("Workflow lead changed before archiving"));
    }
    return {};
  };
  for (const Case& c : cases) {
    auto r = commit_command(store(), c.principal, c.envelope, veto);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    const auto causes = r.error().causes();
    EXPECT_EQ(causes.empty() ? "" : causes.front(), c.cause) << c.name;
    EXPECT_FALSE(db().in_transaction()) << c.name;
    EXPECT_EQ(journal(), "bootstrap") << c.name;
    EXPECT_EQ(scalar("SELECT count(*) FROM receipts"), 0) << c.name;
  }

  // A store with no room left: refused with the store's file, the cause and
  // what to do, nothing of it kept; once there is room the same command
  // commits. SQLite's page limit fails the write as a full disk does.
  const std::int64_t pages = scalar("PRAGMA page_count");
  ASSERT_TRUE(run_script(db(), fmt::format("PRAGMA max_page_count = {}", pages)));
  const CommandEnvelope large = send(std::string(256 * 1024, 'x'));
  auto full = commit_command(store(), Principal::user(), large);
  ASSERT_FALSE(full);
  const std::string file = dir_.path("zintu.sqlite3");
  EXPECT_EQ(full.error().text(), fmt::format("The store {} could not be written: no space is left on the file system "
                                             "holding {}; free space there, then try again",
                                             file, std::filesystem::path(file).parent_path().native()));
  EXPECT_EQ(full.error().causes(), std::vector<std::string>{"database or disk is full"});
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(journal(), "bootstrap");
  EXPECT_EQ(scalar("SELECT count(*) FROM receipts"), 0);
  EXPECT_EQ(state().revision, 0u);
  ASSERT_TRUE(run_script(db(), fmt::format("PRAGMA max_page_count = {}", pages * 1000)));
  auto roomy = commit_command(store(), Principal::user(), large);
  ASSERT_TRUE(roomy) << roomy.error().report();
  EXPECT_EQ(roomy->revision, 1u);
  EXPECT_EQ(journal(), "bootstrap command");

  // Settings actions need no desktop scope from a device.
  auto settings = commit_command(store(), device,
                                 CommandEnvelope{new_id(), Action{Action::RevokeDevice{FakeRules::device_id()}}});
  EXPECT_TRUE(settings) << settings.error().report();
}

TEST_F(StoreTest, ReadsShareTheKeptStateWhileTheDatabaseHoldsIt) {
  rules_->calls.clear();
  auto first = shared_state(store());
  auto again = shared_state(store());
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get()) << "one state, shared";
  EXPECT_TRUE(rules_->calls.empty()) << "neither read nor checked again";

  // A refused command changes only its own copy; a committed one is the
  // next read's state, without a read of the snapshot.
  ASSERT_FALSE(commit_command(store(), Principal::user(), rename("invalid")));
  EXPECT_EQ((*first)->desktops[0].name, (*shared_state(store()))->desktops[0].name);
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Work")));
  rules_->calls.clear();
  auto committed = shared_state(store());
  EXPECT_EQ((*committed)->desktops[0].name, "Work");
  EXPECT_EQ((*committed)->revision, 1u);
  EXPECT_TRUE(rules_->calls.empty());
  EXPECT_EQ((*first)->revision, 0u) << "a reader's state never changes under it";

  // Rows written through the connection outside the store's operations
  // are read and checked afresh, with their faults.
  edit_state([](domain::AppState& s) { s.desktops[0].name = "Edited"; });
  EXPECT_EQ(state().desktops[0].name, "Edited");
  EXPECT_EQ(rules_->calls, std::vector<std::string>{"validate_state"});
  ASSERT_TRUE(execute(db(), "UPDATE snapshot SET body = CAST('{' AS BLOB)"));
  auto broken = shared_state(store());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "corrupt Zintu snapshot JSON");
}

TEST_F(StoreTest, CommitsCopyIntoTheStatesLetGoAndNeverIntoAReadersState) {
  // A commit hands the state it replaced to the next change to copy into,
  // unless someone still holds it: a reader's state stays as it was through
  // the commits after it, and every commit stores its own state.
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("One")));
  const auto reader = shared_state(store()).value();
  const domain::AppState seen = *reader;
  for (const char* name : {"Two", "Three, a longer one", "4", "Five"}) {
    ASSERT_TRUE(commit_command(store(), Principal::user(), rename(name)));
    ASSERT_TRUE(commit_command(store(), Principal::user(), send(std::string("about ") + name)));
    EXPECT_TRUE(store().spare()) << name << ": the state replaced is nobody's";
    EXPECT_EQ(*reader, seen) << name;
    EXPECT_EQ(state().desktops[0].name, name);
    EXPECT_TRUE(without_room(read_snapshot_body(db()).value()) == json::to_json(state())) << name;
  }
  EXPECT_EQ(state().revision, seen.revision + 8);
  const domain::AppState last = state();
  reopen();
  EXPECT_EQ(state().desktops, last.desktops);
  EXPECT_EQ(state().messages, last.messages);
}

TEST_F(StoreTest, ACommitSharesTheMessagesItLeftAloneWithTheStateBefore) {
  // Keeping the readers' state beside the changed one costs what changed:
  // a rename leaves the messages shared, a message added copies them, and
  // neither shows in the state a reader holds.
  domain::Message message;
  message.id = new_id();
  message.desktop = FakeRules::desktop_id();
  message.body = "first";
  edit_state([&](domain::AppState& s) { s.messages.push_back(message); });
  const auto before = shared_state(store()).value();
  ASSERT_EQ(before->messages.size(), 1u);
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Work")));
  const auto renamed = shared_state(store()).value();
  EXPECT_TRUE(renamed->messages.shares(before->messages));
  EXPECT_NE(renamed->desktops, before->desktops);

  auto change = StateChange::begin(store());
  ASSERT_TRUE(change);
  message.id = new_id();
  message.body = "second";
  domain::AppState& s = change->edit();
  s.messages.push_back(message);
  ASSERT_TRUE(next_revision(s) && change->write("deleted-runtime", "{}") && change->commit());
  const auto added = shared_state(store()).value();
  EXPECT_FALSE(added->messages.shares(renamed->messages));
  EXPECT_EQ(added->messages.size(), 2u);
  EXPECT_EQ(renamed->messages.size(), 1u);
  EXPECT_EQ(before->messages.size(), 1u);
  EXPECT_TRUE(without_room(read_snapshot_body(db()).value()) == json::to_json(*added));
}

TEST_F(StoreTest, WritesOfAnotherConnectionAreSeenByTheNextOperation) {
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Mine")));
  ASSERT_EQ(state().desktops[0].name, "Mine");
  auto opened = open(dir_.path("zintu.sqlite3"), rules_);
  ASSERT_TRUE(opened) << opened.error().report();
  std::optional<Store> other(std::move(*opened));

  struct Step {
    std::string_view name;
    std::function<std::expected<void, AppError>(Store&)> write;
  };
  const auto renames = [](std::string name) {
    return [name](Store& s) -> std::expected<void, AppError> {
      auto r = commit_command(s, Principal::user(), rename(name));
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  const Step steps[] = {
      {"command", renames("Theirs")},
      {"runtime event", [](Store& s) {
         return commit_runtime_event(s, RuntimeEvent{RuntimeEvent::AgentContextPrepared{FakeRules::agent_id(), new_id()}});
       }},
      {"command after a runtime event", renames("Theirs again")},
  };
  std::uint64_t revision = 1;
  for (const Step& step : steps) {
    ASSERT_TRUE(step.write(*other)) << step.name;
    ++revision;
    // The next read sees it, and the next commit builds on it.
    EXPECT_EQ(state().revision, revision) << step.name;
    EXPECT_EQ(state(), load_state(*other).value()) << step.name;
    auto mine = commit_command(store(), Principal::user(), rename("Mine"));
    ASSERT_TRUE(mine) << step.name << ": " << mine.error().report();
    EXPECT_EQ(mine->revision, ++revision) << step.name;
    EXPECT_EQ(load_state(*other)->desktops[0].name, "Mine") << step.name;
  }
  other.reset();
  reopen();  // the verification accepts what both connections wrote
  EXPECT_EQ(journal(), "bootstrap command command command runtime command command command");

  // A gap torn into the journal by another connection is found by the
  // journal count, which is then taken afresh.
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Kept")));
  auto tamper = Connection::open(dir_.path("zintu.sqlite3"));
  ASSERT_TRUE(tamper);
  ASSERT_TRUE(execute(*tamper, "DELETE FROM events WHERE revision = 1"));
  auto torn = load_state(store());
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().text(), "snapshot/journal revision mismatch");
}

TEST_F(StoreTest, AGroupStoresItsCommitsTogetherOrNotAtAll) {
  auto reader = Connection::open(dir_.path("zintu.sqlite3"));
  ASSERT_TRUE(reader);
  const auto stored_rows = [&] {
    return query_one_row(*reader, "SELECT count(*) FROM events", {}, [](const Row& r) { return r.integer(0); }).value();
  };
  {
    // Each commit of the group stands or falls on its own; none is stored
    // before the group commits.
    auto group = CommitGroup::begin(store());
    ASSERT_TRUE(group) << group.error().report();
    ASSERT_TRUE(commit_command(store(), Principal::user(), rename("One")));
    auto refused = commit_command(store(), Principal::user(), rename("invalid"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "command validation failed");
    EXPECT_EQ(state().desktops[0].name, "One") << "the refused change undone, the one before it kept";
    auto sent = commit_command(store(), Principal::user(), send("hello"));
    ASSERT_TRUE(sent) << sent.error().report();
    EXPECT_EQ(sent->revision, 2u);
    EXPECT_EQ(stored_rows(), 1);
    ASSERT_TRUE(group->commit());
  }
  EXPECT_EQ(stored_rows(), 3);
  EXPECT_EQ(journal(), "bootstrap command command");
  // The group wrote the snapshot of its last state once, as it commits: the
  // row holds it exactly, and the journal's checks find it consistent.
  EXPECT_EQ(without_room(read_snapshot_body(*reader).value()), json::to_json(state()));
  EXPECT_EQ(state().revision, 2u);
  EXPECT_TRUE(verify_journal(store()));

  {
    // A group left uncommitted stores nothing, and the store does not keep
    // the state its commits made: it keeps the one the group began with,
    // whose text it had written, without reading the snapshot again.
    auto group = CommitGroup::begin(store());
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->restores());
    ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Gone")));
    EXPECT_EQ(state().desktops[0].name, "Gone");
    rules_->calls.clear();
  }
  EXPECT_EQ(state().desktops[0].name, "One");
  EXPECT_EQ(state().revision, 2u);
  EXPECT_TRUE(rules_->calls.empty());
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Two")));
  EXPECT_EQ(without_room(read_snapshot_body(*reader).value()), json::to_json(state())) << "the next commit wrote against the restored text";
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("One")));

  {
    // Once SQLite ended the group's transaction, no commit of the group
    // starts a transaction of its own, and the group's commit fails.
    auto group = CommitGroup::begin(store());
    ASSERT_TRUE(group);
    ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Lost")));
    ASSERT_TRUE(run_script(db(), "ROLLBACK"));
    auto late = commit_command(store(), Principal::user(), rename("Late"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "the transaction of the commit group has ended");
    EXPECT_FALSE(group->commit());
  }
  EXPECT_EQ(state().desktops[0].name, "One");
  EXPECT_EQ(stored_rows(), 5);
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("After")));
  EXPECT_EQ(state().revision, 5u);

  // A state read afresh has no text of this store's own: a group undone
  // then keeps nothing.
  edit_state([](domain::AppState& s) { s.desktops[0].name = "Edited"; });
  auto group = CommitGroup::begin(store());
  ASSERT_TRUE(group);
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Dropped")));
  EXPECT_FALSE(group->restores());
  group->rollback();
  rules_->calls.clear();
  EXPECT_EQ(state().desktops[0].name, "Edited");
  EXPECT_EQ(rules_->calls, std::vector<std::string>{"validate_state"});
}

// The last revision in the database file alone, without the log.
std::int64_t last_revision_in_file(const std::string& path) {
  auto file = Connection::open("file:" + path + "?immutable=1");
  EXPECT_TRUE(file);
  if (!file) return -1;
  return query_one_row(*file, "SELECT max(revision) FROM events", {}, [](const Row& r) { return r.integer(0); })
      .value_or(-1);
}

TEST_F(StoreTest, TheLogIsCopiedBackOffTheCommitsAndTheKeptStateStays) {
  // A snapshot of a mebibyte and more, rewritten whole by each commit that
  // changes its length: a few commits make the log long.
  edit_state([](domain::AppState& s) {
    for (int i = 0; i < 200; ++i) {
      domain::Desktop d = s.desktops[0];
      d.id = new_id();
      d.name = std::string(6000, 'x') + std::to_string(i);
      s.desktops.push_back(std::move(d));
    }
  });
  const std::string path = dir_.path("zintu.sqlite3");
  const auto revision_in_file = [&] { return last_revision_in_file(path); };
  const std::uint64_t before = store().background_checkpoints();
  std::string name = "Work";
  for (int i = 0; i < 6; ++i) {
    name += "s";
    ASSERT_TRUE(commit_command(store(), Principal::user(), rename(name)));
  }
  // The commits asked for checkpoints; the store's own thread ran them. A
  // checkpoint asked for by the set-up's writes may still end after `before`
  // was read, having copied only those: the wait is for the commits' own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((store().background_checkpoints() == before || revision_in_file() < 1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(store().background_checkpoints(), before);
  EXPECT_GE(revision_in_file(), 1);
  // A checkpoint of another connection is no change of the data: the kept
  // state stays current, and is not read again.
  rules_->calls.clear();
  EXPECT_EQ(state().desktops[0].name, name);
  EXPECT_TRUE(rules_->calls.empty());
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Work")));
  reopen();
  EXPECT_EQ(state().desktops[0].name, "Work");
  EXPECT_EQ(revision(), 7u);
}

TEST_F(StoreTest, ALongLogIsCopiedBackForManyCommitsAtOnce) {
  // Commits without a pause: each begins before the previous one's
  // checkpoint ends, so the log never starts again from its head. Each
  // checkpoint must still wait for a log's length of new pages, not run
  // after every commit.
  const std::string path = dir_.path("zintu.sqlite3");
  const std::uint64_t before = store().background_checkpoints();
  constexpr int kCommits = 200;
  std::string name = "Work";
  for (int i = 0; i < kCommits; ++i) {
    name.back() = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(commit_command(store(), Principal::user(), rename(name)));
  }
  // A few pages per commit against a log of 250: a handful of checkpoints.
  EXPECT_LE(store().background_checkpoints() - before, 20u);
  // And they copied: past the first hundred commits, whatever the few
  // pages each wrote.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (last_revision_in_file(path) < kCommits / 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(last_revision_in_file(path), kCommits / 2);
  reopen();
  EXPECT_EQ(state().desktops[0].name, name);
}

TEST_F(StoreTest, ACheckpointThatAReaderHeldShortIsFinishedWhenTheReaderEnds) {
  // A reader of the state before the commits stops the checkpoint they ask
  // for at that state. Once it ends the rest is copied too, though no commit
  // comes to ask again: the file alone then holds the last commit.
  const std::string path = dir_.path("zintu.sqlite3");
  auto reader = Connection::open(path);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(run_script(*reader, "BEGIN"));
  ASSERT_TRUE(query_one_row(*reader, "SELECT count(*) FROM events", {}, [](const Row& r) { return r.integer(0); }));
  const std::uint64_t before = store().background_checkpoints();
  std::string name = "Work";
  int commits = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (store().background_checkpoints() == before && std::chrono::steady_clock::now() < deadline) {
    name.back() = static_cast<char>('a' + commits++ % 26);
    ASSERT_TRUE(commit_command(store(), Principal::user(), rename(name)));
  }
  ASSERT_GT(store().background_checkpoints(), before);
  EXPECT_LT(last_revision_in_file(path), commits);
  ASSERT_TRUE(run_script(*reader, "COMMIT"));
  while (last_revision_in_file(path) < commits && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(last_revision_in_file(path), commits);
}

// The texts of the connection's statements that are still active: stepped
// and neither run to their end nor reset. Each holds a read of the database
// that keeps its part of the log from being copied back.
std::vector<std::string> active_statements(Connection& conn) {
  std::vector<std::string> active;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn.handle(), s)) {
    if (sqlite3_stmt_busy(s) != 0) active.emplace_back(sqlite3_sql(s));
  }
  return active;
}

TEST_F(StoreTest, NoStatementStaysActiveAfterAnyUseOfTheStore) {
  const CommandEnvelope kept = rename("Kept");
  struct Use {
    const char* name;
    std::function<void()> run;
  };
  const Use uses[] = {
      {"opening", [] {}},
      {"a commit", [&] { ASSERT_TRUE(commit_command(store(), Principal::user(), kept)); }},
      {"a replay", [&] { ASSERT_TRUE(commit_command(store(), Principal::user(), kept)); }},
      {"a refused reuse of the identifier",
       [&] { ASSERT_FALSE(commit_command(store(), Principal::user(), rename("Other", kept.id))); }},
      {"a runtime event",
       [&] {
         ASSERT_TRUE(commit_runtime_event(
             store(), RuntimeEvent{RuntimeEvent::AgentContextPrepared{FakeRules::agent_id(), new_id()}}));
       }},
      {"a state read afresh", [&] {
         edit_state([](domain::AppState& s) { s.desktops[0].name = "Edited"; });
         EXPECT_EQ(state().desktops[0].name, "Edited");
       }},
      {"a shared state", [&] { ASSERT_TRUE(shared_state(store())); }},
      {"a commit group undone", [&] {
         auto group = CommitGroup::begin(store());
         ASSERT_TRUE(group);
         ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Undone")));
         group->rollback();
       }},
      {"a commit group kept", [&] {
         auto group = CommitGroup::begin(store());
         ASSERT_TRUE(group);
         ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Grouped")));
         ASSERT_TRUE(group->commit());
       }},
      {"a receipt looked up", [&] { ASSERT_TRUE(find_receipt(db(), kept.id)); }},
      {"reopening", [&] { reopen(); }},
  };
  for (const Use& use : uses) {
    use.run();
    EXPECT_EQ(active_statements(db()), std::vector<std::string>{}) << use.name;
  }
}

TEST(Checkpointer, ACommitAsksForACheckpointWhenWhatIsNotCopiedIsLong) {
  struct Row {
    int log_pages;
    int copied_pages;
    bool asks;
  };
  constexpr int kWanted = 250;
  const Row rows[] = {
      {249, 0, false},
      {250, 0, true},
      // Copied up to 300: the next checkpoint waits for 250 more.
      {320, 300, false},
      {549, 300, false},
      {550, 300, true},
      // Shorter than what was copied: the log started again from its head.
      {40, 3000, false},
      {260, 3000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.log_pages) + " " + std::to_string(row.copied_pages));
    EXPECT_EQ(Checkpointer::asks(row.log_pages, row.copied_pages, kWanted), row.asks);
  }
}

TEST(Checkpointer, ALargerDatabaseLetsItsLogGrowInProportion) {
  struct Row {
    std::int64_t page_bytes;
    std::int64_t database_pages;
    int wanted;
    int inline_copy;
  };
  const Row rows[] = {
      // Small databases: SQLite's thousand pages of 4 KiB, whatever the page size.
      {4096, 0, 1000, 16000},
      {65536, 0, 62, 1000},
      {65536, 15, 62, 1000},
      // Past a quarter of that, four times the database, and twice that
      // before a commit copies it itself.
      {65536, 130, 520, 1040},
      {4096, 100000, 400000, 800000},
      // Beyond what a log could hold, bounded.
      {65536, std::int64_t{1} << 40, 1073741820, 2147483640},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.page_bytes) + " " + std::to_string(row.database_pages));
    const Checkpointer::Lengths lengths = Checkpointer::lengths(row.page_bytes, row.database_pages);
    EXPECT_EQ(lengths.wanted, row.wanted);
    EXPECT_EQ(lengths.inline_copy, row.inline_copy);
  }
}

TEST_F(StoreTest, LargeSnapshotsAreWrittenIntoTheirRowInPieces) {
  // Past a mebibyte the snapshot is encoded straight into its row, piece by
  // piece: the row must hold exactly the text, escapes and all, with spaces
  // between its members.
  edit_state([](domain::AppState& s) {
    for (int i = 0; i < 160; ++i) {
      domain::Desktop d = s.desktops[0];
      d.id = new_id();
      d.name = std::string(4000, 'x') + "\"\\\n\u00e9\u2603" + std::to_string(i) + std::string(4000, 'y');
      s.desktops.push_back(std::move(d));
    }
  });
  // Renames to another length and to the same length.
  for (const char* name : {"Work", "Elsewhere", "Somewhere"}) {
    ASSERT_TRUE(commit_command(store(), Principal::user(), rename(name)));
    const domain::AppState committed = state();
    EXPECT_EQ(committed.desktops[0].name, name);
    const std::string stored = read_snapshot_body(db()).value();
    ASSERT_GT(stored.size(), std::size_t{1} << 20);
    EXPECT_TRUE(without_room(stored) == json::to_json(committed)) << name;
  }
  // A reader still looking at a large state when a writer changes it keeps
  // it as it was: the writer waits for it a moment, then copies it.
  const auto reader = shared_state(store()).value();
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Elsewhere")));
  EXPECT_EQ(reader->desktops[0].name, "Somewhere");
  EXPECT_EQ(reader->revision + 1, state().revision);
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Somewhere")));

  reopen();
  EXPECT_EQ(state().desktops.size(), 161u);
  EXPECT_EQ(state().desktops[0].name, "Somewhere");

  // A change of the same length past a mebibyte is still written in full.
  domain::AppState changed = state();
  for (domain::Desktop& d : changed.desktops) {
    std::replace(d.name.begin(), d.name.end(), 'x', 'w');
    std::replace(d.name.begin(), d.name.end(), 'y', 'z');
  }
  ASSERT_TRUE(next_revision(changed));
  {
    auto tx = Transaction::begin_immediate(db());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(write_state_in_pieces(db(), changed, "deleted-runtime", "{}"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_TRUE(without_room(read_snapshot_body(db()).value()) == json::to_json(changed));
  EXPECT_EQ(state(), changed);

  // Read from memory given back behind the reader, a large snapshot that
  // fails to decode still says where, as read whole.
  std::string corrupt = std::string(1000, '\n') + read_snapshot_body(db()).value();
  corrupt.back() = ']';
  ASSERT_TRUE(execute(db(), "UPDATE snapshot SET body = ?1", {Blob{corrupt}}));
  auto refused = load_state(store());
  ASSERT_FALSE(refused);
  const AppError whole = json::from_text<domain::AppState>(corrupt).error();
  EXPECT_EQ(refused.error().report(), AppError::wrap(whole, "corrupt Zintu snapshot JSON").report());
  EXPECT_NE(whole.report().find("line 1001"), std::string::npos) << whole.report();

  // A large body stored as text is refused as a small one is.
  ASSERT_TRUE(execute(db(), "UPDATE snapshot SET body = CAST(?1 AS TEXT)", {Blob{json::to_json(changed)}}));
  refused = load_state(store());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "missing Zintu snapshot");
}

TEST_F(StoreTest, ThePublishedStateIsTheLastCommittedOneWhileTheDatabaseHoldsIt) {
  auto published = publish_states(store(), dir_.path("zintu.sqlite3"));
  ASSERT_TRUE(published) << published.error().report();
  const PublishedState& readers = **published;
  const auto name = [&readers]() -> std::string {
    auto s = readers.current();
    return s ? s->desktops[0].name : "(none)";
  };
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Work")));
  EXPECT_EQ(name(), "Work");

  // Nothing a group holds is given out before the group commits.
  {
    auto group = CommitGroup::begin(store());
    ASSERT_TRUE(group);
    ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Grouped")));
    EXPECT_EQ(name(), "Work");
    ASSERT_TRUE(group->commit());
  }
  EXPECT_EQ(name(), "Grouped");
  {
    auto group = CommitGroup::begin(store());
    ASSERT_TRUE(group);
    ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Undone")));
    group->rollback();
  }
  EXPECT_EQ(name(), "Grouped");
  EXPECT_EQ(state().desktops[0].name, "Grouped");

  // A reader keeps what it took while a writer commits.
  const auto held = readers.current();
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Again")));
  EXPECT_EQ(held->desktops[0].name, "Grouped");
  EXPECT_EQ(name(), "Again");

  // Another connection's commit withdraws it until the store reads again.
  auto opened = open(dir_.path("zintu.sqlite3"), rules_);
  ASSERT_TRUE(opened) << opened.error().report();
  ASSERT_TRUE(commit_command(*opened, Principal::user(), rename("Theirs")));
  EXPECT_EQ(name(), "(none)");
  EXPECT_EQ(state().desktops[0].name, "Theirs");
  EXPECT_EQ(name(), "Theirs");
  EXPECT_EQ(readers.current()->revision, state().revision);
}

TEST_F(StoreTest, SnapshotsOfEverySizeAreRewrittenOnlyWhereTheyChange) {
  // The renamed desktop sits behind some hundreds of kilobytes of others, the
  // revision in front of them: a rename changes both ends of the snapshot and
  // must not make SQLite rewrite every page in between.
  edit_state([](domain::AppState& s) {
    for (int i = 0; i < 60; ++i) {
      domain::Desktop d = s.desktops[0];
      d.id = new_id();
      d.name = std::string(15'000, 'a' + i % 26);
      s.desktops.insert(s.desktops.begin(), std::move(d));
    }
  });
  const std::size_t size = read_snapshot_body(db()).value().size();
  ASSERT_GT(size, std::size_t{900'000});  // many pages
  EXPECT_EQ(read_pragma(db(), "page_size").value(), kPageBytes);
  ASSERT_LT(size, std::size_t{1024 * 1024});
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Work0")));  // the length the others keep
  for (const char* name : {"Work1", "Work2", "Work3"}) {
    int pages = 0;
    int highest = 0;
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_WRITE, &pages, &highest, 1);
    ASSERT_TRUE(commit_command(store(), Principal::user(), rename(name)));
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_WRITE, &pages, &highest, 0);
    EXPECT_LT(pages, 6) << name << ": pages written for a snapshot of " << size << " bytes";
    EXPECT_TRUE(without_room(read_snapshot_body(db()).value()) == json::to_json(state())) << name;
  }
  const auto pages_written = [&](const char* what, const std::string& name) {
    int pages = 0;
    int highest = 0;
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_WRITE, &pages, &highest, 1);
    EXPECT_TRUE(commit_command(store(), Principal::user(), rename(name))) << what;
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_WRITE, &pages, &highest, 0);
    EXPECT_TRUE(without_room(read_snapshot_body(db()).value()) == json::to_json(state())) << what;
    return pages;
  };
  // A longer or shorter name is written within the desktops' room: the
  // desktops from the renamed one to their end, not the text behind them.
  EXPECT_LT(pages_written("longer", "A longer name"), 6);
  EXPECT_LT(pages_written("shorter", "Work"), 6);
  // A name longer than the room makes a new blob: each of its pages is
  // written once, not once for the new value and again as the old one's
  // zeros.
  const std::string past_the_room(size / 4, 'n');
  const int pages = pages_written("past the room", past_the_room);
  const auto blob_pages = static_cast<int>(read_snapshot_body(db()).value().size() / kPageBytes) + 1;
  EXPECT_GE(pages, blob_pages);
  // The name is in the journal row and the receipt too.
  const auto name_pages = static_cast<int>(past_the_room.size() / kPageBytes) + 1;
  EXPECT_LT(pages, blob_pages + 2 * name_pages + 10) << "pages written for a new blob of " << size << " bytes";
}

TEST_F(StoreTest, TheWriterHoldsASnapshotOfAFewMegabytesInItsPageCache) {
  // Desktops of 15,000 characters in front of the renamed one, until the
  // snapshot holds `bytes`.
  const auto grow_to = [&](std::size_t bytes) {
    edit_state([bytes](domain::AppState& s) {
      while (json::to_json(s).size() < bytes) {
        for (int i = 0; i < 20; ++i) {
          domain::Desktop d = s.desktops.back();
          d.id = new_id();
          d.name = std::string(15'000, 'a' + i % 26);
          s.desktops.insert(s.desktops.begin(), std::move(d));
        }
      }
    });
  };
  grow_to(2'500'000);
  // The edit stored the codec's text, without room: the first commit that
  // makes a member longer writes it afresh with room after its members, in
  // a cache sized for the text without it; the next one sizes the cache for
  // the text with its room, and reads back what did not fit before: its
  // pages are cached from then on.
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Working")));
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Work")));
  // Renames to other lengths are written within the room: none of the
  // row's pages is read back from the file or written out before the commit.
  for (const char* name : {"A longer name", "Short", "Work"}) {
    int misses = 0;
    int spills = 0;
    int highest = 0;
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 1);
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_SPILL, &spills, &highest, 1);
    ASSERT_TRUE(commit_command(store(), Principal::user(), rename(name)));
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 0);
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_SPILL, &spills, &highest, 0);
    EXPECT_LT(misses, 4) << name << ": " << misses << " pages read back";
    EXPECT_EQ(spills, 0) << name;
    EXPECT_TRUE(without_room(read_snapshot_body(db()).value()) == json::to_json(state())) << name;
  }
  EXPECT_LT(read_pragma(db(), "cache_size").value(), -2'500'000 / 1024);
  // A larger state is not held twice in memory: the cache is small again.
  grow_to(kCachedSnapshotBytes + 100'000);
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Larger")));
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Work")));
  EXPECT_EQ(read_pragma(db(), "cache_size").value(), -kPageCacheKib);
  EXPECT_TRUE(without_room(read_snapshot_body(db()).value()) == json::to_json(state()));
  // The row's pages no longer fit in the cache, yet a rename reads back only
  // the few it writes: the page map tells where each page of the row
  // follows, so reaching the renamed desktop does not read the pages before it.
  const auto row_pages = static_cast<int>(read_snapshot_body(db()).value().size() / kPageBytes);
  for (const char* name : {"Wxrk", "Wyrk", "Work"}) {
    int misses = 0;
    int highest = 0;
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 1);
    ASSERT_TRUE(commit_command(store(), Principal::user(), rename(name)));
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 0);
    EXPECT_LT(misses, 12) << name << ": " << misses << " pages read back of the row's " << row_pages;
    EXPECT_TRUE(without_room(read_snapshot_body(db()).value()) == json::to_json(state())) << name;
  }
}

// A commit after one of this store's own encodes only the records that
// changed and splices them into the stored text; whatever the path, the
// stored text is the codec's text of the committed state.
TEST_F(StoreTest, EveryCommitStoresTheCodecsTextOfItsState) {
  const auto stored_is_state = [this](std::string_view step) {
    EXPECT_TRUE(without_room(read_snapshot_body(db()).value()) == json::to_json(state())) << step;
  };
  const auto commits = [this](CommandEnvelope envelope) {
    return [this, envelope] { return commit_command(store(), Principal::user(), envelope).has_value(); };
  };
  struct Step {
    std::string_view name;
    std::function<bool()> commit;
  };
  const Step steps[] = {
      {"a rename", commits(rename("Work"))},
      {"a rename of the same length", commits(rename("Wxrk"))},
      {"a longer rename", commits(rename("A much longer desktop name"))},
      {"a message", commits(send("hello \"there\""))},
      {"another message", commits(send("and again"))},
      {"a runtime event",
       [this] {
         return commit_runtime_event(store(),
                                     RuntimeEvent{RuntimeEvent::AgentContextPrepared{FakeRules::agent_id(), new_id()}})
             .has_value();
       }},
      {"a group of three",
       [this] {
         auto group = CommitGroup::begin(store());
         bool ok = group && commit_command(store(), Principal::user(), rename("Grouped")) &&
                   commit_command(store(), Principal::user(), send("in the group")) &&
                   commit_command(store(), Principal::user(), rename("Grouped twice"));
         return ok && group->commit();
       }},
      {"a rename after the group", commits(rename("After"))},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(step.commit()) << step.name;
    stored_is_state(step.name);
    ASSERT_TRUE(store().kept() && store().kept()->written) << step.name;
  }

  // Another connection stores a text laid out otherwise (spaced, as a
  // repair might write it): the next commit must not splice into it.
  {
    auto other = Connection::open(dir_.path("zintu.sqlite3"));
    ASSERT_TRUE(other);
    domain::AppState theirs = state();
    ASSERT_TRUE(next_revision(theirs));
    theirs.desktops[0].name = "Thers";
    auto tx = Transaction::begin_immediate(*other);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(execute(*other, "UPDATE snapshot SET body = ?1", {Blob{json::to_pretty_text(json::to_value(theirs).value())}}));
    ASSERT_TRUE(insert_journal_row(*other, theirs.revision, "recovery", "{}"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(state().desktops[0].name, "Thers");
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Mine!")));
  stored_is_state("a rename after another connection's text");
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Mine?")));
  stored_is_state("the rename after it");
  EXPECT_EQ(state().desktops[0].name, "Mine?");
}

// `count` messages of about 400 bytes each, and a memory for the agent.
void add_messages(domain::AppState& s, int count) {
  domain::Message m;
  m.desktop = FakeRules::desktop_id();
  for (int i = 0; i < count; ++i) {
    m.id = new_id();
    m.body = std::to_string(i) + std::string(400, 'm');
    s.messages.push_back(m);
  }
  s.agent_memories[FakeRules::agent_id()] = domain::AgentMemory{};
}

// Below the sizes the large state's commits are measured at, too, each
// member of the stored text has room after it: a commit writes the pages of
// the members it changes, from their first change to their end, and the
// rest of the text stays where it lies; a member that outgrows its room, or
// shrinks far within it, has the whole text written afresh. Whatever the
// commit, the text read back is the state committed.
TEST_F(StoreTest, MembersChangeWithinTheirRoomAtEverySize) {
  edit_state([](domain::AppState& s) { add_messages(s, 2000); });
  // The edit stored the codec's text, without room: a longer name writes it
  // afresh, with room.
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("A longer name")));
  const auto blob_bytes = [this] {
    return query_one_row(db(), "SELECT length(body) FROM snapshot", {}, [](const Row& r) { return r.integer(0); })
        .value();
  };
  const std::int64_t blob = blob_bytes();
  ASSERT_GT(blob, 1'000'000);
  ASSERT_LT(blob, 2'000'000);
  const int row_pages = static_cast<int>(blob / kPageBytes) + 1;
  const auto direct = [this](const std::function<void(domain::AppState&)>& change) {
    auto c = StateChange::begin(store());
    if (!c) return false;
    domain::AppState& s = c->edit();
    change(s);
    return next_revision(s) && c->write("deleted-runtime", "{}") && c->commit();
  };
  struct Step {
    std::string_view name;
    std::function<void(domain::AppState&)> change;
    bool in_place;  // the blob keeps its size
    int most_pages;
  };
  const Step steps[] = {
      {"a message appended", [](domain::AppState& s) { s.messages.push_back(s.messages[10]); }, true, 6},
      {"the agent's record grown",
       [](domain::AppState& s) { s.agents.edit(0).thread = "a thread the agent did not have before"; }, true, 6},
      {"the agent's record shrunk", [](domain::AppState& s) { s.agents.edit(0).thread.reset(); }, true, 6},
      {"the desktop renamed longer", [](domain::AppState& s) { s.desktops[0].name = "A much longer name"; }, true, 6},
      {"the memory moved to another revision",
       [](domain::AppState& s) { s.agent_memories.begin()->second.observed_revision = s.revision + 1000; }, true, 6},
      {"the last messages removed", [](domain::AppState& s) { s.messages.erase(s.messages.end() - 3, s.messages.end()); },
       true, 6},
      {"the agent removed",
       [](domain::AppState& s) {
         s.agents.clear();
         s.agent_memories.clear();
       },
       true, 6},
      // A message in the middle moves the messages after it, within their room.
      {"a message in the middle removed",
       [](domain::AppState& s) { s.messages.erase(s.messages.begin() + 1000); }, true, row_pages / 2 + 6},
      {"a message grown past the room",
       [](domain::AppState& s) { s.messages.edit(5).body += std::string(300'000, 'g'); }, false, 2 * row_pages},
  };
  for (const Step& step : steps) {
    const std::int64_t before = blob_bytes();
    int pages = 0;
    int highest = 0;
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_WRITE, &pages, &highest, 1);
    ASSERT_TRUE(direct(step.change)) << step.name;
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_WRITE, &pages, &highest, 0);
    EXPECT_LE(pages, step.most_pages) << step.name << ", of " << row_pages << " pages";
    EXPECT_EQ(blob_bytes() == before, step.in_place) << step.name;
    const std::string body = read_snapshot_body(db()).value();
    auto decoded = json::from_text<domain::AppState>(body);
    ASSERT_TRUE(decoded) << step.name << ": " << decoded.error().report();
    EXPECT_TRUE(json::to_json(*decoded) == json::to_json(*store().kept()->state)) << step.name;
    EXPECT_TRUE(without_room(body) == json::to_json(*decoded)) << step.name;
  }
  const std::string committed = json::to_json(*store().kept()->state);
  reopen();
  EXPECT_TRUE(json::to_json(state()) == committed);
  // Read afresh, the text is laid out again from its own structure: the
  // first commit after the reopen writes in place too.
  const std::int64_t reopened = blob_bytes();
  int pages = 0;
  int highest = 0;
  sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_WRITE, &pages, &highest, 1);
  ASSERT_TRUE(direct([](domain::AppState& s) { s.messages.push_back(s.messages[10]); }));
  sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_WRITE, &pages, &highest, 0);
  EXPECT_LE(pages, 6) << "the first commit after a reopen";
  EXPECT_EQ(blob_bytes(), reopened);
  EXPECT_TRUE(without_room(read_snapshot_body(db()).value()) == json::to_json(*store().kept()->state));
}

// A large state's commits go one of two ways: below the store's size for
// taking the state back, the writer copies the state readers share and finds
// the records it changed by comparing with it, and readers go on taking the
// committed state meanwhile; from that size (`taken back`) it takes the state
// back from readers and finds the records by their fingerprints, without the
// state the stored text was written from. Either way, whatever the commit,
// the stored text is the codec's text of the committed state with nothing
// but spaces between its tokens: each member's value has room after it, so
// that one that grows or shrinks within it is written over in place.
class LargeStateCommitTest : public StoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The stored body without the spaces in it.
  std::string stored_text() { return without_room(read_snapshot_body(db()).value()); }
  std::int64_t blob_bytes() {
    return query_one_row(db(), "SELECT length(body) FROM snapshot", {}, [](const Row& r) { return r.integer(0); })
        .value();
  }
};

TEST_P(LargeStateCommitTest, StoresTheCodecsTextThroughEveryKindOfCommit) {
  const bool taken_back = GetParam();
  constexpr std::size_t kLowerTakeBack = 4 * 1024 * 1024;
  edit_state([](domain::AppState& s) { add_messages(s, 9000); });
  ASSERT_GT(stored_text().size(), kLowerTakeBack);
  ASSERT_LT(stored_text().size(), StateChange::kTakeBackFrom);
  struct TakeBack {
    explicit TakeBack(bool lower) {
      if (lower) StateChange::set_take_back_from(kLowerTakeBack);
    }
    ~TakeBack() { StateChange::set_take_back_from(StateChange::kTakeBackFrom); }
  } take_back(taken_back);
  // Changes that no command of the stand-in rules makes, committed as any
  // writer of the store commits.
  const auto direct = [this](std::function<void(domain::AppState&)> change) {
    return [this, change] {
      auto c = StateChange::begin(store());
      if (!c) return false;
      domain::AppState& s = c->edit();
      change(s);
      return next_revision(s) && c->write("deleted-runtime", "{}") && c->commit();
    };
  };
  const auto commits = [this](CommandEnvelope envelope) {
    return [this, envelope] { return commit_command(store(), Principal::user(), envelope).has_value(); };
  };
  const auto pages_written = [this](const std::function<bool()>& commit) {
    int pages = 0;
    int highest = 0;
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_WRITE, &pages, &highest, 1);
    EXPECT_TRUE(commit());
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_WRITE, &pages, &highest, 0);
    return pages;
  };
  struct Step {
    std::string_view name;
    std::function<bool()> commit;
  };
  const Step steps[] = {
      {"a rename, the text read afresh", commits(rename("Work"))},
      {"a longer rename", commits(rename("A much longer desktop name"))},
      {"a desktop created", commits(CommandEnvelope{new_id(), Action{Action::CreateDesktop{"Second"}}})},
      {"a report that moves only the revision",
       [this] {
         return commit_runtime_event(store(),
                                     RuntimeEvent{RuntimeEvent::AgentContextPrepared{FakeRules::agent_id(), new_id()}})
             .has_value();
       }},
      {"a message in the middle deleted", direct([](domain::AppState& s) { s.messages.erase(s.messages.begin() + 4500); })},
      {"the first message deleted", direct([](domain::AppState& s) { s.messages.erase(s.messages.begin()); })},
      {"a message added", direct([](domain::AppState& s) { s.messages.push_back(s.messages[10]); })},
      {"a message deleted and another made longer by as much",
       direct([](domain::AppState& s) {
         const std::size_t gone = json::to_json(s.messages[20]).size() + 1;  // with its comma
         s.messages.erase(s.messages.begin() + 20);
         s.messages.edit(30).body += std::string(gone, 'x');
       })},
      {"a desktop deleted", direct([](domain::AppState& s) { s.desktops.pop_back(); })},
      {"a desktop refused by the checks, then one created",
       [&] {
         // The refused one's snapshot was begun before its checks ran.
         auto refused = commit_command(store(), Principal::user(),
                                       CommandEnvelope{new_id(), Action{Action::CreateDesktop{"invalid"}}});
         return !refused && refused.error().text() == "command validation failed" &&
                stored_text() == json::to_json(state()) &&
                commits(CommandEnvelope{new_id(), Action{Action::CreateDesktop{"Third"}}})();
       }},
      {"a memory observed at the revision",
       direct([](domain::AppState& s) { s.agent_memories.begin()->second.observed_revision = s.revision + 1; })},
      {"a member written that was left out",
       direct([](domain::AppState& s) { s.archived_agent_ids.insert(FakeRules::agent_id()); })},
      {"a member left out again", direct([](domain::AppState& s) { s.archived_agent_ids.clear(); })},
      {"a group of three",
       [&] {
         auto group = CommitGroup::begin(store());
         bool ok = group && commit_command(store(), Principal::user(), rename("Grouped")) &&
                   direct([](domain::AppState& s) { s.messages.pop_back(); })() &&
                   commit_command(store(), Principal::user(), rename("Grouped twice"));
         return ok && group->commit();
       }},
      {"a group undone, then a rename",
       [&] {
         {
           auto group = CommitGroup::begin(store());
           if (!group || !commit_command(store(), Principal::user(), rename("Undone"))) return false;
           group->rollback();
         }
         return state().desktops[0].name == "Grouped twice" && commits(rename("After the group"))();
       }},
      {"another connection's commit, then one of this store",
       [&] {
         auto opened = open(dir_.path("zintu.sqlite3"), rules_);
         return opened && commit_command(*opened, Principal::user(), rename("Theirs")) &&
                commits(rename("Mine"))();
       }},
      {"a reopen, then a rename",
       [&] {
         reopen();
         return commits(rename("Reopened"))();
       }},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(step.commit()) << step.name;
    EXPECT_TRUE(stored_text() == json::to_json(state())) << step.name;
    const std::optional<KeptState>& kept = store().kept();
    ASSERT_TRUE(kept && kept->written) << step.name;
    if (taken_back) {
      EXPECT_TRUE(kept->written->layout.printed && !kept->written->state) << step.name;
      EXPECT_FALSE(store().spare()) << step.name << ": a very large state is not kept twice";
    } else {
      EXPECT_TRUE(kept->written->state == kept->state && !kept->written->layout.printed) << step.name;
    }
  }
  // Of the same length, only the pages of the changed records are written.
  EXPECT_LT(pages_written(commits(rename("Reopenex"))), 12);
  EXPECT_TRUE(stored_text() == json::to_json(state()));

  // Longer or shorter within its room, the messages' text keeps its blob
  // and is written from its first byte that moves: a message added at the
  // end of the messages leaves the pages in front of it alone.
  const std::int64_t blob = blob_bytes();
  const std::size_t text = stored_text().size();
  ASSERT_GT(static_cast<std::size_t>(blob), text + 2000);
  EXPECT_LT(pages_written(direct([](domain::AppState& s) { s.messages.push_back(s.messages[10]); })), 12);
  EXPECT_EQ(blob_bytes(), blob);
  EXPECT_GT(stored_text().size(), text);
  EXPECT_TRUE(stored_text() == json::to_json(state()));
  ASSERT_TRUE(direct([](domain::AppState& s) { s.messages.erase(s.messages.begin() + 10, s.messages.begin() + 13); })());
  EXPECT_EQ(blob_bytes(), blob);
  EXPECT_LT(stored_text().size(), text);
  EXPECT_TRUE(stored_text() == json::to_json(state()));
  // Grown past its room, the text gets a new blob with rooms of its own.
  const std::size_t past = static_cast<std::size_t>(blob) - stored_text().size() + 1;
  ASSERT_TRUE(direct([past](domain::AppState& s) {
    s.messages.edit(0).body += std::string(past, 'p');
  })());
  EXPECT_GT(blob_bytes(), static_cast<std::int64_t>(stored_text().size()));
  EXPECT_GT(blob_bytes(), blob);
  EXPECT_TRUE(stored_text() == json::to_json(state()));

  // While a change is made and written, a reader takes the committed state
  // unless it was taken back; what a reader took stays as it was.
  auto published = publish_states(store(), dir_.path("zintu.sqlite3"));
  ASSERT_TRUE(published) << published.error().report();
  const PublishedState& readers = **published;
  const auto held = readers.current();
  ASSERT_TRUE(held);
  {
    auto c = StateChange::begin(store());
    ASSERT_TRUE(c);
    domain::AppState& s = c->edit();
    s.desktops[0].name = "Written";
    s.messages.pop_back();
    ASSERT_TRUE(next_revision(s) && c->write("deleted-runtime", "{}"));
    const auto during = readers.current();
    if (taken_back) {
      EXPECT_FALSE(during) << "a state taken back is still given out";
    } else {
      ASSERT_TRUE(during) << "a reader waits for the commit";
      EXPECT_EQ(during->desktops[0].name, "Reopenex");
    }
    ASSERT_TRUE(c->commit());
  }
  EXPECT_EQ(held->desktops[0].name, "Reopenex");
  EXPECT_EQ(held->messages.size(), state().messages.size() + 1);
  ASSERT_TRUE(readers.current());
  EXPECT_EQ(readers.current()->desktops[0].name, "Written");
  EXPECT_TRUE(stored_text() == json::to_json(state()));
  reopen();
  EXPECT_EQ(state().desktops[0].name, "Written");
  EXPECT_TRUE(stored_text() == json::to_json(state()));
}

INSTANTIATE_TEST_SUITE_P(BothWays, LargeStateCommitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TakenBack" : "Copied";
                         });

TEST_F(StoreTest, OnlyDeletionsHandTheStateBeforeToTheJournalScrub) {
  ASSERT_TRUE(commit_command(store(), Principal::user(), rename("Work")));
  EXPECT_EQ(std::count(rules_->calls.begin(), rules_->calls.end(), "scrub_deleted_journal"), 0);
  auto r = commit_command(store(), Principal::user(),
                          CommandEnvelope{new_id(), Action{Action::DeleteAgent{FakeRules::agent_id()}}});
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(std::count(rules_->calls.begin(), rules_->calls.end(), "scrub_deleted_journal"), 1);
  EXPECT_EQ(rules_->scrub_sizes, std::make_pair(std::size_t{1}, std::size_t{0}));
}

TEST_F(StoreTest, VerificationRefusesEachTamperedCommandRow) {
  const CommandEnvelope plain = rename("Work");
  const CommandEnvelope run = send("go");
  const CommandEnvelope gone = rename("Gone");
  ASSERT_TRUE(commit_command(store(), Principal::user(), plain));
  ASSERT_TRUE(commit_command(store(), Principal::user(), run));
  ASSERT_TRUE(commit_command(store(), Principal::user(), gone));
  // The last command as the deletion scrub leaves it: a tombstone.
  const std::string tomb_body =
      R"({"id":")" + gone.id.to_string() + R"(","revision":3,"created":[],"effects":[],"replayed":false})";
  ASSERT_TRUE(execute(db(), "UPDATE events SET kind = 'deleted-command', body = ?1 WHERE revision = 3",
                      {Blob{R"({"command":")" + gone.id.to_string() + R"("})"}}));
  ASSERT_TRUE(execute(db(), "UPDATE receipts SET payload = CAST('null' AS BLOB), body = ?1 WHERE id = ?2",
                      {Blob{tomb_body}, Text{gone.id.to_string()}}));
  reopen();  // the agent's active run is backed by its StartAgent effect; then recovery ends it
  EXPECT_EQ(journal(), "bootstrap command command deleted-command recovery");

  auto replace_ids = [&](std::string sql) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{plain}", plain.id.to_string()},
                                     {"{run}", run.id.to_string()}, {"{gone}", gone.id.to_string()},
                                     {"{agent}", FakeRules::agent_id().to_string()}}) {
      for (std::size_t at = sql.find(key); at != std::string::npos; at = sql.find(key)) sql.replace(at, key.size(), value);
    }
    return sql;
  };
  struct Case {
    std::string_view sql;
    std::string_view want;
  };
  const Case cases[] = {
      {"UPDATE events SET body = CAST('{\"principal\":\"user\"}' AS BLOB) WHERE revision = 1",
       "journal command missing"},
      {"UPDATE events SET body = CAST('{\"envelope\":{\"id\":\"{plain}\"}}' AS BLOB) WHERE revision = 1",
       "missing field `action`"},
      {"DELETE FROM receipts WHERE id = '{plain}'", "Query returned no rows"},
      {"UPDATE receipts SET body = CAST('{' AS BLOB) WHERE id = '{plain}'", "corrupt command receipt"},
      {"UPDATE receipts SET payload = CAST('[' AS BLOB) WHERE id = '{plain}'", "corrupt receipt payload"},
      {"UPDATE receipts SET body = CAST(replace(CAST(body AS TEXT), 'false', 'true') AS BLOB) WHERE id = '{plain}'",
       "journal/receipt mismatch"},
      {"UPDATE receipts SET body = CAST(replace(CAST(body AS TEXT), '\"revision\":1', '\"revision\":2') AS BLOB) "
       "WHERE id = '{plain}'",
       "journal/receipt mismatch"},
      {"UPDATE receipts SET principal = 'USER' WHERE id = '{plain}'", "journal/receipt mismatch"},
      {"UPDATE receipts SET payload = CAST(replace(CAST(payload AS TEXT), 'Work', 'Play') AS BLOB) WHERE id = '{plain}'",
       "journal/receipt mismatch"},
      {"DELETE FROM effect_outcomes WHERE command_id = '{run}'", "receipt/effect status mismatch"},
      {"INSERT INTO effect_outcomes VALUES('{plain}', 'Interrupted')", "receipt/effect status mismatch"},
      {"UPDATE receipts SET payload = CAST('{}' AS BLOB) WHERE id = '{gone}'", "invalid deleted command tombstone"},
      {"UPDATE receipts SET body = CAST(replace(CAST(body AS TEXT), '\"revision\":3', '\"revision\":2') AS BLOB) "
       "WHERE id = '{gone}'",
       "invalid deleted command tombstone"},
      {"INSERT INTO effect_outcomes VALUES('{gone}', 'Pending')", "invalid deleted command tombstone"},
      {"UPDATE events SET body = CAST('{}' AS BLOB) WHERE revision = 3",
       "invalid type: unit value, expected a formatted UUID string"},
      {"INSERT INTO receipts VALUES('{agent}', 'user', NULL, CAST('{}' AS BLOB), CAST('{}' AS BLOB))",
       "orphan command receipt"},
      {"UPDATE events SET kind = 'restored' WHERE revision = 1", "unknown journal event kind"},
  };
  for (const Case& c : cases) {
    auto tx = Transaction::begin_immediate(db());
    ASSERT_TRUE(tx);
    const std::string sql = replace_ids(std::string(c.sql));
    ASSERT_TRUE(run_script(db(), sql)) << sql;
    auto r = verify_journal(store());
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().text(), c.want) << sql;
  }  // rolled back

  // Active runs: a run whose receipt starts another agent, and one without receipt.
  for (const auto& [run_id, want] :
       {std::pair{plain.id, std::string_view("active run has no matching committed effect")},
        std::pair{new_id(), std::string_view("Query returned no rows")}}) {
    auto tx = Transaction::begin_immediate(db());
    auto state = load_state(store()).value();
    state.agents.edit(0).run = run_id;
    ASSERT_TRUE(execute(db(), "UPDATE snapshot SET body = ?1", {Blob{json::to_json(state)}}));
    auto r = verify_journal(store());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), want);
  }
  EXPECT_TRUE(verify_journal(store()));
}

}  // namespace
}  // namespace zintu::store::store_test
