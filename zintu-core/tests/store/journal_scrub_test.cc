// Journal scrubbing on a real store database: which command and runtime rows
// become tombstones after a deletion, and what they then hold.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "store/store_file_test.h"
#include "zintu/commands/envelope.h"
#include "zintu/commands/runtime_event.h"
#include "zintu/deletion/deletion.h"
#include "zintu/domain/state.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/store/journal_scrub.h"
#include "zintu/store/receipts.h"
#include "zintu/store/rows.h"

namespace zintu::store::journal_scrub_test {
namespace {

using commands::Action;
using commands::CommandEnvelope;
using commands::Receipt;
using store::Blob;
using store::Text;

// Identifiers made here differ through n, so a test can name distinct entities by small numbers
// and two calls with the same n agree.
Uuid id(std::uint8_t n) {
  Uuid u;
  u.bytes[0] = 0xab;
  u.bytes[15] = n;
  return u;
}

const Uuid kDesktop = id(1);
const Uuid kGone = id(2);      // the deleted agent
const Uuid kKept = id(3);      // a surviving agent
const Uuid kGoneNote = id(4);  // a message removed with the agent

// A journal of commands and runtime events in a set-up store database.
class ScrubTest : public store::testing::StoreFileTest {
 protected:
  // Journals a command with its receipt; returns the command identifier.
  Uuid command(const std::string& principal, Action action, std::vector<domain::EntityId> created = {},
               std::vector<commands::Effect> effects = {}) {
    CommandEnvelope envelope = CommandEnvelope::create(std::move(action));
    std::string payload;
    commands::envelope_to_json(envelope, payload);
    // Takes next_ before insert_event advances it, so receipt, journal row and revisions_ agree:
    // the first command gets revision 1 in all three, and next_ is then 2.
    Receipt receipt{.id = envelope.id, .revision = next_, .created = std::move(created), .effects = std::move(effects)};
    std::string body;
    commands::receipt_to_json(receipt, body);
    // The principal is pasted in without escaping, so it must not contain quotes or backslashes.
    std::string event = "{\"principal\":\"" + principal + "\",\"envelope\":" + payload + "}";
    revisions_[envelope.id] = static_cast<std::int64_t>(next_);
    insert_event("command", event);
    // The receipt repeats the payload already in the journal row, so a scrub has to clear both
    // places before a deleted name is really gone.
    EXPECT_TRUE(store::insert_receipt(db(), {envelope.id, principal, std::nullopt, payload, body}));
    // Only a command with effects has an outcome row, which gives the scrub something to remove
    // for such commands.
    if (!receipt.effects.empty()) {
      EXPECT_TRUE(store::insert_pending_outcome(db(), envelope.id));
    }
    return envelope.id;
  }
  std::int64_t runtime(const commands::RuntimeEvent& event) {
    insert_event("runtime", json::to_json(event));
    // insert_event has already moved next_ on, so the row just written is one below it.
    return static_cast<std::int64_t>(next_ - 1);
  }
  // Nothing checks the body, which lets tests store unreadable rows. A failed insert ends only
  // this helper, not the test that called it.
  void insert_event(std::string_view kind, const std::string& body) {
    auto done = store::execute(db(), "INSERT INTO events(revision, kind, body) VALUES (?1, ?2, ?3)",
                               {static_cast<std::int64_t>(next_++), Text{kind}, Blob{body}});
    ASSERT_TRUE(done) << done.error().report();
  }

  struct EventRow {
    std::string kind;
    std::string body;
  };
  EventRow event_at(std::int64_t revision) {
    // Asking for a revision that has no row makes value() throw, so a wrong number fails the test
    // rather than giving an empty row.
    return store::query_one_row(db(), "SELECT kind, body FROM events WHERE revision=?1", {revision},
                                [](const store::Row& r) -> std::expected<EventRow, AppError> {
                                  auto kind = r.text(0);
                                  auto body = r.bytes(1);
                                  if (!kind || !body) return std::unexpected(AppError::from_text("bad row"));
                                  return EventRow{*kind, *body};
                                })
        .value();
  }
  std::int64_t revision_of(const Uuid& command) { return revisions_.at(command); }
  // Every journal body and receipt column, for searching what is left.
  std::string everything() {
    std::string all;
    // UNION ALL keeps equal bodies apart, so a comparison before and after also notices a lost
    // duplicate. The kind column is left out: a change of kind alone does not show here.
    auto stmt = store::Statement::prepare(db(), "SELECT body FROM events UNION ALL SELECT payload FROM receipts UNION ALL SELECT body FROM receipts");
    while (stmt->step().value()) all += stmt->row().bytes(0).value() + "\n";
    return all;
  }

