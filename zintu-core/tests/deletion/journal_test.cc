// Deleting an agent or a desktop on a real store journal: the commands and
// runtime events that named it become tombstones and nothing of its text is
// left in the journal or the receipts.

#include <gtest/gtest.h>

#include <string>

#include "apply/pipeline.h"
#include "store/store_file_test.h"
#include "zintu/apply/runtime.h"
#include "zintu/commands/envelope.h"
#include "zintu/commands/runtime_event.h"
#include "zintu/deletion/deletion.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/state.h"
#include "zintu/json/codec.h"
#include "zintu/spaces/spaces.h"
#include "zintu/store/journal_scrub.h"
#include "zintu/store/receipts.h"
#include "zintu/store/sql.h"

namespace zintu::deletion::journal_test {
namespace {

using commands::Action;
using commands::CommandEnvelope;
using domain::Principal;

// Keeps the domain state in memory beside the store behind db(), and writes journal and receipt
// rows by hand so that both follow the same steps. A row is stamped with state_.revision, so a
// step has to change the state before its row is inserted.
class JournalTest : public store::testing::StoreFileTest {
 protected:
  // Commits a command through the test commit and journals it here as the store does: the
  // deletions scrub the journal before their own row is written.
  commands::Receipt commit(Action action, Principal principal = Principal::user()) {
    // Worked out before std::move(action) hands the action to the envelope; afterwards this would
    // test a moved-from variant.
    const bool deletes = std::holds_alternative<Action::DeleteAgent>(action.v) ||
                         std::holds_alternative<Action::DeleteDesktop>(action.v);
    CommandEnvelope envelope = CommandEnvelope::create(std::move(action));
    // A copy, because the commit changes state_ in place and the scrub compares the state on both
    // sides of the deletion.
    const domain::AppState before = state_;
    auto receipt = apply::testing::commit(state_, principal, envelope);
    EXPECT_TRUE(receipt) << receipt.error().report();
    // EXPECT_TRUE does not stop the helper, so a refused commit leaves here with a default receipt
    // and without a journal row.
    if (!receipt) return {};
    if (deletes) {
      auto scrubbed = scrub_deleted_journal(db(), before, state_);
      EXPECT_TRUE(scrubbed) << scrubbed.error().report();
    }
    std::string payload;
    commands::envelope_to_json(envelope, payload);
    std::string body;
    commands::receipt_to_json(*receipt, body);
    // An agent's own commands carry its id here as well as in the action.
    const std::string text = principal.kind == Principal::Kind::User ? "user" : "agent:" + principal.id.to_string();
    // Pasted without escaping: the principal is "user" or "agent:" with a UUID, and the payload is
    // already JSON.
    insert_event("command", "{\"principal\":\"" + text + "\",\"envelope\":" + payload + "}");
    EXPECT_TRUE(store::insert_receipt(db(), {envelope.id, text, std::nullopt, payload, body}));
    if (!receipt->effects.empty()) { EXPECT_TRUE(store::insert_pending_outcome(db(), envelope.id)); }
    return *receipt;
  }
  void runtime(const commands::RuntimeEvent& event) {
    // Advanced by hand so that the row sorts after the command before it in kinds().
    state_.revision += 1;
    auto applied = apply::apply_runtime_event(state_, event);
    // On failure ASSERT returns from this helper only; the calling test goes on without the row.
    ASSERT_TRUE(applied) << applied.error().report();
    insert_event("runtime", json::to_json(event));
  }
  void insert_event(std::string_view kind, const std::string& body) {
    auto done = store::execute(db(), "INSERT INTO events(revision, kind, body) VALUES (?1, ?2, ?3)",
                               {static_cast<std::int64_t>(state_.revision), store::Text{kind}, store::Blob{body}});
    ASSERT_TRUE(done) << done.error().report();
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    auto stmt = store::Statement::prepare(db(), "SELECT kind FROM events ORDER BY revision");
    while (stmt->step().value()) out.push_back(stmt->row().text(0).value());
    return out;
  }
  // Gathers the stored text the tests search. The newline after each value keeps a searched word
  // from forming where two values meet.
  std::string journal_and_receipts() {
    std::string all;
    auto stmt = store::Statement::prepare(
        db(), "SELECT body FROM events UNION ALL SELECT payload FROM receipts UNION ALL SELECT body FROM receipts");
    while (stmt->step().value()) all += stmt->row().bytes(0).value() + "\n";
    return all;
  }
  Uuid created_agent(const commands::Receipt& receipt) { return receipt.created.at(0).id(); }