  // States before and after the deletion: kGone and its note are removed.
  static domain::AppState before_state() {
    domain::AppState state;
    // The order matters: after_state removes the first agent, which must be kGone.
    for (Uuid a : {kGone, kKept}) {
      domain::Agent agent;
      agent.id = a;
      agent.desktop = kDesktop;
      state.agents.push_back(agent);
    }
    domain::Message note;
    note.id = kGoneNote;
    state.messages.push_back(note);
    domain::Desktop desktop;
    desktop.id = kDesktop;
    state.desktops.push_back(desktop);
    return state;
  }
  // The optional argument becomes the surviving agent's current run. A run carries the identifier
  // of the command that began it, and this is what links a journal row to a run still in use.
  static domain::AppState after_state(std::optional<Uuid> kept_run) {
    domain::AppState state = before_state();
    state.agents.erase(state.agents.begin());
    state.messages.clear();
    // After the erase, index 0 is kKept.
    state.agents.edit(0).run = kept_run;
    return state;
  }

  // Starts at 1 because revision 0 belongs to the bootstrap row, which is also why the cleanups
  // below delete only revisions above 0.
  std::uint64_t next_ = 1;
  std::map<Uuid, std::int64_t> revisions_;
};

TEST_F(ScrubTest, CommandsAndEventsOfTheDeletedAgentBecomeTombstones) {
  // The effect gives this command a pending outcome, so the test can see that the scrub removes
  // that row too.
  const Uuid renamed = command("user", Action{Action::RenameAgent{kGone, "Secret Name"}}, {},
                               {commands::Effect{commands::Effect::CloseWindow{id(9)}}});
  // Only the principal text names the agent: no mention.
  const Uuid by_gone = command("agent:" + kGone.to_string(), Action{Action::SaveMemory{kKept, "notes"}});
  // Only the receipt names the agent.
  const Uuid created = command("user", Action{Action::CreateIndependentAgent{kDesktop, "Secret Name", {}}},
                               {domain::EntityId::of(domain::EntityId::Kind::Agent, kGone)});
  // The command that began the surviving agent's current run stays.
  const Uuid running = command("user", Action{Action::SendMessage{kGone, "to the surviving run"}});
  const Uuid untouched = command("user", Action{Action::RenameAgent{kKept, "Other"}});
  // Names the deleted agent like the rename above, yet the request to delete is expected to stay
  // readable.
  const Uuid deleting = command("user", Action{Action::DeleteAgent{kGone}});
  const std::int64_t note_event = runtime({commands::RuntimeEvent::AgentMessage{kKept, id(20), "about"}});
  // The match is by identifier, whatever the member means: here a removed message's identifier
  // stands in the command member, and the row is still scrubbed.
  const std::int64_t mentions_note = runtime({commands::RuntimeEvent::EffectsAcknowledged{kGoneNote}});
  const std::int64_t gone_files = runtime({commands::RuntimeEvent::AgentFilesDeleted{kGone}});

  // Passing the running command as the current run is what spares it, although its body names
  // kGone.
  auto scrubbed_once = scrub_deleted_journal(db(), before_state(), after_state(running));
  ASSERT_TRUE(scrubbed_once) << scrubbed_once.error().report();

  for (Uuid scrubbed : {renamed, created}) {
    EventRow row = event_at(revision_of(scrubbed));
    EXPECT_EQ(row.kind, "deleted-command");
    EXPECT_EQ(row.body, "{\"command\":\"" + scrubbed.to_string() + "\"}");
    auto stored = store::find_receipt(db(), scrubbed).value();
    ASSERT_TRUE(stored);
    // The payload becomes the JSON text null, not an SQL NULL, so the column still holds a value.
    EXPECT_EQ(stored->payload, "null");
    // The emptied receipt must still parse and keep its own identifier, since only its created and
    // effects lists are cleared.
    auto receipt = commands::receipt_from_slice(stored->body);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->id, scrubbed);
    EXPECT_TRUE(receipt->created.empty());
    EXPECT_TRUE(receipt->effects.empty());
    EXPECT_FALSE(receipt->replayed);
    EXPECT_EQ(store::effect_status(db(), scrubbed).value(), std::nullopt);
  }
  for (Uuid kept : {by_gone, running, untouched, deleting}) {
    EXPECT_EQ(event_at(revision_of(kept)).kind, "command") << kept.to_string();
    EXPECT_NE(store::find_receipt(db(), kept).value()->payload, "null");
  }
  EXPECT_EQ(event_at(note_event).kind, "runtime");
  for (std::int64_t revision : {mentions_note, gone_files}) {
    EventRow row = event_at(revision);
    EXPECT_EQ(row.kind, "deleted-runtime");
    EXPECT_EQ(row.body, "{}");
  }
  // The name was written by both scrubbed commands, in journal rows and in receipt payloads, so
  // this search covers each copy.
  EXPECT_EQ(everything().find("Secret Name"), std::string::npos);

  // A second pass finds nothing more to do: tombstones are never selected again.
  const std::string once = everything();
  ASSERT_TRUE(scrub_deleted_journal(db(), before_state(), after_state(running)));
  EXPECT_EQ(everything(), once);
}

TEST_F(ScrubTest, NothingDeletedTouchesNothing) {
  command("user", Action{Action::RenameAgent{kGone, "Name"}});
  // Even an unreadable row is not read when nothing was deleted.
  insert_event("command", "{}");
  const std::string once = everything();
  // The same state on both sides means no identifier has disappeared, even though the first row
  // names kGone.
  ASSERT_TRUE(scrub_deleted_journal(db(), before_state(), before_state()));
  EXPECT_EQ(everything(), once);
}

TEST_F(ScrubTest, UnreadableRowsFailTheScrub) {
  {
    command("user", Action{Action::RenameAgent{kKept, "Name"}});
    // The envelope is missing. The command before it concerns only the survivor, so this row alone
    // can cause the failure.
    insert_event("command", R"({"principal":"user"})");
    auto result = scrub_deleted_journal(db(), before_state(), after_state(std::nullopt));
    ASSERT_FALSE(result);
  }
  {
    sql("DELETE FROM events WHERE revision > 0");
    const Uuid orphan = command("user", Action{Action::RenameAgent{kGone, "Name"}});
    // The journal row mentions the deleted agent and must be scrubbed, but its receipt is gone.
    // The scrub reports that rather than leaving a half-finished tombstone unmentioned.
    sql("DELETE FROM receipts WHERE id = '" + orphan.to_string() + "'");
    auto result = scrub_deleted_journal(db(), before_state(), after_state(std::nullopt));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Query returned no rows");
  }
  {
    sql("DELETE FROM events WHERE revision > 0");
    const Uuid broken = command("user", Action{Action::RenameAgent{kGone, "Name"}});
    // The cast keeps the blob storage class, so what fails is the truncated JSON and not the
    // column type.
    sql("UPDATE receipts SET body = CAST('{' AS BLOB) WHERE id = '" + broken.to_string() + "'");
    EXPECT_FALSE(scrub_deleted_journal(db(), before_state(), after_state(std::nullopt)));
  }
  {
    // A body stored as TEXT is not a journal body.
    sql("DELETE FROM events WHERE revision > 0");
    // The blocks above use revisions 1 to 4, so 50 cannot collide with next_.
    sql("INSERT INTO events(revision, kind, body) VALUES (50, 'runtime', '{}')");
    EXPECT_FALSE(scrub_deleted_journal(db(), before_state(), after_state(std::nullopt)));
  }
}

TEST(JsonMentionsAny, LooksAtStringValuesOnly) {
  const std::set<std::string> set{"x", "y"};
  struct Row {
    const char* json;
    bool mentions;
  };
  // A string matches only as a whole, at any depth. This is why a principal of "agent:" and an
  // identifier does not count as a mention in the first test.
  const Row rows[] = {
      {R"("x")", true},
      {R"("xx")", false},
      {R"({"x": 1})", false},  // keys are not examined
      {R"({"a": {"b": ["z", ["y"]]}})", true},
      {R"([1, true, null, 2.5])", false},
      {R"("agent:x")", false},
  };
  for (const Row& row : rows) {
    auto value = json::parse_value(row.json);
    ASSERT_TRUE(value) << row.json;
    EXPECT_EQ(json_mentions_any(*value, set), row.mentions) << row.json;
  }
  // With no identifiers to look for, even a plain string value is no mention.
  EXPECT_FALSE(json_mentions_any(json::Value("x"), {}));
}

}  // namespace
}  // namespace zintu::store::journal_scrub_test