  domain::AppState state_ = domain::AppState::initial();
};

TEST_F(JournalTest, DeletingAnAgentLeavesTombstones) {
  const Uuid desktop = state_.desktops[0].id;
  const Uuid secret = created_agent(commit(Action{Action::CreateIndependentAgent{desktop, "Secret Name", {}}}));
  commit(Action{Action::RenameAgent{secret, "Secret Renamed"}});
  commit(Action{Action::SaveMemory{secret, "secret notes"}}, Principal::agent(secret));
  const Uuid kept = created_agent(commit(Action{Action::CreateIndependentAgent{desktop, "Survivor", {}}}));
  commit(Action{Action::RenameAgent{kept, "Survivor Renamed"}});
  // Journaled before the deletion, so the scrub also meets a runtime row that names the agent.
  runtime({commands::RuntimeEvent::AgentFilesDeleted{secret}});
  commit(Action{Action::DeleteAgent{secret}});

  // The first three commands and the runtime event named the deleted agent. The two for the
  // survivor stay, and so does the last row, the deletion itself, which was written after the
  // scrub.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"bootstrap", "deleted-command", "deleted-command", "deleted-command",
                                               "command", "command", "deleted-runtime", "command"}));
  const std::string left = journal_and_receipts();
  // Covers both "Secret Name" and "Secret Renamed". The search is case sensitive, so the
  // lower-case memory text needs its own check.
  EXPECT_EQ(left.find("Secret"), std::string::npos);
  EXPECT_EQ(left.find("secret notes"), std::string::npos);
  // Shows that the scrub is selective; a journal wiped whole would pass the two checks above.
  EXPECT_NE(left.find("Survivor Renamed"), std::string::npos);
  EXPECT_EQ(state_.agent(secret), nullptr);
  EXPECT_TRUE(state_.pending_agent_deletions.contains(secret));
}

TEST_F(JournalTest, DeletingADesktopLeavesTombstones) {
  const Uuid home = state_.desktops[0].id;
  // Added straight to the state, so no journal row stands for it in the expected kinds.
  const Uuid gone = spaces::add_desktop(state_, "Second")[0].id();
  const Uuid on_gone = created_agent(commit(Action{Action::CreateIndependentAgent{gone, "Secret Worker", {}}}));
  // This action gives an agent id and a name but no desktop, so its row can be matched only
  // through the agent that went with the desktop.
  commit(Action{Action::RenameAgent{on_gone, "Secret Worker Two"}});
  const Uuid on_home = created_agent(commit(Action{Action::CreateIndependentAgent{home, "Home Worker", {}}}));

  // The desktop goes as its deleting command would take it.
  const domain::AppState before = state_;
  commands::Receipt receipt;
  ASSERT_TRUE(delete_desktop(state_, gone, receipt));
  ASSERT_TRUE(scrub_deleted_journal(db(), before, state_));

  // Four rows, as neither adding nor deleting the desktop went through commit(). The command for
  // the agent on the remaining desktop keeps its kind.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"bootstrap", "deleted-command", "deleted-command", "command"}));
  EXPECT_EQ(journal_and_receipts().find("Secret"), std::string::npos);
  EXPECT_NE(state_.agent(on_home), nullptr);
  EXPECT_EQ(state_.agent(on_gone), nullptr);
}

}  // namespace
}  // namespace zintu::deletion::journal_test
